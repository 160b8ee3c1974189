/*
 * Implements the share server's feature views and the helpers they share. `createViews` builds
 * eight views in a fixed order, and each `mount` registers routes whose handlers take the current
 * session from the host, decide an `HTTPResult` and write it with `sendHTTPResult`. Process-wide
 * state is kept in three places: the rate-limit windows of `allowReport`, the seen-set of
 * `firstSighting`, and the queue and thread of `StallReporter`. Polling "/status" turns stalled
 * downloads into reports sent in the background to the share's own "/diagnosis" link. That route
 * logs each report and may append it to a size-capped JSON-lines file.
 */
#include "server/views.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "content/source_reader.h"
#include "content/transfer_checksum.h"
#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "crypto/crypto_interface.h"
#include "crypto/e2ee.h"
#include "crypto/signing.h"
#include "http/request.h"
#include "http/response.h"
#include "server/recipient_auth_view.h"
#include "server/share_server.h"
#include "share/recipient_auth.h"
#include "util/http_session.h"

namespace ovd::server {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on the tags one "/e2ee/tags" answer may hold; a request for count=50000 is served
// 10000.
constexpr int64_t MAX_TAGS_PER_REQUEST = 10000;
// Cap on the diagnosis log file: an append is skipped when the current size plus the new line
// would pass 16 MiB, and the file is never truncated here.
constexpr uint64_t MAX_DIAGNOSIS_LOG_BYTES = 16 * 1024 * 1024;
// Once 32 reports wait unsent, further submissions are dropped without notice.
constexpr size_t MAX_QUEUED_STALL_REPORTS = 32;

// Function-local static, so the logger is created once, on first use, and thread-safely.
const core::Logger& log() {
  static const core::Logger l = core::getLogger("ovd.server.views");
  return l;
}

// Returns the first value of `name` with control characters removed and cut to 200 bytes. A
// parameter that is present but empty gives "", not the fallback, and the fallback itself is
// returned unsanitized.
std::string param(const http::QueryParams& args, const std::string& name, const std::string& fallback) {
  auto v = http::firstParam(args, name);
  return v ? sanitizeClientText(*v) : fallback;
}

// Keeps the first 8 characters; ids of 8 or fewer are returned as they are. Used to shorten ids in
// logs and report links.
std::string cut8(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

// Sends the stall self-reports, one at a time, on one background thread.
class StallReporter {
 public:
  static StallReporter& instance() {
    // Never destroyed: the thread may still wait on a request at exit.
    static StallReporter* reporter = new StallReporter();
    return *reporter;
  }
  // The thread is started lazily, by the first accepted submission, and under the lock, so at most
  // one is ever started. The notify comes after the lock is released.
  void submit(std::string url) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= MAX_QUEUED_STALL_REPORTS) return;
      queue_.push_back(std::move(url));
      if (!started_) {
        started_ = true;
        // The detached thread captures `this`, which stays valid because the instance is never
        // deleted.
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  // Loops forever with one reused session. It waits for a non-empty queue and pops one URL under
  // the lock, then sends the GET outside the lock, so `submit` never blocks on network time. The
  // answer is discarded, and a failure is only logged at debug level, never retried.
  void run() {
    util::HTTPSession session;
    for (;;) {
      std::string url;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        url = std::move(queue_.front());
        queue_.pop_front();
      }
      util::RequestOptions options;
      options.totalTimeout = std::chrono::seconds(10);
      options.connectTimeout = std::chrono::seconds(10);
      options.interruptible = false;
      try {
        session.request("GET", url, options);
      } catch (const std::exception& e) {
        log().debug("Stall report not delivered: {}", e.what());
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool started_ = false;
};

// Converts the reader's size to int64; absent when the reader reports no size.
std::optional<int64_t> contentSize(const share::ServerSession& session) {
  auto size = session.reader->size();
  return size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : std::nullopt;
}

// ---- checksum ----

class ChecksumView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    routes.mapGETRoute("/checksum", route([](const std::shared_ptr<share::ServerSession>& session) {
      // When recipients prove a key, fresh challenges join this answer.
      core::Object data = session->checksumStore->getResponseData();
      // Challenges are added only when the share has a recipient-auth config and that config
      // requires a public key.
      if (const auto& auth = session->config.recipientAuth; auth && auth->requiresPubkey())
        data.set("encryptedChallenges", RecipientAuthController(session).issueKeyChallenges());
      return BaseController::jsonResult(data, 200, {{"Cache-Control", "no-cache"}});
    }));
  }
};

// ---- end-to-end encryption ----

class EncryptionView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    // Every e2ee route answers 404 when the session has no E2EE manager.
    routes.mapGETRoute("/e2ee/manifest", route([](const std::shared_ptr<share::ServerSession>& session) {
      auto& manager = session->e2eeManager;
      if (!manager) return BaseController::notFoundResult("E2EE manifest requested for a share without E2EE");
      const std::string name = session->reader->contentName();
      return BaseController::jsonResult(core::Object{{"e2eeEnabled", true},
                                                     {"version", crypto::e2ee::E2EE_PROTOCOL_VERSION},
                                                     {"fileName", name},
                                                     {"fileSize", manager->resolveFileSize(name, contentSize(*session))},
                                                     {"chunkSize", static_cast<int64_t>(manager->chunkSize())}});
    }));
    routes.mapGETRoute("/e2ee/tags", route([this](const std::shared_ptr<share::ServerSession>& session) {
      return tags(*session, host_.currentRequest().query());
    }));
    // The body must be a JSON object with a non-empty string "publicKey", or the answer is 400. A
    // rejected key (`InvalidKeyError`) also gives 400; any other exception leaves the handler.
    routes.mapPOSTRoute("/e2ee/init", route([this](const std::shared_ptr<share::ServerSession>& session) {
      auto& manager = session->e2eeManager;
      if (!manager) return BaseController::notFoundResult("E2EE init for a share without E2EE");
      const core::Value& body = host_.jsonBody();
      const core::Value& key = body.isObject() ? body.asObject().get("publicKey") : core::Value();
      if (!key.isString() || key.asString().empty())
        return BaseController::jsonResult(core::Object{{"error", "Missing publicKey"}}, 400);
      try {
        return BaseController::jsonResult(
            manager->handleInit(key.asString(), session->reader->contentName(), contentSize(*session)));
      } catch (const crypto::InvalidKeyError&) {
        return BaseController::jsonResult(core::Object{{"error", "Invalid publicKey"}}, 400);
      }
    }));
  }

 private:
  // Query parameters that are absent take defaults (start 0, count TAG_BATCH). One that is present
  // but not an integer, a negative start, or a count of 0 or less gives 400. Example:
  // start=5&count=20000 calls getTags("global", 5, 10000).
  static HTTPResult tags(const share::ServerSession& session, const http::QueryParams& query) {
    auto& manager = session.e2eeManager;
    if (!manager) return BaseController::notFoundResult("E2EE tags requested for a share without E2EE");
    auto number = [&](const char* name, int64_t fallback) -> std::optional<int64_t> {
      auto text = http::firstParam(query, name);
      if (!text) return fallback;
      return http::parseInteger(*text);
    };
    auto start = number("start", 0);
    auto count = number("count", static_cast<int64_t>(crypto::e2ee::TAG_BATCH));
    if (!start || !count || *start < 0)
      return BaseController::jsonResult(core::Object{{"error", "Invalid start/count parameter"}}, 400);
    if (*count <= 0)
      return BaseController::jsonResult(
          core::Object{{"error", "Invalid count parameter: " + std::to_string(*count)}}, 400);
    // Only stored tags are visited, and one answer holds a bounded batch.
    const int64_t limit = std::min<int64_t>(*count, MAX_TAGS_PER_REQUEST);
    // Without a "streamId" the tags of the "global" stream are read.
    std::string streamId = http::firstParam(query, "streamId").value_or("global");
    return BaseController::jsonResult(core::Object{
        {"tags", manager->getTags(streamId, static_cast<uint64_t>(*start), static_cast<uint64_t>(limit))}});
  }
};

// ---- WebRTC signalling (no data-channel engine in this build) ----

class WebRTCView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    // "simulate-ice-failure" gives a 500. "simulate-stall" is only logged, and the answer is still
    // the 404 below.
    routes.mapGETRoute("/offer", route([this](const std::shared_ptr<share::ServerSession>&) {
      const auto& query = host_.currentRequest().query();
      if (http::parseURLBooleanParam(http::firstParam(query, "simulate-ice-failure")).value_or(false))
        return BaseController::textResult(500, "Simulated ICE connection failure for testing");
      if (http::parseURLBooleanParam(http::firstParam(query, "simulate-stall")).value_or(false))
        log().warning("simulate-stall requested (stall-after={})", param(query, "stall-after", "50000"));
      return BaseController::notFoundResult("WebRTC offer requested, but this build has no WebRTC engine");
    }));
    // A missing peer and any given peer both get 404; only the debug message differs.
    routes.mapGETRoute("/candidate", route([this](const std::shared_ptr<share::ServerSession>&) {
      if (!http::firstParam(host_.currentRequest().query(), "peer"))
        return BaseController::notFoundResult("Missing peer parameter");
      return BaseController::notFoundResult("Unknown peer");
    }));
    for (const char* path : {"/answer", "/candidate"}) {
      routes.mapPOSTRoute(path, route([](const std::shared_ptr<share::ServerSession>&) {
        return BaseController::notFoundResult("WebRTC signalling, but this build has no WebRTC engine");
      }));
    }
    // Each signalling path also gets a HEAD route to the policy handler, marking it as
    // policy-controlled.
    for (const char* path : {"/offer", "/answer", "/candidate"}) routes.mapHEADRoute(path, host_.policyForbiddenHandler());
  }

  // Precedence: DISABLE_WEBRTC == "True" sets the default, and a parseable "webrtc" parameter
  // overrides it. With no "webrtc" parameter at all, a session whose config has defaultWebRTC off
  // is always disabled. A present but unparseable value keeps the env default and skips the config
  // rule.
  core::Object contributeTemplateContext(const http::QueryParams& args) override {
    bool disable = core::getEnv("DISABLE_WEBRTC", "") == "True";
    auto webrtc = http::firstParam(args, "webrtc");
    if (auto flag = http::parseURLBooleanParam(webrtc)) disable = !*flag;
    if (!webrtc && !host_.currentSession()->config.defaultWebRTC) disable = true;
    return core::Object{{"disableWebRTC", disable}};
  }
};

// ---- direct P2P signalling (no direct transport in this build) ----

class P2PView : public BaseView {
 public:
  using BaseView::BaseView;
  // All three direct-transport paths share one handler that always answers 404.
  void mount(http::PathResolverMixin& routes) override {
    auto unavailable = route([](const std::shared_ptr<share::ServerSession>&) {
      return BaseController::notFoundResult("Direct P2P transport is not available");
    });
    routes.mapGETRoute("/p2p/offer", unavailable);
    routes.mapGETRoute("/p2p/ping", unavailable);
    routes.mapPOSTRoute("/p2p/answer", unavailable);
    for (const char* path : {"/p2p/offer", "/p2p/answer", "/p2p/ping"})
      routes.mapHEADRoute(path, host_.policyForbiddenHandler());
  }
};

// ---- status and stall diagnosis ----

class StatusView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    // Each status poll first reports any stalled downloads as a side effect. It then answers the
    // session's last error, or JSON null, uncached.
    routes.mapGETRoute("/status", route([](const std::shared_ptr<share::ServerSession>& session) {
      reportStalls(*session);
      auto error = session->lastError();
      return BaseController::jsonResult(core::Object{{"error", error ? core::Value(*error) : core::Value()}}, 200,
                                        {{"Cache-Control", "no-cache"}});
    }));
    // Always answers "ok", even when `diagnose` skipped the report for the rate limit.
    routes.mapGETRoute("/diagnosis", route([this](const std::shared_ptr<share::ServerSession>& session) {
      diagnose(*session);
      return BaseController::textResult(200, "ok");
    }));
  }

 private:
  // Each stalled download is marked reported before its report is built. Phase: nothing written
  // gives "first-byte"; with a known total, at least 95% written gives "tail"; anything else is
  // "mid-stream". Example: 960 of 1000 gives 96000 >= 95000, so "tail" with percent "96.00". With
  // an unknown total, percent stays "unknown" and total is "?".
  static void reportStalls(share::ServerSession& session) {
    for (const auto& stalled : session.downloadProgressStore->getStalledDownloads()) {
      session.downloadProgressStore->markStallReported(stalled.downloadId);
      const bool known = stalled.total && *stalled.total > 0;
      std::string phase = stalled.written == 0 ? "first-byte"
                          : known && stalled.written * 100 >= *stalled.total * 95 ? "tail"
                                                                                  : "mid-stream";
      char percent[32] = "unknown";
      if (known) std::snprintf(percent, sizeof percent, "%.2f", 100.0 * static_cast<double>(stalled.written) / static_cast<double>(*stalled.total));
      // Milliseconds since the store last saw progress on this download.
      auto stallMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled.lastUpdateTime).count();
      std::string total = stalled.total ? std::to_string(*stalled.total) : "?";
      // The report goes to the share's own link, never to an address made
      // from the request's headers.
      std::string url;
      // Uses the same field names that `diagnose` reads. Values the server cannot know are sent as
      // "%3F", an encoded "?", and the shortened download id is URL-encoded.
      if (session.link && !session.link->empty()) {
        url = *session.link + "/diagnosis?type=http&phase=" + phase + "&delivered=" + std::to_string(stalled.written) +
              "&total=" + total + "&stall_ms=" + std::to_string(stallMs) + "&percent=" + percent +
              "&probe_status=server-side&range_ok=%3F&has_auth=%3F&browser=%3F&ff_pass=%3F&e2ee=" +
              (session.config.e2eeEnabled ? "true" : "false") + "&resume=%3F&dl=" +
              http::urlEncode(cut8(stalled.downloadId), "") + "&source=server";
      }
      // Logged even when there is no link, and so no report to send.
      log().warning("[Status] Server-side stall | dl={} phase={} written={}/{} stall={}ms \u2192 {}",
                    cut8(stalled.downloadId), phase, stalled.written, total, stallMs,
                    url.empty() ? "(no link)" : url);
      // May be dropped by the reporter when its queue is full.
      if (!url.empty()) StallReporter::instance().submit(url);
    }
  }

  // Reads fixed fields, each sanitized and cut to 200 bytes. When absent, type and phase default
  // to "unknown", source to "sw", and the rest to "?". Over the per-session limit (60 a minute by
  // default) nothing is logged or written.
  void diagnose(const share::ServerSession& session) {
    const auto& request = host_.currentRequest();
    const auto& q = request.query();
    static const char* fields[] = {"type", "phase", "delivered", "total", "stall_ms", "percent", "probe_status",
                                   "range_ok", "has_auth", "browser", "ff_pass", "e2ee", "resume", "dl", "source"};
    std::map<std::string, std::string> v;
    for (const char* f : fields) {
      std::string fallback = std::string(f) == "type" || std::string(f) == "phase" ? "unknown"
                             : std::string(f) == "source"                            ? "sw"
                                                                                     : "?";
      v[f] = param(q, f, fallback);
    }
    v["dl"] = cut8(v["dl"]);
    if (!allowReport("diagnosis", session.id)) return;
    log().warning(
        "[Diagnosis] Stall | type={} phase={} delivered={}/{} ({}%) stall={}ms probe={} range_ok={} browser={} "
        "has_auth={} ff_pass={} e2ee={} resume={} source={} dl={} ua={}",
        v["type"], v["phase"], v["delivered"], v["total"], v["percent"], v["stall_ms"], v["probe_status"],
        v["range_ok"], v["browser"], v["has_auth"], v["ff_pass"], v["e2ee"], v["resume"], v["source"], v["dl"],
        sanitizeClientText(request.header("User-Agent").value_or("")));
    // Without OVD_DIAGNOSIS_LOG, or with it empty, the report goes only to the log.
    auto path = core::getEnv("OVD_DIAGNOSIS_LOG");
    if (!path || path->empty()) return;
    // The file record holds the query fields only; the user agent goes only to the log line.
    core::Object record;
    for (const char* f : fields) record.set(f, v[f]);
    std::string line = core::dumpJSON(record) + "\n";
    // O_APPEND puts every write at the end of the file, O_CREAT makes it owner-only (0600), and
    // O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return log().debug("Cannot open the diagnosis log {}", *path);
    struct stat st {};
    // When fstat fails, nothing is written.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) + line.size() <= MAX_DIAGNOSIS_LOG_BYTES) {
      if (::write(fd, line.data(), line.size()) < 0) log().debug("Cannot write the diagnosis log {}", *path);
    }
    ::close(fd);
  }
};

// ---- browser debug logging ----

class DebugView : public BaseView {
 public:
  // Read once, at construction; only the exact value "True" enables the route.
  explicit DebugView(ViewHost& host) : BaseView(host), enabled_(core::getEnv("JS_LOG_TO_SERVER_DEBUG", "") == "True") {}
  void mount(http::PathResolverMixin& routes) override {
    // When disabled, "/debug/log" is never registered.
    if (!enabled_) return;
    routes.mapPOSTRoute("/debug/log", route([this](const std::shared_ptr<share::ServerSession>& session) {
      const core::Value& body = host_.jsonBody();
      // A string field is sanitized and cut to `limit` bytes. A missing or non-string field gives
      // the fallback as it is.
      auto field = [&](const char* key, const std::string& fallback, size_t limit) {
        const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
        return v.isString() ? sanitizeClientText(v.asString(), limit) : fallback;
      };
      // Messages over the per-session rate limit are dropped silently; the answer is "success"
      // either way.
      if (allowReport("debug", session->id)) {
        // Sanitized to 64 bytes first, then shortened to 8 characters, so distinct long ids
        // sharing a prefix count as one browser session.
        std::string browserSession = cut8(field("sessionId", "unknown", 64));
        // The user agent is printed once for each browser session seen.
        if (firstSighting(browserSession))
          host_.shareServer().output("[CLIENT-DEBUG] [INFO] [Session:" + browserSession + "] User-Agent: " +
                                     sanitizeClientText(host_.currentRequest().header("User-Agent").value_or("")));
        host_.shareServer().output("[" + field("timestamp", "", 64) + "] [CLIENT-DEBUG] [" +
                                   field("category", "CLIENT", 64) + "] [Session:" + browserSession + "] " +
                                   field("message", "", 2000));
      }
      return BaseController::jsonResult(core::Object{{"status", "success"}});
    }));
  }

  // "server" in any letter case asks for server debug. Any other value that parses as true asks
  // for client debug, and JS_DEBUG == "True" forces client debug. Example: debug=SERVER gives
  // debug false (unless JS_DEBUG) and serverDebug true; serverDebug is also true whenever the
  // route is enabled.
  core::Object contributeTemplateContext(const http::QueryParams& args) override {
    auto debug = http::firstParam(args, "debug");
    bool server = debug && (debug->size() == 6 && std::equal(debug->begin(), debug->end(), "server", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                  }));
    bool client = (debug && !server && http::parseURLBooleanParam(debug).value_or(false)) ||
                  core::getEnv("JS_DEBUG", "") == "True";
    return core::Object{{"debug", client}, {"serverDebug", server || enabled_}};
  }

 private:
  // Process-wide set. It is cleared wholesale once it passes 10000 entries, after which earlier
  // sessions count as new again.
  static bool firstSighting(const std::string& browserSession) {
    static std::mutex mutex;
    static std::set<std::string> seen;
    std::lock_guard lock(mutex);
    if (seen.size() > 10000) seen.clear();
    return seen.insert(browserSession).second;
  }
  bool enabled_;
};

// ---- download complete ----

class DownloadCompleteView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    // Uses a raw handler instead of `route` because the answer must be sent before the
    // acknowledgement below.
    routes.mapPOSTRoute("/complete", [this](http::Request& request, http::Response& response, const http::RouteParams&) {
      auto session = host_.currentSession();
      const core::Value& body = host_.jsonBody();
      // Only non-empty strings count; an empty one is treated as absent.
      auto text = [&](const char* key) -> std::optional<std::string> {
        const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
        if (v.isString() && !v.asString().empty()) return v.asString();
        return std::nullopt;
      };
      std::optional<std::string> peerId = text("peerId");
      std::optional<std::string> downloadId = text("downloadId");
      // The body's id wins over the OVD-DownloadId header.
      if (!downloadId) downloadId = request.header("OVD-DownloadId");
      std::string completeType;
      core::Object info = host_.clientInfo();
      if (peerId) {
        // A WebRTC completion: this build has no WebRTC manager to tell.
        core::OvdEvent::receiptCreated.trigger(
            {{"downloadId", *peerId}, {"connectionType", "webrtc"}, {"clientInfo", info}});
        completeType = "webrtc";
      }
      // When both ids are given, the webrtc receipt has already fired, and the header then says
      // "relay".
      if (downloadId) completeType = "relay";
      HTTPResult result = BaseController::textResult(200, "OK");
      // Without either id the answer is a plain 200 "OK" with no OVD-CompleteType header.
      if (!completeType.empty()) result.headers.emplace_back("OVD-CompleteType", completeType);
      sendHTTPResult(response, result);
      // Acknowledged only after the answer is out: it releases the serving
      // thread of that download, which then closes its connection.
      if (!downloadId) return;
      // Only an "accepted" outcome creates an http receipt; every other outcome is just logged at
      // debug level.
      std::string outcome = session->httpDownloadCompletionStore->acknowledge(*downloadId);
      if (outcome == "accepted")
        core::OvdEvent::receiptCreated.trigger(
            {{"downloadId", *downloadId}, {"connectionType", "http"}, {"clientInfo", info}});
      else
        log().debug("Completion acknowledgement for {}: {}", *downloadId, outcome);
    });
    routes.mapHEADRoute("/complete", host_.policyForbiddenHandler());
  }
};

}  // namespace

HTTPResult BaseController::jsonResult(const core::Value& data, int status,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  return HTTPResult{status, core::dumpJSON(data), std::move(headers), std::string("application/json; charset=utf-8")};
}

// Keeps the default text/plain content type and no extra headers.
HTTPResult BaseController::textResult(int status, std::string body) {
  HTTPResult result;
  result.status = status;
  result.body = std::move(body);
  return result;
}

// 204 with an empty body and no Content-type header.
HTTPResult BaseController::noContentResult() { return HTTPResult{204, "", {}, std::nullopt}; }

// The message is only logged; the client sees just "404".
HTTPResult BaseController::notFoundResult(const std::string& message) {
  log().debug("{}", message);
  return HTTPResult{404, "404", {}, std::string("text/html")};
}

// Headers go out in order: Content-type, the result's own headers, then Content-Length from the
// body's byte size.
void sendHTTPResult(http::Response& response, const HTTPResult& result) {
  response.setStatus(result.status);
  if (result.contentType) response.addHeader("Content-type", *result.contentType);
  for (const auto& [name, value] : result.headers) response.addHeader(name, value);
  response.addHeader("Content-Length", std::to_string(result.body.size()));
  response.send(result.body);
}

// Fixed windows keyed by "kind/sessionId". A new entry (count 0), or one whose window has run out,
// starts a fresh window at this call. Example with limit 60: within one minute, calls 1 to 60
// return true and the 61st returns false. Entries are never removed.
bool allowReport(const std::string& kind, const std::string& sessionId, size_t limit, Clock::duration window) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<Clock::time_point, size_t>> windows;
  std::lock_guard lock(mutex);
  auto& [start, count] = windows[kind + "/" + sessionId];
  auto now = Clock::now();
  if (count == 0 || now - start >= window) {
    start = now;
    count = 0;
  }
  return ++count <= limit;
}

HTTPResult lockedResult() {
  // Built on `textResult`, so it keeps the text/plain content type.
  HTTPResult r = BaseController::textResult(429, "Too many failed attempts. Try again in 5 minutes.");
  r.headers.emplace_back("Retry-After", "300");
  return r;
}

// Drops bytes below 0x20 (including tab and newline) and 0x7f, and keeps bytes from 0x80 up.
// `maxLength` counts output bytes, not characters.
std::string sanitizeClientText(std::string_view text, size_t maxLength) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= maxLength) break;
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return out;
}

// Every view shares the same host, in the order listed in views.h.
std::vector<std::unique_ptr<BaseView>> createViews(ViewHost& host) {
  std::vector<std::unique_ptr<BaseView>> views;
  views.push_back(std::make_unique<RecipientAuthView>(host));
  views.push_back(std::make_unique<ChecksumView>(host));
  views.push_back(std::make_unique<EncryptionView>(host));
  views.push_back(std::make_unique<WebRTCView>(host));
  views.push_back(std::make_unique<P2PView>(host));
  views.push_back(std::make_unique<StatusView>(host));
  views.push_back(std::make_unique<DebugView>(host));
  views.push_back(std::make_unique<DownloadCompleteView>(host));
  return views;
}

}  // namespace ovd::server
