#include "util/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/kernel.h"
#include "core/ovd_event.h"

extern char** environ;

namespace ovd::util {
namespace {

namespace fs = std::filesystem;

constexpr const char* COPIED = "The link has been copied to the clipboard.";

// A folder of fake clipboard programs that stands in for PATH, and a
// session environment (DISPLAY / WAYLAND_DISPLAY) restored afterwards.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ovd-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("PATH", dir_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":99", 1);
  }
  void TearDown() override {
    endClipboardHelpers();
    for (auto& [name, value] : saved_)
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    fs::remove_all(dir_);
  }

  // A helper that stores its standard input and then keeps serving, like
  // xclip does in the foreground.
  void serving(const std::string& name) {
    script(name, "/bin/cat > '" + (dir_ / (name + ".out")).string() + "'\nexec /bin/sleep 60\n");
  }
  void failing(const std::string& name) { script(name, "/bin/cat > /dev/null\nexit 1\n"); }
  void script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }
  // What the helper `name` received, waiting for it to be written.
  std::string received(const std::string& name) {
    fs::path out = dir_ / (name + ".out");
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(out);
      std::stringstream s;
      s << in.rdbuf();
      if (!s.str().empty()) return s.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }
  static std::string copyAndCapture(const std::string& text, bool& copied) {
    ::testing::internal::CaptureStdout();
    copied = copy2Clipboard(text);
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST_F(ClipboardTest, CopiesThroughHelperAndShutdownEndsOnlyThatProcess) {
  core::initKernel();  // registers applicationShutdown
  serving("xclip");
  // A process with the same name that this module did not start must survive.
  pid_t stranger = -1;
  std::string program = (dir_ / "xclip").string();
  char* argv[] = {program.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&stranger, program.c_str(), nullptr, nullptr, argv, environ), 0);

  bool copied = false;
  std::string out = copyAndCapture("https://example.test/s/abc", copied);
  EXPECT_TRUE(copied);
  EXPECT_EQ(out, std::string(COPIED) + "\n");
  EXPECT_EQ(received("xclip"), "https://example.test/s/abc");
  auto helpers = clipboardHelperProcesses();
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_TRUE(running(helpers[0]));

  core::OvdEvent::applicationShutdown.trigger();
  EXPECT_TRUE(clipboardHelperProcesses().empty());
  EXPECT_FALSE(running(helpers[0]));  // reaped: no longer our child
  EXPECT_TRUE(running(stranger));

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(ClipboardTest, NoHelperMeansNothingCopied) {
  bool copied = true;
  std::string out = copyAndCapture("link", copied);
  EXPECT_FALSE(copied);
  EXPECT_EQ(out, "");  // the console stays quiet; the reason is in the debug log

  // Helpers are only used in a session they can reach.
  serving("xclip");
  serving("wl-copy");
  ::unsetenv("DISPLAY");
  out = copyAndCapture("link", copied);
  EXPECT_FALSE(copied);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(clipboardHelperProcesses().empty());

  // Empty text: nothing started, nothing printed.
  ::setenv("DISPLAY", ":99", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(copy2Clipboard(""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(clipboardHelperProcesses().empty());
}

TEST_F(ClipboardTest, FailingHelperFallsBackToTheNextOne) {
  failing("xclip");
  serving("xsel");
  bool copied = false;
  copyAndCapture("abc", copied);
  EXPECT_TRUE(copied);
  EXPECT_EQ(received("xsel"), "abc");
  EXPECT_EQ(clipboardHelperProcesses().size(), 1u);

  // Wayland first when both sessions are reachable; silent prints nothing.
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  serving("wl-copy");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(copy2Clipboard("def", true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(received("wl-copy"), "def");

  failing("wl-copy");
  failing("xsel");
  bool copiedAgain = true;
  std::string out = copyAndCapture("ghi", copiedAgain);
  EXPECT_FALSE(copiedAgain);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ovd::util
