// Where the online service is: every base URL and host name the program
// talks to, each a setting with an environment override, computed once at
// start-up. Tests point all of them at loopback.
//
//   FILESHARE_TEST            "True" selects http://127.0.0.1:8000; a value with
//                             "://" is the API base URL itself
//   TUNNEL_TOKEN_SERVER_URL   tunnel token server (follows a non-default base URL)
//   BUILTIN_TUNNELS           comma-separated relay domains used without the API
//   OVD_TUNNEL_DOMAIN         forces the relay domain
//   OVD_SERVICE_DOMAIN        the service's DNS domain
//   OVD_SUPPORT_URL, OVD_RELEASE_URL, OVD_DOWNLOAD_SITE_URL, OVD_TUNNELS_DOC_URL,
//   OVD_RELEASE_REPOSITORY_URL, OVD_RECIPIENT_OTP_API_BASE
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovd::config {

struct ServiceEndpoints {
  std::string serviceDomain;       // DNS domain of the service
  std::string defaultAPIBaseURL;   // the public API origin
  std::string apiBaseURL;          // after FILESHARE_TEST
  std::optional<std::string> tunnelTokenServerURL;
  std::vector<std::string> builtinTunnels;  // bore relay first, then the web relays
  std::vector<std::string> webDomains;
  std::optional<std::string> tunnelDomain;  // OVD_TUNNEL_DOMAIN
  std::string inviteURL;
  std::string supportURL;
  std::string releasePageURL;
  std::string downloadSiteURL;
  std::string alternativeTunnelsDocURL;
  std::string releaseRepositoryURL;
  std::string otpAPIBase;
  std::string copyright;

  bool isDefaultAPIBase() const { return apiBaseURL == defaultAPIBaseURL; }

  // Reads the environment. When the base URL is not the default and
  // TUNNEL_TOKEN_SERVER_URL is unset, sets that variable to the base URL
  // (start-up is single-threaded) and logs the change.
  static ServiceEndpoints fromEnvironment();
};

// The values computed at start-up (the defaults until loadServiceEndpoints runs).
const ServiceEndpoints& serviceEndpoints();
void loadServiceEndpoints();

}  // namespace ovd::config
