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
//   "{domain}", "api.{domain}"  the API, passed to the plain API server.
// Anything else is closed after the handshake. The relay never forwards to an
// address a client names, so it is never an open relay.
#pragma once

#include <memory>

#include "service/service_config.h"
#include "service/token_store.h"

namespace ovd::service {

class Relay {
 public:
  // Binds every TLS address and loads the certificate at once; throws
  // core::OvdError when one cannot be used. `apiPort`: the plain API server
  // on 127.0.0.1 that TLS API connections are passed to (0: none).
  Relay(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens, uint16_t apiPort);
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
