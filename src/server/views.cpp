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
#include "server/share_server.h"
#include "share/recipient_auth.h"
#include "util/http_session.h"

namespace ovd::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t MAX_TAGS_PER_REQUEST = 10000;
constexpr size_t MAX_REPORTS_PER_MINUTE = 60;
constexpr uint64_t MAX_DIAGNOSIS_LOG_BYTES = 16 * 1024 * 1024;
constexpr size_t MAX_QUEUED_STALL_REPORTS = 32;
constexpr size_t MAX_EMAIL_REQUESTS = 10;  // code e-mails one share may ask for per window
constexpr std::chrono::seconds EMAIL_REQUEST_WINDOW{600};

const core::Logger& log() {
  static const core::Logger l = core::getLogger("ovd.server.views");
  return l;
}

std::string param(const http::QueryParams& args, const std::string& name, const std::string& fallback) {
  auto v = http::firstParam(args, name);
  return v ? sanitizeClientText(*v) : fallback;
}

HTTPResult textResult(int status, std::string body) {
  HTTPResult result;
  result.status = status;
  result.body = std::move(body);
  return result;
}

std::string cut8(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) : id; }

// At most `limit` requests of one kind per share session and window (by
// default MAX_REPORTS_PER_MINUTE reports a minute).
bool allowReport(const std::string& kind, const std::string& sessionId, size_t limit = MAX_REPORTS_PER_MINUTE,
                 Clock::duration window = std::chrono::minutes(1)) {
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

// Sends the stall self-reports, one at a time, on one background thread.
class StallReporter {
 public:
  static StallReporter& instance() {
    // Never destroyed: the thread may still wait on a request at exit.
    static StallReporter* reporter = new StallReporter();
    return *reporter;
  }
  void submit(std::string url) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= MAX_QUEUED_STALL_REPORTS) return;
      queue_.push_back(std::move(url));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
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

std::optional<int64_t> contentSize(const share::ServerSession& session) {
  auto size = session.reader->size();
  return size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : std::nullopt;
}

// ---- recipient verification ----

class RecipientAuthView : public BaseView {
 public:
  using BaseView::BaseView;
  // Routes that reveal content or keys; each asks the same guard.
  static constexpr const char* GUARDED[] = {"/download", "/offer", "/p2p/offer", "/p2p/answer", "/e2ee/init",
                                            "/e2ee/tags"};

  void mount(http::PathResolverMixin& routes) override {
    routes.mapPOSTRoute("/auth", route([this](const std::shared_ptr<share::ServerSession>& session) {
      const core::Value& body = host_.jsonBody();
      const core::Value& verify = body.isObject() ? body.asObject().get("verify") : core::Value();
      return RecipientAuthController(session).exchange(
          verify.isString() ? std::optional<std::string>(verify.asString()) : std::nullopt, credentials());
    }));
    routes.mapPOSTRoute("/email/request", route([this](const std::shared_ptr<share::ServerSession>& session) {
      // Each request may make the service send an e-mail: a few per share only.
      if (!allowReport("email-request", session->id, MAX_EMAIL_REQUESTS, EMAIL_REQUEST_WINDOW)) {
        auto r = BaseController::jsonResult(core::Object{{"error", "Too many code requests. Try again later."}}, 429);
        r.headers.emplace_back("Retry-After", std::to_string(EMAIL_REQUEST_WINDOW.count()));
        return r;
      }
      return RecipientAuthController(session).requestEmailCode(host_.jsonBody());
    }));
  }

  std::optional<HTTPResult> checkAccess(const std::string& path, const http::QueryParams&) override {
    if (host_.currentRequest().isHead()) return std::nullopt;  // headers reveal no content
    if (std::find_if(std::begin(GUARDED), std::end(GUARDED), [&](const char* p) { return path == p; }) ==
        std::end(GUARDED))
      return std::nullopt;
    return RecipientAuthController(host_.currentSession()).guard(credentials());
  }

  core::Object contributeTemplateContext(const http::QueryParams&) override {
    return RecipientAuthController(host_.currentSession()).getTemplateContext();
  }

 private:
  RecipientCredentials credentials() const { return RecipientCredentials::fromHeaders(host_.currentRequest().headers()); }
};

// ---- checksum ----

class ChecksumView : public BaseView {
 public:
  using BaseView::BaseView;
  void mount(http::PathResolverMixin& routes) override {
    routes.mapGETRoute("/checksum", route([](const std::shared_ptr<share::ServerSession>& session) {
      // When recipients prove a key, fresh challenges join this answer.
      core::Object data = session->checksumStore->getResponseData();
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
    routes.mapGETRoute("/offer", route([this](const std::shared_ptr<share::ServerSession>&) {
      const auto& query = host_.currentRequest().query();
      if (http::parseURLBooleanParam(http::firstParam(query, "simulate-ice-failure")).value_or(false))
        return textResult(500, "Simulated ICE connection failure for testing");
      if (http::parseURLBooleanParam(http::firstParam(query, "simulate-stall")).value_or(false))
        log().warning("simulate-stall requested (stall-after={})", param(query, "stall-after", "50000"));
      return BaseController::notFoundResult("WebRTC offer requested, but this build has no WebRTC engine");
    }));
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
    for (const char* path : {"/offer", "/answer", "/candidate"}) routes.mapHEADRoute(path, host_.policyForbiddenHandler());
  }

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
    routes.mapGETRoute("/status", route([](const std::shared_ptr<share::ServerSession>& session) {
      reportStalls(*session);
      auto error = session->lastError();
      return BaseController::jsonResult(core::Object{{"error", error ? core::Value(*error) : core::Value()}}, 200,
                                        {{"Cache-Control", "no-cache"}});
    }));
    routes.mapGETRoute("/diagnosis", route([this](const std::shared_ptr<share::ServerSession>& session) {
      diagnose(*session);
      return textResult(200, "ok");
    }));
  }

 private:
  static void reportStalls(share::ServerSession& session) {
    for (const auto& stalled : session.downloadProgressStore->getStalledDownloads()) {
      session.downloadProgressStore->markStallReported(stalled.downloadId);
      const bool known = stalled.total && *stalled.total > 0;
      std::string phase = stalled.written == 0 ? "first-byte"
                          : known && stalled.written * 100 >= *stalled.total * 95 ? "tail"
                                                                                  : "mid-stream";
      char percent[32] = "unknown";
      if (known) std::snprintf(percent, sizeof percent, "%.2f", 100.0 * static_cast<double>(stalled.written) / static_cast<double>(*stalled.total));
      auto stallMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stalled.lastUpdateTime).count();
      std::string total = stalled.total ? std::to_string(*stalled.total) : "?";
      // The report goes to the share's own link, never to an address made
      // from the request's headers.
      std::string url;
      if (session.link && !session.link->empty()) {
        url = *session.link + "/diagnosis?type=http&phase=" + phase + "&delivered=" + std::to_string(stalled.written) +
              "&total=" + total + "&stall_ms=" + std::to_string(stallMs) + "&percent=" + percent +
              "&probe_status=server-side&range_ok=%3F&has_auth=%3F&browser=%3F&ff_pass=%3F&e2ee=" +
              (session.config.e2eeEnabled ? "true" : "false") + "&resume=%3F&dl=" +
              http::urlEncode(cut8(stalled.downloadId), "") + "&source=server";
      }
      log().warning("[Status] Server-side stall | dl={} phase={} written={}/{} stall={}ms \u2192 {}",
                    cut8(stalled.downloadId), phase, stalled.written, total, stallMs,
                    url.empty() ? "(no link)" : url);
      if (!url.empty()) StallReporter::instance().submit(url);
    }
  }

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
    auto path = core::getEnv("OVD_DIAGNOSIS_LOG");
    if (!path || path->empty()) return;
    core::Object record;
    for (const char* f : fields) record.set(f, v[f]);
    std::string line = core::dumpJSON(record) + "\n";
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return log().debug("Cannot open the diagnosis log {}", *path);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) + line.size() <= MAX_DIAGNOSIS_LOG_BYTES) {
      if (::write(fd, line.data(), line.size()) < 0) log().debug("Cannot write the diagnosis log {}", *path);
    }
    ::close(fd);
  }
};

// ---- browser debug logging ----

class DebugView : public BaseView {
 public:
  explicit DebugView(ViewHost& host) : BaseView(host), enabled_(core::getEnv("JS_LOG_TO_SERVER_DEBUG", "") == "True") {}
  void mount(http::PathResolverMixin& routes) override {
    if (!enabled_) return;
    routes.mapPOSTRoute("/debug/log", route([this](const std::shared_ptr<share::ServerSession>& session) {
      const core::Value& body = host_.jsonBody();
      auto field = [&](const char* key, const std::string& fallback, size_t limit) {
        const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
        return v.isString() ? sanitizeClientText(v.asString(), limit) : fallback;
      };
      if (allowReport("debug", session->id)) {
        std::string browserSession = cut8(field("sessionId", "unknown", 64));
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
    routes.mapPOSTRoute("/complete", [this](http::Request& request, http::Response& response, const http::RouteParams&) {
      auto session = host_.currentSession();
      const core::Value& body = host_.jsonBody();
      auto text = [&](const char* key) -> std::optional<std::string> {
        const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
        if (v.isString() && !v.asString().empty()) return v.asString();
        return std::nullopt;
      };
      std::optional<std::string> peerId = text("peerId");
      std::optional<std::string> downloadId = text("downloadId");
      if (!downloadId) downloadId = request.header("OVD-DownloadId");
      std::string completeType;
      core::Object info = host_.clientInfo();
      if (peerId) {
        // A WebRTC completion: this build has no WebRTC manager to tell.
        core::OvdEvent::receiptCreated.trigger(
            {{"downloadId", *peerId}, {"connectionType", "webrtc"}, {"clientInfo", info}});
        completeType = "webrtc";
      }
      if (downloadId) completeType = "relay";
      HTTPResult result = textResult(200, "OK");
      if (!completeType.empty()) result.headers.emplace_back("OVD-CompleteType", completeType);
      sendHTTPResult(response, result);
      // Acknowledged only after the answer is out: it releases the serving
      // thread of that download, which then closes its connection.
      if (!downloadId) return;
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

// ---- recipient verification ----

namespace {

constexpr const char* TOO_MANY = "Too many failed attempts. Try again in 5 minutes.";

HTTPResult plain(int status, std::string text) {
  HTTPResult r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

HTTPResult locked() { return lockedResult(); }

// POSTs a JSON map to the one-time-code service with its 10 s limit.
util::HTTPResponse postToOTPService(const std::string& url, const core::Object& body, size_t maxBodySize) {
  util::HTTPSession session;
  util::RequestOptions options;
  options.headers.set("Content-Type", "application/json");
  options.body = core::dumpJSON(body);
  options.totalTimeout = std::chrono::seconds(10);
  options.connectTimeout = std::chrono::seconds(10);
  options.maxBodySize = maxBodySize;
  return session.request("POST", url, options);
}

bool postOTPVerification(const std::string& url, const std::string& email, const std::string& otp,
                         const std::string& link) {
  try {
    auto reply = postToOTPService(url, core::Object{{"email", email}, {"otp", otp}, {"link", link}}, 1024 * 1024);
    if (!reply.ok()) throw std::runtime_error("HTTP " + std::to_string(reply.status));
    auto data = core::parseJSON(reply.body);
    const core::Value* token = data.isObject() ? data.asObject().find("verificationToken") : nullptr;
    if (!token || !token->isString() || token->asString().empty()) throw std::runtime_error("no verificationToken");
    return true;
  } catch (const std::exception& e) {
    log().warning("Email OTP verification failed: {}", e.what());
    return false;
  }
}

HTTPResult postOTPRequest(const std::string& url, const std::string& email, const std::string& link,
                          const std::string& language) {
  util::HTTPResponse reply;
  try {
    reply = postToOTPService(url, core::Object{{"email", email}, {"link", link}, {"language", language}}, 64 * 1024);
  } catch (const std::exception& e) {
    log().warning("Email OTP request failed: {}", e.what());
    return plain(502, "Failed to reach OTP service");
  }
  return HTTPResult{reply.status, reply.body, {}, std::string("application/json; charset=utf-8")};
}

}  // namespace

RecipientCredentials RecipientCredentials::fromHeaders(const util::HTTPHeaders& headers) {
  RecipientCredentials c;
  c.pickupCode = headers.get("X-OVD-Pickup");
  c.proof = headers.get("X-OVD-Proof");
  c.emailOTP = headers.get("X-OVD-EmailOTP");
  c.emailAddress = headers.get("X-OVD-EmailAddress");
  c.emailLink = headers.get("X-OVD-EmailLink");
  auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  for (const auto& header : headers.getAll("Cookie")) {
    std::string_view rest = header;
    for (;;) {
      auto semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      if (auto eq = pair.find('='); eq != std::string_view::npos && trim(pair.substr(0, eq)) == "ovd_dlk")
        c.cookie = std::string(trim(pair.substr(eq + 1)));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return c;
}

RecipientAuthController::RecipientAuthController(std::shared_ptr<share::ServerSession> session, OTPVerifier verifier,
                                                 OTPRequester requester)
    : BaseController(std::move(session)),
      verifier_(verifier ? std::move(verifier) : OTPVerifier(postOTPVerification)),
      requester_(requester ? std::move(requester) : OTPRequester(postOTPRequest)) {}

HTTPResult RecipientAuthController::requestEmailCode(const core::Value& body) {
  const auto& auth = session_->config.recipientAuth;
  if (!auth || !auth->requiresEmail() || !auth->otpRequestUrl()) return plain(400, "Email auth not enabled");
  auto field = [&](const char* key) -> std::optional<std::string> {
    const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
    if (!v.isString() || v.asString().empty()) return std::nullopt;
    return sanitizeClientText(v.asString(), 2048);
  };
  std::string address = field("email").value_or(auth->getPrimaryRecipientEmail().value_or(""));
  if (!auth->isAllowedEmail(address))
    return jsonResult(core::Object{{"error", "This email address is not allowed to download this file."}}, 403);
  return requester_(*auth->otpRequestUrl(), share::RecipientAuth::normalizeEmail(address), field("link").value_or(""),
                    field("language").value_or(""));
}

bool RecipientAuthController::verifyEmail(const RecipientCredentials& credentials) {
  const auto& auth = *session_->config.recipientAuth;
  std::string address = credentials.emailAddress.value_or(auth.getPrimaryRecipientEmail().value_or(""));
  if (address.empty() || !credentials.emailOTP || credentials.emailOTP->empty() || !auth.otpVerifyUrl()) return false;
  if (!auth.isAllowedEmail(address)) return false;
  return verifier_(*auth.otpVerifyUrl(), share::RecipientAuth::normalizeEmail(address), *credentials.emailOTP,
                   credentials.emailLink.value_or(""));
}

HTTPResult RecipientAuthController::createDownloadSession(const RecipientCredentials& credentials) {
  auto& store = *session_->downloadSessionStore;
  if (credentials.cookie && store.validate(*credentials.cookie)) return noContentResult();
  std::string token;
  try {
    token = store.create();
  } catch (const std::logic_error&) {
    return plain(401, "Pickup already claimed.");
  }
  HTTPResult r = noContentResult();
  r.headers.emplace_back("Set-Cookie", "ovd_dlk=" + token + "; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/");
  return r;
}

HTTPResult RecipientAuthController::exchange(const std::optional<std::string>& verify,
                                             const RecipientCredentials& credentials) {
  const auto& authPtr = session_->config.recipientAuth;
  if (!authPtr || !authPtr->isEnabled()) return noContentResult();
  const auto& auth = *authPtr;
  auto& limiter = *session_->authRateLimiter;
  auto step = [&](const char* type, bool ok, const char* failure) {
    if (ok) {
      limiter.recordSuccess(type);
      return noContentResult();
    }
    limiter.recordFailure(type);
    return plain(401, failure);
  };
  if (verify == "code") {
    if (limiter.isLocked("pickup")) return locked();
    return step("pickup", auth.verifyCode(credentials.pickupCode), "Invalid pickup code.");
  }
  if (verify == "proof") {
    if (limiter.isLocked("pubkey")) return locked();
    return step("pubkey", auth.verifyProof(credentials.proof), "Invalid pubkey proof.");
  }
  const std::string type(share::recipientAuthModeValue(auth.mode()));
  if (limiter.isLocked(type)) return locked();
  bool ok = auth.requiresEmail() ? verifyEmail(credentials) : auth.verify(credentials.pickupCode, credentials.proof);
  if (!ok) {
    limiter.recordFailure(type);
    return plain(401, auth.requiresEmail() ? "Invalid or expired email OTP." : "Invalid credentials.");
  }
  limiter.recordSuccess(type);
  return createDownloadSession(credentials);
}

std::optional<HTTPResult> RecipientAuthController::guard(const RecipientCredentials& credentials) {
  const auto& authPtr = session_->config.recipientAuth;
  if (!authPtr || !authPtr->isEnabled()) return std::nullopt;
  if (credentials.cookie && session_->downloadSessionStore->validate(*credentials.cookie)) return std::nullopt;
  const auto& auth = *authPtr;
  auto& limiter = *session_->authRateLimiter;
  const std::string type(share::recipientAuthModeValue(auth.mode()));
  if (limiter.isLocked(type)) return locked();
  bool ok = auth.requiresEmail() ? verifyEmail(credentials) : auth.verify(credentials.pickupCode, credentials.proof);
  if (ok) {
    limiter.recordSuccess(type);
    return std::nullopt;
  }
  limiter.recordFailure(type);
  return plain(401, "Invalid or missing credentials.");
}

core::Array RecipientAuthController::issueKeyChallenges() const {
  core::Array challenges;
  const auto& auth = session_->config.recipientAuth;
  if (!auth || !auth->requiresPubkey()) return challenges;
  if (!session_->link) {
    log().debug("No key challenge yet: the share's link is not known");
    return challenges;
  }
  try {
    for (const auto& c : auth->issueChallenges(*session_->link))
      challenges.push_back(crypto::base64Encode(c));
  } catch (const std::invalid_argument& e) {
    log().warning("No key challenge for the share's link: {}", e.what());
  }
  return challenges;
}

core::Object RecipientAuthController::getTemplateContext() const {
  const auto& auth = session_->config.recipientAuth;
  core::Array emails;
  if (auth)
    for (const auto& e : auth->recipientEmails()) emails.push_back(e);
  return core::Object{{"pickupRequired", auth && auth->requiresPickup()},
                      {"pubkeyRequired", auth && auth->requiresPubkey()},
                      {"pubkeyChallenges", issueKeyChallenges()},
                      {"emailRequired", auth && auth->requiresEmail()},
                      {"recipientEmails", emails}};
}

HTTPResult BaseController::jsonResult(const core::Value& data, int status,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  return HTTPResult{status, core::dumpJSON(data), std::move(headers), std::string("application/json; charset=utf-8")};
}

HTTPResult BaseController::noContentResult() { return HTTPResult{204, "", {}, std::nullopt}; }

HTTPResult BaseController::notFoundResult(const std::string& message) {
  log().debug("{}", message);
  return HTTPResult{404, "404", {}, std::string("text/html")};
}

void sendHTTPResult(http::Response& response, const HTTPResult& result) {
  response.setStatus(result.status);
  if (result.contentType) response.addHeader("Content-type", *result.contentType);
  for (const auto& [name, value] : result.headers) response.addHeader(name, value);
  response.addHeader("Content-Length", std::to_string(result.body.size()));
  response.send(result.body);
}

HTTPResult lockedResult() {
  HTTPResult r = plain(429, TOO_MANY);
  r.headers.emplace_back("Retry-After", "300");
  return r;
}

std::string sanitizeClientText(std::string_view text, size_t maxLength) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= maxLength) break;
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return out;
}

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
