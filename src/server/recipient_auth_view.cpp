/*
 * Handles recipient verification for one share session. The view maps POST /auth and POST
 * /email/request, and sends every GUARDED content path to the controller's guard. The controller
 * checks pickup codes, key proofs or e-mailed one-time codes through the share's RecipientAuth,
 * and counts failures and successes in the session's rate limiter. A full exchange issues a
 * download-session cookie, and a request carrying a valid ovd_dlk cookie then passes the guard
 * with no other credentials. One-time codes are checked and requested over HTTP through an outside
 * service, unless the controller is given its own verifier and requester.
 */
#include "server/recipient_auth_view.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/json.h"
#include "core/logging.h"
#include "crypto/signing.h"
#include "http/request.h"
#include "share/recipient_auth.h"

namespace ovd::server {

namespace {

// Up to 10 code requests per share in each window.
constexpr size_t MAX_EMAIL_REQUESTS = 10;  // code e-mails one share may ask for per window
// The window length also becomes the Retry-After seconds of the 429 answer.
constexpr std::chrono::seconds EMAIL_REQUEST_WINDOW{600};

// The logger is built once, on the first call, and shared by later calls.
const core::Logger& log() {
  static const core::Logger l = core::getLogger("ovd.server.views");
  return l;
}

HTTPResult plain(int status, std::string text) { return BaseController::textResult(status, std::move(text)); }

HTTPResult locked() { return lockedResult(); }

// POSTs a JSON map to the one-time-code service with its 10 s limit.
util::HTTPResponse postToOTPService(const std::string& url, const core::Object& body, size_t maxBodySize) {
  util::HTTPSession session;
  util::RequestOptions options;
  options.headers.set("Content-Type", "application/json");
  options.body = core::dumpJSON(body);
  options.totalTimeout = std::chrono::seconds(10);
  options.connectTimeout = std::chrono::seconds(10);
  // The reply body is capped by the caller's limit: 1 MiB for verification, 64 KiB for code
  // requests.
  options.maxBodySize = maxBodySize;
  return session.request("POST", url, options);
}

bool postOTPVerification(const std::string& url, const std::string& email, const std::string& otp,
                         const std::string& link) {
  // Every failure ends in the catch and reads as an invalid code, logged as a warning. That covers
  // a thrown request, a non-OK status, unparsable JSON, or a missing, non-string or empty
  // verificationToken.
  try {
    auto reply = postToOTPService(url, core::Object{{"email", email}, {"otp", otp}, {"link", link}}, 1024 * 1024);
    if (!reply.ok()) throw std::runtime_error("HTTP " + std::to_string(reply.status));
    auto data = core::parseJSON(reply.body);
    // The token's value is not used; only its presence as a non-empty string makes the code valid.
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
    // Only a failure to reach or read the service gives 502.
    reply = postToOTPService(url, core::Object{{"email", email}, {"link", link}, {"language", language}}, 64 * 1024);
  } catch (const std::exception& e) {
    log().warning("Email OTP request failed: {}", e.what());
    return plain(502, "Failed to reach OTP service");
  }
  // Any answer the service gives, including its own errors, is relayed with its status and body as
  // JSON.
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
  // Only spaces are trimmed, from the cookie name and value.
  auto trim = [](std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  // Every Cookie header is split on ';' and a later ovd_dlk pair overwrites an earlier one. For
  // example, "theme=dark; ovd_dlk = T ;x=1" yields "T".
  for (const auto& header : headers.getAll("Cookie")) {
    std::string_view rest = header;
    for (;;) {
      auto semicolon = rest.find(';');
      std::string_view pair = rest.substr(0, semicolon);
      // Pairs without '=' are skipped.
      if (auto eq = pair.find('='); eq != std::string_view::npos && trim(pair.substr(0, eq)) == "ovd_dlk")
        c.cookie = std::string(trim(pair.substr(eq + 1)));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return c;
}

// An empty verifier or requester falls back to the HTTP functions above; tests pass stubs so no
// service is contacted.
RecipientAuthController::RecipientAuthController(std::shared_ptr<share::ServerSession> session, OTPVerifier verifier,
                                                 OTPRequester requester)
    : BaseController(std::move(session)),
      verifier_(verifier ? std::move(verifier) : OTPVerifier(postOTPVerification)),
      requester_(requester ? std::move(requester) : OTPRequester(postOTPRequest)) {}

HTTPResult RecipientAuthController::requestEmailCode(const core::Value& body) {
  const auto& auth = session_->config.recipientAuth;
  // Answers 400 unless e-mail mode is configured with a request URL.
  if (!auth || !auth->requiresEmail() || !auth->otpRequestUrl()) return plain(400, "Email auth not enabled");
  auto field = [&](const char* key) -> std::optional<std::string> {
    // A non-string or empty field counts as absent; any other value is sanitized to at most 2048.
    const core::Value& v = body.isObject() ? body.asObject().get(key) : core::Value();
    if (!v.isString() || v.asString().empty()) return std::nullopt;
    return sanitizeClientText(v.asString(), 2048);
  };
  // Without an "email" field the primary recipient address is used; with neither, the empty string
  // goes to isAllowedEmail.
  std::string address = field("email").value_or(auth->getPrimaryRecipientEmail().value_or(""));
  if (!auth->isAllowedEmail(address))
    return jsonResult(core::Object{{"error", "This email address is not allowed to download this file."}}, 403);
  return requester_(*auth->otpRequestUrl(), share::RecipientAuth::normalizeEmail(address), field("link").value_or(""),
                    field("language").value_or(""));
}

bool RecipientAuthController::verifyEmail(const RecipientCredentials& credentials) {
  // Dereferences recipientAuth; callers reach this only when it is set and in e-mail mode.
  const auto& auth = *session_->config.recipientAuth;
  std::string address = credentials.emailAddress.value_or(auth.getPrimaryRecipientEmail().value_or(""));
  // Uses the same address fallback as requestEmailCode. An empty address, an absent or empty code,
  // or no verify URL fails without contacting the service.
  if (address.empty() || !credentials.emailOTP || credentials.emailOTP->empty() || !auth.otpVerifyUrl()) return false;
  if (!auth.isAllowedEmail(address)) return false;
  return verifier_(*auth.otpVerifyUrl(), share::RecipientAuth::normalizeEmail(address), *credentials.emailOTP,
                   credentials.emailLink.value_or(""));
}

HTTPResult RecipientAuthController::createDownloadSession(const RecipientCredentials& credentials) {
  auto& store = *session_->downloadSessionStore;
  // An already valid cookie makes a retried exchange answer 204 with no new Set-Cookie.
  if (credentials.cookie && store.validate(*credentials.cookie)) return noContentResult();
  std::string token;
  try {
    token = store.create();
  } catch (const std::logic_error&) {
    return plain(401, "Pickup already claimed.");
  }
  HTTPResult r = noContentResult();
  // HttpOnly keeps the cookie from page scripts and SameSite=Strict keeps it off cross-site
  // requests. It expires after 600 seconds.
  r.headers.emplace_back("Set-Cookie", "ovd_dlk=" + token + "; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/");
  return r;
}

HTTPResult RecipientAuthController::exchange(const std::optional<std::string>& verify,
                                             const RecipientCredentials& credentials) {
  const auto& authPtr = session_->config.recipientAuth;
  // Without enabled verification the exchange answers 204 and sets no cookie.
  if (!authPtr || !authPtr->isEnabled()) return noContentResult();
  const auto& auth = *authPtr;
  auto& limiter = *session_->authRateLimiter;
  // Records the outcome under the given limiter key and answers 204, or 401 with the failure text.
  auto step = [&](const char* type, bool ok, const char* failure) {
    if (ok) {
      limiter.recordSuccess(type);
      return noContentResult();
    }
    limiter.recordFailure(type);
    return plain(401, failure);
  };
  // The "code" and "proof" checks test one factor under their own limiter keys and never create a
  // download session.
  if (verify == "code") {
    if (limiter.isLocked("pickup")) return locked();
    return step("pickup", auth.verifyCode(credentials.pickupCode), "Invalid pickup code.");
  }
  if (verify == "proof") {
    if (limiter.isLocked("pubkey")) return locked();
    return step("pubkey", auth.verifyProof(credentials.proof), "Invalid pubkey proof.");
  }
  // The full check is counted under the key named by the auth mode.
  const std::string type(share::recipientAuthModeValue(auth.mode()));
  if (limiter.isLocked(type)) return locked();
  // E-mail mode checks only the one-time code; other modes pass both the pickup code and the proof
  // to verify().
  bool ok = auth.requiresEmail() ? verifyEmail(credentials) : auth.verify(credentials.pickupCode, credentials.proof);
  if (!ok) {
    limiter.recordFailure(type);
    return plain(401, auth.requiresEmail() ? "Invalid or expired email OTP." : "Invalid credentials.");
  }
  limiter.recordSuccess(type);
  // Only a successful full check reaches cookie creation.
  return createDownloadSession(credentials);
}

std::optional<HTTPResult> RecipientAuthController::guard(const RecipientCredentials& credentials) {
  const auto& authPtr = session_->config.recipientAuth;
  if (!authPtr || !authPtr->isEnabled()) return std::nullopt;
  // The cookie is checked before the lock, so a holder of a valid download session is not affected
  // by a lockout.
  if (credentials.cookie && session_->downloadSessionStore->validate(*credentials.cookie)) return std::nullopt;
  const auto& auth = *authPtr;
  auto& limiter = *session_->authRateLimiter;
  const std::string type(share::recipientAuthModeValue(auth.mode()));
  if (limiter.isLocked(type)) return locked();
  // Header credentials are checked anew on every guarded request and are not used up, unlike the
  // single download session.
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
  // Challenges are bound to the share's link, so none can be made before the session knows it.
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
  // Each call issues fresh challenges, so every page render gets new ones.
  return core::Object{{"pickupRequired", auth && auth->requiresPickup()},
                      {"pubkeyRequired", auth && auth->requiresPubkey()},
                      {"pubkeyChallenges", issueKeyChallenges()},
                      {"emailRequired", auth && auth->requiresEmail()},
                      {"recipientEmails", emails}};
}

// ---- the view ----

void RecipientAuthView::mount(http::PathResolverMixin& routes) {
  routes.mapPOSTRoute("/auth", route([this](const std::shared_ptr<share::ServerSession>& session) {
    const core::Value& body = host_.jsonBody();
    const core::Value& verify = body.isObject() ? body.asObject().get("verify") : core::Value();
    // A "verify" value that is not a string counts as absent and selects the full exchange.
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

std::optional<HTTPResult> RecipientAuthView::checkAccess(const std::string& path, const http::QueryParams&) {
  // HEAD passes before the path is even looked at.
  if (host_.currentRequest().isHead()) return std::nullopt;  // headers reveal no content
  // Paths are compared exactly; any path not listed passes without a check.
  if (std::find_if(std::begin(GUARDED), std::end(GUARDED), [&](const char* p) { return path == p; }) ==
      std::end(GUARDED))
    return std::nullopt;
  // A fresh controller per request uses the default HTTP verifier and requester.
  return RecipientAuthController(host_.currentSession()).guard(credentials());
}

core::Object RecipientAuthView::contributeTemplateContext(const http::QueryParams&) {
  return RecipientAuthController(host_.currentSession()).getTemplateContext();
}

RecipientCredentials RecipientAuthView::credentials() const {
  return RecipientCredentials::fromHeaders(host_.currentRequest().headers());
}

}  // namespace ovd::server
