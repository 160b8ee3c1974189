/*
 * Runs one HTTP server that serves several share sessions keyed by session id. bind() starts the
 * listener, with direct TLS on the same port when an identity is available, and gives each
 * connection a download handler built from a weak reference to the server. addSession() prepares a
 * session's stores, optional E2EE state and timeout watcher thread. removeSession() stops the
 * session and, when the last one goes and autoShutdown is set, marks the server done. mutex_
 * guards the session map, the done flag and the watcher list, countMutex_ guards download counts,
 * and waitDone() waits on the done flag.
 */
#include "server/share_server.h"

#include <chrono>
#include <ctime>

#include "config/settings.h"
#include "console/i18n.h"
#include "content/source_reader.h"
#include "content/transfer_checksum.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "crypto/digest.h"
#include "crypto/e2ee.h"
#include "http/event_hub.h"
#include "http/server.h"
#include "http/template_mixin.h"
#include "server/access_log.h"
#include "server/direct_tls_identity.h"
#include "server/download_handler.h"
#include "util/network.h"
#include "util/record.h"
#include "util/report.h"

namespace ovd::server {
namespace {

using Clock = std::chrono::steady_clock;

// Looks the logger up on each call.
core::Logger log() { return core::getLogger("ovd.server"); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

MultiShareServer::MultiShareServer(ShareServerOptions options) : options_(std::move(options)) {
  staticRoot_ = options_.staticRoot ? *options_.staticRoot : config::SettingsGetter::instance().staticRoot().string();
  // A new quoted UUID per server instance, quoted as HTTP entity tags require.
  entityTag_ = "\"" + crypto::newUUID4() + "\"";
  templates_ = std::make_shared<http::TemplateEnvironment>(staticRoot_);
  // Only the exact value "True" turns this on.
  streamSaverBlob_ = core::getEnv("STREAMSAVER_BLOB", "") == "True";
  startTime_ = Clock::now();
}

std::shared_ptr<MultiShareServer> MultiShareServer::bind(uint16_t port, ShareServerOptions options) {
  std::shared_ptr<MultiShareServer> server(new MultiShareServer(std::move(options)));
  http::ServerOptions http;
  http.host = server->options_.host;
  http.port = port;
  http.threadName = "http-conn";
  http.accessLog = [](const http::AccessRecord& r) {
    // 400 and 404 answers are left out of the access log.
    if (r.status == 400 || r.status == 404) return;
    util::flushPrintErr(accessLine(r, std::time(nullptr)));
  };
  // One port for plain HTTP and direct TLS: each connection's first byte
  // decides.
  server->directTLS_ = DirectTLSIdentity::create();
  // When create() gives no identity, no transport wrapper is set and the port serves plain HTTP
  // only.
  if (auto identity = server->directTLS_) {
    http.wrapTransport = [identity](http::SocketTransport& plain) { return identity->accept(plain); };
  }
  // The factory holds only a weak reference, so the HTTP server does not keep this object alive; a
  // connection after destruction throws "server gone".
  std::weak_ptr<MultiShareServer> weak = server;
  try {
    server->http_ = std::make_unique<http::HTTPServer>(http, [weak](const http::ConnectionInfo&) {
      auto strong = weak.lock();
      if (!strong) throw core::OvdError("server gone");
      return makeDownloadHandler(strong);
    });
  } catch (const core::OvdError& e) {
    // With a fixed port a bind failure becomes PortUnavailableError; with port 0 the original
    // error is rethrown.
    if (port != 0) throw util::PortUnavailableError(port);
    throw;
  }
  return server;
}

std::shared_ptr<MultiShareServer> MultiShareServer::create(std::shared_ptr<share::ServerSession> session,
                                                           ShareServerOptions options) {
  // An absent port binds port 0, letting the system choose; the port actually bound is written
  // back to the session.
  auto server = bind(static_cast<uint16_t>(session->port.value_or(0)), std::move(options));
  session->port = server->port();
  server->addSession(std::move(session));
  return server;
}

MultiShareServer::~MultiShareServer() {
  // Shutting down first sets stop_, which each watcher sees on its next 500 ms wake-up, so the
  // joins below end.
  shutdown();
  for (auto& t : watchers_) {
    if (!t.joinable()) continue;
    // A watcher that held the last reference runs this destructor itself.
    if (t.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, so that watcher is detached instead.
      t.detach();
    } else {
      t.join();
    }
  }
}

uint16_t MultiShareServer::port() const { return http_->port(); }
const std::string& MultiShareServer::host() const { return http_->host(); }

std::optional<std::string> MultiShareServer::directTLSFingerprint() const {
  if (!directTLS_) return std::nullopt;
  return directTLS_->sha256Fingerprint();
}

void MultiShareServer::output(const std::string& line) const {
  if (options_.output) {
    options_.output(line);
  } else {
    util::flushPrint(line);
  }
}

void MultiShareServer::addSession(std::shared_ptr<share::ServerSession> session) {
  session->createStores();
  // Each added session gets a new checksum store and event hub of its own.
  session->checksumStore = std::make_shared<content::TransferChecksumStore>();
  session->eventHub = std::make_shared<http::EventHub>();
  if (session->config.e2eeEnabled) {
    const auto chunkSize = static_cast<uint64_t>(config::transferChunkSize());
    session->e2eeManager = std::make_shared<crypto::e2ee::E2EEManager>(chunkSize);
    // The content fingerprint is taken only when the session has a reader.
    if (session->reader) session->e2eeContentFingerprint = session->reader->getMetadataHash();
    core::OvdEvent::e2eeInitialized.trigger({{"e2eeEnabled", true},
                                             {"mode", "p2p"},
                                             {"algorithm", "AES-256-GCM"},
                                             {"chunkSize", static_cast<int64_t>(chunkSize)}});
  }
  const auto& c = session->config;
  core::OvdEvent::sessionStarted.trigger({{"uid", session->id},
                                          {"domain", session->domain},
                                          {"maxDownloads", c.maxDownloads},
                                          {"timeout", c.timeout},
                                          {"authEnabled", c.authPassword.has_value()},
                                          {"e2eeEnabled", c.e2eeEnabled},
                                          {"torEnabled", c.torEnabled},
                                          {"webrtcEnabled", c.defaultWebRTC}});
  std::string uid = session->id;
  int64_t timeout = c.timeout;
  {
    std::lock_guard lock(mutex_);
    sessions_[uid] = std::move(session);
    // Adding a session reopens a server that was done.
    done_ = false;
  }
  // A timeout of zero or less starts no watcher.
  if (timeout > 0) startTimeoutWatcher(uid, timeout);
}

void MultiShareServer::startTimeoutWatcher(const std::string& uid, int64_t timeoutSeconds) {
  // The watcher holds only a weak reference and ends once the server is gone.
  std::weak_ptr<MultiShareServer> weak = weak_from_this();
  auto added = Clock::now();
  std::thread watcher([weak, uid, timeoutSeconds, added] {
    try {
      for (;;) {
        // Polling every 500 ms means a timeout fires up to about half a second late.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto server = weak.lock();
        if (!server) return;
        auto session = server->getSession(uid);
        // A session removed by another path, such as the download limit or shutdown, ends its
        // watcher.
        if (!session || server->stop_) return;
        if (secondsSince(added) >= static_cast<double>(timeoutSeconds)) {
          server->output(console::_nf("Timeout ({} second) reached. Shutting down server.",
                                      "Timeout ({} seconds) reached. Shutting down server.", timeoutSeconds,
                                      timeoutSeconds));
          core::OvdEvent::sessionTimeout.trigger(
              {{"uid", uid}, {"timeout", timeoutSeconds}, {"downloadCount", session->downloads}});
          server->removeSession(uid);
          return;
        }
      }
    } catch (const std::exception& e) {
      log().error("Timeout watcher for {} failed: {}", uid, e.what());
    }
  });
  std::lock_guard lock(mutex_);
  watchers_.push_back(std::move(watcher));
}

void MultiShareServer::removeSession(const std::string& uid) {
  std::shared_ptr<share::ServerSession> session;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(uid);
    if (it == sessions_.end()) return;
    session = it->second;
    sessions_.erase(it);
    // last is read in the same locked step as the erase, so only the remover that empties the map
    // sees it.
    last = sessions_.empty();
  }
  // Stopping and the event run outside the lock.
  session->stop();
  core::OvdEvent::sessionRemoved.trigger(
      {{"uid", uid},
       {"downloadCount", session->downloads},
       {"status", util::toDict(*static_cast<share::ShareSession*>(session.get())).get("status")}});
  // Without autoShutdown the server stays open after its last session.
  if (last && options_.autoShutdown) {
    std::lock_guard lock(mutex_);
    done_ = true;
    doneChanged_.notify_all();
  }
}

std::shared_ptr<share::ServerSession> MultiShareServer::getSession(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(uid);
  return it == sessions_.end() ? nullptr : it->second;
}

size_t MultiShareServer::getSessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void MultiShareServer::doAfterDownload(const std::string& uid) {
  auto session = getSession(uid);
  if (!session) return;
  bool limitReached = false;
  int64_t count = 0;
  {
    // The increment and comparison happen under one lock. With max 3, exactly the third completed
    // download sees count == max; any later one exceeds it and does not trigger again.
    std::lock_guard lock(countMutex_);
    count = ++session->downloads;
    const int64_t max = session->config.maxDownloads;
    if (max > 0 && count == max) {
      limitReached = true;
      session->status = share::ShareStatus::COMPLETED;
    }
  }
  if (!limitReached) return;
  output(console::_f("Maximum downloads ({}) reached. Shutting down server.", session->config.maxDownloads));
  core::OvdEvent::maxDownloadsReached.trigger(
      {{"uid", uid}, {"maxDownloads", session->config.maxDownloads}, {"downloadCount", count}});
  removeSession(uid);
}

int64_t MultiShareServer::downloadCount(const std::string& uid) {
  auto session = getSession(uid);
  if (!session) return 0;
  std::lock_guard lock(countMutex_);
  return session->downloads;
}

void MultiShareServer::serveForever() {
  http_->serveForever();
  // After the loop returns, a set error_ flag is reported as an OvdError.
  if (error_) throw core::OvdError(console::_("Server encountered an error during file sharing."));
}

void MultiShareServer::shutdown() {
  // Without http_ there is nothing to stop, and this also covers the destructor after a failed
  // bind.
  if (!http_) return;  // binding failed: nothing was started
  {
    std::lock_guard lock(mutex_);
    // shutdownDone_ makes the work run once, so the destructor's second call returns here.
    if (shutdownDone_) return;
    shutdownDone_ = true;
  }
  stop_ = true;
  std::vector<std::shared_ptr<share::ServerSession>> removed;
  {
    std::lock_guard lock(mutex_);
    // Sessions are copied out under the lock because removeSession() takes the lock itself and
    // erases from the map.
    for (auto& [uid, s] : sessions_) removed.push_back(s);
  }
  int64_t downloads = 0;
  for (auto& s : removed) {
    // Counts are summed before removal to report the total in the shutdown event.
    downloads += s->downloads;
    removeSession(s->id);
  }
  http_->shutdown();
  http_->close();
  core::OvdEvent::serverShutdown.trigger(
      {{"reason", "normal"}, {"downloadCount", downloads}, {"uptime", secondsSince(startTime_)}});
  std::lock_guard lock(mutex_);
  // Shutdown marks the server done regardless of autoShutdown.
  done_ = true;
  doneChanged_.notify_all();
}

bool MultiShareServer::waitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if the timeout passes while the server is still not done.
  return doneChanged_.wait_for(lock, timeout, [&] { return done_; });
}

bool MultiShareServer::isDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace ovd::server
