// Version comparison and the compatibility check against the service.
#pragma once

#include <functional>
#include <string>

namespace ovd::util {

// Compares dotted integer versions ("3.6.0" == "3.6", "10.10" > "3.6.0").
// A version that does not parse counts as [0] (logged). Returns -1, 0 or 1.
int compareVersions(const std::string& a, const std::string& b);

struct VersionCheck {
  bool newer = false;  // the service's version is newer than ours
  bool compatible = true;
  std::string serviceVersion;
  std::string minimumVersion;
};

// Asks the feature manager (the default one answers "compatible, same version").
VersionCheck checkVersionCompatibility();

// When the service reports this version as incompatible: passes the warning
// line to `action`, opens the update page in the browser and returns false.
bool validateCompatibleWithServer(const std::function<void(const std::string&)>& action);

}  // namespace ovd::util
