// The environment file: KEY=VALUE lines that fill process environment
// variables at start-up.
#pragma once

#include <cstddef>

namespace ovd::storage {

// Loads `.env` found through StorageLocator::findConfig, skipping the current
// working folder (a file planted there must not redirect services, trusted
// certificates or proxies). A missing file is normal and loads nothing.
//
// Each line is trimmed; empty lines and lines starting with '#' are skipped. A
// line is split at its first '=' and both halves are trimmed; one pair of
// matching surrounding quotes (double or single) is removed from the value, with
// no escapes interpreted. Variables already in the environment keep their value.
// Lines without '=' or with an empty key are skipped with a warning naming the
// line number. Any other failure (unreadable file, text that is not UTF-8, a NUL
// character) stops the loading with an error log; variables set before stay set.
//
// Returns the number of variables set. Start-up only: it calls setenv, which is
// not safe while other threads read the environment.
std::size_t loadEnvFile();

}  // namespace ovd::storage
