/*
 * Defines the event catalogue as constant Event objects, each pairing a name with a path.
 * serverTimeout is a reference to sessionTimeout. The four transfer events also list the paths of
 * their download, WebRTC and peer-to-peer counterparts and name normalizeTransferPayload.
 * catalogue() gathers pointers to every constant, and registerOvdEvents registers that list in one
 * call.
 */
#include "core/ovd_event.h"

namespace ovd::core {

// The wildcard event; registerOvdEvents passes its name as the second argument.
const Event OvdEvent::all{"all", "*"};
const Event OvdEvent::cliArgumentsGlobalOptionsRegister{"cliArgumentsGlobalOptionsRegister", "/cli/arguments/global/options/create"};
const Event OvdEvent::cliArgumentsGlobalOptionsStore{"cliArgumentsGlobalOptionsStore", "/cli/arguments/global/options/get"};
const Event OvdEvent::cliArgumentsCommandsRegister{"cliArgumentsCommandsRegister", "/cli/arguments/commands/create"};
const Event OvdEvent::cliArgumentsSharesActionsRegister{"cliArgumentsSharesActionsRegister", "/cli/arguments/shares/actions/create"};
const Event OvdEvent::cliArgumentsShareOptionsRegister{"cliArgumentsShareOptionsRegister", "/cli/arguments/share/options/create"};
const Event OvdEvent::cliArgumentsStore{"cliArgumentsStore", "/cli/arguments/get"};
const Event OvdEvent::sourceReaderCreate{"sourceReaderCreate", "/source/reader/create"};
const Event OvdEvent::applicationStarted{"applicationStarted", "/application/start"};
const Event OvdEvent::shareCreated{"shareCreated", "/share/create"};
const Event OvdEvent::shareStarted{"shareStarted", "/share/start"};
const Event OvdEvent::shareAvailable{"shareAvailable", "/share/available"};
const Event OvdEvent::shareLinkCreate{"shareLinkCreate", "/share/link/create"};
const Event OvdEvent::shareCompleted{"shareCompleted", "/share/complete"};
const Event OvdEvent::shareStopped{"shareStopped", "/share/stop"};
const Event OvdEvent::shareFailed{"shareFailed", "/share/fail"};
const Event OvdEvent::applicationShutdown{"applicationShutdown", "/application/shutdown"};
const Event OvdEvent::applicationInterrupted{"applicationInterrupted", "/application/interrupt"};
const Event OvdEvent::tunnelStarting{"tunnelStarting", "/tunnel/start"};
const Event OvdEvent::tunnelCreated{"tunnelCreated", "/tunnel/create"};
const Event OvdEvent::tunnelFailed{"tunnelFailed", "/tunnel/fail"};
const Event OvdEvent::tunnelFallback{"tunnelFallback", "/tunnel/fallback"};
const Event OvdEvent::serverStarting{"serverStarting", "/server/create"};
const Event OvdEvent::serverEndpointsRegister{"serverEndpointsRegister", "/server/endpoints/create"};
const Event OvdEvent::daemonEndpointsRegister{"daemonEndpointsRegister", "/daemon/endpoints/create"};
const Event OvdEvent::daemonStopped{"daemonStopped", "/daemon/stop"};
const Event OvdEvent::serverShutdown{"serverShutdown", "/server/shutdown"};
const Event OvdEvent::sessionStarted{"sessionStarted", "/session/create"};
const Event OvdEvent::sessionRemoved{"sessionRemoved", "/session/delete"};
const Event OvdEvent::sessionTimeout{"sessionTimeout", "/session/timeout"};
const Event OvdEvent::downloadStarted{"downloadStarted", "/download/create"};
const Event OvdEvent::downloadProgress{"downloadProgress", "/download/progress"};
const Event OvdEvent::downloadCompleted{"downloadCompleted", "/download/complete"};
const Event OvdEvent::downloadFailed{"downloadFailed", "/download/fail"};
const Event OvdEvent::maxDownloadsReached{"maxDownloadsReached", "/download/limit/reach"};
const Event OvdEvent::receiptCreated{"receiptCreated", "/receipt/create"};
const Event OvdEvent::previewServed{"previewServed", "/preview/serve"};
const Event OvdEvent::webrtcOfferReceived{"webrtcOfferReceived", "/webrtc/offer/create"};
const Event OvdEvent::webrtcConnecting{"webrtcConnecting", "/webrtc/connect"};
const Event OvdEvent::webrtcConnected{"webrtcConnected", "/webrtc/connect/complete"};
const Event OvdEvent::webrtcTransferStarted{"webrtcTransferStarted", "/webrtc/transfer/create"};
const Event OvdEvent::webrtcTransferProgress{"webrtcTransferProgress", "/webrtc/transfer/progress"};
const Event OvdEvent::webrtcTransferCompleted{"webrtcTransferCompleted", "/webrtc/transfer/complete"};
const Event OvdEvent::webrtcFailed{"webrtcFailed", "/webrtc/fail"};
const Event OvdEvent::webrtcDisconnected{"webrtcDisconnected", "/webrtc/disconnect"};
const Event OvdEvent::p2pTransferStarted{"p2pTransferStarted", "/p2p/transfer/create"};
const Event OvdEvent::p2pTransferProgress{"p2pTransferProgress", "/p2p/transfer/progress"};
const Event OvdEvent::p2pTransferCompleted{"p2pTransferCompleted", "/p2p/transfer/complete"};
const Event OvdEvent::p2pTransferFailed{"p2pTransferFailed", "/p2p/transfer/fail"};
// Each transfer event lists one source path from the download, WebRTC and peer-to-peer families,
// always in that order.
const Event OvdEvent::transferStarted{"transferStarted", "/transfer/create", {"/download/create", "/webrtc/transfer/create", "/p2p/transfer/create"}, normalizeTransferPayload};
const Event OvdEvent::transferProgress{"transferProgress", "/transfer/progress", {"/download/progress", "/webrtc/transfer/progress", "/p2p/transfer/progress"}, normalizeTransferPayload};
const Event OvdEvent::transferCompleted{"transferCompleted", "/transfer/complete", {"/download/complete", "/webrtc/transfer/complete", "/p2p/transfer/complete"}, normalizeTransferPayload};
// The WebRTC source here is webrtcFailed's path, "/webrtc/fail", not a transfer-specific path.
const Event OvdEvent::transferFailed{"transferFailed", "/transfer/fail", {"/download/fail", "/webrtc/fail", "/p2p/transfer/fail"}, normalizeTransferPayload};
const Event OvdEvent::e2eeKeyGenerated{"e2eeKeyGenerated", "/e2ee/key/create"};
const Event OvdEvent::e2eeInitialized{"e2eeInitialized", "/e2ee/create"};
const Event OvdEvent::e2eeEncryptionStarted{"e2eeEncryptionStarted", "/e2ee/encryption/create"};
const Event OvdEvent::e2eeDecryptionStarted{"e2eeDecryptionStarted", "/e2ee/decryption/create"};
const Event OvdEvent::authRequired{"authRequired", "/auth/require"};
const Event OvdEvent::authSuccess{"authSuccess", "/auth/success"};
const Event OvdEvent::authFailed{"authFailed", "/auth/fail"};
const Event OvdEvent::errorOccurred{"errorOccurred", "/error/occur"};
// A reference to the same object, not a second event, which is why the catalogue does not list it.
const Event& OvdEvent::serverTimeout = OvdEvent::sessionTimeout;

// Built on the first call and then reused. It lists each constant above except the serverTimeout
// alias, in definition order; new events must be added to both places.
const std::vector<const Event*>& OvdEvent::catalogue() {
  static const std::vector<const Event*> events{
      &all,
      &cliArgumentsGlobalOptionsRegister,
      &cliArgumentsGlobalOptionsStore,
      &cliArgumentsCommandsRegister,
      &cliArgumentsSharesActionsRegister,
      &cliArgumentsShareOptionsRegister,
      &cliArgumentsStore,
      &sourceReaderCreate,
      &applicationStarted,
      &shareCreated,
      &shareStarted,
      &shareAvailable,
      &shareLinkCreate,
      &shareCompleted,
      &shareStopped,
      &shareFailed,
      &applicationShutdown,
      &applicationInterrupted,
      &tunnelStarting,
      &tunnelCreated,
      &tunnelFailed,
      &tunnelFallback,
      &serverStarting,
      &serverEndpointsRegister,
      &daemonEndpointsRegister,
      &daemonStopped,
      &serverShutdown,
      &sessionStarted,
      &sessionRemoved,
      &sessionTimeout,
      &downloadStarted,
      &downloadProgress,
      &downloadCompleted,
      &downloadFailed,
      &maxDownloadsReached,
      &receiptCreated,
      &previewServed,
      &webrtcOfferReceived,
      &webrtcConnecting,
      &webrtcConnected,
      &webrtcTransferStarted,
      &webrtcTransferProgress,
      &webrtcTransferCompleted,
      &webrtcFailed,
      &webrtcDisconnected,
      &p2pTransferStarted,
      &p2pTransferProgress,
      &p2pTransferCompleted,
      &p2pTransferFailed,
      &transferStarted,
      &transferProgress,
      &transferCompleted,
      &transferFailed,
      &e2eeKeyGenerated,
      &e2eeInitialized,
      &e2eeEncryptionStarted,
      &e2eeDecryptionStarted,
      &authRequired,
      &authSuccess,
      &authFailed,
      &errorOccurred};
  return events;
}

// Works on a copy. downloadId is filled from peerId only when it is absent, and clientInfo
// defaults to an empty object. For example, {"peerId":"p1"} becomes
// {"peerId":"p1","downloadId":"p1","clientInfo":{}}, while an existing downloadId is kept.
Payload normalizeTransferPayload(const Payload& payload) {
  Payload out = payload;
  if (!out.contains("downloadId") && out.contains("peerId")) out.set("downloadId", out.get("peerId"));
  if (!out.contains("clientInfo")) out.set("clientInfo", Object{});
  return out;
}

// Registers the whole catalogue in one call, with the wildcard event's name as the second
// argument.
void registerOvdEvents() { registerEventClass(OvdEvent::catalogue(), {"all"}); }

}  // namespace ovd::core
