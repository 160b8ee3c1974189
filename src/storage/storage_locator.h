// Where the program keeps the user's files.
//
// Every file kept for the user (configuration, caches, state, credentials,
// history) is found through StorageLocator, so that one environment variable,
// OVD_STORAGE_LOCATION, can redirect all of them for tests and portable set-ups.
//
// A lookup considers up to four candidate directories, in this order:
//   CURRENT      the current working folder, resolved when the lookup runs
//   HOME         <home>/.<app>
//   PLATFORM     the per-user configuration folder of the operating system
//   SOURCE_BASE  the application's base folder (the one holding static/)
// An existing file is read from the first candidate that has it; a new file is
// written by default into HOME, or into the override directory when one is set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/singleton.h"

namespace ovd::storage {

enum class Location { CURRENT, HOME, PLATFORM, SOURCE_BASE };

// "current", "home", "platform", "source_base".
std::string_view locationName(Location location);
// The inverse of locationName (exact, lower case); absent for anything else.
std::optional<Location> parseLocation(std::string_view name);

// How a lookup runs.
struct LookupOptions {
  // A location whose candidate wins over the usual order when the file exists there.
  std::optional<Location> prefer = std::nullopt;
  // With an override directory, return the path inside it even when the file is
  // missing there: a missing file then means "no file", never a fall-back to the
  // real user's folders.
  bool strict = false;
  // Skip the CURRENT candidate. For files that can redirect services, trust
  // certificates or hold secrets, which must never come from whatever folder
  // the user happens to run the program in.
  bool trustedOnly = false;
};

// Creates `dir` and its missing parents with mode 0700 (existing folders keep
// their mode). True when `dir` is a directory afterwards; otherwise false with
// `ec` set.
bool createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec);

// The process-wide resolver. The program entry creates it first, with the
// application's base folder; an instance built lazily by instance() has the
// application name "ovidrop" and no SOURCE_BASE candidate. Immutable after
// construction, so lookups may run on any thread.
class StorageLocator : public core::Singleton<StorageLocator> {
 public:
  ~StorageLocator() = default;

  // The directory a location stands for: CURRENT is the working folder now
  // (absent when it cannot be determined), SOURCE_BASE is absent when no base
  // folder was given. The directory need not exist.
  std::optional<std::filesystem::path> directory(Location location) const;
  // The override directory: OVD_STORAGE_LOCATION as read at creation (made
  // absolute) when it named an existing directory then.
  const std::optional<std::filesystem::path>& overrideDir() const { return overrideDir_; }
  const std::string& appName() const { return appName_; }

  // The path where `filename` is, or where it should be created; the file need
  // not exist. With an override directory, its path is returned when the file
  // exists there or `strict` is set. Otherwise the preferred candidate when the
  // file exists there, then the first candidate (CURRENT, HOME, PLATFORM,
  // SOURCE_BASE) where it exists, and when none has it, the path in the
  // override directory or else in HOME.
  std::filesystem::path findStorage(std::string_view filename, const LookupOptions& options = {}) const;

  // Same as findStorage. With `folder`, returns instead the directory of that
  // name next to the resolved file path, creating it (mode 0700) when missing;
  // a failure to create it is logged and the path is returned anyway.
  std::filesystem::path findConfig(std::string_view filename, const LookupOptions& options = {},
                                   const std::optional<std::string>& folder = std::nullopt) const;

  // A writable directory for new files, created when missing. With an override
  // directory only that one is tried; otherwise `prefer` (HOME when absent)
  // comes first, then the rest of HOME, PLATFORM, CURRENT, SOURCE_BASE. A
  // directory is accepted when a probe file can be created exclusively in it
  // (and is removed again); each refused directory is logged as a warning.
  // When every directory is refused, the current working folder is returned.
  std::filesystem::path ensureStorageDir(std::optional<Location> prefer = std::nullopt) const;

 private:
  friend class core::Singleton<StorageLocator>;
  // `sourceBase` is the folder that holds the program's static/ resources;
  // empty means no SOURCE_BASE candidate. The home folder comes from HOME,
  // else the password database, else the working folder at creation.
  explicit StorageLocator(std::string appName = "ovidrop", std::filesystem::path sourceBase = {});

  std::string appName_;
  std::filesystem::path homeDir_;
  std::filesystem::path platformDir_;
  std::optional<std::filesystem::path> sourceBase_;
  std::optional<std::filesystem::path> overrideDir_;
};

}  // namespace ovd::storage
