// The error kinds that reach the program entry. Each carries the message the
// user sees; the entry maps kinds to what is printed and to exit statuses.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovd::core {

// The message of an exception: what() of a std::exception.
std::string describe(const std::exception& error);

// The message of the exception held in `error`: what() of a std::exception,
// "unknown error" for anything else; empty for a null pointer.
std::string describeError(const std::exception_ptr& error);

// Root of the program's own errors.
class OvdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user pressed Ctrl+C: unwinds the running command; exit status 0.
class UserInterrupt : public OvdError {
 public:
  UserInterrupt() : OvdError("user-interrupt") {}
};

// The tunnel relay cannot be reached or refused us.
class TunnelUnavailableError : public OvdError {
 public:
  using OvdError::OvdError;
};

// A network connection to the service or a peer could not be made.
class ConnectionError : public OvdError {
 public:
  using OvdError::OvdError;
};

// The service answered with something that is not valid JSON.
class InvalidResponseError : public OvdError {
 public:
  using OvdError::OvdError;
};

// The operating system refused access to a file or resource.
class PermissionError : public OvdError {
 public:
  using OvdError::OvdError;
};

// Errors of the service API.
class APIError : public OvdError {
 public:
  explicit APIError(const std::string& message, std::optional<int> statusCode = std::nullopt,
                    std::string response = {})
      : OvdError(message), statusCode_(statusCode), response_(std::move(response)) {}
  std::optional<int> statusCode() const { return statusCode_; }
  const std::string& response() const { return response_; }

 private:
  std::optional<int> statusCode_;
  std::string response_;
};

// Missing or invalid credentials (HTTP 401).
class UnauthenticatedError : public APIError {
 public:
  explicit UnauthenticatedError(const std::string& message, std::string response = {}, int statusCode = 401)
      : APIError(message, statusCode, std::move(response)) {}
};

// An authenticated caller without permission (HTTP 403).
class UnauthorizedError : public APIError {
 public:
  explicit UnauthorizedError(const std::string& message, std::string response = {})
      : APIError(message, 403, std::move(response)) {}
};

}  // namespace ovd::core
