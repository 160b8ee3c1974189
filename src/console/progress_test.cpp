#include "console/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

#include "console/i18n.h"
#include "console/progress_bar.h"
#include "console/terminal.h"
#include "storage/storage_locator.h"

namespace ovd::console {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A progress in English with a hand-driven clock, a terminal of a chosen
// width and every output captured.
class ProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("OVD_LANGUAGE", "en", 1);
    I18nManager::resetForTests();
    I18nManager::getInstance();
  }
  static void TearDownTestSuite() {
    ::unsetenv("OVD_LANGUAGE");
    I18nManager::resetForTests();
  }

  ProgressOptions options(std::optional<int64_t> total, bool useBar) {
    ProgressOptions o;
    o.totalSize = total;
    o.useBar = useBar;
    o.clock = [this] { return now_; };
    o.loggerCallback = [this](const std::string& line) { lines_.push_back(line); };
    o.barOutput = [this](std::string_view text) {
      if (failOutput_) throw std::runtime_error("terminal gone");
      drawn_ += text;
    };
    o.terminalColumns = [this] { return columns_; };
    return o;
  }
  // The bar line currently on screen: the text after the last carriage return.
  std::string screenLine() const {
    std::string s = drawn_;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.substr(s.rfind('\r') + 1);
  }

  double now_ = 100.0;
  int columns_ = 100;
  bool failOutput_ = false;
  std::string drawn_;
  std::vector<std::string> lines_;
};

TEST_F(ProgressTest, BarLayoutsFollowTheTotalAndTheWidth) {
  struct Case {
    int columns;
    std::optional<int64_t> total;
    int64_t done;
    std::string expected;
  };
  const Case cases[] = {
      // full: the bar takes the width the rest leaves (100 - 15 - 33 = 52 cells)
      {100, 1000000, 500000,
       "Progress:  50%|" + repeat("█", 26) + repeat(" ", 26) + "| 500K/1M [00:05<00:05, 100K/sec]"},
      // 37.5 % of 53 cells: 19 full cells and seven eighths of one
      {100, 1000000, 375000,
       "Progress:  38%|" + repeat("█", 19) + "▉" + repeat(" ", 33) + "| 375K/1M [00:05<00:08, 75K/sec]"},
      {80, 1000000, 1000000, "Progress: 100%|" + repeat("█", 34) + "| 1M/1M [00:05<00:00, 200K/sec]"},
      // narrower than 80 columns: compact, no bar graphic
      {79, 1000000, 500000, "Progress:  50% 500K/1M [00:05<00:05, 100K/sec]"},
      {60, 1000000, 500000, "Progress:  50% 500K/1M [00:05<00:05, 100K/sec]"},
      // unknown size, at any width; a total of 0 counts as unknown
      {100, std::nullopt, 500000, "Progress: 500K [00:05, 100K/sec]"},
      {60, 0, 500000, "Progress: 500K [00:05, 100K/sec]"},
  };
  for (const auto& c : cases) {
    columns_ = c.columns;
    drawn_.clear();
    now_ = 100.0;
    Progress progress(options(c.total, true));
    now_ = 105.0;
    progress.update(c.done);
    progress.finishBar(false);
    EXPECT_EQ(screenLine(), c.expected) << c.columns << " columns, done " << c.done;
    if (c.expected.find("|") != std::string::npos) {
      EXPECT_EQ(displayWidth(screenLine()), size_t(c.columns));
    }
  }
}

TEST_F(ProgressTest, BarAdaptsToWidthAndWideText) {
  Progress progress(options(1000000, true));
  now_ += 5;
  progress.update(500000);
  progress.setDescription("進度");  // two columns per character
  EXPECT_EQ(displayWidth(screenLine()), 100u);
  EXPECT_EQ(screenLine().substr(0, std::string("進度:  50%|").size()), "進度:  50%|");
  columns_ = 120;
  progress.setPostfix({"peer 1", "tunnel"});
  EXPECT_EQ(displayWidth(screenLine()), 120u);
  EXPECT_NE(screenLine().find("100K/sec], peer 1, tunnel"), std::string::npos);
}

TEST_F(ProgressTest, BarUpdatesAndFinishing) {
  int callbacks = 0;
  auto o = options(1000000, true);
  o.updateCallback = [&](const Progress&) { ++callbacks; };
  {
    Progress progress(o);
    now_ += 5;
    progress.update(500000, false, "via relay");
    progress.update(500000);  // the same count again: the bar stays
    progress.update(500000);
    EXPECT_TRUE(progress.hasBar());
    now_ += 1;
    progress.update(500000, false, "via relay");
    EXPECT_NE(screenLine().find("500K/1M"), std::string::npos);
    EXPECT_NE(screenLine().find("/sec] via relay"), std::string::npos);

    progress.write("a message");
    EXPECT_NE(drawn_.find("\ra message\n"), std::string::npos);
    EXPECT_NE(screenLine().find("500K/1M"), std::string::npos);  // drawn again below it

    progress.finishBar(false);  // stays where it is
    EXPECT_FALSE(progress.hasBar());
    EXPECT_NE(screenLine().find(" 50%"), std::string::npos);
    EXPECT_EQ(drawn_.back(), '\n');  // left on screen
    const std::string before = drawn_;
    progress.update(900000);  // nothing is drawn after finishing
    EXPECT_EQ(drawn_, before);
    EXPECT_TRUE(lines_.empty());
  }
  EXPECT_EQ(callbacks, 5);

  drawn_.clear();
  {
    Progress progress(options(1000000, true));
    progress.update(250000);
  }  // a normal scope exit completes the bar
  EXPECT_NE(screenLine().find("100%"), std::string::npos);

  drawn_.clear();
  try {
    Progress progress(options(1000000, true));
    progress.update(250000);
    throw std::runtime_error("transfer failed");
  } catch (const std::runtime_error&) {
  }  // unwinding leaves the bar where it was
  EXPECT_NE(screenLine().find(" 25%"), std::string::npos);

  drawn_.clear();
  Progress reached(options(1000, true));
  reached.update(1000);  // reaching the total finishes the bar
  EXPECT_FALSE(reached.hasBar());
  Progress forced(options(std::nullopt, true));
  forced.update(10, false, "", true);
  EXPECT_FALSE(forced.hasBar());
}

TEST_F(ProgressTest, BarErrorSwitchesToTextLines) {
  Progress progress(options(10 * 1048576, true));
  failOutput_ = true;
  now_ += 1;
  progress.update(1048576);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Progress bar error: terminal gone");
  EXPECT_FALSE(progress.hasBar());
  progress.update(5242880);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].rfind("Progress: 5M/10M (50.00%)", 0), 0u);
}

TEST_F(ProgressTest, CustomAndUnusableBarFormats) {
  auto custom = options(1000, true);
  custom.barFormat = "{desc} {n_fmt} of {total_fmt}{postfix}";
  Progress a(custom);
  a.update(500);
  a.finishBar(false);
  EXPECT_EQ(screenLine(), "Progress 500 Bytes of 1K");

  drawn_.clear();
  auto broken = options(1000000, true);
  broken.barFormat = "{desc} {nonsense}";
  Progress b(broken);  // falls back to the plain bar
  now_ += 5;
  b.update(500000);
  EXPECT_EQ(screenLine().substr(0, std::string("Progress:  50%|").size()), "Progress:  50%|");

  drawn_.clear();
  auto scaled = options(std::nullopt, true);
  scaled.unitScale = true;
  scaled.leave = false;
  Progress c(scaled);
  now_ += 1;
  c.update(1500000);
  EXPECT_NE(screenLine().find("1.50MB ["), std::string::npos);
  c.finishBar();
  EXPECT_EQ(drawn_.back(), '\r');  // erased instead of kept
}

// With 256 KiB chunks arriving faster than the interval, lines appear at
// every 5 MiB boundary (every 20th chunk) and at the count 0.
TEST_F(ProgressTest, TextLinesAtFiveMebibyteBoundaries) {
  auto o = options(10 * 1048576, false);
  o.logInterval = 1.0;
  Progress progress(o);
  progress.update(0);
  for (int chunk = 1; chunk <= 40; ++chunk) {
    now_ += 0.01;
    progress.update(int64_t(chunk) * 262144);
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "Progress: 0 Bytes/10M (0.00%), 0 Bytes/sec");
  EXPECT_EQ(lines_[1], "Progress: 5M/10M (50.00%), 26M/sec");  // 5 MiB in 0.2 s
  EXPECT_EQ(lines_[2], "Progress: 10M/10M (100.00%), 26M/sec");
  EXPECT_TRUE(drawn_.empty());
}

TEST_F(ProgressTest, TextLinesAtTheInterval) {
  auto o = options(std::nullopt, false);  // 2 s by default
  Progress progress(o);
  for (int step = 1; step <= 8; ++step) {
    now_ += 0.5;
    progress.update(int64_t(step) * 100000, false, step == 8 ? "peer" : "");
  }
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "Progress: 400K/Unknown (0.00%), 200K/sec");
  EXPECT_EQ(lines_[1], "Progress: 800K/Unknown (0.00%), 200K/sec, peer");
}

TEST_F(ProgressTest, ZeroElapsedTimeAndEstimates) {
  auto o = options(1000000, false);
  o.logInterval = 10;  // only forced lines here
  Progress progress(o);
  EXPECT_TRUE(std::isinf(progress.getRemainingTime()));  // nothing done yet
  progress.update(250000, true);
  progress.update(250000, true);  // forced again at the same instant
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "Progress: 250K/1M (25.00%), 0 Bytes/sec");  // no time has passed
  EXPECT_EQ(lines_[1], "Progress: 250K/1M (25.00%), 0 Bytes/sec");
  EXPECT_EQ(progress.getSpeed(), 0.0);
  EXPECT_EQ(progress.getFormattedSpeed(), "0/sec");
  EXPECT_TRUE(std::isinf(progress.getRemainingTime()));  // no time elapsed

  now_ += 5;
  EXPECT_DOUBLE_EQ(progress.getElapsedTime(), 5.0);
  EXPECT_DOUBLE_EQ(progress.getRemainingTime(), 15.0);
  EXPECT_DOUBLE_EQ(progress.getPercentage(), 25.0);
  progress.update(750000);
  EXPECT_DOUBLE_EQ(progress.getSpeed(), 100000.0);
  EXPECT_EQ(progress.getFormattedSpeed(), "100K/sec");

  Progress unknown(options(std::nullopt, false));
  unknown.update(1000);
  EXPECT_TRUE(std::isinf(unknown.getRemainingTime()));
  EXPECT_EQ(unknown.getPercentage(), 0.0);
}

TEST(ProgressHelpers, IntervalsAndWidths) {
  EXPECT_EQ(formatInterval(0), "00:00");
  EXPECT_EQ(formatInterval(65.9), "01:05");
  EXPECT_EQ(formatInterval(3600 + 62), "1:01:02");
  EXPECT_EQ(formatInterval(INFINITY), "?");
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("進度"), 4u);
  EXPECT_EQ(displayWidth("█▌"), 2u);
  EXPECT_EQ(displayWidth("e\u0301"), 1u);  // combining accent
  EXPECT_EQ(displayWidth("\xff"), 1u);     // invalid byte
}

TEST(ProgressHelpers, TerminalColumnsFallBacks) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::setenv("COLUMNS", "132", 1);
  EXPECT_EQ(terminalColumns(fd), 132);  // not a terminal: COLUMNS
  ::setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(terminalColumns(fd), 80);
  ::unsetenv("COLUMNS");
  EXPECT_EQ(terminalColumns(fd), 80);
  ::close(fd);
}

}  // namespace
}  // namespace ovd::console
