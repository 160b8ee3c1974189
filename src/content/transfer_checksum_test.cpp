/*
 * Checks the digest against the b2sum tool, the rule that only committed transfers are published,
 * the timestamp format and the receiver's comparison. Each test builds its own store, so no state
 * carries from one test to the next.
 */
#include "content/transfer_checksum.h"

#include <gtest/gtest.h>

#include <regex>

#include "content/content_test_support.h"
#include "content/errors.h"

namespace ovd::content {
namespace {

using testing::TempDir;

std::string b2sumOf(const std::string& path) {
  auto result = testing::runProcess({"/usr/bin/b2sum", path});
  EXPECT_EQ(result.exitCode, 0);
  // b2sum prints the digest, a space and the path, so the text before the first space is the
  // digest.
  return result.out.substr(0, result.out.find(' '));
}

TEST(TransferChecksumTest, DigestEqualsB2sumOfTheSameBytes) {
  TempDir dir;
  const struct {
    const char* name;
    std::string data;
  } fixtures[] = {
      {"empty.bin", ""}, {"abc.txt", "abc"}, {"mixed.bin", testing::randomBytes(1048576 + 123, 3)}};
  for (const auto& f : fixtures) {
    const std::string path = dir / f.name;
    testing::writeFile(path, f.data);
    TransferChecksumStore store;
    auto session = store.begin("http");
    for (size_t at = 0; at < f.data.size(); at += 262144)
      session->update(std::string_view(f.data).substr(at, 262144));
    session->update("", 0);  // ignored
    ChecksumRecord record = session->commit();
    const std::string expected = b2sumOf(path);
    // 128 hex digits means b2sum produced the full 64-byte digest, which is the length the record
    // has to match.
    EXPECT_EQ(expected.size(), 128u);
    EXPECT_EQ(record.checksum, expected) << f.name;
    EXPECT_EQ(record.size, f.data.size());
    EXPECT_EQ(record.algorithm, "blake2b");
    EXPECT_EQ(record.encoding, "hex");
  }
}

TEST(TransferChecksumTest, OnlyCommittedTransfersArePublished) {
  TransferChecksumStore store;
  EXPECT_EQ(store.getResponseData(), (core::Object{{"ready", false}, {"algorithm", "blake2b"}}));

  // A transfer that fails or serves a range is aborted: nothing is published.
  auto ranged = store.begin("http");
  ranged->update("partial");
  ranged->abort();
  EXPECT_TRUE(ranged->isClosed());
  // An aborted session leaves the store empty even though its bytes were hashed.
  EXPECT_FALSE(store.latest().has_value());

  auto full = store.begin("webrtc", true);
  full->update("whole content");
  ChecksumRecord committed = full->commit();
  EXPECT_TRUE(full->isClosed());
  EXPECT_TRUE(committed.e2ee);
  EXPECT_EQ(committed.transport, "webrtc");

  // Aborting after a commit has to leave the earlier record in place.
  auto later = store.begin("http");
  later->update("bytes 100 onward");
  later->abort();
  core::Object data = store.getResponseData();
  EXPECT_EQ(data.get("ready"), core::Value(true));
  EXPECT_EQ(data.get("checksum").asString(), committed.checksum);
  // "whole content" is 13 bytes, which is the size update counted.
  EXPECT_EQ(data.get("size"), core::Value(13));
  EXPECT_EQ(data.get("transport").asString(), "webrtc");
  EXPECT_EQ(data.get("e2ee"), core::Value(true));
  // The fraction is optional because a commit that lands on a whole second prints none.
  EXPECT_TRUE(std::regex_match(data.get("updatedAt").asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : data) keys.push_back(key);
  // "ready" comes first, followed by the record's fields in toObject's order.
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "algorithm", "checksum", "encoding", "size", "transport",
                                            "e2ee", "updatedAt"}));

  // A closed session refuses further use.
  for (auto* session : {full.get(), later.get()}) {
    // Both the committed and the aborted session are checked: update must throw with the exact
    // message, and commit must throw as well.
    try {
      session->update("x");
      FAIL();
    } catch (const ContentError& e) {
      EXPECT_STREQ(e.what(), "Checksum session already closed");
    }
    EXPECT_THROW(session->commit(), ContentError);
  }
}

TEST(TransferChecksumTest, TimestampFormat) {
  EXPECT_EQ(isoTimestampUtc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(isoTimestampUtc(1500000), "1970-01-01T00:00:01.500000+00:00");
  // 1700000000000001 µs is 1700000000 s plus 1 µs, so the fraction shows six digits, five of them
  // leading zeros.
  EXPECT_EQ(isoTimestampUtc(1700000000000001), "2023-11-14T22:13:20.000001+00:00");
}

TEST(TransferChecksumTest, ReceiverComparison) {
  const std::string local = "ab12";
  // Each case runs against local digest "ab12", size 5 and transport "http": upper-case AB12 still
  // verifies, the webrtc record is skipped before its mismatching digest is looked at, and a size
  // of -1 is ignored.
  struct Case {
    core::Object remote;
    const char* error;  // nullptr: no error
    // The verdict is unused when error is set.
    ChecksumVerdict verdict;
  } cases[] = {
      {{{"checksum", "AB12"}, {"size", 5}, {"transport", "http"}}, nullptr, ChecksumVerdict::VERIFIED},
      {{{"checksum", "ab12"}}, nullptr, ChecksumVerdict::VERIFIED},
      {{{"checksum", "ff"}, {"transport", "webrtc"}}, nullptr, ChecksumVerdict::SKIPPED},
      {{{"checksum", "ab12"}, {"size", -1}}, nullptr, ChecksumVerdict::VERIFIED},
      {{{"checksum", ""}}, "Checksum verification failed: remote checksum is empty", {}},
      {{{"checksum", "cd34"}}, "Checksum verification failed: local=ab12, remote=cd34", {}},
      {{{"checksum", "ab12"}, {"size", 6}}, "Checksum size mismatch: local=5, remote=6", {}},
  };
  for (const auto& c : cases) {
    if (c.error) {
      try {
        verifyRemoteChecksum(local, 5, "http", c.remote);
        // Getting here means nothing was thrown, so the case is reported as a failure and the loop
        // moves on.
        ADD_FAILURE() << "expected " << c.error;
      } catch (const ContentError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(verifyRemoteChecksum(local, 5, "http", c.remote), c.verdict);
    }
  }
}

}  // namespace
}  // namespace ovd::content
