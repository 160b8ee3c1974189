#include "download/download_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ovd::download {
namespace {

namespace fs = std::filesystem;

// A path the user gave: continued at its length with resume (at most the
// announced size), replaced without it; standard output continues where the
// previous transport stopped. None of these keeps a resume record.
TEST(DownloadTarget, UserPathAndStandardOutputResumeDecision) {
  const fs::path dir = fs::temp_directory_path() / ("ovd-target-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file
    int64_t size;
    bool resume;
    int64_t position;
    bool kept;  // the existing file is still there
  };
  const Case cases[] = {
      {"continue", "abcd", 10, true, 4, true},
      {"unknown size", "abcd", 0, true, 4, true},
      {"already whole", "abcdefghijkl", 10, true, 10, true},
      {"replace", "abcd", 10, false, 0, false},
      {"fresh", nullptr, 10, true, 0, false},
  };
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    if (c.existing) std::ofstream(file, std::ios::binary) << c.existing;
    DownloadTarget target(file.string(), "server.bin", c.size, c.resume, "http://127.0.0.1:9/s/x", 0, log);
    EXPECT_FALSE(target.toStdout()) << c.name;
    EXPECT_FALSE(target.nameFromServer()) << c.name;
    EXPECT_FALSE(target.keepsRecord()) << c.name;
    EXPECT_EQ(target.path(), file) << c.name;
    EXPECT_EQ(target.resumePosition(), c.position) << c.name;
    EXPECT_EQ(fs::exists(file), c.kept) << c.name;
  }
  DownloadTarget out("-", "server.bin", 10, false, "http://127.0.0.1:9/s/x", 7, log);
  EXPECT_TRUE(out.toStdout());
  EXPECT_EQ(out.resumePosition(), 7);
  EXPECT_TRUE(lines.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ovd::download
