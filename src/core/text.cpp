/*
 * ASCII helpers that act only on A-Z and the six white-space bytes, so results do not depend on
 * the C locale and multibyte UTF-8 sequences pass through unchanged.
 */
#include "core/text.h"

namespace ovd::core {
namespace {
// A plain range check, where tolower would depend on the locale and is undefined for negative char
// values.
char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerByte(c);
  return out;
}

bool asciiIEquals(std::string_view a, std::string_view b) {
  // Folding keeps every byte in place, so strings of different lengths can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  return true;
}

// Returns a view into the caller's buffer, valid only while that buffer lives; input that is all
// white space gives an empty view.
std::string_view trimmedView(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string trimmed(std::string_view text) { return std::string(trimmedView(text)); }

}  // namespace ovd::core
