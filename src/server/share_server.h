// The share server: the HTTP server recipients download from.
//
// One MultiShareServer holds the sessions of one or more shares, each under
// its share identifier: a share link is the tunnel's base address followed by
// the identifier, and every route of a share lives under "/{uid}". The
// identifier is the access secret of a link, so content routes always
// require it; without one only the static assets under "/static/" are served.
//
// Threads: serveForever() accepts on the calling thread ("http-server" in the
// runtime); every connection runs on its own thread; each session with a
// time limit has a watcher thread. The session map has its own lock; the
// per-session stores have theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "share/server_session.h"

namespace ovd::http {
class HTTPServer;
class TemplateEnvironment;
}

namespace ovd::server {

class DirectTLSIdentity;

struct ShareServerOptions {
  std::string host = "127.0.0.1";
  bool autoShutdown = true;  // the server's life is its sessions' (foreground share)
  // Where the page template and static assets are; default: the settings' static root.
  std::optional<std::string> staticRoot;
  // Console lines ("Downloading by user", limits); default util::flushPrint.
  std::function<void(const std::string&)> output;
};

class MultiShareServer : public std::enable_shared_from_this<MultiShareServer> {
 public:
  // Binds host:port of the session (0: any free port), writes the bound port
  // back into the session and adds it. Throws core::OvdError when the port
  // cannot be used.
  static std::shared_ptr<MultiShareServer> create(std::shared_ptr<share::ServerSession> session,
                                                  ShareServerOptions options = {});
  // Binds host:port (0: any free port) without a session yet, so the port is
  // held from the start; a busy port throws PortUnavailableError.
  static std::shared_ptr<MultiShareServer> bind(uint16_t port, ShareServerOptions options = {});
  ~MultiShareServer();

  uint16_t port() const;
  const std::string& host() const;
  // The SHA-256 fingerprint (lower-case hex) of the certificate the port
  // presents to direct TLS connections; absent when the crypto backend
  // cannot issue certificates and the port speaks plain HTTP only.
  std::optional<std::string> directTLSFingerprint() const;

  void addSession(std::shared_ptr<share::ServerSession> session);
  void removeSession(const std::string& uid);
  std::shared_ptr<share::ServerSession> getSession(const std::string& uid) const;
  size_t getSessionCount() const;

  // Counts one completed download; ends the session when its limit is
  // reached. The increment and the limit test are one step per server.
  void doAfterDownload(const std::string& uid);
  // Completed downloads of a session counted so far (0 for an unknown one).
  int64_t downloadCount(const std::string& uid);

  // Serves until shutdown(). Call on the serving thread.
  void serveForever();
  // Removes every session, stops serving, waits for the serving loop and
  // triggers serverShutdown once with the downloads of the removed sessions.
  void shutdown();

  // Set when the last session was removed with auto-shutdown on.
  bool waitDone(std::chrono::milliseconds timeout);
  bool isDone() const;
  // Set by a handler that wants the share to fail (uploads).
  bool hasError() const { return error_.load(); }

  // Console output of the server (for its handlers).
  void output(const std::string& line) const;
  const std::string& staticRoot() const { return staticRoot_; }
  const std::string& entityTag() const { return entityTag_; }
  http::TemplateEnvironment& templates() const { return *templates_; }
  bool streamSaverBlob() const { return streamSaverBlob_; }

 private:
  explicit MultiShareServer(ShareServerOptions options);
  void startTimeoutWatcher(const std::string& uid, int64_t timeoutSeconds);

  ShareServerOptions options_;
  std::string staticRoot_;
  std::string entityTag_;
  std::shared_ptr<http::TemplateEnvironment> templates_;
  bool streamSaverBlob_ = false;
  // Made with the server, for its whole life; shared with the connection
  // threads through the HTTP server's transport wrapper.
  std::shared_ptr<DirectTLSIdentity> directTLS_;
  std::unique_ptr<http::HTTPServer> http_;
  std::chrono::steady_clock::time_point startTime_;

  mutable std::mutex mutex_;  // guards sessions_, done_, watchers_, shutdownDone_
  std::map<std::string, std::shared_ptr<share::ServerSession>> sessions_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::vector<std::thread> watchers_;
  bool shutdownDone_ = false;

  std::mutex countMutex_;  // makes doAfterDownload's increment and limit test one step
  std::atomic<bool> stop_{false};
  std::atomic<bool> error_{false};
};

}  // namespace ovd::server
