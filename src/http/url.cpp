/*
 * Implements percent-decoding and percent-encoding, splits query strings and form bodies into
 * decoded name/value pairs, parses integers and URL flags strictly, and matches tokens in
 * comma-separated header values. forEachPair does the splitting for both parsers; parseQueryString
 * keeps every value of a name, while parseFormBody keeps the last. The number parsers first check
 * that every remaining character is a digit and only then call std::from_chars, so signs, blanks
 * and trailing text pass only where a function strips them itself. No state is shared between
 * calls.
 */
#include "http/url.h"

#include <charconv>
#include <limits>

#include "core/logging.h"

namespace ovd::http {

namespace {

// Returns -1 for a non-hex character, which makes urlDecode keep a malformed escape as literal
// text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

template <class Fn>
void forEachPair(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  // The <= bound lets the piece after the last '&' be handled; once amp reaches text.size(), pos
  // becomes size + 1 and the loop stops. For "a=1&&b" the pieces are "a=1", "" (skipped) and "b".
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      // Only the first '=' splits: "a=b=c" gives name "a" and value "b=c". A piece with no '='
      // gets an empty value.
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      fn(urlDecode(name, true), urlDecode(value, true));
    }
    pos = amp + 1;
  }
}

}  // namespace

std::string urlDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs both of its hex digits inside the text. "%2F" decodes to 2*16+15 = 47, while
    // a trailing "%4" stays literal. A decoded "%2B" stays '+', because the continue skips the
    // plus-as-blank rule.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string urlEncode(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte is read as unsigned, so c >> 4 and c & 15 index HEX within 0..15 even for bytes of
  // 0x80 and above: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(static_cast<char>(c)) ||
                 c == '_' || c == '.' || c == '-' || c == '~' ||
                 safe.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

QueryParams parseQueryString(std::string_view query) {
  QueryParams params;
  forEachPair(query, [&](std::string name, std::string value) {
    params[std::move(name)].push_back(std::move(value));
  });
  return params;
}

FormData parseFormBody(std::string_view body) {
  FormData form;
  forEachPair(body, [&](std::string name, std::string value) { form[std::move(name)] = std::move(value); });
  return form;
}

// Leading zeros are accepted ("007" gives 7). Values above INT64_MAX make from_chars report
// result_out_of_range, so the result is absent.
std::optional<int64_t> parseDecimalDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parseInteger(std::string_view text) {
  text = trimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  // The magnitude is parsed as unsigned so that "-9223372036854775808", whose magnitude is
  // INT64_MAX + 1, can be held. Its negation as int64 would overflow, which is why that one value
  // is returned as min() directly.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t MAX = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > MAX + 1) return std::nullopt;
    if (magnitude == MAX + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > MAX) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> parseURLBooleanParam(std::optional<std::string_view> value) {
  // A flag given without a value counts as false, not absent. lower() lets "TRUE" or "Yes" match.
  if (!value || value->empty()) return false;
  std::string v = lower(*value);
  if (v == "true" || v == "1" || v == "on" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "off" || v == "no") return false;
  return std::nullopt;
}

std::optional<std::string> firstParam(const QueryParams& args, const std::string& name) {
  auto it = args.find(name);
  // A name mapped to an empty vector counts as missing.
  if (it == args.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<int64_t> parsePositiveDebugIntArg(const QueryParams& args, const std::string& name,
                                                std::optional<int64_t> fallback) {
  auto raw = firstParam(args, name);
  if (!raw) return fallback;
  // Any digits-only value passes, zero included. A sign or blanks make the value fall back with a
  // warning.
  if (auto value = parseDecimalDigits(*raw)) return value;
  core::getLogger("ovd.http").warning("[Test] Invalid {} value: {}, must be a positive integer", name, *raw);
  return fallback;
}

int64_t parseIntArg(const QueryParams& args, const std::string& name, int64_t fallback) {
  auto raw = firstParam(args, name);
  if (!raw) return fallback;
  // Unlike parsePositiveDebugIntArg, a malformed value falls back without logging.
  return parseInteger(*raw).value_or(fallback);
}

bool headerListsToken(std::string_view value, std::string_view token) {
  size_t pos = 0;
  // Items are trimmed of spaces and tabs only. With "keep-alive, Upgrade" and "upgrade", the
  // second item " Upgrade" trims to "Upgrade" and matches ignoring case.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(pos, comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (asciiIEquals(item, token)) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace ovd::http
