/*
 * Starts the program in a fixed order and turns escaping errors into messages and exit statuses.
 * runProgram wraps startAndRun, which first detects the execution environment. It then creates the
 * storage locator so the .env file loads before constants and endpoints read the environment. Next
 * it primes the crash-report key and creates the settings, translations and feature manager. Only
 * then does it install shutdown handling and choose CLI or GUI mode. onExit runs at process exit
 * and fires applicationShutdown at most once.
 */
#include "cli/startup.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "addons/api/api_handler.h"
#include "cli/cli_main.h"
#include "config/constants.h"
#include "config/service_endpoints.h"
#include "config/settings.h"
#include "console/i18n.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/kernel.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "storage/env_file.h"
#include "storage/secret_getter.h"
#include "storage/storage_locator.h"
#include "util/report.h"

#ifndef OVD_SOURCE_DIR
// With an empty source directory, the development check further down looks for a relative "static"
// folder.
#define OVD_SOURCE_DIR ""
#endif

namespace ovd::cli {
namespace fs = std::filesystem;

namespace {

core::Logger log() { return core::getLogger("ovd.main"); }

std::atomic<bool> shutdownEventTriggered{false};

void onExit() {
  // exchange returns the previous flag, so every call after the first returns at once.
  if (shutdownEventTriggered.exchange(true)) return;
  // onExit runs as an atexit handler, where an escaping exception would call std::terminate, so
  // all errors are only logged.
  try {
    core::OvdEvent::applicationShutdown.trigger();
  } catch (const std::exception& e) {
    log().debug("Shutdown event trigger error: {}", e.what());
  } catch (...) {
    log().debug("Shutdown event trigger error: unknown error");
  }
}

fs::path runningExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  // When the link can't be read the path is empty, and detectExecutionEnvironment then skips the
  // build-tree check.
  return ec ? fs::path() : p;
}

bool isBuildTree(const fs::path& dir) {
  std::error_code ec;
  // This accepts a build folder either beside the executable or one level up, for example
  // build/bin/ovd.
  return fs::exists(dir / "CMakeCache.txt", ec) || fs::exists(dir.parent_path() / "CMakeCache.txt", ec);
}

fs::path installedBaseDir(const fs::path& exeDir) {
  std::error_code ec;
  fs::path shared = exeDir.parent_path() / "share" / "ovidrop";
  // For example /usr/bin/ovd gives /usr/share/ovidrop when that folder has static/, and otherwise
  // the executable's own folder.
  if (fs::is_directory(shared / "static", ec)) return shared;
  return exeDir;
}

int reportFailure(std::exception_ptr error, const std::string& message) {
  util::sendException(log(), error, message);
  return 1;
}

// A Ctrl+C counts as a normal exit: it prints the notice, fires applicationInterrupted and returns
// status 0.
int interrupted() {
  util::flushPrint("");
  util::flushPrint(console::_("Exiting on user request (Ctrl+C)..."));
  core::OvdEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
  return 0;
}

int runGUIMain() {
  util::flushPrint(console::_("GUI support not available. Install required dependencies or use CLI mode."));
  return 1;
}

}  // namespace

ExecutionEnvironment detectExecutionEnvironment() {
  ExecutionEnvironment env;
  fs::path exe = runningExecutable();
  fs::path exeDir = exe.parent_path();
  env.exePath = exe;
  // A non-empty launcher wins over every other check, and the recorded executable becomes the
  // wrapper instead of the binary.
  if (auto launcher = core::getEnv("OVD_LAUNCHER"); launcher && !launcher->empty()) {
    env.mode = config::ExecutionMode::EXECUTABLE;
    env.baseDir = installedBaseDir(exeDir);
    env.exePath = *launcher;
    return env;
  }
  struct utsname u {};
  std::error_code ec;
  // Either the kernel version string names that runtime or a /zip folder exists.
  if ((::uname(&u) == 0 && std::string(u.version).find("Cosmopolitan") != std::string::npos) ||
      fs::is_directory("/zip", ec)) {
    env.mode = config::ExecutionMode::COSMOPOLITAN_LIBC;
    // /zip is the base only when it holds static/.
    env.baseDir = fs::is_directory("/zip/static", ec) ? fs::path("/zip") : exeDir;
    return env;
  }
  // Development mode needs a known executable, a build tree around it, and a source tree that has
  // static/.
  if (!exe.empty() && isBuildTree(exeDir) && fs::is_directory(fs::path(OVD_SOURCE_DIR) / "static", ec)) {
    env.mode = config::ExecutionMode::DEVELOPMENT;
    env.baseDir = OVD_SOURCE_DIR;
    return env;
  }
  env.mode = config::ExecutionMode::EXECUTABLE;
  env.baseDir = installedBaseDir(exeDir);
  // EXE_PATH replaces the executable path only in the installed case.
  if (auto exePath = core::getEnv("EXE_PATH"); exePath && !exePath->empty()) env.exePath = *exePath;
  return env;
}

void setupGracefulShutdown() {
  core::installInterruptHandler();
  // The exit hook may run more than once, but onExit's flag guards it.
  std::atexit(onExit);
}

namespace {

config::SettingsGetter& setupSettings(const ExecutionEnvironment& env, const std::vector<std::string>& arguments) {
  // The compiled-in add-ons; the settings load the enabled ones.
  addons::api::registerAPIAddon();
  // The system's certificate store is used unless the program ships a bundle.
  std::error_code ec;
  fs::path bundle = env.baseDir / "certs" / "cacert.pem";
  // An SSL_CERT_FILE that is already set is never overwritten, and the shipped bundle is used only
  // when it is a regular file.
  if (!core::getEnv("SSL_CERT_FILE") && fs::is_regular_file(bundle, ec)) core::setEnv("SSL_CERT_FILE", bundle);
  struct utsname u {};
  ::uname(&u);
  config::SettingsOptions options;
  options.exeMode = env.mode;
  options.baseDir = env.baseDir;
  options.platform = u.sysname;
  options.exePath = env.exePath;
  options.arguments = arguments;
  return config::SettingsGetter::create(std::move(options));
}

int startAndRun(const std::vector<std::string>& arguments) {
  core::initKernel();
  ExecutionEnvironment env = detectExecutionEnvironment();
  core::setDevelopmentMode(env.mode == config::ExecutionMode::DEVELOPMENT);
  // The storage locator must exist before loadEnvFile, and the .env values must be loaded before
  // the constants and endpoints read the environment.
  storage::StorageLocator::create("ovidrop", env.baseDir);
  storage::loadEnvFile();
  config::loadEnvironmentConstants();
  config::loadServiceEndpoints();
  // Read the crash-report key once now, so later logger set-ups only hit the cache.
  storage::SecretGetter::instance().get("OVD_CRASH_REPORT_DSN");
  core::setCrashReportKeyProvider([] { return storage::SecretGetter::instance().get("OVD_CRASH_REPORT_DSN"); });
  auto& settings = setupSettings(env, arguments);
  console::initTranslation();
  // The call is made for its effect, so the feature manager exists before any command runs.
  settings.getFeatureManager();
  setupGracefulShutdown();

  try {
    if (settings.isCLIMode()) return runCLIMain(arguments);
    return runGUIMain();
  } catch (const core::UserInterrupt&) {
    return interrupted();
  }
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments) {
  // Specific errors are caught before std::exception, and a PermissionError is only logged at
  // debug level before returning 1 without a report.
  try {
    return startAndRun(arguments);
  } catch (const core::UserInterrupt&) {
    return interrupted();
  } catch (const core::TunnelUnavailableError&) {
    return reportFailure(std::current_exception(),
                         console::_f("Tunnel server temporarily unavailable. See {} for alternative tunnels.",
                                     config::serviceEndpoints().alternativeTunnelsDocURL));
  } catch (const core::ConnectionError&) {
    return reportFailure(std::current_exception(), console::_("Failed to connect server"));
  } catch (const core::InvalidResponseError&) {
    return reportFailure(std::current_exception(), console::_("Server return error"));
  } catch (const core::PermissionError& e) {
    log().debug("Permission error: {}", e.what());
    return 1;
  } catch (const std::exception& e) {
    // Any other error is reported with its own message as the text.
    return reportFailure(std::current_exception(), e.what());
  }
}

}  // namespace ovd::cli
