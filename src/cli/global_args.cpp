/*
 * Applies the options shared by every command and returns what the caller needs: an optional proxy
 * configuration and, if processing should stop, an exit status. The order is fixed: logging first
 * (from the option or OVD_LOGGING_LEVEL), then the webhook target, then the proxy (from the option
 * or the environment), then an event whose subscribers may set an exit status, then --version. An
 * invalid proxy or a status set by an event subscriber returns before the later steps. The webhook
 * target is kept in a function-local static that hookTarget() reads.
 */
#include "cli/global_args.h"

#include <algorithm>
#include <filesystem>

#include "cli/version_report.h"
#include "console/i18n.h"
#include "core/env.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "util/report.h"

namespace ovd::cli {
namespace {

core::Logger log() { return core::getLogger("ovd.cli"); }

std::optional<std::string>& hookSlot() {
  static std::optional<std::string> hook;
  return hook;
}

}  // namespace

const std::optional<std::string>& hookTarget() { return hookSlot(); }

std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel) {
  std::optional<std::string> value = logLevel;
  // The environment variable is consulted only when the option was not given; an option value of
  // any kind wins.
  if (!value) value = core::getEnv("OVD_LOGGING_LEVEL");
  // An empty value counts as unset, and logging is left unchanged.
  if (!value || value->empty()) return std::nullopt;

  std::error_code ec;
  // A value naming an existing regular file is treated as a configuration file. If loading it
  // fails, the same string is then tried as a level name, which usually ends in the WARNING
  // fallback.
  if (std::filesystem::is_regular_file(*value, ec)) {
    try {
      core::configureLoggingFromFile(*value);
      log().info("Logging configured from file: {}", *value);
      return value;
    } catch (const std::exception& e) {
      util::flushPrint(console::_f("Failed to load logging config from {}: {}", *value, e.what()));
      util::flushPrint(console::_("Falling back to default logging level configuration"));
    }
  }
  auto level = core::parseLogLevel(*value);
  std::string upper = *value;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Only the four names DEBUG, INFO, WARNING and ERROR are accepted, and the name check ignores
  // case. Anything else, such as "critical" or "verbose", sets WARNING and logs a warning.
  if (level && (upper == "DEBUG" || upper == "INFO" || upper == "WARNING" || upper == "ERROR")) {
    core::configureGlobalLogLevel(*level);
    log().info("Logging level set to {}", *value);
  } else {
    core::configureGlobalLogLevel(core::LogLevel::Warning);
    log().warning("Invalid logging level '{}', using WARNING as default", *value);
  }
  return value;
}

GlobalResult processGlobalArguments(const Namespace& globalArgs) {
  GlobalResult result;
  std::optional<std::string> logLevel;
  // Only read when present, because getString throws for a dest that was never declared.
  if (!globalArgs.isAbsent("log_level")) logLevel = globalArgs.getString("log_level");
  configureLogging(logLevel);

  if (!globalArgs.isAbsent("hook")) {
    hookSlot() = globalArgs.getString("hook");
    // The target is masked before logging so any credentials in it stay out of the logs.
    log().info("Webhook target configured: {}", util::maskCredentials(*hookSlot()));
  }

  if (globalArgs.isAbsent("proxy")) {
    result.proxyConfig = util::parseEnvironmentProxy();
  } else {
    const std::string proxy = globalArgs.getString("proxy");
    auto config = util::parseProxyString(proxy);
    // An unparsable proxy ends with status 1 before the event and the version output run.
    if (!config) {
      util::flushPrint(console::_f("Error: Invalid proxy format: {}", util::maskCredentials(proxy)));
      result.exitCode = 1;
      return result;
    }
    util::setupProxyEnvironment(*config);
    result.proxyConfig = config;
  }

  core::Object policy;
  core::OvdEvent::cliArgumentsGlobalOptionsStore.trigger(
      {{"args", core::Value::reference(&globalArgs)}, {"argPolicy", core::Value::reference(&policy)}});
  if (const core::Value* code = policy.find("exitCode"); code && code->isInt()) {
    result.exitCode = static_cast<int>(code->asInt());
    return result;
  }

  // has() is checked first because getBool throws when the namespace has no version dest. Status 0
  // makes the caller return right after printing.
  if (globalArgs.has("version") && globalArgs.getBool("version")) {
    showVersion(util::flushPrint);
    result.exitCode = 0;
  }
  return result;
}

}  // namespace ovd::cli
