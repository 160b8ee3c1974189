/*
 * Checks which inputs get a reporter, what the bar draws into a captured screen of fixed width,
 * and that without a bar only one line is printed. The explicit useBar argument keeps the results
 * independent of whether the test runs in a terminal.
 */
#include "share/scan_folder_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ovd::share {
namespace {

TEST(ScanFolderProgress, OnlyFolderLikeInputGetsAReporter) {
  auto dir = std::filesystem::temp_directory_path() / ("scan-progress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "f.txt") << "x";
  EXPECT_TRUE(ScanFolderProgressReporter::create(dir.string(), false));
  // A list of paths counts as folder-like even when it names only a file.
  EXPECT_TRUE(ScanFolderProgressReporter::create(std::vector<std::string>{(dir / "f.txt").string()}, false));
  EXPECT_FALSE(ScanFolderProgressReporter::create((dir / "f.txt").string(), false));
  EXPECT_FALSE(ScanFolderProgressReporter::create(std::string("-"), false));
  EXPECT_FALSE(ScanFolderProgressReporter::create(std::string("vfs://127.0.0.1:1/x"), false));
  std::filesystem::remove_all(dir);
}

TEST(ScanFolderProgress, TheBarCountsEntriesAndIsErasedAtTheEnd) {
  std::string screen;
  ScanFolderProgressReporter::Options options;
  options.useBar = true;
  options.barOutput = [&](std::string_view text) { screen += text; };
  // A fixed width keeps the drawn layout independent of the terminal.
  options.columns = [] { return 100; };
  ScanFolderProgressReporter reporter(options);
  reporter.advance(5);  // before start: nothing
  EXPECT_TRUE(screen.empty());
  reporter.start("scan");
  // 1200 + 34 entries give a count of 1234, drawn with the separator as "1,234"; 3 MiB of bytes
  // shows as "Scanned 3...".
  reporter.advance(1200, 3 * 1024 * 1024);
  reporter.advance(34, 3 * 1024 * 1024);
  reporter.finish();
  EXPECT_NE(screen.find("Scanning folder: 1,234"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Scanned 3"), std::string::npos) << screen;
  // Erased, not left on screen: the last drawing is cleared with a carriage return.
  EXPECT_EQ(screen.back(), '\r') << screen;
  // Recorded so that calls after finish can be shown to draw nothing.
  size_t size = screen.size();
  reporter.advance(1);  // after finish: nothing
  reporter.start("scan");
  EXPECT_EQ(screen.size(), size);
}

TEST(ScanFolderProgress, WithoutABarOneLineAtTheStart) {
  std::vector<std::string> lines;
  ScanFolderProgressReporter::Options options;
  options.output = [&](const std::string& line) { lines.push_back(line); };
  ScanFolderProgressReporter reporter(options);
  reporter.start("scan");
  // Without a bar, progress and bytes print nothing more.
  reporter.advance(10, 100);
  reporter.finish();
  EXPECT_EQ(lines, std::vector<std::string>{"Scanning folder. Calculating size may take some time..."});
}

}  // namespace
}  // namespace ovd::share
