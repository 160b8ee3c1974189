// The service's HTTP API as far as the program uses it so far: the version
// check, the tunnel list and tunnel tokens.
//
//   GET /version?format=json  {"version": ..., "minimum": ...}
//   GET /api/tunnels          [{"domain": DOMAIN, "type": "bore"}]
//   GET /api/tunnel/token     {"token": ..., "expires_in": seconds}
#pragma once

#include <memory>
#include <thread>

#include "service/service_config.h"
#include "service/token_store.h"

namespace ovd::http {
class HTTPServer;
class Request;
class Response;
}  // namespace ovd::http

namespace ovd::service {

class APIServer {
 public:
  // Binds the API address at once; throws core::OvdError when it cannot.
  APIServer(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens);
  ~APIServer();
  // Serves on a thread of its own until stop().
  void start();
  void stop();
  uint16_t port() const;

  // Answers one request (also used for the API reached over TLS).
  void handle(http::Request& request, http::Response& response);

 private:
  ServiceConfig config_;
  std::shared_ptr<TokenStore> tokens_;
  std::unique_ptr<http::HTTPServer> server_;
  std::thread thread_;
};

}  // namespace ovd::service
