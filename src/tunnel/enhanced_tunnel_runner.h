// The service-backed tunnel runner: asks the service which relays the
// account may use and races them, falling back to the built-in relays when
// the service cannot be asked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/tunnel_runner.h"

namespace ovd::config {
class APIHandler;
}

namespace ovd::tunnel {

class EnhancedTunnelRunner : public TunnelRunner {
 public:
  using APIHandlerProvider = std::function<std::shared_ptr<config::APIHandler>()>;

  // How long the service's tunnel list stays in the API client's disk cache.
  static constexpr double TUNNEL_LIST_CACHE_SECONDS = 300;
  // The race threshold for the service's relays.
  static constexpr double RACE_THRESHOLD_MS = 60;

  // `api` gives the service API client; by default the settings' one.
  explicit EnhancedTunnelRunner(int64_t fileSize = 0,
                                std::optional<util::ProxyConfig> proxyConfig = std::nullopt,
                                APIHandlerProvider api = nullptr);

  // A forced local type, or OVD_NO_API_TUNNELS="True": the baseline
  // resolver. Otherwise the environment override (with a token fetched when
  // it has none), else a prefetched candidate of the forced type, else
  // resolveFromService(). Any failure of these is logged as "Server tunnel
  // selection failed, using builtin: {e}" and the baseline resolver decides.
  // core::UserInterrupt passes on.
  std::shared_ptr<TunnelCandidate> resolveTunnel() override;

  // GETs "tunnels?size={fileSize}&types={types}[&revision={revision}]" from
  // the service (cached for TUNNEL_LIST_CACHE_SECONDS), drops the domains
  // OVD_SKIP_TUNNELS lists and races the rest. Throws core::ConnectionError
  // with the service's "message", "Unable to get avaliable tunnels, due to
  // server configuration or no tunnels available at this time." for an empty
  // list, "All available tunnels were excluded by OVD_SKIP_TUNNELS." or the
  // race's error; std::invalid_argument for an entry that is not a relay.
  std::shared_ptr<TunnelCandidate> resolveFromService();

 protected:
  // A candidate fetched ahead of the share by the tunnel prefetch, or null.
  // This build has no prefetch.
  virtual std::shared_ptr<TunnelCandidate> prefetchedCandidate();
  // A fresh token for `domain` (fetchTunnelToken).
  virtual std::string fetchToken(const std::string& domain);

 private:
  std::shared_ptr<TunnelCandidate> resolveWithService();
  APIHandlerProvider api_;
};

}  // namespace ovd::tunnel
