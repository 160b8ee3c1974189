/*
 * Implements the non-template helpers of the record layer: snake-case key conversion, ISO 8601
 * writing and reading of time points, and the deep key conversion used for raw values.
 */
#include "util/record.h"

#include <cctype>
#include <ctime>

namespace ovd::util {

std::string snakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Each capital after the first character gets its own '_', so a run of capitals splits letter
    // by letter: "ID" becomes "i_d".
    if (i > 0 && std::isupper(c)) out.push_back('_');
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

std::string isoFormat(TimePoint t, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero; half a second before the epoch, secs is 0 and is moved to
  // -1, and micros becomes 500000.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&tt, &tm);
  } else {
    ::localtime_r(&tt, &tm);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // A zero fraction is left out, as Python's isoformat does.
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  if (utc) out += "+00:00";
  return out;
}

std::optional<TimePoint> parseIsoFormat(std::string_view text) {
  using namespace std::chrono;
  std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  long long micros = 0;
  if (*end == '.') {
    ++end;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*end))) {
      // Digits past the sixth are read but dropped; fewer digits are scaled up below, so ".4"
      // gives 400000.
      if (digits < 6) micros = micros * 10 + (*end - '0');
      ++digits;
      ++end;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 6; ++digits) micros *= 10;
  }
  bool hasZone = false;
  long offsetSeconds = 0;
  if (*end == 'Z') {
    hasZone = true;
    ++end;
  } else if (*end == '+' || *end == '-') {
    int sign = *end == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(end + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    // "+01:00" gives 3600, which is subtracted from the UTC reading of the fields.
    offsetSeconds = sign * (hh * 3600L + mm * 60L);
    hasZone = true;
    end += 6;
  }
  if (*end != '\0') return std::nullopt;
  std::time_t tt;
  if (hasZone) {
    tt = ::timegm(&tm) - offsetSeconds;
  } else {
    // -1 lets mktime decide whether daylight saving applies instead of using the value left in tm.
    tm.tm_isdst = -1;
    tt = std::mktime(&tm);
  }
  return system_clock::from_time_t(tt) + microseconds(micros);
}

namespace detail {

core::Value snakeKeysDeep(const core::Value& v) {
  if (v.isObject()) {
    core::Object o;
    // Keys are converted at every depth, inside arrays too; any value that is neither object nor
    // array comes back unchanged.
    for (const auto& [k, e] : v.asObject()) o.set(snakeCase(k), snakeKeysDeep(e));
    return o;
  }
  if (v.isArray()) {
    core::Array a;
    for (const auto& e : v.asArray()) a.push_back(snakeKeysDeep(e));
    return a;
  }
  return v;
}

}  // namespace detail
}  // namespace ovd::util
