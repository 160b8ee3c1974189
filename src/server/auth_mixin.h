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

  // True when authentication is off or the request carries the session's user
  // and password (compared through digests, in constant time; triggers
  // authSuccess). Otherwise triggers authFailed when credentials were given,
  // answers with the challenge and returns false.
  bool handleAuthentication(const http::Request& request, http::Response& response);
  // 401 with WWW-Authenticate: Basic realm="..." and a small HTML body;
  // triggers authRequired.
  void sendAuthChallenge(http::Response& response);
};

}  // namespace ovd::server
