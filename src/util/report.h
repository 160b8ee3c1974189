// Console output and the one fatal-error report of the program.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/logging.h"

namespace ovd::util {

using PrintFn = std::function<void(const std::string&)>;

// Prints one line to standard output and flushes. Never fails the caller:
// a write error is ignored (a closed pipe must not abort a share).
void flushPrint(const std::string& text);
// The same, to standard error (used when standard output carries file data).
void flushPrintErr(const std::string& text);

// The program's fixed report texts pass through this translator (installed by
// the translation layer at start-up; identity until then).
void setTranslator(std::function<std::string(const std::string&)> translator);
std::string translate(const std::string& text);

inline constexpr const char* DEFAULT_ERROR_PREFIX = "Oops, something went wrong";

// Prints "{prefix}: {error}", the action (default "Please try again or try
// later."), a blank line, the support lines and a blank line; logs the error.
// `error` may be null when only a message is known (`message`). When
// RAISE_EXCEPTION is "True" and an exception is given, it is rethrown.
void sendException(const core::Logger& logger, std::exception_ptr error, const std::string& message,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::optional<std::string>& errorPrefix = std::string(DEFAULT_ERROR_PREFIX),
                   const PrintFn& print = flushPrint);

}  // namespace ovd::util
