/*
 * Implements the service's HTTP API: routing in handle, token issue under a per-client rate limit,
 * and requesting and verifying e-mailed one-time codes. Two HTTPServer instances can feed handle.
 * One is the public listener, which passes each request's own peer address. The other is an
 * optional loopback handoff listener: its transport wrapper reads the relay's handoff line and
 * parks the client address in handedOver_, keyed by the relay's peer address and port, until the
 * connection's handler factory claims it. openHandoff must precede start, which runs each server
 * on its own thread; stop shuts both down, joins, then closes them.
 */
#include "service/api_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/json.h"
#include "core/logging.h"
#include "core/value.h"
#include "core/version.h"
#include "crypto/digest.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "service/code_mail.h"
#include "service/mailer.h"
#include "util/http_session.h"

namespace ovd::service {
namespace {
core::Logger log() { return core::getLogger("ovd.service.api"); }

// Exact match or one trailing slash; "/api/x//" or "/api/xy" do not match "/api/x".
bool isPath(const std::string& path, const char* base) { return path == base || path == std::string(base) + "/"; }

// A JSON body's text field, or empty.
std::string textField(const core::Value& body, const char* key, size_t limit = 2048) {
  const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
  // A string over `limit` yields "" just like a missing or non-string field, so callers treat
  // oversize input as absent.
  if (!v.isString() || v.asString().size() > limit) return "";
  return v.asString();
}

// Trimmed and lower-cased, as the share side normalises recipients.
std::string normalizeEmail(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  // Leading blanks are counted first and removed by one erase.
  text.erase(0, start);
  // Each byte is cast to unsigned char so values above 0x7f are valid arguments to tolower.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The request's JSON body (at most 64 KiB), or absent after answering 400.
std::optional<core::Value> jsonBody(http::Request& request, http::Response& response) {
  try {
    // Any exception from reading or parsing becomes a 400 here; on nullopt the caller must return
    // without sending another response.
    return request.readJSONBody(64 * 1024);
  } catch (const std::exception&) {
    response.sendJSON(400, core::Object{{"error", "Invalid request body"}});
    return std::nullopt;
  }
}

// Refill interval for the token limiter: one minute divided by `count`, with 0 treated as 1; for
// example 6 per minute gives 10 seconds.
RateLimiter::Clock::duration perMinute(size_t count) {
  return std::chrono::duration_cast<RateLimiter::Clock::duration>(std::chrono::minutes(1)) /
         static_cast<int64_t>(std::max<size_t>(1, count));
}

constexpr auto HANDOFF_LINE_TIMEOUT = std::chrono::seconds(10);

bool plausibleEmail(const std::string& email) {
  auto at = email.find('@');
  // Needs at most 254 bytes and bytes on both sides of the first '@'; "a@" and "@b" fail.
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';') return false;
  return true;
}

// Serves one connection the relay handed over, as coming from the client
// named in its handoff line.
class HandedOverConnection : public http::ConnectionHandler {
 public:
  HandedOverConnection(APIServer& api, std::string client) : api_(api), client_(std::move(client)) {}
  void handle(http::Request& request, http::Response& response) override {
    // Logs access both after success and when api_.handle throws, then rethrows so the server's
    // own error handling still runs; this line carries "(TLS)" and the handed-over client address.
    try {
      api_.handle(request, response, client_);
    } catch (...) {
      logAccess(request, response);
      throw;
    }
    logAccess(request, response);
  }

 private:
  void logAccess(const http::Request& request, const http::Response& response) const {
    log().info("{} (TLS) \"{} {}\" {} {}", client_, request.method(), request.target(), response.status(),
               response.bodyBytesSent());
  }
  APIServer& api_;
  std::string client_;
};

}  // namespace

// The limiter's burst is at least 1 and refills at perMinute(tokensPerMinute); the OTP store gets
// the code lifetime and both hourly limits.
APIServer::APIServer(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens)
    : config_(config),
      tokens_(std::move(tokens)),
      codes_(config.otpLifetime, OTPLimits{config.otpPerAddressPerHour, config.otpPerHour}),
      tokenRate_(std::max<size_t>(1, config.tokenBurst), perMinute(config.tokensPerMinute)) {
  http::ServerOptions options;
  options.host = config_.apiListen.host;
  options.port = config_.apiListen.port;
  options.threadName = "api-conn";
  options.accessLog = [](const http::AccessRecord& r) {
    log().info("{} \"{} {}\" {} {}", r.clientAddress, r.method, r.target, r.status, r.bodyBytes);
  };
  // Direct requests pass the socket's own peer address, so direct clients are limited under where
  // they connect from.
  server_ = std::make_unique<http::HTTPServer>(
      options, [this](http::Request& rq, http::Response& rs) { handle(rq, rs, rq.clientAddress()); });
}

APIServer::~APIServer() { stop(); }

APIHandoff APIServer::openHandoff() {
  if (handoffServer_) throw std::logic_error("the handoff listener is open already");
  // The wrapper below reads handoffSecret_ through `this`; the throw above keeps it from changing
  // while a listener runs.
  handoffSecret_ = newHandoffSecret();
  http::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose; the returned APIHandoff reports the bound port.
  options.port = 0;
  options.threadName = "api-handoff";
  // The handoff line names the client; it is kept under the relay's end
  // of the connection until the handler factory, next on the same
  // connection thread, takes it.
  options.wrapTransport = [this](http::SocketTransport& plain) -> std::unique_ptr<http::Transport> {
    // A missing, malformed or wrongly keyed line throws here, before any request is read; the test
    // expects such connections closed with nothing sent.
    std::string client = readHandoffLine(plain, handoffSecret_, HANDOFF_LINE_TIMEOUT);
    std::lock_guard lock(handoffMutex_);
    // The key is the relay's end of this loopback connection, its address and port, which the
    // factory looks up again from ConnectionInfo.
    handedOver_[plain.peerAddress() + " " + std::to_string(plain.peerPort())] = client;
    return nullptr;
  };
  auto factory = [this](const http::ConnectionInfo& info) -> std::unique_ptr<http::ConnectionHandler> {
    std::string client;
    {
      std::lock_guard lock(handoffMutex_);
      auto it = handedOver_.find(info.peerAddress + " " + std::to_string(info.peerPort));
      // No entry means no accepted handoff line for this connection; returning no handler refuses
      // it.
      if (it == handedOver_.end()) return nullptr;
      client = std::move(it->second);
      // Erased when taken, so a later connection from the same relay port cannot inherit the
      // client address.
      handedOver_.erase(it);
    }
    return std::make_unique<HandedOverConnection>(*this, std::move(client));
  };
  handoffServer_ = std::make_unique<http::HTTPServer>(options, factory);
  return APIHandoff{handoffServer_->port(), handoffSecret_};
}

void APIServer::start() {
  // The threads capture `this`; the destructor calls stop, which joins them before members go
  // away.
  thread_ = std::thread([this] { server_->serveForever(); });
  if (handoffServer_) handoffThread_ = std::thread([this] { handoffServer_->serveForever(); });
}

void APIServer::stop() {
  // Both servers are shut down before either join, so neither join waits on a server still
  // serving; close comes only after the joins.
  for (auto* s : {server_.get(), handoffServer_.get()}) {
    if (s) s->shutdown();
  }
  if (thread_.joinable()) thread_.join();
  if (handoffThread_.joinable()) handoffThread_.join();
  for (auto* s : {server_.get(), handoffServer_.get()}) {
    if (s) s->close();
  }
}

uint16_t APIServer::port() const { return server_->port(); }

void APIServer::handle(http::Request& request, http::Response& response, const std::string& clientAddress) {
  const std::string& path = request.path();
  // POST routes are matched before the method filter, so any other POST gets 405 even on unknown
  // paths, while a GET on an unknown path gets 404.
  if (request.method() == "POST" && isPath(path, "/api/otp/email/request")) return requestCode(request, response);
  if (request.method() == "POST" && isPath(path, "/api/otp/email/verify")) return verifyCode(request, response);
  if (request.method() != "GET" && !request.isHead()) {
    response.sendJSON(405, core::Object{{"message", "Method not allowed"}});
    return;
  }
  if (path == "/version" || path == "/version/") {
    response.sendJSON(200, core::Object{{"version", core::publicVersion()}, {"minimum", config_.minimumVersion}});
  } else if (path == "/api/tunnels" || path == "/api/tunnels/") {
    // Only bore relays exist here; a client that asks for other types only gets none.
    std::string types = "bore";
    // Only the first "types" value is used; an empty value list keeps the default.
    if (auto it = request.query().find("types"); it != request.query().end() && !it->second.empty())
      types = it->second.front();
    core::Array list;
    // Wrapping the list in commas matches "bore" only as a whole item: "bore,x" and "x,bore"
    // match, "bored" does not.
    if (("," + types + ",").find(",bore,") != std::string::npos)
      list.push_back(core::Object{{"domain", config_.domain}, {"type", "bore"}});
    response.sendJSON(200, list);
  } else if (path == "/api/tunnel/token" || path == "/api/tunnel/token/") {
    issueToken(response, clientAddress);
  } else {
    response.sendJSON(404, core::Object{{"message", "Not found"}});
  }
}

void APIServer::issueToken(http::Response& response, const std::string& clientAddress) {
  const std::string key = clientKey(clientAddress);
  std::optional<RateLimiter::Clock::duration> wait;
  {
    // The lock covers only take and wait; issuing the token and sending the reply happen outside
    // it.
    std::lock_guard lock(tokenRateMutex_);
    auto now = RateLimiter::Clock::now();
    // wait is asked only after take failed, with the same `now`.
    if (!tokenRate_.take(key, now)) wait = tokenRate_.wait(key, now);
  }
  if (wait) {  // logged by the access log only: a flood would multiply a line of its own
    // Rounded up to whole seconds and at least 1: a 200 ms wait gives "Retry-After: 1".
    auto seconds = std::chrono::ceil<std::chrono::seconds>(*wait).count();
    util::HTTPHeaders headers;
    headers.add("Retry-After", std::to_string(std::max<int64_t>(1, seconds)));
    // sendBytes instead of sendJSON so the Retry-After header can be attached.
    response.sendBytes(core::dumpJSON(core::Object{{"message", "Too many token requests. Try again later."}}),
                       "application/json", &headers, 429);
    return;
  }
  response.sendJSON(200, core::Object{{"token", tokens_->issue()},
                                      {"expires_in", static_cast<int64_t>(tokens_->lifetime().count())}});
}

void APIServer::requestCode(http::Request& request, http::Response& response) {
  auto body = jsonBody(request, response);
  if (!body) return;
  // The 254-byte limit applies before trimming, so surrounding blanks count; a longer field
  // becomes "" and fails plausibleEmail with 400.
  std::string email = normalizeEmail(textField(*body, "email", 254));
  std::string link = textField(*body, "link");
  if (!plausibleEmail(email)) return response.sendJSON(400, core::Object{{"error", "Invalid email address"}});
  // Checked after the address, so a bad address gets 400 even when delivery is not configured.
  if (!config_.otpOutbox && !config_.smtpURL)
    return response.sendJSON(503, core::Object{{"error", "Email delivery is not configured"}});
  auto issued = codes_.issue(email, link);
  if (!issued.code) {
    // Only the service-wide refusal logs a warning; per-address refusals just get the 429.
    if (issued.refusal == OTPStore::Refusal::Service) log().warning("Code requests beyond the service's hourly limit");
    return response.sendJSON(429, core::Object{{"error", "Too many code requests. Try again later."}});
  }
  try {
    deliverCode(email, link, *issued.code);
  } catch (const std::exception& e) {
    // The log names the error text only, not the recipient's address.
    log().warning("Verification code for a recipient not delivered: {}", e.what());
    return response.sendJSON(502, core::Object{{"error", "The verification code could not be sent"}});
  }
  response.sendJSON(200, core::Object{{"success", true},
                                      {"message", "Verification code sent"},
                                      {"expiresIn", static_cast<int64_t>(codes_.lifetime().count())}});
}

void APIServer::verifyCode(http::Request& request, http::Response& response) {
  auto body = jsonBody(request, response);
  if (!body) return;
  std::string email = normalizeEmail(textField(*body, "email", 254));
  std::string otp = textField(*body, "otp", 64);
  // Every failure shares one 400 message, so a caller cannot tell a wrong code from an unknown
  // address or a missing field.
  if (email.empty() || otp.empty() || !codes_.verify(email, textField(*body, "link"), otp))
    return response.sendJSON(400, core::Object{{"error", "Invalid or expired code"}});
  // Proof of this check for the caller only; never a tunnel token.
  response.sendJSON(200, core::Object{{"verificationToken", crypto::base64UrlEncode(crypto::randomBytes(32))}});
}

void APIServer::deliverCode(const std::string& email, const std::string& link, const std::string& code) {
  // Serialises outbox appends and mail sends across connection threads, so lines from concurrent
  // requests do not interleave.
  std::lock_guard lock(deliveryMutex_);
  if (config_.otpOutbox) {
    std::string line = core::dumpJSON(core::Object{{"email", email}, {"link", link}, {"code", code}}) + "\n";
    // Opened per delivery with O_APPEND; a new outbox file gets mode 0600.
    int fd = ::open(config_.otpOutbox->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the outbox " + *config_.otpOutbox);
    // A short write counts as failure; the descriptor is closed before throwing.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write the outbox " + *config_.otpOutbox);
  }
  // With both configured, the outbox is written first; if that throws, no mail is sent.
  if (config_.smtpURL) {
    sendMail(*config_.smtpURL, config_.smtpFrom, email, "Your Ovidrop verification code",
             codeMailText(code, codes_.lifetime(), link, config_.domain));
  }
}

}  // namespace ovd::service
