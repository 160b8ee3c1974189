// The `ovd` program entry.
#include <openssl/crypto.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/startup.h"

int main(int argc, char** argv) {
  // Threads may still be hashing or closing a TLS session while the process
  // exits: OpenSSL keeps its global state for them instead of tearing it down
  // in an exit handler under their feet (the system frees it anyway).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int status = ovd::cli::runProgram(arguments);
  // exit() runs the shutdown hook registered at start-up.
  std::exit(status);
}
