/*
 * Provides the offline defaults. The default feature manager reports its own version as both
 * service and minimum, returns a fixed default user and the built-in retention times, and opens
 * invite pages through percent-encoded URLs. The standby API handler answers every verb with the
 * same failure object.
 */
#include "config/feature_manager.h"

#include <cctype>

#include "config/service_endpoints.h"
#include "core/open_url.h"
#include "core/version.h"

namespace ovd::config {

Compatibility DefaultFeatureManager::checkCompatibility() {
  // Since the service version equals the local one, no update is ever reported.
  return {true, core::publicVersion(), core::publicVersion()};
}

core::Value DefaultFeatureManager::user() {
  return core::Object{{"name", "default"}, {"server", staticServer()}, {"loggedIn", false}};
}

std::vector<RetentionTime> DefaultFeatureManager::getUploadRetentionTimes() { return retentionTimes(); }

std::string urlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Encoding works byte by byte, so "a b/é" becomes "a%20b%2F%C3%A9", with é encoded as its two
    // UTF-8 bytes.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble is written first, then the low nibble.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void DefaultFeatureManager::invite(const std::string& link, const std::map<std::string, std::string>& params) {
  std::string url = serviceEndpoints().inviteURL + "?link=" + urlEncode(link);
  // The parameters come from a std::map, so they are appended in key order.
  for (const auto& [k, v] : params) url += "&" + urlEncode(k) + "=" + urlEncode(v);
  core::openURL(url);
}

core::Value StandbyAPIHandler::dummy() {
  return core::Object{{"success", false}, {"message", "Dummy API handler - no real requests made"}};
}

core::Value StandbyAPIHandler::get(const std::string&, const core::Object&, const APIRequestOptions&) {
  return dummy();
}
core::Value StandbyAPIHandler::post(const std::string&, const core::Value&, const APIRequestOptions&) {
  return dummy();
}
core::Value StandbyAPIHandler::put(const std::string&, const core::Value&, const APIRequestOptions&) {
  return dummy();
}

}  // namespace ovd::config
