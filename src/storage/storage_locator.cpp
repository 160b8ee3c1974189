/*
 * Works out where the program's per-user files live. The constructor fixes the home, platform,
 * base and override directories once, while the working folder is read anew on each lookup.
 * findStorage walks these candidates for an existing file and otherwise names where a new one
 * should go. findConfig builds on it to create a sibling folder, and ensureStorageDir creates and
 * write-tests a directory. The helpers createPrivateDirectories and probeWrite make folders with
 * mode 0700 and check that a directory can be written.
 */
#include "storage/storage_locator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/env.h"
#include "core/logging.h"

namespace ovd::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view OVERRIDE_VARIABLE = "OVD_STORAGE_LOCATION";
// The name of the probe file; the tests look for it under this name.
constexpr const char* PROBE_NAME = ".write_test";

// Created on first use and shared by every function here.
const core::Logger& logger() {
  static const core::Logger instance = core::getLogger("ovd.storage");
  return instance;
}

// The error_code overload turns a failure, such as a deleted working folder, into an absent value
// instead of an exception.
std::optional<fs::path> currentDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// Order of sources: HOME when it is non-empty, then the password entry of the real user id when it
// has a non-empty directory, then the working folder, and last ".".
fs::path homeFolder() {
  if (auto home = core::getEnv("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return fs::path(entry->pw_dir);
  }
  return currentDir().value_or(fs::path("."));
}

// Windows uses APPDATA when it is set and non-empty, else the home folder. macOS uses
// Library/Application Support, and other systems use ~/.config.
fs::path platformFolder(const fs::path& home, const std::string& appName) {
#if defined(_WIN32)
  if (auto appData = core::getEnv("APPDATA"); appData && !appData->empty())
    return fs::path(*appData) / appName;
  return home / appName;
#elif defined(__APPLE__)
  return home / "Library" / "Application Support" / appName;
#else
  return home / ".config" / appName;
#endif
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing.
  return fs::exists(path, ec);
}

// Creates the probe file exclusively (never following a planted link) and
// writes to it. A probe left behind by an earlier run is removed first.
std::error_code probeWrite(const fs::path& dir) {
  const fs::path probe = dir / PROBE_NAME;
  int fd = -1;
  // At most two tries. An EEXIST on the first try unlinks the old entry and tries again; any other
  // error, or EEXIST on the second try, is returned. With O_CREAT|O_EXCL an existing symbolic link
  // also gives EEXIST, and unlink then removes the link itself and not its target.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST && attempt == 0) {
      // A folder standing at the probe path cannot be unlinked, so the directory is refused with
      // that error.
      if (::unlink(probe.c_str()) != 0) return {errno, std::generic_category()};
      continue;
    }
    if (fd < 0) return {errno, std::generic_category()};
  }
  std::error_code result;
  static constexpr std::string_view TEXT = "test";
  // Cleared so that a short write which leaves errno at zero is reported as io_error.
  errno = 0;
  if (::write(fd, TEXT.data(), TEXT.size()) != static_cast<ssize_t>(TEXT.size())) {
    result = errno != 0 ? std::error_code(errno, std::generic_category())
                        : std::make_error_code(std::errc::io_error);
  }
  // A close error is reported only when the write itself succeeded.
  if (::close(fd) != 0 && !result) result = {errno, std::generic_category()};
  ::unlink(probe.c_str());
  return result;
}

}  // namespace

std::string_view locationName(Location location) {
  switch (location) {
    case Location::CURRENT:
      return "current";
    case Location::HOME:
      return "home";
    case Location::PLATFORM:
      return "platform";
    case Location::SOURCE_BASE:
      return "source_base";
  }
  // Reached only for a value outside the four enumerators.
  return "home";
}

// Case-sensitive exact match against locationName: "home" parses, "Home" does not.
std::optional<Location> parseLocation(std::string_view name) {
  for (Location l : {Location::CURRENT, Location::HOME, Location::PLATFORM, Location::SOURCE_BASE}) {
    if (locationName(l) == name) return l;
  }
  return std::nullopt;
}

bool createPrivateDirectories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  // A trailing separator is kept, so iteration yields an empty last part, which the check below
  // skips.
  const fs::path target = dir.lexically_normal();
  fs::path current;
  for (const fs::path& part : target) {
    current /= part;
    // The empty part and the root "/" are skipped, since mkdir on them would only fail.
    if (part.empty() || part == current.root_path()) continue;
    // Each missing part is made with 0700, limited further by the umask; parts that already exist
    // keep their mode.
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    // Some file systems report EROFS or EACCES for a folder that already exists.
    if (err != EEXIST && !fs::is_directory(current, ec)) {
      ec = {err, std::generic_category()};
      return false;
    }
  }
  if (!fs::is_directory(target, ec)) {
    // For "root/file", mkdir gave EEXIST and nothing set ec, so not_a_directory is reported here.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

StorageLocator::StorageLocator(std::string appName, fs::path sourceBase) : appName_(std::move(appName)) {
  const fs::path home = homeFolder();
  // For the app name "ovidrop" this is <home>/.ovidrop.
  homeDir_ = home / ("." + appName_);
  platformDir_ = platformFolder(home, appName_);
  if (!sourceBase.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(sourceBase, ec);
    // The base folder is made absolute once, against the working folder at creation; if that
    // fails, it is kept as given.
    sourceBase_ = ec ? sourceBase : absolute.lexically_normal();
  }
  if (auto value = core::getEnv(std::string(OVERRIDE_VARIABLE)); value && !value->empty()) {
    std::error_code ec;
    fs::path dir = fs::absolute(*value, ec);
    // A relative value such as "../override" is resolved against the working folder at creation
    // and normalized. A missing path or a regular file leaves no override.
    if (!ec && fs::is_directory(dir, ec)) overrideDir_ = dir.lexically_normal();
  }
}

std::optional<fs::path> StorageLocator::directory(Location location) const {
  switch (location) {
    case Location::CURRENT:
      // Read anew on every call, so a later change of the working folder is followed.
      return currentDir();
    case Location::HOME:
      return homeDir_;
    case Location::PLATFORM:
      return platformDir_;
    case Location::SOURCE_BASE:
      return sourceBase_;
  }
  return std::nullopt;
}

fs::path StorageLocator::findStorage(std::string_view filename, const LookupOptions& options) const {
  if (overrideDir_) {
    fs::path candidate = *overrideDir_ / filename;
    // Without strict, an override that lacks the file falls through to the usual candidates.
    if (options.strict || pathExists(candidate)) return candidate;
  }

  struct Candidate {
    Location location;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (Location l : {Location::CURRENT, Location::HOME, Location::PLATFORM, Location::SOURCE_BASE}) {
    // trustedOnly drops CURRENT from the list, so a prefer of CURRENT then matches no candidate.
    if (l == Location::CURRENT && options.trustedOnly) continue;
    if (auto dir = directory(l)) candidates.push_back({l, *dir / filename});
  }

  if (options.prefer) {
    for (const Candidate& c : candidates) {
      if (c.location == *options.prefer && pathExists(c.path)) return c.path;
    }
  }
  for (const Candidate& c : candidates) {
    if (pathExists(c.path)) return c.path;
  }
  // Example: override unset and the file nowhere gives <home>/.ovidrop/<filename>.
  return (overrideDir_ ? *overrideDir_ : homeDir_) / filename;
}

fs::path StorageLocator::findConfig(std::string_view filename, const LookupOptions& options,
                                    const std::optional<std::string>& folder) const {
  fs::path path = findStorage(filename, options);
  if (!folder) return path;
  // The folder sits next to wherever the file was resolved, e.g. <home>/.config/ovidrop/cache when
  // the file exists only in the platform folder.
  fs::path dir = path.parent_path() / *folder;
  std::error_code ec;
  if (!createPrivateDirectories(dir, ec)) {
    logger().warning("Unable to create folder {} => {}.", dir.string(), ec.message());
  }
  return dir;
}

fs::path StorageLocator::ensureStorageDir(std::optional<Location> prefer) const {
  std::vector<fs::path> order;
  // With an override, prefer is ignored and no other directory is tried.
  if (overrideDir_) {
    logger().info("Using OVD_STORAGE_LOCATION environment override: {}", overrideDir_->string());
    order.push_back(*overrideDir_);
  } else {
    using L = Location;
    // Each preference moves that location to the front and keeps the rest in the order HOME,
    // PLATFORM, CURRENT, SOURCE_BASE.
    std::array<L, 4> sequence{L::HOME, L::PLATFORM, L::CURRENT, L::SOURCE_BASE};
    switch (prefer.value_or(L::HOME)) {
      case L::HOME:
        break;
      case L::PLATFORM:
        sequence = {L::PLATFORM, L::HOME, L::CURRENT, L::SOURCE_BASE};
        break;
      case L::CURRENT:
        sequence = {L::CURRENT, L::HOME, L::PLATFORM, L::SOURCE_BASE};
        break;
      case L::SOURCE_BASE:
        sequence = {L::SOURCE_BASE, L::HOME, L::PLATFORM, L::CURRENT};
        break;
    }
    for (L l : sequence) {
      if (auto dir = directory(l)) order.push_back(*dir);
    }
  }

  for (const fs::path& dir : order) {
    std::error_code ec;
    // The probe runs only when the folder could be made; otherwise the creation error is the one
    // logged.
    if (createPrivateDirectories(dir, ec)) ec = probeWrite(dir);
    if (!ec) return dir;
    logger().warning("Unable to use {} as storage directory => {}.", dir.string(), ec.message());
  }
  // Returned without creating or probing anything.
  return currentDir().value_or(fs::path("."));
}

}  // namespace ovd::storage
