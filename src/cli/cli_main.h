// The command line in two phases: the global options first, then the whole
// grammar on the preprocessed arguments.
#pragma once

#include <string>
#include <vector>

namespace ovd::cli {

// Returns the exit status. Parse errors print the usage and "ovd: error: …"
// to standard error and give 2.
int runCLIMain(const std::vector<std::string>& arguments);

}  // namespace ovd::cli
