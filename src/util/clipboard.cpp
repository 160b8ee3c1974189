#include "util/clipboard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/env.h"
#include "core/event_service.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "util/report.h"

extern char** environ;

namespace ovd::util {

namespace {

using namespace std::chrono_literals;

// How long a freshly started helper gets to reject the text (no display, no
// permission) before it counts as serving the clipboard.
constexpr auto ACCEPT_GRACE = 300ms;
constexpr auto POLL_STEP = 10ms;
// How long an ended helper gets to exit on SIGTERM before SIGKILL.
constexpr auto TERMINATE_GRACE = 1000ms;

const core::Logger& logger() {
  static const core::Logger instance = core::getLogger("ovd.clipboard");
  return instance;
}

struct Helper {
  std::string name;
  std::vector<std::string> arguments;  // without the program name
};

// Held for a whole copy and a whole shutdown, so that a helper is never
// signalled while a copy is still deciding about it.
std::mutex helpersMutex;        // guards helperPids
std::vector<pid_t> helperPids;  // started by us, not yet reaped

// The helpers usable in this session, in order of preference. The flags keep
// each helper in the foreground, so that the process we started is the one
// that serves the clipboard and the one we end later.
std::vector<Helper> candidateHelpers() {
  std::vector<Helper> helpers;
#if defined(__APPLE__)
  helpers.push_back({"pbcopy", {}});
#else
  auto isSet = [](const char* name) {
    auto value = core::getEnv(name);
    return value && !value->empty();
  };
  if (isSet("WAYLAND_DISPLAY")) helpers.push_back({"wl-copy", {"--foreground"}});
  if (isSet("DISPLAY")) {
    helpers.push_back({"xclip", {"-quiet", "-selection", "clipboard"}});
    helpers.push_back({"xsel", {"--nodetach", "--clipboard", "--input"}});
  }
#endif
  return helpers;
}

// Full path of an executable regular file named `name` in a PATH folder.
// Empty PATH entries (the working folder) are not searched.
std::optional<std::string> findOnPath(const std::string& name) {
  std::string path = core::getEnv("PATH", "");
#if defined(__APPLE__)
  path = "/usr/bin:" + path;  // the system's own pbcopy first
#endif
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Removes from the list every helper that has exited, reaping it.
void reapExitedLocked() {
  std::erase_if(helperPids, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Waits up to `limit` for `pid` to exit. Returns its wait status when it
// exited (reaped), absent while it still runs.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // not our child any more: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void subscribeShutdownOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const core::Observer observer =
        core::makeObserver([](const core::Payload&) { endClipboardHelpers(); });
    try {
      core::OvdEvent::applicationShutdown.subscribe(observer);
    } catch (const std::exception& e) {
      logger().debug("Clipboard helpers are not tied to shutdown: {}", e.what());
    }
  });
}

// Starts one helper with `text` on its standard input (a socket, so that a
// helper that died early gives an error instead of SIGPIPE). Returns true
// when the helper accepted the text. The caller holds helpersMutex.
bool runHelper(const std::string& program, const Helper& helper, const std::string& text) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    logger().debug("Clipboard: socketpair failed: errno {}", errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The helper starts with default signal handling and nothing blocked,
  // whatever this process has set up for itself.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(helper.name);
  argvStrings.insert(argvStrings.end(), helper.arguments.begin(), helper.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    logger().debug("Clipboard: cannot start {}: errno {}", program, rc);
    return false;
  }
  helperPids.push_back(pid);
  bool sent = sendAll(fds[0], text);
  ::close(fds[0]);  // end of input

  std::optional<int> status = waitForExit(pid, ACCEPT_GRACE);
  if (status) std::erase(helperPids, pid);
  if (!sent) {
    logger().debug("Clipboard: {} did not read the text", helper.name);
    return false;
  }
  if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
    logger().debug("Clipboard: {} failed (wait status {})", helper.name, *status);
    return false;
  }
  return true;  // exited successfully, or still running to serve the clipboard
}

}  // namespace

bool copy2Clipboard(const std::string& text, bool silent) {
  if (text.empty()) return false;
  bool copied = false;
  try {
    subscribeShutdownOnce();
    std::lock_guard lock(helpersMutex);
    reapExitedLocked();
    std::vector<Helper> helpers = candidateHelpers();
    bool found = false;
    for (const Helper& helper : helpers) {
      auto program = findOnPath(helper.name);
      if (!program) continue;
      found = true;
      if (runHelper(*program, helper, text)) {
        copied = true;
        break;
      }
    }
    if (!found) logger().debug("Clipboard: no clipboard program available for this session");
  } catch (const std::exception& e) {
    logger().debug("Clipboard copy failed: {}", e.what());
  }
  // Copying is best effort: a failure is in the debug log only, the console stays quiet.
  if (copied && !silent) flushPrint(translate("The link has been copied to the clipboard."));
  return copied;
}

void endClipboardHelpers() {
  std::lock_guard lock(helpersMutex);
  for (pid_t pid : helperPids) {
    int status = 0;
    // Only a child that has not been reaped is signalled: its id cannot have
    // been reused by another process.
    if (::waitpid(pid, &status, WNOHANG) != 0) continue;
    ::kill(pid, SIGTERM);
    if (!waitForExit(pid, std::chrono::duration_cast<std::chrono::milliseconds>(TERMINATE_GRACE))) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  helperPids.clear();
}

std::vector<int> clipboardHelperProcesses() {
  std::lock_guard lock(helpersMutex);
  return {helperPids.begin(), helperPids.end()};
}

}  // namespace ovd::util
