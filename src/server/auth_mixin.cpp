/*
 * Implements HTTP Basic authentication for the share handler. parseBasicAuthorization decodes an
 * Authorization value. handleAuthentication checks, in order, the rate limiter's lock, the
 * presence of the header, the parse, and then user and password; it feeds results back to the
 * limiter and triggers the auth events. The expected credentials and the limiter come from the
 * subclass through auth() and authRateLimiter(). Each refusal answers either with the locked
 * result or with the 401 challenge from sendAuthChallenge.
 */
#include "server/auth_mixin.h"

#include <chrono>

#include "core/logging.h"
#include "core/ovd_event.h"
#include "core/utf8.h"
#include "crypto/crypto_interface.h"
#include "crypto/digest.h"
#include "http/request.h"
#include "http/response.h"
#include "server/views.h"
#include "share/server_session.h"
#include "util/record.h"

namespace ovd::server {

namespace {

const core::Logger& log() {
  static const core::Logger l = core::getLogger("ovd.server.auth");
  return l;
}

// Event stamps use util::isoFormat in local time, not the "YYYY-MM-DD HH:MM:SS" form of the access
// log.
std::string localTimestamp() { return util::isoFormat(std::chrono::system_clock::now(), /*utc=*/false); }

constexpr const char* FAILURE_TYPE = "password";
constexpr size_t MAX_LOGGED_USER_LENGTH = 64;

// Both sides are hashed first, so the constant-time compare always runs over two equal-length
// digests, whatever the lengths of the inputs.
bool equalSecrets(const std::string& a, const std::string& b) {
  return crypto::constantTimeEquals(crypto::sha256Hex(a), crypto::sha256Hex(b));
}

}  // namespace

std::optional<http::HTTPAuth> AuthMixin::parseBasicAuthorization(std::string_view header) {
  // A header needs at least six characters to hold the scheme "basic ". The match ignores case, so
  // "BASIC ..." and "basic ..." both pass.
  if (header.size() < 6) return std::nullopt;
  std::string scheme(header.substr(0, 6));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "basic ") return std::nullopt;
  std::string_view encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  std::string decoded;
  try {
    decoded = crypto::base64Decode(encoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The split is at the first colon, so "a:b:c" gives user "a" and password "b:c". An empty user
  // before the colon is allowed.
  auto colon = decoded.find(':');
  if (!core::isValidUtf8(decoded) || colon == std::string::npos) return std::nullopt;
  return http::HTTPAuth{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool AuthMixin::handleAuthentication(const http::Request& request, http::Response& response) {
  const http::HTTPAuth expected = auth();
  if (!expected.isEnabled()) return true;
  const std::string clientIp = request.clientAddress();
  share::AuthRateLimiter* limiter = authRateLimiter();
  // A locked limiter refuses before the header is read, so even correct credentials fail until the
  // lock lifts.
  if (limiter && limiter->isLocked(FAILURE_TYPE)) {
    log().debug("Basic authentication locked after repeated failures; refusing {}", clientIp);
    sendHTTPResult(response, lockedResult());
    return false;
  }
  auto header = request.header("Authorization");
  // A missing or too-short header gets the challenge without recording a failure. This is the
  // browser's first request, made without credentials.
  if (!header || header->size() < 6) {
    log().warning("Authentication required: no basic credentials from {}", clientIp);
    sendAuthChallenge(response);
    return false;
  }
  auto given = parseBasicAuthorization(*header);
  if (!given) {
    log().warning("Authentication failed: unreadable basic credentials from {}", clientIp);
    // An unreadable header counts as a failure, the same as wrong credentials.
    if (limiter) limiter->recordFailure(FAILURE_TYPE);
    sendAuthChallenge(response);
    return false;
  }
  // When no user is configured, the client must give DEFAULT_USER.
  const std::string user = expected.user.value_or(DEFAULT_USER);
  // Both comparisons always run, so the time taken tells nothing.
  bool userOk = equalSecrets(*given->user, user);
  bool passwordOk = equalSecrets(*given->password, *expected.password);
  if (userOk && passwordOk) {
    if (limiter) limiter->recordSuccess(FAILURE_TYPE);
    // The success line logs the configured name, not text taken from the client.
    log().info("Authentication successful for user: '{}'", user);
    core::OvdEvent::authSuccess.trigger({{"username", user}, {"timestamp", localTimestamp()}, {"clientIp", clientIp}});
    return true;
  }
  if (limiter) limiter->recordFailure(FAILURE_TYPE);
  // The name is the client's text: no control characters, bounded length.
  const std::string shownUser = sanitizeClientText(*given->user, MAX_LOGGED_USER_LENGTH);
  log().warning("Authentication failed for user: '{}' from {}", shownUser, clientIp);
  core::OvdEvent::authFailed.trigger(
      {{"username", shownUser}, {"clientIp", clientIp}, {"timestamp", localTimestamp()}});
  sendAuthChallenge(response);
  return false;
}

void AuthMixin::sendAuthChallenge(http::Response& response) {
  // The same realm string goes into the event and into WWW-Authenticate, so the two always match.
  const std::string realm(REALM);
  core::OvdEvent::authRequired.trigger({{"realm", realm}, {"timestamp", localTimestamp()}});
  response.setStatus(401);
  response.addHeader("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  response.addHeader("Content-type", "text/html; charset=utf-8");
  response.send("<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>");
}

}  // namespace ovd::server
