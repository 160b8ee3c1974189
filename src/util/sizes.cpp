#include "util/sizes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace ovd::util {

namespace {

constexpr std::array<char, 6> SI_PREFIXES = {'K', 'M', 'G', 'T', 'P', 'E'};
// The most decimals ever shown; keeps the output buffer small and bounded.
constexpr int MAX_DECIMALS = 9;
// More characters than any valid size text needs; longer input is refused
// before it is looked at.
constexpr size_t MAX_SIZE_TEXT = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string formatSize(int64_t size, std::optional<int> decimal, bool plural) {
  // The magnitude as unsigned, so that INT64_MIN does not overflow.
  const uint64_t magnitude =
      size < 0 ? uint64_t(0) - static_cast<uint64_t>(size) : static_cast<uint64_t>(size);
  if (magnitude < 1000) {
    std::string text = std::to_string(size);
    text += (!plural && magnitude == 1) ? " Byte" : " Bytes";
    return text;
  }
  int places = decimal.value_or(magnitude < static_cast<uint64_t>(ONE_GB)   ? 0
                                : magnitude < static_cast<uint64_t>(ONE_TB) ? 1
                                                                            : 2);
  places = std::clamp(places, 0, MAX_DECIMALS);

  size_t index = 0;
  uint64_t divisor = 1000;
  while (index + 1 < SI_PREFIXES.size() && magnitude / 1000 >= divisor) {
    divisor *= 1000;
    ++index;
  }
  const double value = static_cast<double>(size) / static_cast<double>(divisor);
  // printf rounds the exact binary value to nearest with ties to even, the
  // rounding this display form is defined with.
  std::array<char, 48> buffer{};
  int n = std::snprintf(buffer.data(), buffer.size(), "%.*f%c", places, value, SI_PREFIXES[index]);
  if (n < 0) return std::to_string(size) + " Bytes";
  return std::string(buffer.data(), std::min(static_cast<size_t>(n), buffer.size() - 1));
}

int64_t parseSizeString(std::string_view sizeStr) {
  auto invalid = [&] { return std::invalid_argument("Invalid size format: " + std::string(sizeStr)); };
  std::string_view text = trim(sizeStr);
  if (text.empty()) throw std::invalid_argument("sizeStr cannot be empty");
  if (text.size() > MAX_SIZE_TEXT) throw invalid();

  size_t pos = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t integerStart = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  const std::string_view integerPart = text.substr(integerStart, pos - integerStart);
  if (integerPart.empty()) throw invalid();
  std::string_view fractionPart;
  if (pos < text.size() && text[pos] == '.') {
    const size_t fractionStart = ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    fractionPart = text.substr(fractionStart, pos - fractionStart);
    if (fractionPart.empty()) throw invalid();
  }
  while (pos < text.size() && isBlank(text[pos])) ++pos;

  int64_t unit = 1;
  if (pos < text.size()) {
    switch (std::toupper(static_cast<unsigned char>(text[pos]))) {
      case 'B':
        unit = 1;
        break;
      case 'K':
        unit = ONE_KB;
        break;
      case 'M':
        unit = ONE_MB;
        break;
      case 'G':
        unit = ONE_GB;
        break;
      case 'T':
        unit = ONE_TB;
        break;
      default:
        throw invalid();
    }
    ++pos;
  }
  if (pos != text.size()) throw invalid();

  // The whole part is exact; only the fraction goes through floating point.
  constexpr int64_t LIMIT = std::numeric_limits<int64_t>::max();
  int64_t whole = 0;
  for (char c : integerPart) {
    const int digit = c - '0';
    if (whole > (LIMIT - digit) / 10) throw invalid();
    whole = whole * 10 + digit;
  }
  if (whole > LIMIT / unit) throw invalid();
  int64_t result = whole * unit;
  if (!fractionPart.empty()) {
    // from_chars is locale-independent and correctly rounded.
    const std::string digits = "0." + std::string(fractionPart);
    double fraction = 0.0;
    std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
    const auto extra = static_cast<int64_t>(std::floor(fraction * static_cast<double>(unit)));
    if (extra > LIMIT - result) throw invalid();
    result += extra;
  }
  return result;
}

}  // namespace ovd::util
