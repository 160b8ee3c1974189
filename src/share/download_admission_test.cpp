#include "share/download_admission.h"

#include <gtest/gtest.h>

namespace ovd::share {
namespace {

using Clock = DownloadAdmissionStore::Clock;

TEST(DownloadAdmission, ALimitAdmitsThatManyLogicalDownloadsAndTheirOwnRequests) {
  DownloadAdmissionStore store;
  auto a = store.admit(std::string("A"), "r1", 1);
  ASSERT_TRUE(a);
  // Another recipient, with or without an identifier, waits while A is under way.
  EXPECT_FALSE(store.admit(std::string("B"), "r2", 1));
  EXPECT_FALSE(store.admit(std::nullopt, "r3", 1));
  // A's resume and parallel ranges are let in.
  auto a2 = store.admit(std::string("A"), "r4", 1);
  ASSERT_TRUE(a2);
  // A pauses (its requests end unfinished): its place stays reserved.
  EXPECT_EQ(store.finish(*a, 100, false, 1000), 0);
  EXPECT_EQ(store.finish(*a2, 100, false, 1000), 0);
  EXPECT_FALSE(store.admit(std::string("B"), "r5", 1));
  // A completes and is counted: nobody else ever gets in under a limit of one.
  auto a3 = store.admit(std::string("A"), "r6", 1);
  ASSERT_TRUE(a3);
  EXPECT_EQ(store.finish(*a3, 900, true, 1000), 0);
  EXPECT_FALSE(store.admit(std::string("A"), "r7", 1));
  EXPECT_FALSE(store.admit(std::nullopt, "r8", 1));
}

TEST(DownloadAdmission, RequestsWithoutIdentifierReleaseTheirPlaceButTheirBytesAddUp) {
  DownloadAdmissionStore store;
  // Ten bounded ranges of a quarter of the content each, one after another.
  int counted = 0;
  for (int i = 0; i < 10; ++i) {
    auto t = store.admit(std::nullopt, "r" + std::to_string(i), 2);
    if (!t) break;
    counted += store.finish(*t, 250, false, 1000);
  }
  // Two whole copies were served in pieces: the limit of two is used up.
  EXPECT_EQ(counted, 2);
  EXPECT_FALSE(store.admit(std::nullopt, "last", 2));
  // Unknown size: nothing to add up against.
  DownloadAdmissionStore unsized;
  auto t = unsized.admit(std::nullopt, "x", 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(unsized.finish(*t, 1 << 20, false, std::nullopt), 0);
  EXPECT_TRUE(unsized.admit(std::nullopt, "y", 1));
}

TEST(DownloadAdmission, PiecesUnderOneIdentifierCountOnceTheyMakeACopy) {
  DownloadAdmissionStore store;
  // Parallel ranges of one download: counted when the last one ends.
  auto a = store.admit(std::string("A"), "r1", 2);
  auto b = store.admit(std::string("A"), "r2", 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(store.finish(*a, 600, false, 1000), 0);
  EXPECT_EQ(store.finish(*b, 400, false, 1000), 1);
  // A shared identifier fetching whole copies one after another: each copy
  // counts, and the identifier needs a new place each time.
  auto c = store.admit(std::string("shared"), "r3", 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(store.finish(*c, 1000, false, 1000), 1);
  EXPECT_FALSE(store.admit(std::string("shared"), "r4", 2));
  EXPECT_FALSE(store.admit(std::string("A"), "r5", 2));
}

TEST(DownloadAdmission, AnIdleReservationLapses) {
  DownloadAdmissionStore store;
  auto t0 = Clock::now();
  auto clock = t0;
  store.now = [&] { return clock; };
  auto a = store.admit(std::string("A"), "r1", 1);
  ASSERT_TRUE(a);
  store.finish(*a, 10, false, 1000);
  clock = t0 + DownloadAdmissionStore::RESERVATION_IDLE - std::chrono::seconds(1);
  EXPECT_FALSE(store.admit(std::string("B"), "r2", 1));
  clock = t0 + DownloadAdmissionStore::RESERVATION_IDLE;
  EXPECT_TRUE(store.admit(std::string("B"), "r3", 1));
  // A request still under way never lapses.
  clock += 10 * DownloadAdmissionStore::RESERVATION_IDLE;
  EXPECT_FALSE(store.admit(std::string("C"), "r4", 1));
}

TEST(DownloadAdmission, WithoutALimitEverythingIsLetIn) {
  DownloadAdmissionStore store;
  for (int i = 0; i < 5; ++i) {
    auto t = store.admit(std::nullopt, "r" + std::to_string(i), 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(store.finish(*t, 1000, i % 2 == 0, 1000), 0);
  }
  EXPECT_EQ(store.admittedCount(), 0u);
}

}  // namespace
}  // namespace ovd::share
