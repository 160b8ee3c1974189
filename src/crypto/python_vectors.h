// Test support: runs a script with Debian's Python (which has the
// cryptography package) so that tests check our formats against an
// independent implementation.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ovd::crypto::testing {

// The standard output of a shell command written by the test itself.
inline std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe) ::pclose(pipe);
  return out;
}

// The standard output of `python3 -c SCRIPT ARGS...`. The script holds no
// single quotes and the arguments are plain words (no shell characters).
inline std::string pythonOutput(const std::string& script, const std::vector<std::string>& args = {}) {
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const auto& a : args) command += " " + a;
  return commandOutput(command);
}

}  // namespace ovd::crypto::testing
