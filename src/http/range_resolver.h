// The Range request header: parsing one "bytes=start-[end]" range and
// resolving it against a resource size.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovd::http {

// A parsed Range header before the resource size is known; `end` is absent
// for an open range ("bytes=500-").
struct ByteRange {
  int64_t start = 0;
  std::optional<int64_t> end;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A range resolved against a size. `end` is absent only for an open range on
// an unknown size; `contentLength` is absent for an unknown size and for an
// unsatisfiable range.
struct ResolvedRange {
  int64_t start = 0;
  std::optional<int64_t> end;
  bool satisfiable = true;
  std::optional<int64_t> contentLength;
  friend bool operator==(const ResolvedRange&, const ResolvedRange&) = default;
};

// What to answer for a request's Range header.
enum class RangeOutcome {
  Whole,          // no usable range: 200 with the whole resource
  Partial,        // 206 with the resolved range
  Unsatisfiable,  // 416
};

// How a Range header that does not parse is treated.
enum class MalformedRange {
  Ignore,  // as if absent: the whole resource with 200
  Reject,  // 416, like a range outside the resource
};

struct RangePlan {
  RangeOutcome outcome = RangeOutcome::Whole;
  ResolvedRange range;  // for Whole: 0 to size - 1 (open end for an unknown size)
};

class RangeResolver {
 public:
  // "bytes=" followed by decimal digits, "-" and optional decimal digits,
  // surrounded by nothing but blanks. Absent for a missing or blank header,
  // any other form (suffix ranges "bytes=-500" and lists of ranges
  // included), an end before the start, and numbers beyond the int64 range.
  static std::optional<ByteRange> parse(std::optional<std::string_view> header);

  // Without a range: 0 to size - 1, satisfiable, length = size. With an
  // unknown size: the range unchanged, satisfiable, length unknown. A start at
  // or beyond the size (or an end before the start) is unsatisfiable.
  // Otherwise the end is clamped to size - 1 and the length is end - start + 1.
  static ResolvedRange resolve(const std::optional<ByteRange>& range, std::optional<int64_t> size);

  // The answer for a Range header (absent: no header) on a resource of
  // `size` bytes (absent: unknown). With an unknown size any usable range is
  // unsatisfiable, as no Content-Range can be given for it.
  static RangePlan plan(std::optional<std::string_view> header, std::optional<int64_t> size,
                        MalformedRange malformed = MalformedRange::Ignore);
};

}  // namespace ovd::http
