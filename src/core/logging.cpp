/*
 * Builds named loggers on spdlog, all writing through one shared stderr sink and one leaked
 * process-wide state. A Logger holds only an interned name. Each record is filtered in
 * isEnabledFor against the atomic global threshold or a per-logger override, then passed to a
 * cached spdlog logger, and records at Error or above are also handed to the crash reporter once
 * it is attached. getLogger is the point where the reporter is started from the key provider.
 */
#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace ovd::core {
namespace {

// Writes our level names ("WARNING", "DEBUG") where the pattern has %*.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  // LogLevel has no trace level, so spdlog's trace is also printed as DEBUG. Critical and off fall
  // to CRITICAL.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag holds no state, so a fresh instance is a complete copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

spdlog::level::level_enum toSpd(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warning: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Critical: return spdlog::level::critical;
  }
  // Reached only for a value outside the enumeration.
  return spdlog::level::warn;
}

struct LoggingState {
  std::mutex mutex;  // guards every field below except globalLevel
  // Atomic, so isEnabledFor can read the threshold without taking the mutex.
  std::atomic<int> globalLevel{static_cast<int>(LogLevel::Warning)};
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::map<std::string, LogLevel> levels;
  // Lets isEnabledFor skip the lock while no per-logger level exists. The release store in
  // setLoggerLevel pairs with its acquire load.
  std::atomic<bool> hasLevels{false};
  std::unique_ptr<CrashReporter> reporter;
  std::function<std::optional<std::string>()> keyProvider;
  bool development = false;
  // True only after start() succeeded with a key; replacing the reporter clears it.
  bool reporterAttached = false;

  LoggingState() {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // %e adds milliseconds, %* adds our level name, %n the logger name and %v the message.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    sink->set_formatter(std::move(formatter));
    // The sink and each logger pass everything, so isEnabledFor does all the filtering.
    sink->set_level(spdlog::level::trace);
  }
};

LoggingState& state() {
  static LoggingState* s = new LoggingState();  // never destroyed: loggers may run during exit
  return *s;
}

std::shared_ptr<spdlog::logger> spdLogger(const std::string& name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(spdlog::level::trace);
  // Flushing on every level writes each record immediately.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(name, logger);
  return logger;
}

// Starts the crash reporter when a key is configured. The key provider may
// itself log, so it runs without the state lock held.
void startReporter(LoggingState& s, bool reinitialize) {
  // The provider is copied out, so it can be called without the lock held.
  std::function<std::optional<std::string>()> provider;
  {
    std::lock_guard lock(s.mutex);
    if (s.development || !s.reporter || !s.keyProvider) return;
    if (s.reporter->isRunning() && !reinitialize) return;
    provider = s.keyProvider;
  }
  thread_local bool inProvider = false;  // a provider that logs must not recurse into itself
  if (inProvider) return;
  std::optional<std::string> key;
  inProvider = true;
  try {
    key = provider();
  } catch (...) {
    key.reset();
  }
  inProvider = false;
  if (!key || key->empty()) return;
  std::lock_guard lock(s.mutex);
  // The reporter is checked again, because it may have been replaced while the lock was released.
  if (s.reporter && s.reporter->start(*key)) s.reporterAttached = true;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  return "WARNING";
}

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  std::string upper(name);
  // Converts through unsigned char, so bytes above 127 are valid for toupper. For example, "warn"
  // becomes "WARN" and maps to Warning.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "DEBUG") return LogLevel::Debug;
  if (upper == "INFO") return LogLevel::Info;
  if (upper == "WARNING" || upper == "WARN") return LogLevel::Warning;
  if (upper == "ERROR") return LogLevel::Error;
  if (upper == "CRITICAL" || upper == "FATAL") return LogLevel::Critical;
  return std::nullopt;
}

namespace {
// Nodes of a std::set never move, so the returned pointer stays valid. Equal names share one
// pointer, and the leaked set outlives static destructors.
const std::string* internName(const std::string& name) {
  static std::mutex* mutex = new std::mutex();
  static std::set<std::string>* names = new std::set<std::string>();
  std::lock_guard lock(*mutex);
  return &*names->insert(name).first;
}
}  // namespace

Logger::Logger(const std::string& name) : name_(internName(name)) {}

// Example: with the global threshold at Warning (30) and this logger set to Debug (10), a Debug
// record passes because 10 >= 10.
bool Logger::isEnabledFor(LogLevel level) const {
  auto& s = state();
  int threshold = s.globalLevel.load(std::memory_order_relaxed);
  if (s.hasLevels.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.mutex);
    auto it = s.levels.find(*name_);
    if (it != s.levels.end()) threshold = static_cast<int>(it->second);
  }
  return static_cast<int>(level) >= threshold;
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (!isEnabledFor(level)) return;
  spdLogger(*name_)->log(toSpd(level), message);
  if (level >= LogLevel::Error) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // The capture runs under the state mutex, so it cannot overlap with setCrashReporter replacing
    // the reporter.
    if (s.reporterAttached && s.reporter && s.reporter->isRunning()) s.reporter->capture(*name_, level, message);
  }
}

void Logger::exception(std::string_view message, const std::exception& e) const {
  if (!isEnabledFor(LogLevel::Error)) return;
  // Only the message and e.what(), separated by a newline, are written.
  log(LogLevel::Error, fmt::format("{}\n{}", message, e.what()));
}

Logger getLogger(std::string name, bool reinitialize) {
  // Runs on every call. It does nothing while the reporter already runs, unless reinitialize is
  // set.
  startReporter(state(), reinitialize);
  return Logger(name);
}

void configureGlobalLogLevel(LogLevel level) {
  state().globalLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel globalLogLevel() {
  return static_cast<LogLevel>(state().globalLevel.load(std::memory_order_relaxed));
}

void setLoggerLevel(const std::string& name, std::optional<LogLevel> level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (level) {
    s.levels[name] = *level;
  } else {
    s.levels.erase(name);
  }
  // Kept in step with the map, so clearing the last override restores the lock-free path.
  s.hasLevels.store(!s.levels.empty(), std::memory_order_release);
}

void configureLoggingFromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  // The whole file is validated into locals before anything is applied, so an invalid file changes
  // no level. For example, {"level":"warn","loggers":{"x":"debug"}} sets Warning globally and
  // Debug for x.
  if (!config.is_object()) throw std::runtime_error("the configuration must be a JSON object");
  std::optional<LogLevel> global;
  std::map<std::string, LogLevel> perLogger;
  if (auto it = config.find("level"); it != config.end()) {
    if (!it->is_string() || !(global = parseLogLevel(it->get<std::string>())))
      throw std::runtime_error("'level' must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL");
  }
  if (auto it = config.find("loggers"); it != config.end()) {
    if (!it->is_object()) throw std::runtime_error("'loggers' must be an object");
    for (auto& [name, value] : it->items()) {
      std::optional<LogLevel> level;
      if (!value.is_string() || !(level = parseLogLevel(value.get<std::string>())))
        throw std::runtime_error("invalid level for logger '" + name + "'");
      perLogger[name] = *level;
    }
  }
  if (global) configureGlobalLogLevel(*global);
  for (auto& [name, level] : perLogger) setLoggerLevel(name, level);
}

void setCrashReporter(std::unique_ptr<CrashReporter> reporter) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.reporter = std::move(reporter);
  // Records stop reaching the new reporter until a later getLogger starts it successfully.
  s.reporterAttached = false;
}

void setCrashReportKeyProvider(std::function<std::optional<std::string>()> provider) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.keyProvider = std::move(provider);
}

void setDevelopmentMode(bool development) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.development = development;
}

bool crashReporterRunning() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.reporterAttached && s.reporter && s.reporter->isRunning();
}

}  // namespace ovd::core
