// The service's HTTP API as far as the program uses it so far: the version
// check, the tunnel list and tunnel tokens.
//
//   GET /version?format=json  {"version": ..., "minimum": ...}
//   GET /api/tunnels          [{"domain": DOMAIN, "type": "bore"}]
//   GET /api/tunnel/token     {"token": ..., "expires_in": seconds}; 429 with
//                             Retry-After beyond a client address's rate
//   POST /api/otp/email/request/  {"email", "link", "language"} -> a code is
//                             delivered (outbox file and/or SMTP relay)
//   POST /api/otp/email/verify/   {"email", "otp", "link"} -> {"verificationToken"}
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "service/api_handoff.h"
#include "service/otp_store.h"
#include "service/rate_limiter.h"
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
  // Binds the listener for connections the relay hands over (api_handoff.h)
  // and tells where it is; call before start(), at most once. Throws
  // core::OvdError when it cannot bind.
  APIHandoff openHandoff();
  // Serves on threads of its own until stop().
  void start();
  void stop();
  uint16_t port() const;

  // Answers one request of the client at `clientAddress` (any thread).
  void handle(http::Request& request, http::Response& response, const std::string& clientAddress);

 private:
  void issueToken(http::Response& response, const std::string& clientAddress);
  void requestCode(http::Request& request, http::Response& response);
  void verifyCode(http::Request& request, http::Response& response);
  // Appends the code to the outbox and/or mails it; throws when it cannot.
  void deliverCode(const std::string& email, const std::string& link, const std::string& code);

  ServiceConfig config_;
  std::shared_ptr<TokenStore> tokens_;
  OTPStore codes_;
  std::mutex deliveryMutex_;
  std::mutex tokenRateMutex_;
  RateLimiter tokenRate_;  // guarded by tokenRateMutex_; keyed by clientKey()
  std::unique_ptr<http::HTTPServer> server_;
  std::thread thread_;
  // Handed-over connections: the relay's end ("address:port") -> the client's
  // address, from the handoff line until the connection's handler takes it.
  std::string handoffSecret_;
  std::mutex handoffMutex_;
  std::map<std::string, std::string> handedOver_;
  std::unique_ptr<http::HTTPServer> handoffServer_;
  std::thread handoffThread_;
};

}  // namespace ovd::service
