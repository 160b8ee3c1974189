#include "service/code_mail.h"

#include <algorithm>
#include <cctype>

#include "service/service_config.h"

namespace ovd::service {

bool isServiceLink(const std::string& link, const std::string& domain) {
  const std::string scheme = "https://";
  if (domain.empty() || link.size() <= scheme.size() || link.size() > 2048) return false;
  if (!std::all_of(link.begin(), link.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return false;
  if (!std::equal(scheme.begin(), scheme.end(), link.begin(),
                  [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); }))
    return false;
  std::string authority = link.substr(scheme.size(), link.find_first_of("/?#", scheme.size()) - scheme.size());
  if (authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos) return false;
  std::string host = authority;
  if (auto colon = authority.find(':'); colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // The port must be one to five digits: "relay.test:" and "relay.test:99999999" are refused.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    host = authority.substr(0, colon);
  }
  // A trailing dot is refused, so "relay.test." does not pass as the domain itself.
  if (host.empty() || host.back() == '.') return false;
  // A label part that starts with a dot or holds "..", as in "..relay.test", is refused.
  if (auto sub = subdomainOf(host, domain)) return sub->front() != '.' && sub->find("..") == std::string::npos;
  // The domain itself: "x.{host}" lies one label under it.
  return subdomainOf("x." + host, domain) == std::string("x");
}

std::string codeMailText(const std::string& code, std::chrono::seconds lifetime, const std::string& link,
                         const std::string& domain) {
  // Minutes are rounded down with a floor of 1: 600 s gives 10, 59 s gives 1.
  std::string text = "Your verification code is " + code + ".\n\nIt is valid for " +
                     std::to_string(std::max<int64_t>(1, lifetime.count() / 60)) + " minutes.\n";
  if (isServiceLink(link, domain)) text += "\nIt unlocks the download of " + link + "\n";
  return text;
}

}  // namespace ovd::service
