// Named loggers.
//
// Records have the format "2026-12-15 01:51:01,438 [WARNING] name: message"
// and go to standard error. One process-wide threshold (WARNING by default)
// applies to every logger unless a logger has its own level. Messages are
// formatted with fmt only when the level is enabled.
#pragma once

#include <fmt/core.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovd::core {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view logLevelName(LogLevel level);
// Case-insensitive; also accepts "WARN" and "FATAL" as the usual aliases. Absent for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Cheap to copy and trivially destructible (it refers to an interned name),
// so a Logger kept in a static stays usable while the process exits.
class Logger {
 public:
  explicit Logger(const std::string& name);

  const std::string& name() const { return *name_; }
  bool isEnabledFor(LogLevel level) const;
  void log(LogLevel level, std::string_view message) const;

  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const {
    emit(LogLevel::Debug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const {
    emit(LogLevel::Info, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> f, Args&&... a) const {
    emit(LogLevel::Warning, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const {
    emit(LogLevel::Error, f, std::forward<Args>(a)...);
  }
  // Logs at error level with the kind and text of the exception appended.
  void exception(std::string_view message, const std::exception& e) const;

 private:
  template <class... Args>
  void emit(LogLevel level, fmt::format_string<Args...> f, Args&&... a) const {
    if (isEnabledFor(level)) log(level, fmt::format(f, std::forward<Args>(a)...));
  }
  const std::string* name_;  // interned, never freed
};

// The named logger. `reinitialize` restarts the crash reporter (when a key is
// configured) and attaches it to every logger created so far.
Logger getLogger(std::string name, bool reinitialize = false);

// Sets the process-wide threshold and the console format.
void configureGlobalLogLevel(LogLevel level);
LogLevel globalLogLevel();
// A per-logger threshold that overrides the global one (absent clears it).
void setLoggerLevel(const std::string& name, std::optional<LogLevel> level);

// Applies a JSON logging configuration file:
//   {"level": "INFO", "loggers": {"name": "DEBUG", ...}}
// Throws std::runtime_error with the reason when the file cannot be used.
void configureLoggingFromFile(const std::string& path);

// Crash reporting. The reporter has no transport yet; it only records whether
// it runs and sees error records. The key (DSN) comes from a provider set by
// the entry and is never written to a log.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual bool start(const std::string& dsn) = 0;
  virtual bool isRunning() const = 0;
  virtual void capture(std::string_view loggerName, LogLevel level, std::string_view message) = 0;
};
void setCrashReporter(std::unique_ptr<CrashReporter> reporter);
void setCrashReportKeyProvider(std::function<std::optional<std::string>()> provider);
// Whether running from the source tree: no crash reports are sent from there.
void setDevelopmentMode(bool development);
bool crashReporterRunning();

}  // namespace ovd::core
