/*
 * Works out which server issues tunnel tokens and fetches a token from it. A caller-supplied
 * domain overrides the configured server only when that server is missing or is a tunnel relay
 * host under the service domain. The fetch is one HTTPS GET with short time-outs and a size limit.
 * It retries only on HTTP 429, and every other failure is logged and rethrown as
 * TunnelUnavailableError.
 */
#include "tunnel/tunnel_token.h"

#include <thread>

#include "config/service_endpoints.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/text.h"
#include "util/http_session.h"
#include "util/network.h"
#include "util/proxy.h"

namespace ovd::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr int MAX_ATTEMPTS = 3;
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
// A token response is a small JSON object; anything larger is not one.
constexpr size_t MAX_RESPONSE_SIZE = 64 * 1024;

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel");
  return logger;
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string normalizedURL(const std::string& url) { return core::asciiLower(withoutTrailingSlash(url)); }

[[noreturn]] void fail(const std::string& serverURL, const std::string& reason) {
  log().error("Failed to fetch tunnel token from {}: {}", util::maskCredentials(serverURL), reason);
  throw core::TunnelUnavailableError("Cannot fetch tunnel token: " + reason);
}

}  // namespace

bool namesTunnelRelay(const std::string& url) {
  const auto& endpoints = config::serviceEndpoints();
  std::optional<std::string> host = util::NetworkEndpoint::fromURL(url).host();
  if (!host) return false;
  std::string domain = core::asciiLower(endpoints.serviceDomain);
  bool underService = *host == domain || (host->size() > domain.size() && host->ends_with("." + domain));
  if (!underService) return false;
  std::string normalized = normalizedURL(url);
  return normalized != normalizedURL(endpoints.apiBaseURL) &&
         normalized != normalizedURL(endpoints.defaultAPIBaseURL);
}

// An empty domain counts as absent, so the configured value, possibly none, is returned.
std::optional<std::string> tunnelTokenServer(const std::optional<std::string>& domain) {
  const std::optional<std::string>& configured = config::serviceEndpoints().tunnelTokenServerURL;
  if (domain && !domain->empty() && (!configured || namesTunnelRelay(*configured)))
    return "https://" + *domain;
  return configured;
}

std::string fetchTunnelToken(const std::optional<std::string>& domain) {
  return fetchTunnelToken(domain, [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); });
}

std::string fetchTunnelToken(const std::optional<std::string>& domain,
                             const std::function<void(std::chrono::seconds)>& sleep) {
  std::optional<std::string> server = tunnelTokenServer(domain);
  if (!server) fail("<no server>", "no tunnel token server is configured (TUNNEL_TOKEN_SERVER_URL)");
  const std::string serverURL = withoutTrailingSlash(*server);
  const std::string url = serverURL + "/api/tunnel/token";

  util::HTTPSession session;
  // At most three requests are made: a 429 on the first sleeps 2 s, on the second 4 s, and on the
  // third falls through to the non-2xx failure. A transport error fails at once without a retry,
  // while UserInterrupt passes through unchanged.
  for (int attempt = 1;; ++attempt) {
    util::HTTPResponse response;
    try {
      util::RequestOptions options;
      options.connectTimeout = REQUEST_TIMEOUT;
      options.totalTimeout = REQUEST_TIMEOUT;
      options.maxBodySize = MAX_RESPONSE_SIZE;
      response = session.get(url, std::move(options));
    } catch (const core::UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      fail(serverURL, e.what());
    }
    if (response.status == 429 && attempt < MAX_ATTEMPTS) {
      sleep(attempt == 1 ? 2s : 4s);
      continue;
    }
    if (response.status < 200 || response.status >= 300) {
      fail(serverURL, "HTTP " + std::to_string(response.status) + (response.reason.empty() ? "" : " ") +
                          response.reason + " from " + url);
    }
    core::Value body;
    try {
      body = core::parseJSON(response.body);
    } catch (const core::JSONError& e) {
      fail(serverURL, std::string("invalid JSON response: ") + e.what());
    }
    // The token must be a non-empty string inside a JSON object. Once it is found, the body is
    // known to be an object, so the next lookup is valid.
    const core::Value* token = body.isObject() ? body.asObject().find("token") : nullptr;
    if (!token || !token->isString() || token->asString().empty())
      fail(serverURL, "the response holds no token");
    const core::Value* expiresIn = body.asObject().find("expires_in");
    log().info("Retrieved tunnel token, expires in {} seconds",
               expiresIn && expiresIn->isNumber() ? expiresIn->toString() : std::string("300"));
    return token->asString();
  }
}

}  // namespace ovd::tunnel
