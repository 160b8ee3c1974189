/*
 * Writes the --version report as a series of print calls. The report gives the version line, one
 * compatibility or update notice, a status line for each enabled add-on, then the architecture and
 * support URL. An incompatibility notice takes precedence over an update notice.
 */
#include "cli/version_report.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>

#include "config/settings.h"
#include "console/i18n.h"
#include "core/addons_manager.h"
#include "core/version.h"
#include "util/versions.h"

namespace ovd::cli {

void showVersion(const std::function<void(const std::string&)>& print) {
  const std::string& version = core::publicVersion();
  print(fmt::format(fmt::runtime(console::_("Ovidrop v{} ({})")), version, core::publicRevision()));
  print("");

  auto check = util::checkVersionCompatibility();
  // The update notice is shown only when the version is compatible.
  if (!check.compatible) {
    print(console::_("\u26a0\ufe0f VERSION INCOMPATIBLE!"));
    print(fmt::format(fmt::runtime(console::_("   Your version: {}")), version));
    print(fmt::format(fmt::runtime(console::_("   Server Minimum required: {}")), check.minimumVersion));
    print(fmt::format(fmt::runtime(console::_("   Latest version: {}")), check.serviceVersion));
    print(console::_("   Please update to continue using the service."));
    print("");
  } else if (check.newer) {
    print(console::_("\U0001f504 Update available!"));
    print(fmt::format(fmt::runtime(console::_("   Your version: {}")), version));
    print(fmt::format(fmt::runtime(console::_("   Latest version: {}")), check.serviceVersion));
    print(console::_("   Consider updating for the latest features and improvements."));
    print("");
  }

  auto& addons = core::AddonsManager::instance();
  // The failure list is fetched once and each enabled add-on is looked up in it by name.
  auto failed = addons.getFailedAddons();
  std::vector<std::string> lines;
  for (const auto& name : addons.getEnabledAddons()) {
    auto f = std::find_if(failed.begin(), failed.end(), [&](const auto& x) { return x.name == name; });
    std::string status;
    // A loaded add-on reports OK even if a failure record exists for it.
    if (addons.isAddonLoaded(name)) {
      status = console::_("[OK] Loaded");
    } else if (f != failed.end()) {
      // Because add-ons missing from the build are skipped entirely, the list can be empty even
      // when add-ons are enabled, which prints "No addons available".
      if (f->errorKind == std::optional<std::string>(core::MODULE_NOT_FOUND)) continue;  // not part of this build
      status = console::_("[FAIL] Failed to load");
    } else {
      status = console::_("[UNKNOWN] Not loaded");
    }
    // The name is left-aligned and padded to 12 columns, for example "  api          [OK] Loaded".
    lines.push_back(fmt::format("  {:<12} {}", name, status));
  }
  print(console::_("Enabled addons:"));
  if (lines.empty()) {
    print(console::_("No addons available"));
  } else {
    for (const auto& l : lines) print(l);
  }
  print("");

  // The zero-initialised struct leaves empty strings if uname fails.
  struct utsname u {};
  ::uname(&u);
  print(fmt::format(fmt::runtime(console::_("Architecture: {} {} {} - {} ({})")), u.sysname, u.release, u.machine,
                    u.version, u.machine));
  print(fmt::format(fmt::runtime(console::_("Support: {}")),
                    config::SettingsGetter::instance().getSupportURL()));
}

}  // namespace ovd::cli
