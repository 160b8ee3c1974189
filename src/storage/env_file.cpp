/*
 * Finds the trusted .env file, then checks and parses it line by line, setting each KEY=VALUE
 * whose key is not already in the environment. A single catch around the loop stops at the first
 * line that fails a check or the first read error. Variables set before that line stay set, and
 * their count is returned without the final summary log.
 */
#include "storage/env_file.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/utf8.h"
#include "core/logging.h"
#include "storage/storage_locator.h"

namespace ovd::storage {
namespace fs = std::filesystem;

namespace {

// An all-whitespace input gives an empty view. '\r' counts as space, so CRLF lines lose their
// carriage return.
std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(SPACE);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(SPACE);
  return s.substr(begin, end - begin + 1);
}


// A lone quote matches itself, so a value of `"` becomes empty. Only the outer pair is removed:
// "a"b" gives a"b.
std::string_view unquote(std::string_view value) {
  if (value.empty() || value.front() != value.back()) return value;
  if (value.front() != '"' && value.front() != '\'') return value;
  return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view{};
}

}  // namespace

std::size_t loadEnvFile() {
  const core::Logger logger = core::getLogger("ovd.storage");
  const fs::path path = StorageLocator::instance().findConfig(".env", {.trustedOnly = true});
  std::error_code ec;
  // The error_code form means a failing check counts as a missing file instead of throwing.
  if (!fs::exists(path, ec)) return 0;

  logger.info("Loading .env file from: {}", path.string());
  std::size_t loaded = 0;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string raw;
    std::size_t lineNumber = 0;
    while (std::getline(in, raw)) {
      ++lineNumber;
      std::string_view text = raw;
      // The byte order mark is removed only at the start of the file.
      if (lineNumber == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      // The checks run before the comment and blank-line tests, so a bad comment line still stops
      // loading.
      if (!core::isValidUtf8(text)) {
        throw std::runtime_error(".env line " + std::to_string(lineNumber) + " is not valid UTF-8");
      }
      if (text.find('\0') != std::string_view::npos) {
        throw std::runtime_error(".env line " + std::to_string(lineNumber) + " contains a NUL character");
      }
      const std::string_view line = trim(text);
      if (line.empty() || line.front() == '#') continue;
      // The split is at the first '=', so OVD_T_EQ=a=b gives the key OVD_T_EQ and the value a=b.
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        logger.warning(".env line {}: Invalid format (missing =): {}", lineNumber, line);
        continue;
      }
      const std::string key(trim(line.substr(0, eq)));
      if (key.empty()) {
        logger.warning(".env line {}: Empty key", lineNumber);
        continue;
      }
      const std::string value(unquote(trim(line.substr(eq + 1))));
      // Each variable set earlier in the file is already in the environment when checked here, so
      // a key repeated later in the file keeps its first value.
      if (std::getenv(key.c_str()) != nullptr) {
        logger.debug(".env: Skipped {} (already set in environment)", key);
        continue;
      }
      core::setEnv(key, value);
      ++loaded;
    }
    // getline stops both at end of file and on failure. Only bad() marks a real read error.
    if (in.bad()) throw std::runtime_error("read error on " + path.string());
  } catch (const std::exception& e) {
    logger.exception(fmt::format("Unexpected error loading .env file: {}", e.what()), e);
    return loaded;
  }
  logger.info("Loaded {} environment variables from .env", loaded);
  return loaded;
}

}  // namespace ovd::storage
