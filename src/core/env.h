// Typed access to environment variables.
//
// An unset variable gives the default; a set one is converted by the type of
// the default, and a value that does not convert gives the default. Booleans
// accept 1/true/yes/on and 0/false/no/off (trimmed, any case). Read the
// environment only during single-threaded start-up; later code asks the
// settings that were computed from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ovd::core {

std::optional<std::string> getEnv(const std::string& name);
std::string getEnv(const std::string& name, const std::string& defaultValue);
std::string getEnv(const std::string& name, const char* defaultValue);
bool getEnv(const std::string& name, bool defaultValue);
int64_t getEnv(const std::string& name, int64_t defaultValue);
int getEnv(const std::string& name, int defaultValue);
double getEnv(const std::string& name, double defaultValue);

// Start-up only: sets a variable in the process environment.
void setEnv(const std::string& name, const std::string& value, bool overwrite = true);

}  // namespace ovd::core
