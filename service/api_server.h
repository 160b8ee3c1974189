// The service's HTTP API as far as the program uses it so far: the version
// check, the tunnel list and tunnel tokens.
//
//   GET /version?format=json  {"version": ..., "minimum": ...}
//   GET /api/tunnels          [{"domain": DOMAIN, "type": "bore"}]
//   GET /api/tunnel/token     {"token": ..., "expires_in": seconds}
//   POST /api/otp/email/request/  {"email", "link", "language"} -> a code is
//                             delivered (outbox file and/or SMTP relay)
//   POST /api/otp/email/verify/   {"email", "otp", "link"} -> {"verificationToken"}
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "service/service_config.h"
#include "service/otp_store.h"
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
  void requestCode(http::Request& request, http::Response& response);
  void verifyCode(http::Request& request, http::Response& response);
  // Appends the code to the outbox and/or mails it; throws when it cannot.
  void deliverCode(const std::string& email, const std::string& link, const std::string& code);

  ServiceConfig config_;
  std::shared_ptr<TokenStore> tokens_;
  OTPStore codes_;
  std::mutex deliveryMutex_;
  std::unique_ptr<http::HTTPServer> server_;
  std::thread thread_;
};

}  // namespace ovd::service
