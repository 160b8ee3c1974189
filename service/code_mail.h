// The text of the e-mail that carries a one-time code.
//
// Anyone may ask for a code to be mailed to any address and name any link,
// so the mail names the link only when it lies on the service's own domain
// ("https://{domain}/..." or "https://{name}.{domain}/..."); a mail from the
// service never points its reader at a site of the requester's choosing.
#pragma once

#include <chrono>
#include <string>

namespace ovd::service {

// Whether `link` is an https URL whose host is `domain` or lies under it,
// without user information, with an optional port, and made only of
// printable ASCII without blanks.
bool isServiceLink(const std::string& link, const std::string& domain);

// The mail body for `code`, valid for `lifetime`; names `link` only when
// isServiceLink(link, domain).
std::string codeMailText(const std::string& code, std::chrono::seconds lifetime, const std::string& link,
                         const std::string& domain);

}  // namespace ovd::service
