// Console output and the one fatal-error report of the program.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "core/logging.h"

namespace ovd::util {

using PrintFn = std::function<void(const std::string&)>;

// Prints one line to standard output and flushes. Never fails the caller:
// a write error is ignored (a closed pipe must not abort a share).
void flushPrint(const std::string& text);
// The same, to standard error (used when standard output carries file data).
void flushPrintErr(const std::string& text);

// The user-facing texts of the layers below the translation layer pass
// through this translator (installed by the translation layer at start-up;
// identity until then). Above that layer, console/i18n.h's _() is used.
void setTranslator(std::function<std::string(const std::string&)> translator);
std::string translate(const std::string& text);

// translate() of the whole template `message`, then its replacement fields
// ("{}", fmt syntax) filled with `args`; the original when the translation
// cannot be filled with them.
template <typename... Args>
std::string translateFormat(const std::string& message, const Args&... args) {
  const std::string text = translate(message);
  try {
    return fmt::format(fmt::runtime(text), args...);
  } catch (const std::runtime_error&) {  // fmt::format_error, declared in the heavier fmt/format.h
    return fmt::format(fmt::runtime(message), args...);
  }
}

// Marks a text for catalogue extraction without translating it, for texts
// kept in English and translated where they are shown.
constexpr const char* N_(const char* message) { return message; }

inline constexpr const char* DEFAULT_ERROR_PREFIX = N_("Oops, something went wrong");

// Prints "{prefix}: {error}" (the prefix, an English text, translated here),
// the action (already translated by the caller; default "Please try again or
// try later."), a blank line, the support lines and a blank line, all in the
// current language; logs the error.
// `error` may be null when only a message is known (`message`). When
// RAISE_EXCEPTION is "True" and an exception is given, it is rethrown.
void sendException(const core::Logger& logger, std::exception_ptr error, const std::string& message,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::optional<std::string>& errorPrefix = std::string(DEFAULT_ERROR_PREFIX),
                   const PrintFn& print = flushPrint);

}  // namespace ovd::util
