// The `ovd` program entry.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = ovd::cli::runProgram(arguments);
  // exit() runs the shutdown hook registered at start-up.
  std::exit(status);
}
