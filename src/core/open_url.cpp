/*
 * Opens an http or https address with xdg-open, started through posix_spawnp with stdout and
 * stderr sent to /dev/null. The call waits for the opener and returns true only when it exits with
 * status 0.
 */
#include "core/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "core/logging.h"

extern char** environ;

namespace ovd::core {

bool openURL(const std::string& url) {
  // Only web addresses: anything else could make the opener run a local file.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The return code is an errno value; spawnp searches PATH for the program.
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    getLogger("ovd.browser").debug("Cannot open browser: {}", rc);
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ovd::core
