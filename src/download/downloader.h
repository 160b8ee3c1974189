// The download client: turns a share link (or any web address) into a file
// or a stream on standard output. For shares of this program it learns the
// share's mode, takes part in end-to-end encryption, resumes partial files,
// retries interrupted streams with back-off, watches the sender's status for
// failures, verifies the transfer checksum and acknowledges the download.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/value.h"
#include "crypto/e2ee.h"
#include "http/http_auth.h"
#include "util/http_session.h"

namespace ovd::download {

// Receiver credentials for one download.
struct DownloadAuth {
  http::HTTPAuth httpAuth;  // counts only with a non-empty password
  std::optional<std::string> pickupCode;
  std::optional<std::string> recipientPrivateKey;  // path of a PEM private key
  std::optional<std::string> encryptionKey;        // base64 of a 32-byte content key

  // "Basic base64(user:password)" when httpAuth is enabled (an absent user is
  // sent empty), else absent.
  std::optional<std::string> authorizationHeader() const;
};

// What probing a link found out.
struct URLInfo {
  std::string baseURL;  // the share's base, or the whole address for a generic URL
  std::string uid;
  bool supportsWebRTC = false;
  bool isGenericURL = false;
  bool e2eeEnabled = false;
  bool isUploadMode = false;
  std::string urlFragment;
  std::string urlQuery;
};

// A failure whose message is final (reported as it is).
class DownloadError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// The download was cancelled from another thread ("Download paused").
class DownloadCancelled : public DownloadError {
 public:
  DownloadCancelled() : DownloadError("Download paused") {}
};

struct DownloaderCallbacks {
  std::function<void(const std::string&)> logger;          // status lines; default: standard output
  std::function<void(int64_t, int64_t)> progress;          // (transferred, total; -1 unknown)
  std::function<void(const URLInfo&)> urlInfo;             // once the link is resolved
  std::function<void(const std::string&)> transport;       // when a transport starts
};

// Environment settings of downloads, read once.
struct DownloadSettings {
  int64_t connectTimeoutSeconds = 10;      // HTTP_CONNECT_TIMEOUT
  int64_t readTimeoutSeconds = 600;        // HTTP_READ_TIMEOUT
  int resumeMaxAttempts = 8;               // HTTP_STREAM_RESUME_MAX_ATTEMPTS
  double resumeBaseDelay = 1.0;            // HTTP_STREAM_RESUME_BASE_DELAY
  double resumeMaxDelay = 30.0;            // HTTP_STREAM_RESUME_MAX_DELAY
  bool disableHTTPFallback = false;        // DISABLE_HTTP_FALLBACK
  bool disableWebRTC = false;              // DISABLE_WEBRTC
  int64_t chunkSize = 262144;              // TRANSFER_CHUNK_SIZE
  static const DownloadSettings& fromEnvironment();
  // Seconds before retry `attempt` (from 1): base * 2^(attempt-1), capped.
  double retryDelay(int attempt) const;
};

// HTTP only: share links over the share server or the relay, and generic URLs.
class HTTPDownloader {
 public:
  explicit HTTPDownloader(DownloaderCallbacks callbacks = {});
  virtual ~HTTPDownloader();
  HTTPDownloader(const HTTPDownloader&) = delete;
  HTTPDownloader& operator=(const HTTPDownloader&) = delete;

  // Downloads `url` to `outputPath` ("-": standard output; a folder: the
  // server's name inside it; empty: the server's name in the current
  // folder) and returns the path written. A name the server chose never
  // replaces an existing file: the next free "name (n).ext" is taken instead.
  // With `resume`, a path the user gave is continued at its length, and a
  // name the server chose only when this program left that file partial for
  // the same link (resume_record.h). No byte beyond the announced size is
  // written: a server that sends more fails the download. Throws
  // DownloadError and the errors that pass through
  // (content::FolderChangedException, core::UserInterrupt, DownloadCancelled).
  virtual std::string downloadFile(const std::string& url, const std::string& outputPath, bool resume,
                                   const DownloadAuth& auth = {});
  // Stops the running download at once, keeping the partial file. Any thread.
  void cancel();
  // cancel(), which also ends the running transfer's status polling. Any thread.
  void close();
  // Every request through this proxy (absent: the environment's).
  void setProxy(const std::optional<util::ProxyConfig>& proxy) { session_->setProxy(proxy); }
  // Trust exactly the certificate with this SHA-256 for `origin` ("https://host:port").
  void pinCertificate(const std::string& origin, const std::string& sha256Fingerprint);

  // Recognises a share of this program; throws DownloadError
  // "Invalid download URL: {error}" when even a generic probe fails.
  URLInfo resolveURLInfo(const std::string& url, const DownloadAuth& auth);

 protected:
  struct Context;
  Context& resolveContext(const std::string& url, const DownloadAuth& auth);
  // The plain HTTP dispatch: generic addresses directly, shares with their context.
  std::string dispatchHTTP(const std::string& url, const std::string& outputPath, bool resume,
                           const DownloadAuth& auth, int64_t stdoutWritten = 0);
  // One HTTP download of the resolved `context` over `transport` ("http" or
  // "http-fallback"), as for downloadFile; `stdoutWritten` bytes already went
  // to standard output. Runs the steps below in order.
  std::string downloadViaHTTP(Context& context, const std::string& outputPath, bool resume,
                              const std::string& transport, int64_t stdoutWritten);
  struct Transfer;
  // The download address and headers; mounts the origin's transfer policy
  // (stall detection sized for the chunk size, GET retries, a pinned certificate).
  void prepareRequest(Transfer& transfer);
  // HEAD of the download address: the announced size and the sanitised file
  // name. Throws DownloadError when the server refuses or cannot be reached.
  void probeMetadata(Transfer& transfer);
  // A new progress display for `total` bytes (<= 0: unknown).
  void startProgress(Transfer& transfer, int64_t total);
  // Opens the output and fetches the rest of the content from the resume
  // position, resuming after network errors with back-off; keeps the resume
  // record on every stop. Returns the bytes written in total. Throws
  // DownloadError, or passes on interrupts, cancellation and a changed folder.
  int64_t receive(Transfer& transfer, bool resume);
  // Fails a share that arrived short, forgets the resume record, then
  // verifies the checksum (when the whole content was received in one go)
  // and tells the sender the download completed.
  void completeDownload(Transfer& transfer, int64_t finalSize);
  // Compares the checksum of what was received with the sender's, when it
  // becomes available in time; throws DownloadError on a mismatch.
  void verifyChecksum(Transfer& transfer);
  // Reports the completed download to the sender; failures are only logged.
  void acknowledge(Transfer& transfer, int64_t finalSize);
  void log(const std::string& line) const;
  // The content key of an encrypted uploaded share: the given key, the
  // link's fragment, or the user's answer to a prompt.
  std::string uploadContentKey(const Context& context);

  DownloaderCallbacks callbacks_;
  const DownloadSettings& settings_;
  std::unique_ptr<util::HTTPSession> session_;
  std::unique_ptr<Context> context_;
  std::atomic<bool> cancelled_{false};
  std::mutex pinsMutex_;
  std::map<std::string, std::string> pins_;
};

// The full downloader: direct peer-to-peer and WebRTC when their engines are
// present and the share allows them, then HTTP.
class OvdDownloader : public HTTPDownloader {
 public:
  using HTTPDownloader::HTTPDownloader;
  std::string downloadFile(const std::string& url, const std::string& outputPath, bool resume,
                           const DownloadAuth& auth = {}) override;
};

}  // namespace ovd::download
