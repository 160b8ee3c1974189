// Small text helpers shared by the tunnel sources.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace ovd::tunnel::detail {

// Without leading and trailing white space.
inline std::string trimmed(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// ASCII lower case.
inline std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace ovd::tunnel::detail
