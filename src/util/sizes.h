// Byte counts for people: short display forms and the size texts users type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovd::util {

// Binary size units, in bytes.
inline constexpr int64_t ONE_KB = 1024;
inline constexpr int64_t ONE_MB = 1024 * ONE_KB;
inline constexpr int64_t ONE_GB = 1024 * ONE_MB;
inline constexpr int64_t ONE_TB = 1024 * ONE_GB;

// The short display form of a byte count. Below 1000 bytes: the number, a
// blank and "Bytes" ("0 Bytes", "1 Bytes", "999 Bytes"); with `plural` false
// a count of exactly one reads "1 Byte". From 1000 on: the value in the
// largest SI prefix (powers of 1000, K M G T P E) that keeps it at least 1,
// with `decimal` decimals and the prefix letter right after it ("2K", "1.5G").
// `decimal` defaults to 0 below 1 GiB, 1 below 1 TiB and 2 from 1 TiB on.
// Rounding is to nearest, ties to even ("1500" -> "2K", "2500" -> "2K").
// Negative counts keep their sign. Never throws for any input.
std::string formatSize(int64_t size, std::optional<int> decimal = std::nullopt, bool plural = true);

// Parses a size typed by a user: trimmed, any case, a number (digits with an
// optional fraction), optional blanks and an optional unit letter B, K, M, G
// or T (binary units; none means bytes). Returns the product truncated to an
// integer ("1.5 k" -> 1536). Throws std::invalid_argument "sizeStr cannot be
// empty" for an empty or blank text and "Invalid size format: {sizeStr}" for
// anything else that does not parse or does not fit in 63 bits.
int64_t parseSizeString(std::string_view sizeStr);

}  // namespace ovd::util
