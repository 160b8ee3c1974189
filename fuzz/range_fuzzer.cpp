// The Range request field against resources of every size: a parsed range is
// ordered and survives being written out again, and a partial answer always
// lies inside the resource.
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_check.h"
#include "http/range_resolver.h"

using namespace ovd::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::optional<int64_t> resourceSize;
  if (input.ConsumeBool()) resourceSize = input.ConsumeIntegralInRange<int64_t>(0, std::numeric_limits<int64_t>::max());
  auto malformed = input.ConsumeBool() ? MalformedRange::Reject : MalformedRange::Ignore;
  std::string header = input.ConsumeRemainingBytesAsString();

  std::optional<ByteRange> parsed = RangeResolver::parse(header);
  if (parsed) {
    FUZZ_CHECK(parsed->start >= 0);
    FUZZ_CHECK(!parsed->end || *parsed->end >= parsed->start);
    std::string again = "bytes=" + std::to_string(parsed->start) + "-" +
                        (parsed->end ? std::to_string(*parsed->end) : std::string());
    FUZZ_CHECK(RangeResolver::parse(again) == parsed);
  }

  RangePlan plan = RangeResolver::plan(header, resourceSize, malformed);
  const ResolvedRange& r = plan.range;
  switch (plan.outcome) {
    case RangeOutcome::Partial:
      FUZZ_CHECK(parsed && resourceSize && r.satisfiable && r.end && r.contentLength);
      FUZZ_CHECK(r.start == parsed->start);
      FUZZ_CHECK(0 <= r.start && r.start <= *r.end && *r.end < *resourceSize);
      FUZZ_CHECK(*r.contentLength == *r.end - r.start + 1);
      break;
    case RangeOutcome::Whole:
      FUZZ_CHECK(r.satisfiable && r.start == 0);
      if (resourceSize) {
        FUZZ_CHECK(r.end && *r.end == *resourceSize - 1);
        FUZZ_CHECK(r.contentLength && *r.contentLength == *resourceSize);
      }
      break;
    case RangeOutcome::Unsatisfiable:
      FUZZ_CHECK(!r.satisfiable && !r.contentLength);
      // Only a usable range on an unknown size, one starting at or past the
      // end, or a rejected malformed field is unsatisfiable.
      FUZZ_CHECK(!resourceSize || !parsed || parsed->start >= *resourceSize);
      FUZZ_CHECK(parsed || malformed == MalformedRange::Reject);
      break;
  }
  return 0;
}
