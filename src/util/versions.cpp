/*
 * Splits dotted version strings into integer parts, compares them, and wraps the feature manager's
 * compatibility answer in a VersionCheck. validateCompatibleWithServer uses that check to pass a
 * warning to a callback and open an update page.
 */
#include "util/versions.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "config/service_endpoints.h"
#include "config/settings.h"
#include "core/logging.h"
#include "core/open_url.h"
#include "core/version.h"
#include "util/report.h"

namespace ovd::util {
namespace {

std::vector<long long> parts(const std::string& v) {
  std::vector<long long> out;
  std::stringstream ss(v);
  for (std::string item; std::getline(ss, item, '.');) {
    long long n = 0;
    auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    // An empty segment, trailing text or an out-of-range number makes the whole version count as
    // {0}, for example "3..1" or "3.6a".
    if (item.empty() || ec != std::errc() || ptr != item.data() + item.size()) {
      core::getLogger("ovd.version").warning("Invalid version format: {}", v);
      return {0};
    }
    out.push_back(n);
  }
  // An empty string gives no segments, so it also becomes {0}.
  if (out.empty()) return {0};
  return out;
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
  auto pa = parts(a), pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  // Zero padding makes "3.6" and "3.6.0" compare equal.
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] < pb[i]) return -1;
    if (pa[i] > pb[i]) return 1;
  }
  return 0;
}

VersionCheck checkVersionCompatibility() {
  auto c = config::SettingsGetter::instance().getFeatureManager().checkCompatibility();
  VersionCheck out;
  out.compatible = c.compatible;
  out.serviceVersion = c.serviceVersion;
  out.minimumVersion = c.minimumVersion;
  // Set only when the service version is strictly greater than ours.
  out.newer = compareVersions(c.serviceVersion, core::publicVersion()) == 1;
  return out;
}

bool validateCompatibleWithServer(const std::function<void(const std::string&)>& action) {
  if (checkVersionCompatibility().compatible) return true;
  action(translate("\u26a0\ufe0f VERSION INCOMPATIBLE: Please update to continue using the service."));
  auto user = config::SettingsGetter::instance().getFeatureManager().user();
  std::string page = config::serviceEndpoints().releasePageURL;
  if (user.isObject()) {
    const core::Value& update = user.asObject().get("updateURL");
    // A non-empty string updateURL on the user replaces the default release page.
    if (update.isString() && !update.asString().empty()) page = update.asString();
  }
  core::openURL(page);
  return false;
}

}  // namespace ovd::util
