// The catalogue of the core's events. Keys are paths of nouns followed by a
// verb; hook subscribers and add-ons refer to them by key, so keys never change.
#pragma once

#include <vector>

#include "core/event_service.h"

namespace ovd::core {

struct OvdEvent {
  static const Event all;
  static const Event cliArgumentsGlobalOptionsRegister;
  static const Event cliArgumentsGlobalOptionsStore;
  static const Event cliArgumentsCommandsRegister;
  static const Event cliArgumentsSharesActionsRegister;
  static const Event cliArgumentsShareOptionsRegister;
  static const Event cliArgumentsStore;
  static const Event sourceReaderCreate;
  static const Event applicationStarted;
  static const Event shareCreated;
  static const Event shareStarted;
  static const Event shareAvailable;
  static const Event shareLinkCreate;
  static const Event shareCompleted;
  static const Event shareStopped;
  static const Event shareFailed;
  static const Event applicationShutdown;
  static const Event applicationInterrupted;
  static const Event tunnelStarting;
  static const Event tunnelCreated;
  static const Event tunnelFailed;
  static const Event tunnelFallback;
  static const Event serverStarting;
  static const Event serverEndpointsRegister;
  static const Event daemonEndpointsRegister;
  static const Event daemonStopped;
  static const Event serverShutdown;
  static const Event sessionStarted;
  static const Event sessionRemoved;
  static const Event sessionTimeout;
  static const Event downloadStarted;
  static const Event downloadProgress;
  static const Event downloadCompleted;
  static const Event downloadFailed;
  static const Event maxDownloadsReached;
  static const Event receiptCreated;
  static const Event previewServed;
  static const Event webrtcOfferReceived;
  static const Event webrtcConnecting;
  static const Event webrtcConnected;
  static const Event webrtcTransferStarted;
  static const Event webrtcTransferProgress;
  static const Event webrtcTransferCompleted;
  static const Event webrtcFailed;
  static const Event webrtcDisconnected;
  static const Event p2pTransferStarted;
  static const Event p2pTransferProgress;
  static const Event p2pTransferCompleted;
  static const Event p2pTransferFailed;
  static const Event transferStarted;
  static const Event transferProgress;
  static const Event transferCompleted;
  static const Event transferFailed;
  static const Event e2eeKeyGenerated;
  static const Event e2eeInitialized;
  static const Event e2eeEncryptionStarted;
  static const Event e2eeDecryptionStarted;
  static const Event authRequired;
  static const Event authSuccess;
  static const Event authFailed;
  static const Event errorOccurred;
  // The same event as sessionTimeout.
  static const Event& serverTimeout;

  // Every event of the catalogue, `all` (the wildcard) first.
  static const std::vector<const Event*>& catalogue();
};

// The payload normaliser shared by the four transfer events: sets
// `downloadId` from `peerId` when missing and adds an empty `clientInfo`.
Payload normalizeTransferPayload(const Payload& payload);

// Registers the whole catalogue with the event service (the wildcard is
// registered already). Idempotent.
void registerOvdEvents();

}  // namespace ovd::core
