/*
 * Unit tests for the retry back-off of DownloadSettings and for how statusReplyError turns the
 * sender's status replies into exceptions.
 */
#include "download/downloader.h"

#include <gtest/gtest.h>

#include "content/errors.h"
#include "download/status_poller.h"

namespace ovd::download {
namespace {

TEST(DownloadSettings, RetryDelaysDoubleUpToTheCap) {
  DownloadSettings s;  // base 1 s, cap 30 s
  std::vector<double> delays;
  for (int attempt = 1; attempt <= 8; ++attempt) delays.push_back(s.retryDelay(attempt));
  // Traced: base 1 times 2^(n-1) gives 1, 2, 4, 8, 16, then 32 for attempt 6, which the 30-second
  // cap cuts to 30 from there on.
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
  s.resumeBaseDelay = 0.25;
  s.resumeMaxDelay = 1;
  EXPECT_EQ(s.retryDelay(1), 0.25);
  EXPECT_EQ(s.retryDelay(3), 1.0);
  // With base 0.25 and cap 1, attempt 3 would be 1.0 exactly; attempt 1000 must still come out as
  // the cap rather than an overflowed or infinite value.
  EXPECT_EQ(s.retryDelay(1000), 1.0);  // no overflow for large attempt counts
}

TEST(StatusPoller, RepliesBecomeTheSendersErrors) {
  auto reply = [](int status, std::string body) {
    util::HTTPResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  // A null error, a non-200 status, a body that is not JSON and an error given as a plain string
  // all yield no exception.
  EXPECT_FALSE(statusReplyError(reply(200, R"({"error": null})")));
  EXPECT_FALSE(statusReplyError(reply(500, R"({"error": {"detail": "x"}})")));
  EXPECT_FALSE(statusReplyError(reply(200, "not json")));
  EXPECT_FALSE(statusReplyError(reply(200, R"({"error": "text"})")));

  // A "folder_changed" error becomes a FolderChangedException whose message is the detail and
  // whose filePath is kept.
  auto folder = statusReplyError(reply(
      200, R"({"error": {"type": "folder_changed", "detail": "a.txt changed", "filePath": "/d/a.txt",
               "exceptionClass": "FolderChangedException"}})"));
  ASSERT_TRUE(folder);
  try {
    std::rethrow_exception(folder);
  } catch (const content::FolderChangedException& e) {
    EXPECT_STREQ(e.what(), "a.txt changed");
    EXPECT_EQ(e.filePath(), "/d/a.txt");
  }
  // Any other error type becomes a DownloadError with the generic message, even without a detail.
  auto other = statusReplyError(reply(200, R"({"error": {"type": "x"}})"));
  ASSERT_TRUE(other);
  try {
    std::rethrow_exception(other);
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "Server reported an error");
  }
}

}  // namespace
}  // namespace ovd::download
