// HTTP basic authentication of every request of a share with a password,
// before routing. Mixed into the share server's handler, which supplies the
// credentials of the request's session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_auth.h"

namespace ovd::http {
class Request;
class Response;
}  // namespace ovd::http

namespace ovd::share {
class AuthRateLimiter;
}

namespace ovd::server {

class AuthMixin {
 public:
  static constexpr std::string_view REALM = "Ovidrop Protected Resource";
  static constexpr const char* DEFAULT_USER = "ovd";

  virtual ~AuthMixin() = default;

  // The user and password of an "Authorization: Basic ..." value; absent
  // when the scheme is not Basic, the base64 or UTF-8 is broken, or there is
  // no ":".
  static std::optional<http::HTTPAuth> parseBasicAuthorization(std::string_view header);

 protected:
  // The credentials the current request's session demands.
  virtual http::HTTPAuth auth() const = 0;
  // The session's failure counter (null: no lock-out). Wrong credentials count
  // as failures of the type "password"; a request without credentials does
  // not (a browser always asks once without them).
  virtual share::AuthRateLimiter* authRateLimiter() const { return nullptr; }

  // True when authentication is off or the request carries the session's user
  // and password (compared through digests, in constant time; triggers
  // authSuccess). While the password check is locked after too many failures,
  // answers 429 with Retry-After and returns false. Otherwise triggers
  // authFailed when credentials were given, answers with the challenge and
  // returns false. User names reach logs and events only sanitised.
  bool handleAuthentication(const http::Request& request, http::Response& response);
  // 401 with WWW-Authenticate: Basic realm="..." and a small HTML body;
  // triggers authRequired.
  void sendAuthChallenge(http::Response& response);
};

}  // namespace ovd::server
