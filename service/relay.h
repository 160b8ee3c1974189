// The bore relay and its public HTTPS front.
//
// One TLS listener (or several) serves every role, told apart by the name
// the client asks for (SNI):
//   "0.{domain}"       bore control and data connections: a Challenge first,
//                      then only tokens this service issued are accepted;
//   "{port}.{domain}"  the public address of the tunnel holding that port: the
//                      relay asks the tunnel's control connection to claim the
//                      connection, and splices it to the data connection that
//                      answers with Accept;
//   "{domain}", "api.{domain}"  the API, handed to the API server together
//                      with the client's address (api_handoff.h).
// Anything else is closed after the handshake. The relay never forwards to an
// address a client names, so it is never an open relay.
//
// Tokens: a control connection consumes its token, so a token opens one
// tunnel (it may reopen that tunnel's port after a drop, while it has not
// expired). Data connections authenticate with the token of a live tunnel.
//
// Ports: a tunnel that goes away keeps its port reserved for PORT_GRACE, so
// that it can reconnect (with a fresh token) and ask for it again. During
// that time the port goes only to a control connection from the same peer
// address as the one that held it, or with the same token; anyone else who
// asks for it is refused, and no random choice hands it out.
#pragma once

#include <memory>

#include "service/api_handoff.h"
#include "service/service_config.h"
#include "service/token_store.h"

namespace ovd::service {

class Relay {
 public:
  // Binds every TLS address and loads the certificate at once; throws
  // core::OvdError when one cannot be used. `api`: where TLS API
  // connections are handed over (port 0: they are closed).
  Relay(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens, APIHandoff api);
  ~Relay();
  // Serves on a thread of its own until stop().
  void start();
  void stop();
  // The bound ports, in the order of config.tlsListen.
  std::vector<uint16_t> ports() const;
  // Tunnels with a live control connection.
  size_t tunnelCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovd::service
