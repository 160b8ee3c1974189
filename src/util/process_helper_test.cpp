#include "util/process_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ovd::util {
namespace {

pid_t spawnSleeper() {
  pid_t pid = -1;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(ProcessHelper, ChildLifecycle) {
  pid_t child = spawnSleeper();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessHelper::isAlive(child));

  EXPECT_TRUE(ProcessHelper::kill(child));
  EXPECT_FALSE(ProcessHelper::isAlive(child));  // a zombie until reaped: not alive
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(ProcessHelper::isAlive(child));
  EXPECT_TRUE(ProcessHelper::kill(child));  // already gone
}

TEST(ProcessHelper, ZombieIsNotAlive) {
  pid_t child = spawnSleeper();
  ASSERT_GT(child, 0);
  ::kill(child, SIGTERM);
  // Unreaped: the process stays as a zombie.
  for (int i = 0; i < 200 && ProcessHelper::isAlive(child); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessHelper::isAlive(child));
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // still there to reap
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessHelper, OwnProcessAndInvalidIds) {
  EXPECT_TRUE(ProcessHelper::isAlive(::getpid()));
  // 0 and negative ids address process groups; they must never be signalled.
  for (int pid : {0, -1, -::getpgrp()}) {
    EXPECT_FALSE(ProcessHelper::isAlive(pid)) << pid;
    EXPECT_FALSE(ProcessHelper::kill(pid, std::chrono::milliseconds(0))) << pid;
  }
  EXPECT_TRUE(ProcessHelper::isAlive(1));  // exists; readable in /proc
}

}  // namespace
}  // namespace ovd::util
