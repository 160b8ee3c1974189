/*
 * Turns a domain or type name into a tunnel candidate, and a candidate into a client. fromMap
 * picks the subclass from an explicit type, or else from the domain (local alias, then web domain,
 * then bore), and fills fields through the record field table. resolveTunnelCandidate prefers a
 * local type, then the configured tunnel domain, and only then races the filtered built-in relays
 * by latency. The base TunnelCandidate refuses to build clients, attach tokens or reuse caches.
 * Bore overrides createClient and both relay kinds override the token steps, while LAN and
 * loopback build their own clients.
 */
#include "tunnel/tunnel_candidate.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "config/service_endpoints.h"
#include "console/i18n.h"
#include "core/errors.h"
#include "core/logging.h"
#include "tunnel/bore_client.h"
#include "tunnel/lan_tunnel_client.h"
#include "tunnel/loopback_tunnel_client.h"
#include "core/text.h"
#include "tunnel/tunnel_dialer.h"
#include "tunnel/tunnel_race.h"
#include "tunnel/tunnel_ssl_context.h"
#include "util/record.h"

namespace ovd::tunnel {

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel");
  return logger;
}

bool isSupportedType(const std::string& type) {
  return std::find(SUPPORTED_TUNNEL_TYPES.begin(), SUPPORTED_TUNNEL_TYPES.end(), type) !=
         SUPPORTED_TUNNEL_TYPES.end();
}

// The type a domain implies: a local alias, "web" for the web relays, else "bore".
std::string inferredType(const std::string& domain) {
  // A local alias takes precedence, so 'lan' or 'localhost' never becomes a relay even if listed
  // among the web domains.
  if (std::optional<std::string> local = localTunnelAlias(domain)) return *local;
  const auto& webDomains = config::serviceEndpoints().webDomains;
  std::string lowered = core::asciiLower(domain);
  for (const auto& web : webDomains)
    if (core::asciiLower(web) == lowered) return "web";
  return "bore";
}

}  // namespace

std::optional<std::string> localTunnelAlias(std::string_view domain) {
  std::string key = core::asciiLower(std::string(domain));
  // Only these exact spellings count after lower-casing: 'LAN' matches, but ' lan' with a space
  // does not.
  if (key == "localhost" || key == "127.0.0.1") return "loopback";
  if (key == "lan") return "lan";
  return std::nullopt;
}

std::string relayUnavailableMessage(const std::string& what) {
  // Names the failed relay in `what` and points to the two local domain values that need no relay.
  return console::_f(
      "Relay tunnels are not available in this build ({}); set OVD_TUNNEL_DOMAIN=lan to share on the local "
      "network "
      "or OVD_TUNNEL_DOMAIN=127.0.0.1 to share on this machine",
      what);
}

// ---- TunnelCandidate ----

TunnelCandidate::TunnelCandidate(std::string domain, std::optional<std::string> type,
                                 std::optional<std::string> secret)
    : domain(std::move(domain)), type(std::move(type)), secret(std::move(secret)) {}

const util::FieldTable<TunnelCandidate>& TunnelCandidate::recordFields() {
  // A function-local static, built once on first use and shared by toMap and fromMap.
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
  std::string kind;
  // An explicit, non-null type wins over the domain and must be one of the supported names, else
  // std::invalid_argument is thrown.
  if (const core::Value* t = data.find("type"); t && !t->isNull()) {
    kind = core::asciiLower(t->toString());
    if (!isSupportedType(kind)) throw std::invalid_argument("Unsupported tunnel type: " + kind);
  } else if (const core::Value* d = data.find("domain"); d && d->isString()) {
    kind = inferredType(d->asString());
  } else {
    // With neither a type nor a string domain, bore is the default.
    kind = "bore";
  }
  // Local kinds come first; 'web' gets a WebTunnelCandidate, and every other kind, including
  // 'bore', falls to BoreTunnelCandidate.
  std::shared_ptr<TunnelCandidate> candidate = createLocalTunnelCandidate(kind);
  if (!candidate && kind == "web") candidate = std::make_shared<WebTunnelCandidate>();
  if (!candidate) candidate = std::make_shared<BoreTunnelCandidate>();
  // Fields are applied after the subclass is chosen, so the map's values land on the new object.
  util::applyDict<TunnelCandidate>(*candidate, data);
  return candidate;
}

std::string TunnelCandidate::resolvedType() const {
  // An explicit type wins; otherwise only the web-domain list is consulted, not the local aliases.
  if (type) return *type;
  std::string lowered = core::asciiLower(domain);
  for (const auto& web : config::serviceEndpoints().webDomains)
    if (core::asciiLower(web) == lowered) return "web";
  return "bore";
}

// Bore relays are probed on the '0.' subdomain, e.g. 'relay.example' becomes '0.relay.example';
// other kinds are probed on the domain itself.
std::string TunnelCandidate::probeHost() const { return resolvedType() == "bore" ? "0." + domain : domain; }

bool TunnelCandidate::reusableAcrossShares() const { return resolvedType() != "web"; }

bool TunnelCandidate::requiresNetworkSetup() const {
  std::string t = resolvedType();
  return t == "bore" || t == "web";
}

// The base policy is empty; the LAN candidate overrides it with its client's own policy.
config::NetworkPolicy TunnelCandidate::resolveNetworkPolicy(const TunnelClient&) const { return {}; }

std::shared_ptr<TunnelClient> TunnelCandidate::createClient(int, const std::string&, TokenProvider,
                                                            const std::optional<util::ProxyConfig>&) const {
  // A relay kind without its own client raises TunnelUnavailableError naming its type and domain.
  throw core::TunnelUnavailableError(relayUnavailableMessage(resolvedType() + " relay " + domain));
}

void TunnelCandidate::attachToken(const TokenGetter&, const std::optional<util::ProxyConfig>&) {
  throw std::logic_error("A " + resolvedType() + " tunnel needs no token");
}

bool TunnelCandidate::tryReuseCached(const TokenGetter&, const std::optional<util::ProxyConfig>&) {
  throw std::logic_error("A " + resolvedType() + " tunnel is never reused from a cache");
}

// ---- relay kinds ----

void BoreTunnelCandidate::attachToken(const TokenGetter& getToken,
                                      const std::optional<util::ProxyConfig>& proxy) {
  // Copies are taken so the async tasks capture values, not members of this candidate.
  const std::string relay = domain;
  const std::string controlHost = probeHost();
  // The three tasks touch no field of the candidate: results are stored
  // once all of them ended.
  auto token = std::async(std::launch::async, [&getToken, relay] { return getToken(relay); });
  // A failed pre-connection is logged at debug level and becomes an empty socket, like a failed
  // TLS warm-up, so only the token fetch can make attachToken fail.
  auto connection = std::async(std::launch::async, [&proxy, controlHost] {
    try {
      return dialerForProxy(proxy)->dial(controlHost, CONTROL_PORT, PRE_CONNECT_TIMEOUT);
    } catch (const std::exception& e) {
      log().debug("Pre-connection to {}:{} failed: {}", controlHost, CONTROL_PORT, e.what());
      return TcpSocket();
    }
  });
  auto tls = std::async(std::launch::async, [] {
    try {
      TunnelSSLContext::shared();
    } catch (const std::exception& e) {
      log().debug("TLS context warm-up failed: {}", e.what());
    }
  });
  // All three futures are joined before anything can throw: a token error rethrown by token.get()
  // comes only after the other tasks have finished, so no task still uses getToken or proxy.
  tls.get();
  TcpSocket socket = connection.get();
  std::string fresh = token.get();  // a token failure passes on; the socket closes with it
  // The secret and the pre-connected socket are stored only once the token has arrived, leaving
  // both unchanged on failure.
  secret = std::move(fresh);
  preSock = std::move(socket);
}

std::shared_ptr<TunnelClient> BoreTunnelCandidate::createClient(int port, const std::string&,
                                                                TokenProvider tokenProvider,
                                                                const std::optional<util::ProxyConfig>& proxy) const {
  BoreClientOptions options;
  options.localPort = port;
  options.remoteHost = domain;
  options.controlPort = CONTROL_PORT;
  options.secret = secret;
  options.tokenProvider = std::move(tokenProvider);
  std::shared_ptr<const TunnelDialer> dialer = dialerForProxy(proxy);
  // Adapts the dialer to the descriptor-returning callback BoreClient expects; release hands
  // ownership of the descriptor to the client.
  options.dial = [dialer](const std::string& host, int p, std::chrono::seconds timeout) {
    return dialer->dial(host, p, timeout).release();
  };
  options.tls = TunnelSSLContext::shared();
  auto client = std::make_shared<BoreClient>(std::move(options));
  // release leaves preSock empty, so a later createClient on this candidate gets no pre-connection
  // and dials afresh.
  if (preSock.isOpen()) client->injectPreTcpSocket(preSock.release());
  return client;
}

bool BoreTunnelCandidate::tryReuseCached(const TokenGetter& getToken,
                                         const std::optional<util::ProxyConfig>& proxy) {
  attachToken(getToken, proxy);
  // Reuse counts as successful only when the control connection was opened in advance.
  return preSock.isOpen();
}

void WebTunnelCandidate::attachToken(const TokenGetter& getToken, const std::optional<util::ProxyConfig>&) {
  secret = getToken(domain);
}

bool WebTunnelCandidate::tryReuseCached(const TokenGetter& getToken,
                                        const std::optional<util::ProxyConfig>& proxy) {
  attachToken(getToken, proxy);
  // A web candidate counts as reusable once a fresh token is stored; exceptions from getToken pass
  // on.
  return true;
}

// ---- local kinds ----

config::NetworkPolicy LANTunnelCandidate::resolveNetworkPolicy(const TunnelClient& client) const {
  // Only a LANTunnelClient carries a LAN policy; any other client type yields the empty default.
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
  // Returns null for every type but 'lan' and 'loopback', so callers fall back to the relay kinds.
  if (type == "lan") return std::make_shared<LANTunnelCandidate>();
  if (type == "loopback") return std::make_shared<LoopbackTunnelCandidate>();
  return nullptr;
}

// ---- resolvers ----

std::shared_ptr<TunnelCandidate> createTunnelCandidate(const std::string& domain,
                                                       const std::optional<std::string>& type,
                                                       const std::optional<std::string>& secret) {
  // Goes through fromMap, so a type given here gets the same validation and dispatch as one read
  // from a stored map.
  core::Object data{{"domain", domain}};
  if (type) data.set("type", *type);
  if (secret) data.set("secret", *secret);
  return TunnelCandidate::fromMap(data);
}

bool isServiceHost(const std::string& rawHost) {
  std::string host = core::asciiLower(rawHost);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string serviceDomain = core::asciiLower(config::serviceEndpoints().serviceDomain);
  // An empty service domain matches nothing, so no host then counts as a service host.
  if (host.empty() || serviceDomain.empty()) return false;
  // With service domain 'svc.example', 'a.svc.example' qualifies through the '.svc.example'
  // suffix, and 'svc.example' itself through the equality test.
  return host == serviceDomain || (host.size() > serviceDomain.size() && host.ends_with("." + serviceDomain));
}

std::shared_ptr<TunnelCandidate> resolveTunnelDomainFromEnv() {
  const auto& endpoints = config::serviceEndpoints();
  if (!endpoints.tunnelDomain) return nullptr;
  // Surrounding white space is trimmed, and a blank value counts as unset.
  std::string value = core::trimmed(*endpoints.tunnelDomain);
  if (value.empty()) return nullptr;
  if (std::optional<std::string> local = localTunnelAlias(value)) return createLocalTunnelCandidate(*local);
  // Only hosts of the service itself: a look-alike such as "evil{domain}" is not one.
  if (isServiceHost(value)) return createTunnelCandidate(value);
  // Any other domain is ignored rather than rejected, leaving the choice to the built-in list.
  return nullptr;
}

bool hasTunnelClient(std::string_view type) {
  return std::find(CLIENT_TUNNEL_TYPES.begin(), CLIENT_TUNNEL_TYPES.end(), type) != CLIENT_TUNNEL_TYPES.end();
}

std::vector<std::shared_ptr<TunnelCandidate>> builtinTunnelCandidates(
    const std::optional<std::string>& tunnelType) {
  std::vector<std::shared_ptr<TunnelCandidate>> candidates;
  for (const std::string& entry : config::serviceEndpoints().builtinTunnels) {
    std::string domain = core::trimmed(entry);
    if (domain.empty()) continue;
    auto candidate = createTunnelCandidate(domain);
    // A type filter drops candidates of other types; hasTunnelClient then drops types missing from
    // CLIENT_TUNNEL_TYPES.
    if (tunnelType && candidate->resolvedType() != *tunnelType) continue;
    if (!hasTunnelClient(candidate->resolvedType())) continue;
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(double thresholdMs,
                                                        const std::optional<std::string>& tunnelType,
                                                        const std::optional<util::ProxyConfig>& proxy) {
  // The dialer is made lazily through the factory, so a local or configured candidate returns
  // without building one.
  return resolveTunnelCandidate(thresholdMs, tunnelType, [&proxy] { return dialerForProxy(proxy); });
}

std::shared_ptr<TunnelCandidate> resolveTunnelCandidate(double thresholdMs,
                                                        const std::optional<std::string>& tunnelType,
                                                        const DialerFactory& makeDialer) {
  if (tunnelType) {
    // A local type returns at once with no latency race; any other explicit type skips the
    // configured domain and goes to the filtered built-in list.
    if (auto local = createLocalTunnelCandidate(*tunnelType)) return local;
  } else if (auto fromEnv = resolveTunnelDomainFromEnv()) {
    return fromEnv;
  }
  return getLowLatencyTunnel(builtinTunnelCandidates(tunnelType), thresholdMs, makeDialer());
}

std::shared_ptr<TunnelClient> createTunnelClient(const TunnelCandidate& candidate, int port,
                                                 const std::string& uid, TokenProvider tokenProvider,
                                                 const std::optional<util::ProxyConfig>& proxy) {
  // Dispatches virtually, so the candidate's kind alone decides which client is built, or whether
  // TunnelUnavailableError is thrown.
  return candidate.createClient(port, uid, std::move(tokenProvider), proxy);
}

}  // namespace ovd::tunnel
