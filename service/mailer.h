// Sends one plain-text e-mail through an SMTP relay (libcurl). Used for the
// one-time codes of recipient e-mail verification when the operator
// configured a relay.
#pragma once

#include <string>

namespace ovd::service {

// Delivers a message from `from` to `to` through `smtpURL` ("smtp://host:port"
// or "smtps://..."), waiting at most 20 s. Throws std::runtime_error with the
// reason when the relay refuses it or cannot be reached. Addresses must not
// contain line breaks or angle brackets (refused with std::invalid_argument).
void sendMail(const std::string& smtpURL, const std::string& from, const std::string& to, const std::string& subject,
              const std::string& body);

}  // namespace ovd::service
