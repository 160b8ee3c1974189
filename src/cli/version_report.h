// The report of `ovd --version`.
#pragma once

#include <functional>
#include <string>

namespace ovd::cli {

// Prints the version, update notices, the add-on list, the architecture and
// the support line through `print`.
void showVersion(const std::function<void(const std::string&)>& print);

}  // namespace ovd::cli
