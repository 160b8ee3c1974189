#include "download/resume_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace ovd::download {
namespace {

namespace fs = std::filesystem;

class ResumeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ovd-resume-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = root_ / "out" / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // The record of `file` as the downloader saves it: identity of the file now.
  ResumeRecord recordOf(const fs::path& file, const std::string& url, int64_t size) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return ResumeRecord{file.string(),
                        url,
                        size,
                        static_cast<int64_t>(fs::file_size(file)),
                        static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino)};
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(ResumeRecordsTest, SavedPrivatelyAndReadBack) {
  ResumeRecords records(root_ / "records");
  auto partial = write("data.bin", "abc");
  records.save(recordOf(partial, "http://127.0.0.1:1/abc", 10));

  EXPECT_EQ(modeOf(root_ / "records"), 0700u);
  EXPECT_EQ(modeOf(records.recordPath(partial)), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "records"), fs::directory_iterator()),
            1);  // no temporary left
  auto loaded = records.load(partial);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->path, fs::absolute(partial).string());
  EXPECT_EQ(loaded->url, "http://127.0.0.1:1/abc");
  EXPECT_EQ(loaded->size, 10);
  EXPECT_EQ(loaded->written, 3);
  // A relative spelling of the same file finds the same record.
  auto cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_TRUE(records.load(fs::path("out") / "data.bin"));
  fs::current_path(cwd);

  records.remove(partial);
  EXPECT_FALSE(records.load(partial));
  EXPECT_FALSE(fs::exists(records.recordPath(partial)));
}

TEST_F(ResumeRecordsTest, OnlyTheFileLeftPartialForThisLinkIsResumable) {
  ResumeRecords records(root_ / "records");
  const std::string url = "http://127.0.0.1:1/abc";
  auto partial = write("data.bin", "abc");
  EXPECT_FALSE(records.resumable(partial, url, 10));  // no record: someone else's file
  records.save(recordOf(partial, url, 10));
  EXPECT_TRUE(records.resumable(partial, url, 10));
  EXPECT_FALSE(records.resumable(partial, "http://127.0.0.1:1/other", 10));
  EXPECT_FALSE(records.resumable(partial, url, 11));  // the content changed size
  EXPECT_FALSE(records.resumable(write("other.bin", "abc"), url, 10));

  // Longer than the announced size: not what this program leaves behind.
  std::ofstream(partial, std::ios::app) << std::string(20, 'x');
  EXPECT_FALSE(records.resumable(partial, url, 10));
  records.save(recordOf(partial, url, -1));
  EXPECT_TRUE(records.resumable(partial, url, -1));  // an unknown size has no bound

  // Another file put at the same path (a new inode) is not the partial file.
  records.save(recordOf(partial, url, 100));
  auto replacement = write("replacement.bin", "abc");
  fs::rename(replacement, partial);
  EXPECT_FALSE(records.resumable(partial, url, 100));

  // Nor is a link at that path, even to the recorded file.
  auto target = write("target.bin", "abc");
  records.save(recordOf(target, url, 100));
  auto record = *records.load(target);
  fs::remove(partial);
  fs::create_symlink(target, partial);
  record.path = partial.string();
  records.save(record);
  EXPECT_FALSE(records.resumable(partial, url, 100));
}

TEST_F(ResumeRecordsTest, ARecordUnderAnotherFilesNameIsIgnored) {
  ResumeRecords records(root_ / "records");
  auto a = write("a.bin", "abc");
  auto b = write("b.bin", "abc");
  records.save(recordOf(a, "http://h/a", 10));
  fs::copy_file(records.recordPath(a), records.recordPath(b));
  EXPECT_FALSE(records.load(b));
  // Unreadable content is no record either.
  std::ofstream(records.recordPath(b), std::ios::trunc) << "[[[[";
  EXPECT_FALSE(records.load(b));
}

}  // namespace
}  // namespace ovd::download
