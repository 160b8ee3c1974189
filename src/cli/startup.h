// Program start-up: the fixed order in which the core services come up, the
// execution environment, interrupt handling and the mapping of escaping
// errors to messages and exit statuses.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/constants.h"

namespace ovd::cli {

struct ExecutionEnvironment {
  config::ExecutionMode mode = config::ExecutionMode::DEVELOPMENT;
  std::filesystem::path baseDir;  // holds static/
  std::filesystem::path exePath;
};

// DEVELOPMENT when the executable sits in its build tree (base directory:
// the source tree); COSMOPOLITAN_LIBC under that runtime; EXECUTABLE under a
// launcher wrapper (OVD_LAUNCHER names the wrapper) or when installed (base
// directory: <prefix>/share/ovidrop, or the executable's folder when it holds
// static/).
ExecutionEnvironment detectExecutionEnvironment();

// Installs the Ctrl+C handler and the exit hook that fires
// applicationShutdown once.
void setupGracefulShutdown();

// The whole program: start-up, mode choice, the command line, and the
// failure table. Returns the exit status.
int runProgram(const std::vector<std::string>& arguments);

}  // namespace ovd::cli
