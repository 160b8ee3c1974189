// Validation of the share command's options before a share starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "share/share_request.h"

namespace ovd::cli {

// Checks and normalises a share request in place (`file` becomes one
// absolute path, a list of absolute paths, "-" or a "vfs://" address;
// recipient-verification modes are inferred; the clipboard default follows
// `windowMode`). On an error prints its lines through `print` and returns 1;
// absent when valid.
std::optional<int> validateShareArguments(share::ShareRequest& request, bool windowMode,
                                          const std::function<void(const std::string&)>& print);

// Expands a shell wildcard pattern into its matches, sorted.
std::vector<std::string> expandWildcard(const std::string& pattern);

}  // namespace ovd::cli
