// Named secrets (such as the crash-report key) kept in a small JSON file.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/logging.h"
#include "core/singleton.h"

namespace ovd::storage {

// The process-wide secret store. The file (".secret" by default) is a JSON
// object mapping names to string values, found through
// StorageLocator::findStorage without the current working folder. It is read
// at most once; a missing, unreadable or malformed file counts as empty. Secret
// values are never logged.
//
// get() logs when it first reads the file, so a crash-report key provider
// (which runs under the logging lock) must only use an instance whose file was
// already read, e.g. by one get() before the provider is installed.
class SecretGetter : public core::Singleton<SecretGetter> {
 public:
  ~SecretGetter();

  // The value of `key`: a non-empty cached value, else a non-empty environment
  // variable of that name (cached), else the file's string entry (cached when
  // non-empty). Absent when none of these has it.
  std::optional<std::string> get(const std::string& key);

  // Sets `key` in the cache and in the file, then rewrites the whole file (JSON
  // indented by 2 spaces, mode 0600) through a temporary file renamed over it;
  // the folder is created with mode 0700 when missing. Throws
  // std::runtime_error when the file cannot be written (the value stays cached).
  void add(const std::string& key, const std::string& value);

  // Drops `key` from the cache and the file, rewriting the file only when it
  // exists; the file itself is never deleted. Throws std::runtime_error when an
  // existing file cannot be rewritten.
  void remove(const std::string& key);

  // The secret file's path (it need not exist).
  std::filesystem::path getPath() const;

 private:
  friend class core::Singleton<SecretGetter>;
  explicit SecretGetter(std::string filename = ".secret");

  struct FileData;
  FileData& loadLocked();
  void writeLocked(const std::filesystem::path& path);

  std::string filename_;
  core::Logger logger_;
  std::mutex mutex_;  // guards cache_ and file_
  std::map<std::string, std::string> cache_;
  std::unique_ptr<FileData> file_;  // null until the file was read
};

}  // namespace ovd::storage
