// Errors of the HTTP layer.
#pragma once

#include <string>

#include "core/errors.h"

namespace ovd::http {

// The peer went away: reset, broken pipe, end of stream in the middle of a
// request body, or the server aborted the connection while shutting down.
// Response writes and request-body reads throw it; a handler catches it to
// stop streaming, and the server then closes the connection quietly.
class ClientDisconnected : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// Not one byte could be sent for the send-stall time-out: the client stopped
// reading. Treated like a disconnect.
class SendTimeout : public ClientDisconnected {
 public:
  using ClientDisconnected::ClientDisconnected;
};

// Nothing arrived within the read time-out while a request was being read.
class ReadTimeout : public ClientDisconnected {
 public:
  using ClientDisconnected::ClientDisconnected;
};

// An error answer. When a handler lets it escape before the response's
// header block was sent, the server answers `status()` with the standard
// error page and the message, then closes the connection. Request-body reads
// throw it for bodies over their limit (413) and malformed bodies (400).
class HTTPException : public core::OvdError {
 public:
  HTTPException(int status, const std::string& message) : core::OvdError(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace ovd::http
