// URL and form text: percent-decoding, query strings, urlencoded forms, and
// the overflow-checked number and flag parsing the handlers use on them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text.h"

namespace ovd::http {

// ASCII case-insensitive equality (header names and tokens).
using core::asciiIEquals;
// Whether a comma-separated header value lists `token`, case-insensitively
// ("keep-alive, Upgrade" lists "upgrade").
bool headerListsToken(std::string_view value, std::string_view token);

// Query parameters: name to every value in order of appearance.
using QueryParams = std::map<std::string, std::vector<std::string>>;
// A urlencoded form: name to its last value.
using FormData = std::map<std::string, std::string>;

// Decodes %XX escapes once (and '+' as a blank when `plusAsSpace`). A '%'
// not followed by two hexadecimal digits stays as it is. The result may hold
// any byte, NUL included: callers that build paths must check.
std::string urlDecode(std::string_view text, bool plusAsSpace = false);

// Percent-encodes every byte outside A-Z a-z 0-9 "_.-~" and `safe`.
std::string urlEncode(std::string_view text, std::string_view safe = "/");

// "a=1&b=&a=2&c" -> {a: [1, 2], b: [""], c: [""]}: names and values decoded
// ('+' is a blank), blank values kept, empty pieces skipped.
QueryParams parseQueryString(std::string_view query);

// The body of an application/x-www-form-urlencoded form: blank values kept,
// the last value of a repeated name wins.
FormData parseFormBody(std::string_view body);

// Decimal digits only (no sign, no blanks, at least one digit), at most
// INT64_MAX; absent otherwise.
std::optional<int64_t> parseDecimalDigits(std::string_view text);

// An integer as people write it: optional blanks around, an optional sign,
// decimal digits; absent when malformed or out of the int64 range.
std::optional<int64_t> parseInteger(std::string_view text);

// A URL flag: absent or empty is false; "true", "1", "on", "yes" (any case)
// are true; "false", "0", "off", "no" are false; anything else is absent.
std::optional<bool> parseURLBooleanParam(std::optional<std::string_view> value);
// A bool passes through (a template so that text never converts to bool).
template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
std::optional<bool> parseURLBooleanParam(B value) {
  return value;
}

// The first value of `name` when it consists of decimal digits only (and fits
// in an int64). Otherwise, when the parameter is present, logs the warning
// "[Test] Invalid {name} value: {raw}, must be a positive integer" and returns
// `fallback`; a missing parameter returns `fallback` silently.
std::optional<int64_t> parsePositiveDebugIntArg(const QueryParams& args, const std::string& name,
                                                std::optional<int64_t> fallback = std::nullopt);

// The first value of `name` as an integer (parseInteger); `fallback` when the
// parameter is missing or is not an integer.
int64_t parseIntArg(const QueryParams& args, const std::string& name, int64_t fallback = 0);

// The first value of `name`, absent when the parameter is missing.
std::optional<std::string> firstParam(const QueryParams& args, const std::string& name);

}  // namespace ovd::http
