/*
 * Reads environment variables with std::getenv and converts them to the type of the supplied
 * default. Every typed overload starts from the optional-string getEnv, so an unset variable and a
 * value that fails to convert both give the default. Numeric and boolean values first pass through
 * trimLower, so surrounding whitespace and letter case never matter.
 */
#include "core/env.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ovd::core {
namespace {

std::string trimLower(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // The reverse search's base() points just past the last non-space character; an all-space string
  // was already emptied by the first erase.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string getEnv(const std::string& name, const std::string& defaultValue) {
  return getEnv(name).value_or(defaultValue);
}

std::string getEnv(const std::string& name, const char* defaultValue) {
  return getEnv(name, std::string(defaultValue));
}

bool getEnv(const std::string& name, bool defaultValue) {
  auto v = getEnv(name);
  if (!v) return defaultValue;
  std::string s = trimLower(*v);
  // For example " Yes " becomes "yes" and gives true, while "2" or "enabled" match neither list
  // and give the default.
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return defaultValue;
}

int64_t getEnv(const std::string& name, int64_t defaultValue) {
  auto v = getEnv(name);
  if (!v) return defaultValue;
  std::string s = trimLower(*v);
  if (s.empty()) return defaultValue;
  // strtoll sets errno only on failure, so it is cleared first to tell an overflow (ERANGE) from a
  // stale value.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(s.c_str(), &end, 10);
  // end at the start means no digits were read; a non-null *end rejects trailing text such as
  // "12abc".
  if (errno != 0 || end == s.c_str() || *end != '\0') return defaultValue;
  return parsed;
}

int getEnv(const std::string& name, int defaultValue) {
  int64_t v = getEnv(name, static_cast<int64_t>(defaultValue));
  // A value such as "3000000000" parses as int64 but exceeds int, so the int default is returned
  // instead of a truncated number.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return defaultValue;
  return static_cast<int>(v);
}

double getEnv(const std::string& name, double defaultValue) {
  auto v = getEnv(name);
  if (!v) return defaultValue;
  std::string s = trimLower(*v);
  if (s.empty()) return defaultValue;
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(s.c_str(), &end);
  if (errno != 0 || end == s.c_str() || *end != '\0') return defaultValue;
  return parsed;
}

// With overwrite false, POSIX setenv keeps a value that is already set.
void setEnv(const std::string& name, const std::string& value, bool overwrite) {
  ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

}  // namespace ovd::core
