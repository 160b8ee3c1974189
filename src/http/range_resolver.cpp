/*
 * Turns a Range header into an answer. parse accepts only one "bytes=start-[end]" range. resolve
 * clamps that range to a known size. plan combines the two with the malformed-header policy to
 * choose 200, 206 or 416. All three functions are static and keep no state.
 */
#include "http/range_resolver.h"

#include <algorithm>

#include "http/url.h"

namespace ovd::http {

namespace {

// Strips only spaces and tabs, so any other whitespace around the header makes parse fail.
std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<ByteRange> RangeResolver::parse(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = trimBlanks(*header);
  constexpr std::string_view UNIT = "bytes=";
  // The unit is compared case-sensitively, so "Bytes=0-1" does not parse.
  if (text.substr(0, UNIT.size()) != UNIT) return std::nullopt;
  text.remove_prefix(UNIT.size());
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // parseDecimalDigits rejects signs, blanks, commas and values past INT64_MAX.
  auto start = parseDecimalDigits(text.substr(0, dash));
  if (!start) return std::nullopt;
  std::string_view endText = text.substr(dash + 1);
  ByteRange range{*start, std::nullopt};
  if (!endText.empty()) {
    auto end = parseDecimalDigits(endText);
    if (!end || *end < *start) return std::nullopt;
    range.end = *end;
  }
  return range;
}

ResolvedRange RangeResolver::resolve(const std::optional<ByteRange>& range, std::optional<int64_t> size) {
  if (!range) {
    if (!size) return {0, std::nullopt, true, std::nullopt};
    return {0, *size - 1, true, *size};
  }
  if (!size) return {range->start, range->end, true, std::nullopt};
  // parse already refuses an end before the start, but resolve also checks for it because a
  // ByteRange may be built directly.
  if (range->start >= *size || (range->end && *range->end < range->start)) {
    return {range->start, range->end, false, std::nullopt};
  }
  // Example: start 500, end 5000 and size 1000 clamp the end to 999, giving length 500; an open
  // end also becomes 999.
  int64_t end = range->end ? std::min(*range->end, *size - 1) : *size - 1;
  return {range->start, end, true, end - range->start + 1};
}

RangePlan RangeResolver::plan(std::optional<std::string_view> header, std::optional<int64_t> size,
                              MalformedRange malformed) {
  // A header of only blanks counts as absent, so even Reject answers 200 for it.
  if (header && trimBlanks(*header).empty()) header.reset();
  auto parsed = parse(header);
  if (!parsed) {
    if (header && malformed == MalformedRange::Reject) {
      return {RangeOutcome::Unsatisfiable, {0, std::nullopt, false, std::nullopt}};
    }
    return {RangeOutcome::Whole, resolve(std::nullopt, size)};
  }
  // With an unknown size no Content-Range can be stated, so a parsed range gives 416 here even
  // though resolve would call it satisfiable.
  if (!size) return {RangeOutcome::Unsatisfiable, {parsed->start, parsed->end, false, std::nullopt}};
  ResolvedRange resolved = resolve(parsed, size);
  return {resolved.satisfiable ? RangeOutcome::Partial : RangeOutcome::Unsatisfiable, resolved};
}

}  // namespace ovd::http
