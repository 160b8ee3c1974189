// Small ASCII text helpers used across the tree (protocol tokens, host
// names, header values): case folding, comparison and trimming. Non-ASCII
// bytes are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace ovd::core {

// A-Z to a-z; every other byte unchanged.
std::string asciiLower(std::string_view text);
// Equal when equal after asciiLower.
bool asciiIEquals(std::string_view a, std::string_view b);
// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string trimmed(std::string_view text);
std::string_view trimmedView(std::string_view text);

}  // namespace ovd::core
