// UTF-8 well-formedness.
#pragma once

#include <string_view>

namespace ovd::core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace ovd::core
