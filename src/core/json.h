// JSON text <-> Value, with object key order kept.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace ovd::core {

struct JSONError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws JSONError with the parser's message on malformed input.
Value parseJSON(std::string_view text);
// indent < 0 gives the compact form. Opaque references are written as null.
std::string dumpJSON(const Value& value, int indent = -1);

}  // namespace ovd::core
