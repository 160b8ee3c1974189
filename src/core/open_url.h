// Opening an address in the user's browser (xdg-open, started with an
// argument vector, never through a shell). Best effort: false on failure.
#pragma once

#include <string>

namespace ovd::core {

bool openURL(const std::string& url);

}  // namespace ovd::core
