// Validation of the share command's options before a share starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/value.h"

namespace ovd::cli {

// Checks and normalises the parsed share options in place (`file` becomes
// one absolute path, a list of absolute paths, "-" or a "vfs://" address;
// recipient-verification modes are inferred). On an error prints its lines
// through `print` and returns 1; absent when valid.
std::optional<int> validateShareArguments(core::Object& args, bool windowMode,
                                          const std::function<void(const std::string&)>& print);

// Expands a shell wildcard pattern into its matches, sorted.
std::vector<std::string> expandWildcard(const std::string& pattern);

}  // namespace ovd::cli
