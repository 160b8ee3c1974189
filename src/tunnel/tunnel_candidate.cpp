#include "tunnel/tunnel_candidate.h"

#include <algorithm>
#include <stdexcept>

#include "config/service_endpoints.h"
#include "core/errors.h"
#include "tunnel/lan_tunnel_client.h"
#include "tunnel/loopback_tunnel_client.h"
#include "tunnel/text_util.h"
#include "util/record.h"

namespace ovd::tunnel {

std::optional<std::string> localTunnelAlias(std::string_view domain) {
  std::string key = detail::lowered(std::string(domain));
  if (key == "localhost" || key == "127.0.0.1") return "loopback";
  if (key == "lan") return "lan";
  return std::nullopt;
}

std::string relayUnavailableMessage(const std::string& what) {
  return "Relay tunnels are not available in this build (" + what +
         "); set OVD_TUNNEL_DOMAIN=lan to share on the local network or OVD_TUNNEL_DOMAIN=127.0.0.1 to share "
         "on "
         "this machine";
}

// ---- TunnelCandidate ----

TunnelCandidate::TunnelCandidate(std::string domain, std::optional<std::string> type,
                                 std::optional<std::string> secret)
    : domain(std::move(domain)), type(std::move(type)), secret(std::move(secret)) {}

const util::FieldTable<TunnelCandidate>& TunnelCandidate::recordFields() {
  static const util::FieldTable<TunnelCandidate> table{
      util::field("domain", &TunnelCandidate::domain),
      util::field("type", &TunnelCandidate::type),
      util::field("latency", &TunnelCandidate::latency),
      util::field("secret", &TunnelCandidate::secret),
  };
  return table;
}

core::Object TunnelCandidate::toMap() const { return util::toDict(*this); }

std::shared_ptr<TunnelCandidate> TunnelCandidate::fromMap(const core::Object& data) {
  std::optional<std::string> kind;
  if (const core::Value* t = data.find("type"); t && !t->isNull()) {
    kind = detail::lowered(t->toString());
    if (std::find(SUPPORTED_TUNNEL_TYPES.begin(), SUPPORTED_TUNNEL_TYPES.end(), *kind) ==
        SUPPORTED_TUNNEL_TYPES.end()) {
      throw std::invalid_argument("Unsupported tunnel type: " + *kind);
    }
  } else if (const core::Value* d = data.find("domain"); d && d->isString()) {
    kind = localTunnelAlias(d->asString());
  }
  std::shared_ptr<TunnelCandidate> candidate;
  if (kind) candidate = createLocalTunnelCandidate(*kind);
  if (!candidate) candidate = std::make_shared<TunnelCandidate>();
  util::applyDict<TunnelCandidate>(*candidate, data);
  return candidate;
}

std::string TunnelCandidate::resolvedType() const {
  if (type) return *type;
  const auto& webDomains = config::serviceEndpoints().webDomains;
  if (std::find(webDomains.begin(), webDomains.end(), domain) != webDomains.end()) return "web";
  return "bore";
}

std::string TunnelCandidate::probeHost() const { return resolvedType() == "bore" ? "0." + domain : domain; }

bool TunnelCandidate::reusableAcrossShares() const { return resolvedType() != "web"; }

bool TunnelCandidate::requiresNetworkSetup() const {
  std::string t = resolvedType();
  return t == "bore" || t == "web";
}

config::NetworkPolicy TunnelCandidate::resolveNetworkPolicy(const TunnelClient&) const { return {}; }

std::shared_ptr<TunnelClient> TunnelCandidate::createClient(int, const std::string&, TokenProvider,
                                                            const std::optional<util::ProxyConfig>&) const {
  throw core::TunnelUnavailableError(relayUnavailableMessage(resolvedType() + " relay " + domain));
}

// ---- local kinds ----

config::NetworkPolicy LANTunnelCandidate::resolveNetworkPolicy(const TunnelClient& client) const {
  if (const auto* lan = dynamic_cast<const LANTunnelClient*>(&client)) return lan->networkPolicy();
  return {};
}

std::shared_ptr<TunnelClient> LANTunnelCandidate::createClient(
    int port, const std::string&, TokenProvider, const std::optional<util::ProxyConfig>&) const {
  return std::make_shared<LANTunnelClient>(port);
}

std::shared_ptr<TunnelClient> LoopbackTunnelCandidate::createClient(
    int port, const std::string&, TokenProvider, const std::optional<util::ProxyConfig>&) const {
  return std::make_shared<LoopbackTunnelClient>(port);
}

std::shared_ptr<TunnelCandidate> createLocalTunnelCandidate(std::string_view type) {
  if (type == "lan") return std::make_shared<LANTunnelCandidate>();
  if (type == "loopback") return std::make_shared<LoopbackTunnelCandidate>();
  return nullptr;
}

// ---- resolvers ----

std::shared_ptr<TunnelCandidate> resolveTunnelDomainFromEnv() {
  const auto& endpoints = config::serviceEndpoints();
  if (!endpoints.tunnelDomain) return nullptr;
  std::string value = detail::trimmed(*endpoints.tunnelDomain);
  if (value.empty()) return nullptr;
  if (std::optional<std::string> local = localTunnelAlias(value)) return createLocalTunnelCandidate(*local);
  // Only hosts of the service itself: a look-alike such as "evil{domain}" is not one.
  std::string host = detail::lowered(value);
  std::string serviceDomain = detail::lowered(endpoints.serviceDomain);
  if (host == serviceDomain || (host.size() > serviceDomain.size() && host.ends_with("." + serviceDomain))) {
    return std::make_shared<TunnelCandidate>(value);
  }
  return nullptr;
}

std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(const std::optional<std::string>& tunnelType,
                                                        const std::optional<util::ProxyConfig>&) {
  if (tunnelType) {
    if (auto local = createLocalTunnelCandidate(*tunnelType)) return local;
  } else if (auto fromEnv = resolveTunnelDomainFromEnv()) {
    return fromEnv;
  }
  throw core::TunnelUnavailableError(
      relayUnavailableMessage(tunnelType ? "forced type " + *tunnelType : "no relay can be chosen"));
}

}  // namespace ovd::tunnel
