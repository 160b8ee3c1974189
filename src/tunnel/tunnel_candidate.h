// Tunnel candidates: which tunnel a share uses, and the per-type behaviour
// that follows from it. This build has the local types (LAN and loopback);
// a relay candidate (bore, web) can be described and converted but builds no
// client yet.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/network_policy.h"
#include "core/value.h"
#include "tunnel/tunnel_client.h"
#include "util/proxy.h"

namespace ovd::util {
template <class R>
class FieldTable;
}

namespace ovd::tunnel {

// Every tunnel type, in order of preference.
inline constexpr std::array<std::string_view, 4> SUPPORTED_TUNNEL_TYPES{"bore", "web", "loopback", "lan"};
// The types that need no relay.
inline constexpr std::array<std::string_view, 2> LOCAL_TUNNEL_TYPES{"loopback", "lan"};

// The local type an alias names ("localhost" and "127.0.0.1": "loopback";
// "lan": "lan"), compared without case; absent for anything else.
std::optional<std::string> localTunnelAlias(std::string_view domain);

// One tunnel that a share could use. A record: toMap/fromMap convert it
// to and from a map holding "domain", "type", "latency" and "secret".
struct TunnelCandidate {
  std::string domain;                 // relay domain; fixed values for the local types
  std::optional<std::string> type;    // "bore", "web", "loopback", "lan"; absent: inferred from the domain
  std::optional<double> latency;      // milliseconds, when measured
  std::optional<std::string> secret;  // the tunnel token once attached; absent: none yet

  TunnelCandidate() = default;
  explicit TunnelCandidate(std::string domain, std::optional<std::string> type = std::nullopt,
                           std::optional<std::string> secret = std::nullopt);
  virtual ~TunnelCandidate() = default;
  TunnelCandidate(const TunnelCandidate&) = default;
  TunnelCandidate& operator=(const TunnelCandidate&) = default;

  static const util::FieldTable<TunnelCandidate>& recordFields();
  core::Object toMap() const;
  // The concrete kind picked from the map's "type" (or, without one, from its
  // "domain"), then every key that is a field name applied; other keys are
  // ignored. Throws std::invalid_argument for an unknown type and
  // util::RecordError for a value of the wrong kind.
  static std::shared_ptr<TunnelCandidate> fromMap(const core::Object& data);

  // `type`, or for an absent one: "web" for the service's web relay domains,
  // "bore" for every other domain.
  std::string resolvedType() const;
  // The host a latency probe connects to: "0.{domain}" for bore, else the domain.
  virtual std::string probeHost() const;
  // False only for web, whose public URL belongs to one share.
  virtual bool reusableAcrossShares() const;
  // Whether the relay must be probed and a token fetched before a client is
  // built: true for the relay types.
  virtual bool requiresNetworkSetup() const;
  // The network policy a share over `client` must apply; empty (no override)
  // unless the kind says otherwise.
  virtual config::NetworkPolicy resolveNetworkPolicy(const TunnelClient& client) const;
  // The client for this candidate, serving the share server on 127.0.0.1:`port`.
  // Relay kinds throw core::TunnelUnavailableError in this build.
  virtual std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid,
                                                     TokenProvider tokenProvider,
                                                     const std::optional<util::ProxyConfig>& proxy) const;
};

// Publishes the share on a LAN address (see LANTunnelClient); its network
// policy is the client's direct policy.
struct LANTunnelCandidate : TunnelCandidate {
  LANTunnelCandidate() : TunnelCandidate("lan", "lan", "") {}
  bool requiresNetworkSetup() const override { return false; }
  config::NetworkPolicy resolveNetworkPolicy(const TunnelClient& client) const override;
  std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid, TokenProvider tokenProvider,
                                             const std::optional<util::ProxyConfig>& proxy) const override;
};

// Publishes the share server's own loopback address (see LoopbackTunnelClient).
struct LoopbackTunnelCandidate : TunnelCandidate {
  LoopbackTunnelCandidate() : TunnelCandidate("127.0.0.1", "loopback", "") {}
  bool requiresNetworkSetup() const override { return false; }
  std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid, TokenProvider tokenProvider,
                                             const std::optional<util::ProxyConfig>& proxy) const override;
};

// The candidate of a local type ("lan" or "loopback"); null for any other.
std::shared_ptr<TunnelCandidate> createLocalTunnelCandidate(std::string_view type);

// The candidate OVD_TUNNEL_DOMAIN names (trimmed): a local alias gives that
// local candidate; a domain under the service's domain gives a relay
// candidate with its type inferred and no secret; anything else, or nothing,
// gives null.
std::shared_ptr<TunnelCandidate> resolveTunnelDomainFromEnv();

// The baseline resolver: a forced local type gives that candidate; without a
// forced type the environment override wins. Choosing among the built-in
// relays is not available in this build and throws core::TunnelUnavailableError.
std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(
    const std::optional<std::string>& tunnelType = std::nullopt,
    const std::optional<util::ProxyConfig>& proxy = std::nullopt);

// The message of the core::TunnelUnavailableError raised where a relay
// tunnel would be needed.
std::string relayUnavailableMessage(const std::string& what);

}  // namespace ovd::tunnel
