/*
 * Exercises the per-share stores, ServerConfig's event map and createSession, each test on its own
 * fresh object. Every test runs on one thread, except the completion-store test, which
 * acknowledges from a second thread while the main thread waits. The stall test sets
 * STALL_DETECTION_SECONDS before anything reads it, so it only holds when it is the first reader
 * in the process.
 */
#include "share/server_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ovd::share {
namespace {

// Four failures stay below MAX_FAILURES and the fifth locks "pickup". The single "pubkey" failure
// neither adds to that count nor locks "pubkey". A success then lifts the "pickup" lock at once.
TEST(AuthRateLimiter, LocksPerTypeAfterFiveFailures) {
  AuthRateLimiter limiter;
  for (int i = 0; i < 4; ++i) limiter.recordFailure("pickup");
  EXPECT_FALSE(limiter.isLocked("pickup"));
  limiter.recordFailure("pubkey");  // another type's failure does not count
  EXPECT_FALSE(limiter.isLocked("pickup"));
  limiter.recordFailure("pickup");
  EXPECT_TRUE(limiter.isLocked("pickup"));
  EXPECT_FALSE(limiter.isLocked("pubkey"));
  limiter.recordSuccess("pickup");
  EXPECT_FALSE(limiter.isLocked("pickup"));
}

// Validation does not use up the token, so the same token passes twice. Only a second create
// throws, because a store holds one claim.
TEST(DownloadSessionStore, SingleUseTokenValidUntilExpiry) {
  DownloadSessionStore store;
  std::string token = store.create();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(store.validate(token));
  EXPECT_TRUE(store.validate(token));  // ranged and resumed requests keep working
  EXPECT_FALSE(store.validate("not-a-token"));
  EXPECT_THROW(store.create(), std::logic_error);
}

// An unknown id fails at once. The registered but unacknowledged "d1" runs out its 20 ms. The
// other thread's acknowledge wakes the 5 s wait. A repeat acknowledge reports "duplicate", and
// after unregister the id is "unknown".
TEST(HTTPDownloadCompletionStore, AcknowledgeOnceAndWait) {
  HTTPDownloadCompletionStore store;
  EXPECT_FALSE(store.wait("nobody", std::chrono::milliseconds(1)));
  store.registerDownload("d1");
  EXPECT_FALSE(store.wait("d1", std::chrono::milliseconds(20)));
  std::thread t([&] { EXPECT_EQ(store.acknowledge("d1"), "accepted"); });
  EXPECT_TRUE(store.wait("d1", std::chrono::seconds(5)));
  t.join();
  EXPECT_EQ(store.acknowledge("d1"), "duplicate");
  store.unregister("d1");
  EXPECT_EQ(store.acknowledge("d1"), "unknown");
}

// r1 starts at 0 with no end, so it covers 500-999 and r2 supersedes it. The ranges 0-99 and
// 100-199 do not overlap, so neither is returned. "third" is its own logical download, so its
// 500-999 does not touch "dl".
TEST(LogicalDownloadRequestStore, OverlapSupersedesWithinOneLogicalDownload) {
  LogicalDownloadRequestStore store;
  EXPECT_TRUE(store.registerRequest("dl", "r1", 0, std::nullopt).empty());
  EXPECT_EQ(store.registerRequest("dl", "r2", 500, 999), std::vector<std::string>{"r1"});
  EXPECT_TRUE(store.isSuperseded("dl", "r1"));
  EXPECT_FALSE(store.isSuperseded("dl", "r2"));

  EXPECT_TRUE(store.registerRequest("other", "a", 0, 99).empty());
  EXPECT_TRUE(store.registerRequest("other", "b", 100, 199).empty());
  EXPECT_TRUE(store.registerRequest("third", "c", 500, 999).empty());  // different logical download
  store.unregister("other", "a");
  store.unregister("other", "b");
  EXPECT_FALSE(store.isSuperseded("other", "a"));
}

TEST(DownloadProgressStore, StallReportedOnceUntilProgress) {
  ::setenv("STALL_DETECTION_SECONDS", "0", 1);  // read once, by the first call in this process
  // With a zero threshold an unreported record counts as stalled at once. Marking it hides it, and
  // an update makes it report again with its new written count.
  DownloadProgressStore store;
  ASSERT_EQ(DownloadProgressStore::stallThreshold().count(), 0);
  store.registerDownload("d", 100);
  ASSERT_EQ(store.getStalledDownloads().size(), 1u);
  store.markStallReported("d");
  EXPECT_TRUE(store.getStalledDownloads().empty());
  store.update("d", 10);
  EXPECT_EQ(store.getStalledDownloads().size(), 1u);
  EXPECT_EQ(store.getStalledDownloads()[0].written, 10u);
  store.unregister("d");
  EXPECT_TRUE(store.getStalledDownloads().empty());
}

// A set password turns into authEnabled true and defaultWebRTC false into webrtcEnabled false.
// Neither source key is copied into the map.
TEST(ServerConfig, EventFieldsNeverCarryThePassword) {
  ServerConfig c;
  c.authPassword = "hunter2";
  c.defaultWebRTC = false;
  auto fields = c.eventFields();
  EXPECT_TRUE(fields.get("authEnabled").asBool());
  EXPECT_FALSE(fields.get("webrtcEnabled").asBool());
  EXPECT_FALSE(fields.contains("authPassword"));
  EXPECT_FALSE(fields.contains("defaultWebRTC"));
}

// A non-empty upload value yields an UploadSession. Without one the result is a ServerSession
// whose filePaths come from the request's file.
TEST(CreateSession, UploadOrServer) {
  ShareRequest upload;
  upload.file = "a.txt";
  upload.upload = "6 hours";
  EXPECT_NE(dynamic_cast<UploadSession*>(createSession(upload).get()), nullptr);
  ShareRequest local;
  local.file = "a.txt";
  auto s = createSession(local);
  ASSERT_NE(dynamic_cast<ServerSession*>(s.get()), nullptr);
  EXPECT_EQ(s->filePaths, std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace ovd::share
