// Tunnel candidates: which tunnel a share uses, the per-type behaviour that
// follows from it, and the baseline resolver that picks one. The relay kinds
// (bore, web) attach their tokens but build no client yet.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/network_policy.h"
#include "core/value.h"
#include "tunnel/tcp_socket.h"
#include "tunnel/tunnel_client.h"
#include "util/proxy.h"

namespace ovd::util {
template <class R>
class FieldTable;
}

namespace ovd::tunnel {

class TunnelDialer;

// Fetches a fresh token for a relay domain; throws core::TunnelUnavailableError.
using TokenGetter = std::function<std::string(const std::string& domain)>;
// Builds the dialer relay connections go through; called only when one is needed.
using DialerFactory = std::function<std::shared_ptr<const TunnelDialer>()>;

// Every tunnel type, in order of preference.
inline constexpr std::array<std::string_view, 4> SUPPORTED_TUNNEL_TYPES{"bore", "web", "loopback", "lan"};
// The types that need no relay.
inline constexpr std::array<std::string_view, 2> LOCAL_TUNNEL_TYPES{"loopback", "lan"};
// The types this build has a tunnel client for, in order of preference. Only
// these are asked of the service and raced: a relay that wins the race but
// cannot be spoken to would fail the share.
inline constexpr std::array<std::string_view, 3> CLIENT_TUNNEL_TYPES{"bore", "loopback", "lan"};
bool hasTunnelClient(std::string_view type);

// The local type an alias names ("localhost" and "127.0.0.1": "loopback";
// "lan": "lan"), compared without case; absent for anything else.
std::optional<std::string> localTunnelAlias(std::string_view domain);

// One tunnel that a share could use. A record: toMap/fromMap convert it
// to and from a map holding "domain", "type", "latency" and "secret" (the
// pre-connected socket is never converted). Not copyable: it may own a
// socket. Not synchronised: the resolver, the race and the runner hand it on
// from one thread to the next.
struct TunnelCandidate {
  std::string domain;                 // relay domain; fixed values for the local types
  std::optional<std::string> type;    // "bore", "web", "loopback", "lan"; absent: inferred from the domain
  std::optional<double> latency;      // milliseconds, when measured
  std::optional<std::string> secret;  // the tunnel token once attached; absent: none yet
  // A bore control connection opened ahead of time, or none; handed over
  // (and so consumed) by createClient.
  mutable TcpSocket preSock;

  TunnelCandidate() = default;
  explicit TunnelCandidate(std::string domain, std::optional<std::string> type = std::nullopt,
                           std::optional<std::string> secret = std::nullopt);
  virtual ~TunnelCandidate() = default;
  TunnelCandidate(const TunnelCandidate&) = delete;
  TunnelCandidate& operator=(const TunnelCandidate&) = delete;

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
  // Kinds without a client in this build (web) throw core::TunnelUnavailableError.
  virtual std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid,
                                                     TokenProvider tokenProvider,
                                                     const std::optional<util::ProxyConfig>& proxy) const;
  // Fetches and stores a token for the domain (relay kinds; see each kind).
  // Throws what `getToken` throws; std::logic_error for the local kinds,
  // which need none.
  virtual void attachToken(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy);
  // attachToken, then whether the candidate is ready to be used again
  // without a race (see each kind).
  virtual bool tryReuseCached(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy);
};

// A bore relay: the race probes its control host "0.{domain}".
struct BoreTunnelCandidate : TunnelCandidate {
  // The port of the relay's control host.
  static constexpr int CONTROL_PORT = 443;
  // How long the pre-connection may take.
  static constexpr std::chrono::seconds PRE_CONNECT_TIMEOUT{60};

  using TunnelCandidate::TunnelCandidate;
  // Runs three tasks at once and waits for all: fetching the token, opening
  // a TCP connection to the control host through the dialer for `proxy`, and
  // building the shared TLS context. Stores the token in `secret` and the
  // connection in `preSock` (none when it failed, which is logged at debug
  // level only). A token failure is thrown once all three ended.
  void attachToken(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy) override;
  // attachToken; true only when the pre-connection succeeded.
  bool tryReuseCached(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy) override;
  // A BoreClient for the relay, dialling through the dialer for `proxy` and
  // verifying with the shared tunnel TLS context; a pre-connection is its
  // first control connection.
  std::shared_ptr<TunnelClient> createClient(int port, const std::string& uid, TokenProvider tokenProvider,
                                             const std::optional<util::ProxyConfig>& proxy) const override;
};

// A web relay: each share is a separate relay endpoint.
struct WebTunnelCandidate : TunnelCandidate {
  using TunnelCandidate::TunnelCandidate;
  // `secret` = a token fetched for the domain.
  void attachToken(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy) override;
  // attachToken; true.
  bool tryReuseCached(const TokenGetter& getToken, const std::optional<util::ProxyConfig>& proxy) override;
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

// A candidate of the kind `type` names, or with no type the kind inferred
// from the domain (a local alias, a web relay domain, else bore); `type` is
// stored as given. Throws std::invalid_argument for an unsupported type.
std::shared_ptr<TunnelCandidate> createTunnelCandidate(
    const std::string& domain, const std::optional<std::string>& type = std::nullopt,
    const std::optional<std::string>& secret = std::nullopt);

// Whether `host` is the service's domain or lies under it, compared by whole
// DNS labels without case ("evil{domain}" does not).
bool isServiceHost(const std::string& host);

// The candidate OVD_TUNNEL_DOMAIN names (trimmed): a local alias gives that
// local candidate; a domain under the service's domain gives a relay
// candidate with its type inferred and no secret; anything else, or nothing,
// gives null.
std::shared_ptr<TunnelCandidate> resolveTunnelDomainFromEnv();

// One candidate for every entry of BUILTIN_TUNNELS, its type inferred from
// the domain; with a relay type given, only those of that type.
std::vector<std::shared_ptr<TunnelCandidate>> builtinTunnelCandidates(
    const std::optional<std::string>& tunnelType = std::nullopt);

// The baseline resolver, used when the service cannot be asked: a forced
// local type gives that candidate at once; without a forced type the
// environment override wins when it yields one; otherwise the built-in
// relays (only those of a forced relay type) race with `thresholdMs`
// through the dialer for `proxy`. Throws core::ConnectionError when the race
// has nothing to choose from or nothing is reachable, and
// std::invalid_argument for a proxy tunnels cannot use.
std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(
    double thresholdMs = 60.0, const std::optional<std::string>& tunnelType = std::nullopt,
    const std::optional<util::ProxyConfig>& proxy = std::nullopt);
// The same, racing through the dialer `makeDialer` builds.
std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(double thresholdMs,
                                                        const std::optional<std::string>& tunnelType,
                                                        const DialerFactory& makeDialer);

// The candidate's own client (TunnelCandidate::createClient).
std::shared_ptr<TunnelClient> createTunnelClient(const TunnelCandidate& candidate, int port,
                                                 const std::string& uid, TokenProvider tokenProvider,
                                                 const std::optional<util::ProxyConfig>& proxy);

// The message of the core::TunnelUnavailableError raised where a relay
// tunnel would be needed.
std::string relayUnavailableMessage(const std::string& what);

}  // namespace ovd::tunnel
