/*
 * Chooses the relay for a share by asking the service API, and falls back to the base TunnelRunner
 * resolver whenever that fails. resolveTunnel decides whether the service is asked at all.
 * resolveWithService tries the environment override, then a prefetched candidate.
 * resolveFromService builds the query, validates the answer, filters it through OVD_SKIP_TUNNELS
 * and the build's clients, and races what remains.
 */
#include "tunnel/enhanced_tunnel_runner.h"

#include <set>

#include "config/feature_manager.h"
#include "config/settings.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/version.h"
#include "core/text.h"
#include "tunnel/tunnel_race.h"
#include "tunnel/tunnel_token.h"

namespace ovd::tunnel {

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel");
  return logger;
}

// Comma-separated, trimmed, lower-cased entries, with empty ones dropped; " Relay ,,x " gives
// {"relay", "x"}. Setting start past the end after the last entry stops the loop, even for an
// empty variable or a trailing comma.
std::set<std::string> skippedDomains() {
  std::set<std::string> out;
  const std::string list = core::getEnv("OVD_SKIP_TUNNELS", "");
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    std::string entry = core::asciiLower(core::trimmed(
        std::string_view(list).substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (!entry.empty()) out.insert(entry);
    start = end == std::string::npos ? list.size() + 1 : end + 1;
  }
  return out;
}

// Null, [] and {} all count as "no tunnels".
bool isEmptyAnswer(const core::Value& answer) {
  return answer.isNull() || (answer.isArray() && answer.asArray().empty()) ||
         (answer.isObject() && answer.asObject().empty());
}

}  // namespace

EnhancedTunnelRunner::EnhancedTunnelRunner(int64_t fileSize, std::optional<util::ProxyConfig> proxyConfig,
                                           APIHandlerProvider api)
    : TunnelRunner(fileSize, std::move(proxyConfig)), api_(std::move(api)) {
  // The default provider looks up the settings' handler on each call, not once at construction.
  if (!api_) api_ = [] { return config::SettingsGetter::instance().getAPIHandler(); };
}

std::shared_ptr<TunnelCandidate> EnhancedTunnelRunner::resolveTunnel() {
  const std::optional<std::string>& forced = forcedTunnelType();
  // A forced type that createLocalTunnelCandidate can build bypasses the service entirely.
  const bool forcedLocal = forced && createLocalTunnelCandidate(*forced) != nullptr;
  if (forcedLocal || core::getEnv("OVD_NO_API_TUNNELS", "") == "True") return TunnelRunner::resolveTunnel();
  try {
    return resolveWithService();
  } catch (const core::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    log().warning("Server tunnel selection failed, using builtin: {}", e.what());
  }
  // Reached only after a logged failure; invalid_argument from a bad entry also ends here.
  return TunnelRunner::resolveTunnel();
}

std::shared_ptr<TunnelCandidate> EnhancedTunnelRunner::resolveWithService() {
  const std::optional<std::string>& forced = forcedTunnelType();
  if (!forced) {
    // The environment override applies only when no type is forced; it gets a fresh token when it
    // carries none.
    if (auto fromEnv = resolveTunnelDomainFromEnv()) {
      if (!fromEnv->secret) fromEnv->secret = fetchToken(fromEnv->domain);
      return fromEnv;
    }
  }
  if (auto prefetched = prefetchedCandidate(); prefetched && matchesForcedType(*prefetched))
    return prefetched;
  return resolveFromService();
}

std::shared_ptr<TunnelCandidate> EnhancedTunnelRunner::resolveFromService() {
  const std::optional<std::string>& forced = forcedTunnelType();
  std::string types;
  // A forced type is the only type requested; otherwise all CLIENT_TUNNEL_TYPES are joined with
  // commas.
  if (forced) {
    types = *forced;
  } else {
    for (std::string_view type : CLIENT_TUNNEL_TYPES)
      types += (types.empty() ? "" : ",") + std::string(type);
  }
  // A negative file size is sent as 0, and the revision is appended only when positive.
  std::string endpoint = "tunnels?size=" + std::to_string(std::max<int64_t>(fileSize(), 0)) +
                         "&types=" + config::urlEncode(types);
  if (long long revision = core::publicRevision(); revision > 0)
    endpoint += "&revision=" + std::to_string(revision);

  config::APIRequestOptions options;
  options.cacheTTL = TUNNEL_LIST_CACHE_SECONDS;
  std::shared_ptr<config::APIHandler> api = api_();
  if (!api) throw core::ConnectionError("No service API client is available");
  const core::Value answer = api->get(endpoint, {}, options);

  // An object carrying "message" is a service error; a non-string message is sent as its JSON
  // text.
  if (answer.isObject()) {
    if (const core::Value* message = answer.asObject().find("message"))
      throw core::ConnectionError(message->isString() ? message->asString() : message->toString());
  }
  if (isEmptyAnswer(answer)) {
    throw core::ConnectionError(
        "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this time.");
  }
  // This check comes after the emptiness check, so {} reports "no tunnels" and other objects
  // report "not a list".
  if (!answer.isArray()) throw core::ConnectionError("The service's tunnel list is not a list");

  const std::set<std::string> skipped = skippedDomains();
  std::vector<std::shared_ptr<TunnelCandidate>> candidates;
  bool withoutClient = false;
  for (const core::Value& entry : answer.asArray()) {
    const core::Value* domain = entry.isObject() ? entry.asObject().find("domain") : nullptr;
    if (!domain || !domain->isString() || domain->asString().empty())
      throw std::invalid_argument("A tunnel entry of the service has no domain");
    // Domains are compared trimmed and lower-cased, in the same form as the skip set.
    if (skipped.count(core::asciiLower(core::trimmed(domain->asString())))) continue;
    auto candidate = TunnelCandidate::fromMap(entry.asObject());
    if (!hasTunnelClient(candidate->resolvedType())) {
      log().debug("Leaving out tunnel {}: no {} client in this build", candidate->domain, candidate->resolvedType());
      withoutClient = true;
      continue;
    }
    candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) {
    // When both skipping and missing clients emptied the list, the missing-client message wins.
    if (withoutClient) throw core::ConnectionError("The service offers no tunnel type this program can use.");
    throw core::ConnectionError("All available tunnels were excluded by OVD_SKIP_TUNNELS.");
  }
  return getLowLatencyTunnel(std::move(candidates), RACE_THRESHOLD_MS, dialer());
}

// No prefetch in this build, so the forced-type check in resolveWithService always falls through
// to the service.
std::shared_ptr<TunnelCandidate> EnhancedTunnelRunner::prefetchedCandidate() { return nullptr; }

std::string EnhancedTunnelRunner::fetchToken(const std::string& domain) { return fetchTunnelToken(domain); }

}  // namespace ovd::tunnel
