// The program's public version. OVD_PUBLIC_VERSION and OVD_PUBLIC_REVISION
// replace the built-in values for tests (applied by initKernel()).
#pragma once

#include <string>

namespace ovd::core {

inline constexpr const char* BUILTIN_PUBLIC_VERSION = "4.2.4";
// The revision keyword; the number is what lies between its 11 leading and
// 2 trailing characters.
inline constexpr const char* REVISION_KEYWORD = "$Revision: 20122 $";

const std::string& publicVersion();
long long publicRevision();

// Applies the environment overrides; logs each at info level. Called once by
// initKernel() during start-up.
void applyVersionOverrides();

}  // namespace ovd::core
