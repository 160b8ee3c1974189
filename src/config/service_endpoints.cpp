/*
 * Builds the table of service URLs and host names from environment variables and keeps one
 * process-wide copy of it. slot() holds a function-local static that starts with only the domain
 * and the two base URLs filled in. loadServiceEndpoints replaces it wholesale with
 * fromEnvironment(), and serviceEndpoints() returns a reference to whatever is current. Most
 * derived URLs are built from serviceDomain or apiBaseURL, so fromEnvironment must assign those
 * first. fromEnvironment may also write TUNNEL_TOKEN_SERVER_URL back into the environment.
 */
#include "config/service_endpoints.h"

#include <sstream>

#include "core/env.h"
#include "core/logging.h"

namespace ovd::config {
namespace {

constexpr const char* DEFAULT_DOMAIN = "ovidrop.com";

// Splits on commas and trims spaces and tabs at both ends of each item; blank items are dropped,
// so "a, ,b" gives {"a", "b"}.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string item; std::getline(ss, item, ',');) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    // When b is found, e is found too, so e - b + 1 is the trimmed length.
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

std::string stripSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ServiceEndpoints& slot() {
  // Built on the first call; until loadServiceEndpoints runs, every other field stays empty or
  // unset.
  static ServiceEndpoints endpoints = [] {
    ServiceEndpoints e;
    e.serviceDomain = DEFAULT_DOMAIN;
    e.defaultAPIBaseURL = std::string("https://") + DEFAULT_DOMAIN;
    e.apiBaseURL = e.defaultAPIBaseURL;
    return e;
  }();
  return endpoints;
}

}  // namespace

ServiceEndpoints ServiceEndpoints::fromEnvironment() {
  using core::getEnv;
  ServiceEndpoints e;
  // Later defaults are built from serviceDomain, so it is read first.
  e.serviceDomain = getEnv("OVD_SERVICE_DOMAIN", DEFAULT_DOMAIN);
  e.defaultAPIBaseURL = "https://" + e.serviceDomain;
  e.apiBaseURL = e.defaultAPIBaseURL;
  std::string test = getEnv("FILESHARE_TEST", "");
  // Compared exactly with "True"; any other value without "://", "true" included, keeps the
  // default base.
  if (test == "True") {
    e.apiBaseURL = "http://127.0.0.1:8000";
  } else if (test.find("://") != std::string::npos) {
    e.apiBaseURL = stripSlash(test);
  }
  // A non-empty variable wins and an empty one counts as unset. Otherwise a non-default base is
  // copied into both the field and the environment, so later reads of the variable agree; with the
  // default base the field stays empty.
  if (auto token = getEnv("TUNNEL_TOKEN_SERVER_URL"); token && !token->empty()) {
    e.tunnelTokenServerURL = *token;
  } else if (!e.isDefaultAPIBase()) {
    e.tunnelTokenServerURL = e.apiBaseURL;
    core::setEnv("TUNNEL_TOKEN_SERVER_URL", e.apiBaseURL);
    core::getLogger("ovd.settings").info("TUNNEL_TOKEN_SERVER_URL set to {}", e.apiBaseURL);
  }
  e.webDomains = {"web1." + e.serviceDomain, "web2." + e.serviceDomain};
  // With domain d the default is "bore.d,web1.d,web2.d", bore host first.
  std::string builtin = getEnv("BUILTIN_TUNNELS", "bore." + e.serviceDomain + "," + e.webDomains[0] + "," +
                                                     e.webDomains[1]);
  e.builtinTunnels = splitList(builtin);
  if (auto domain = getEnv("OVD_TUNNEL_DOMAIN"); domain && !domain->empty()) e.tunnelDomain = *domain;
  e.inviteURL = e.apiBaseURL + "/invite";
  e.supportURL = getEnv("OVD_SUPPORT_URL", "https://" + e.serviceDomain + "/support");
  e.releasePageURL = getEnv("OVD_RELEASE_URL", "https://" + e.serviceDomain + "/download");
  e.downloadSiteURL = getEnv("OVD_DOWNLOAD_SITE_URL", "https://get." + e.serviceDomain);
  e.alternativeTunnelsDocURL =
      getEnv("OVD_TUNNELS_DOC_URL", "https://" + e.serviceDomain + "/docs/tunnels#alternative-tunnels");
  e.releaseRepositoryURL = getEnv("OVD_RELEASE_REPOSITORY_URL", "https://github.com/ovidrop/ovidrop");
  e.otpAPIBase = getEnv("OVD_RECIPIENT_OTP_API_BASE", e.apiBaseURL + "/api/");
  e.copyright = "Copyright \u00a9 Ovidrop. All rights reserved.";
  return e;
}

const ServiceEndpoints& serviceEndpoints() { return slot(); }

// Assigns into the same static, so references already handed out by serviceEndpoints() see the new
// values.
void loadServiceEndpoints() { slot() = ServiceEndpoints::fromEnvironment(); }

}  // namespace ovd::config
