/*
 * Holds the public version string and revision number in function-local statics that start from
 * the built-in values and can be replaced at start-up from the environment.
 */
#include "core/version.h"

#include <cstdlib>
#include <string_view>

#include "core/env.h"
#include "core/logging.h"

namespace ovd::core {
namespace {

std::string& versionSlot() {
  static std::string v = BUILTIN_PUBLIC_VERSION;
  return v;
}

long long& revisionSlot() {
  static long long r = [] {
    // For the built-in keyword the slice is "20122"; atoll yields 0 when the slice does not start
    // with digits.
    std::string_view kw = REVISION_KEYWORD;
    return std::atoll(std::string(kw.substr(11, kw.size() - 13)).c_str());
  }();
  return r;
}

}  // namespace

const std::string& publicVersion() { return versionSlot(); }
long long publicRevision() { return revisionSlot(); }

void applyVersionOverrides() {
  auto log = getLogger("ovd.kernel");
  // A variable that is set but empty is ignored, and the built-in value stays.
  if (auto v = getEnv("OVD_PUBLIC_VERSION"); v && !v->empty()) {
    versionSlot() = *v;
    log.info("[WARN] OVD_PUBLIC_VERSION is set to {}, TEST PURPOSE ONLY.", *v);
  }
  if (auto r = getEnv("OVD_PUBLIC_REVISION"); r && !r->empty()) {
    // The typed getEnv reads the variable again, with the current revision as its default.
    int64_t parsed = getEnv("OVD_PUBLIC_REVISION", static_cast<int64_t>(revisionSlot()));
    revisionSlot() = parsed;
    log.info("[WARN] OVD_PUBLIC_REVISION is set to {}, TEST PURPOSE ONLY.", parsed);
  }
}

}  // namespace ovd::core
