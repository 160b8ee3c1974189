// Text in an unknown encoding to UTF-8.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace ovd::util {

struct EncodingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes bytes of an unknown encoding and returns them as UTF-8. A charset
// detector is asked first: when it is confident (above 80 of 100) its guess
// is tried first, then the locale's encoding and "cp950"; otherwise the
// locale's encoding and "cp950" come first and the guess last. The first
// clean decoding wins; when all fail, EncodingError (or absent when
// `throwOnError` is false).
std::optional<std::string> utf8(std::string_view bytes, bool throwOnError = true);

using core::isValidUtf8;

}  // namespace ovd::util
