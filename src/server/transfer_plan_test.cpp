/*
 * Checks planTransfer against a single table: each row names a rule, gives a Range header and
 * content facts, and lists the expected status, span, completion, hashing and headers. Helpers
 * build the facts for a seekable file, an encrypted file and standard input.
 */
#include "server/transfer_plan.h"

#include <gtest/gtest.h>

namespace ovd::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

ContentFacts file(uint64_t size) {
  // Fields are positional in ContentFacts order: size, supportsRange, acceptsInitialRange,
  // canResumeFrom, encryptionChunkSize; a plain file can resume at any offset.
  return ContentFacts{size, true, false, [](int64_t) { return true; }, std::nullopt};
}
ContentFacts encrypted(uint64_t size, uint64_t chunk) {
  auto f = file(size);
  f.encryptionChunkSize = chunk;
  return f;
}
// Standard input: unknown size, no seeking, resumable only where the hand-off stands.
ContentFacts stdinAt(int64_t resumable) {
  // No size and no seeking, but "bytes=0-" counts as the initial request.
  return ContentFacts{std::nullopt, false, true, [resumable](int64_t at) { return at == resumable; }, std::nullopt};
}

TEST(TransferPlan, EveryRuleInOneTable) {
  struct Case {
    const char* name;
    std::optional<std::string> range;
    ContentFacts facts;
    int status;
    int64_t start;
    std::optional<int64_t> end;
    bool completes;
    bool hashed;
    Headers headers;
  };
  // Worked rows: a seekable file does not accept the initial range, so bytes=0- gets 206 unhashed;
  // bytes=300-700 with 256-byte chunks covers chunks 1 and 2, giving 256-767 and Content-Length
  // 512; bytes=600- starts at 512 and runs to 999, 488 bytes.
  const std::vector<Case> cases = {
      {"whole file", std::nullopt, file(1000), 200, 0, 999, true, true, {{"Content-Length", "1000"}}},
      {"bounded range never completes", "bytes=100-199", file(1000), 206, 100, 199, false, false,
       {{"Content-Length", "100"}, {"Content-Range", "bytes 100-199/1000"}}},
      {"open range completes, unhashed", "bytes=500-", file(1000), 206, 500, 999, true, false,
       {{"Content-Length", "500"}, {"Content-Range", "bytes 500-999/1000"}}},
      {"bytes=0- is a range for a seekable file", "bytes=0-", file(1000), 206, 0, 999, true, false,
       {{"Content-Length", "1000"}, {"Content-Range", "bytes 0-999/1000"}}},
      {"end clamped to the size", "bytes=900-5000", file(1000), 206, 900, 999, false, false,
       {{"Content-Length", "100"}, {"Content-Range", "bytes 900-999/1000"}}},
      {"start at the size", "bytes=1000-", file(1000), 416, 0, std::nullopt, false, false,
       {{"Content-Range", "bytes */1000"}}},
      {"malformed", "bytes=abc", file(1000), 416, 0, std::nullopt, false, false, {{"Content-Range", "bytes */1000"}}},
      {"suffix ranges are not served", "bytes=-100", file(1000), 416, 0, std::nullopt, false, false,
       {{"Content-Range", "bytes */1000"}}},
      {"encrypted ranges widen to whole chunks", "bytes=300-700", encrypted(1000, 256), 206, 256, 767, false, false,
       {{"Content-Length", "512"}, {"Content-Range", "bytes 256-767/1000"}}},
      {"encrypted open range from a chunk start", "bytes=600-", encrypted(1000, 256), 206, 512, 999, true, false,
       {{"Content-Length", "488"}, {"Content-Range", "bytes 512-999/1000"}}},
      {"encrypted whole content", std::nullopt, encrypted(1000, 256), 200, 0, 999, true, true,
       {{"Content-Length", "1000"}}},
      {"stdin from the start", std::nullopt, stdinAt(0), 200, 0, std::nullopt, true, true, {}},
      {"stdin bytes=0- is the initial request", "bytes=0-", stdinAt(0), 200, 0, std::nullopt, true, true, {}},
      {"stdin hand-off resume", "bytes=4096-", stdinAt(4096), 206, 4096, std::nullopt, true, false,
       {{"OVD-Resume-Mode", "handoff"}, {"OVD-Resume-Start", "4096"}}},
      {"stdin elsewhere is unsatisfiable", "bytes=10-", stdinAt(4096), 416, 0, std::nullopt, false, false,
       {{"Content-Range", "bytes */*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferPlan plan = planTransfer(c.range, c.facts);
    EXPECT_EQ(plan.status, c.status);
    // A 416 answer carries no span, so start and end are compared only for 200 and 206.
    if (c.status != 416) {
      EXPECT_EQ(plan.start, c.start);
      EXPECT_EQ(plan.end, c.end);
    }
    EXPECT_EQ(plan.completesLogical, c.completes);
    EXPECT_EQ(plan.hashed, c.hashed);
    EXPECT_EQ(plan.headers, c.headers);
    // Length is compared only when both end and size are known, so standard-input rows skip it.
    if (plan.end && c.facts.size) {
      EXPECT_EQ(plan.length, static_cast<uint64_t>(*plan.end - plan.start + 1));
    }
  }
}

}  // namespace
}  // namespace ovd::server
