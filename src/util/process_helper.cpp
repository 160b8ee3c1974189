#include "util/process_helper.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace ovd::util {

bool ProcessHelper::isAlive(int pid) {
  if (pid <= 0) return false;
  // /proc/<pid>/stat: "pid (comm) state ..."; comm may itself hold ')' and
  // blanks, so the state is the first field after the last ')'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool ProcessHelper::kill(int pid, std::chrono::milliseconds wait) {
  if (pid <= 0) return false;
  if (::kill(pid, SIGKILL) != 0) return errno == ESRCH;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (!isAlive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ovd::util
