/*
 * Checks build against real files in a temporary folder. The first test walks each kind of source
 * path and checks the reader type and what it reports. The second subscribes to sourceReaderCreate
 * and checks the payload it saw, and that a reader placed in the policy comes back unchanged. The
 * fixture resets the event service around each test, so subscriptions do not leak between tests.
 */
#include "content/source_reader_factory.h"

#include <gtest/gtest.h>

#include <regex>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "content/file_source_reader.h"
#include "content/stdin_source_reader.h"
#include "content/zip_dir_source_reader.h"
#include "core/event_service.h"
#include "core/ovd_event.h"

namespace ovd::content {
namespace {

using testing::TempDir;

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::EventService::resetForTests();
    core::registerOvdEvents();
  }
  void TearDown() override { core::EventService::resetForTests(); }
  TempDir dir;
};

TEST_F(BuildTest, ChoosesTheReaderForThePath) {
  testing::writeFile(dir / "docs/report.pdf", "%PDF-1.7 fixture");
  auto file = build(dir / "docs/report.pdf");
  auto* fileReader = dynamic_cast<FileSourceReader*>(file.get());
  ASSERT_NE(fileReader, nullptr);
  EXPECT_EQ(file->contentName(), "report.pdf");  // the file system is rooted at the file
  EXPECT_EQ(file->directory(), dir / "docs");
  // The fixture text "%PDF-1.7 fixture" is 16 bytes; read back in 5-byte chunks it must rejoin to
  // the same text.
  EXPECT_EQ(file->size(), 16u);
  EXPECT_EQ(readAll(*file->iterChunks(5)), "%PDF-1.7 fixture");

  int calls = 0;
  // A callable name becomes the content name, and the counter shows it is called exactly once.
  auto named = build(dir / "docs/report.pdf", std::function<std::string()>([&] {
                       ++calls;
                       return std::string("renamed.pdf");
                     }));
  EXPECT_EQ(named->contentName(), "renamed.pdf");
  EXPECT_EQ(calls, 1);

  // The default name carries a local timestamp, so only its shape is matched.
  auto in = build("-", {}, std::nullopt, {}, nullptr, false);
  ASSERT_NE(dynamic_cast<StdinSourceReader*>(in.get()), nullptr);
  EXPECT_TRUE(std::regex_match(in->contentName(), std::regex(R"(stdin-\d{8}-\d{6}\.bin)")))
      << in->contentName();
  EXPECT_EQ(in->path(), "-");

  struct Failure {
    SourcePath path;
    std::string message;
  } failures[] = {
      {std::vector<std::string>{}, "Path list is empty"},
      {dir / "missing.txt", "Not a file: " + (dir / "missing.txt")},
  };
  // Each bad path must throw InvalidArgumentError with exactly the listed message; a build that
  // returns instead is recorded as a failure.
  for (const auto& f : failures) {
    try {
      build(f.path);
      ADD_FAILURE() << f.message;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
  // Folders and path lists become ZIP archives.
  auto folder = build(dir / "docs");
  ASSERT_NE(dynamic_cast<ZipDirSourceReader*>(folder.get()), nullptr);
  EXPECT_EQ(folder->contentName(), "docs.zip");
  // Even a one-path list gets the fixed name "archive.zip", and with a flat root the member is
  // stored under its bare file name.
  auto list = build(std::vector<std::string>{dir / "docs/report.pdf"});
  auto* zip = dynamic_cast<ZipDirSourceReader*>(list.get());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(list->contentName(), "archive.zip");
  EXPECT_TRUE(zip->flatRoot());
  EXPECT_EQ(zip->manifest().at(0).name, "report.pdf");
}

TEST_F(BuildTest, SubscriberSuppliedReaderWins) {
  testing::writeFile(dir / "real.txt", "real");
  auto supplied = std::make_shared<FileSourceReader>(dir / "real.txt", std::string("hooked.txt"));
  core::Object seen;
  auto observer = core::makeObserver([&](const core::Payload& payload) {
    seen = payload;
    payload.get("readerPolicy").ref<ReaderPolicy>()->reader = supplied;
  });
  core::OvdEvent::sourceReaderCreate.subscribe(observer);
  ExcludeFilter filter("*.tmp");
  // The path does not exist, yet nothing is thrown: the subscriber's reader is returned before the
  // path is looked at.
  auto reader = build(dir / "does-not-exist", std::string("n.bin"), std::string("deflate"), filter);
  EXPECT_EQ(reader, supplied);
  EXPECT_EQ(seen.get("path").asString(), dir / "does-not-exist");
  EXPECT_EQ(seen.get("fileName").asString(), "n.bin");
  EXPECT_EQ(seen.get("compression").asString(), "deflate");
  // The filter travels by reference, so the payload holds the caller's own object.
  EXPECT_EQ(seen.get("excludeFilter").ref<const ExcludeFilter>(), &filter);
  EXPECT_TRUE(seen.get("progressReporter").isNull());
  EXPECT_EQ(seen.get("stdinCache"), core::Value(true));
  core::OvdEvent::sourceReaderCreate.unsubscribe(observer);
}

}  // namespace
}  // namespace ovd::content
