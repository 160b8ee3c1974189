/*
 * SecretGetter keeps a cache in front of a JSON object file that is read lazily, and every public
 * call runs under mutex_. loadLocked fills file_ at most once. add and remove then change that
 * in-memory object, and writeLocked rewrites the whole file from it through replaceFileAtomically.
 * Methods whose names end in Locked expect the caller to hold mutex_ already.
 */
#include "storage/secret_getter.h"

#include "storage/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/env.h"
#include "storage/storage_locator.h"

namespace ovd::storage {
namespace fs = std::filesystem;

// Holding the JSON object in a nested struct keeps nlohmann out of the header.
struct SecretGetter::FileData {
  nlohmann::json object = nlohmann::json::object();
};

namespace {

// Reads and parses the secret file. Error texts name only positions, never
// file content, so that a damaged file cannot leak a secret into the log.
nlohmann::json readSecretFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read error");
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The message gives only the byte offset, never the text around it.
    throw std::runtime_error("invalid JSON near byte " + std::to_string(e.byte));
  }
  if (!parsed.is_object()) throw std::runtime_error("the content is not a JSON object");
  return parsed;
}

}  // namespace

SecretGetter::SecretGetter(std::string filename)
    : filename_(std::move(filename)), logger_(core::getLogger("ovd.storage")) {}

SecretGetter::~SecretGetter() = default;

fs::path SecretGetter::getPath() const {
  return StorageLocator::instance().findStorage(filename_, {.trustedOnly = true});
}

SecretGetter::FileData& SecretGetter::loadLocked() {
  // file_ is set before reading, so a failed or missing read is never retried, and the store then
  // behaves as an empty object.
  if (file_) return *file_;
  file_ = std::make_unique<FileData>();
  const fs::path path = getPath();
  std::error_code ec;
  if (!fs::exists(path, ec)) return *file_;
  try {
    file_->object = readSecretFile(path);
    logger_.info("Loaded secret file {}", path.string());
  } catch (const std::exception& e) {
    logger_.warning("Failed to load secret file {}: {}", path.string(), e.what());
  }
  return *file_;
}

void SecretGetter::writeLocked(const fs::path& path) {
  try {
    std::error_code ec;
    const fs::path dir = path.parent_path();
    // The folder is created only when it is missing. The error_code then carries the cause from
    // createPrivateDirectories.
    if (!dir.empty() && !fs::is_directory(dir, ec) && !createPrivateDirectories(dir, ec)) {
      throw std::system_error(ec, "create folder " + dir.string());
    }
    // This relies on replaceFileAtomically's default mode of 0600.
    replaceFileAtomically(path, file_->object.dump(2) + "\n");
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("Unable to write secret file {}: {}", path.string(), e.what()));
  }
}

std::optional<std::string> SecretGetter::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An empty cached value falls through. The environment is checked before the file, so an
  // environment variable overrides the file entry, and once cached it is returned without looking
  // at the environment again.
  if (auto it = cache_.find(key); it != cache_.end() && !it->second.empty()) return it->second;
  if (auto env = core::getEnv(key); env && !env->empty()) {
    cache_[key] = *env;
    return env;
  }
  const FileData& data = loadLocked();
  auto it = data.object.find(key);
  // An entry that is not a string counts as absent.
  if (it == data.object.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // An empty string is returned as it is but not cached, so the next call looks again.
  if (!value.empty()) cache_[key] = value;
  return value;
}

void SecretGetter::add(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  FileData& data = loadLocked();
  // Dumping a JSON string that holds invalid UTF-8 throws type_error. Checking before data.object
  // changes keeps such text out of the object that every later writeLocked dumps.
  try {
    (void)nlohmann::json(key).dump();
    (void)nlohmann::json(value).dump();
  } catch (const nlohmann::json::type_error&) {
    // Checked before anything changes, so that one bad entry cannot block every later write.
    throw std::runtime_error("Unable to store the secret: its name or value is not valid UTF-8");
  }
  data.object[key] = value;
  cache_[key] = value;
  // If this write throws, the new value stays in both the object and the cache.
  writeLocked(getPath());
}

void SecretGetter::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  FileData& data = loadLocked();
  data.object.erase(key);
  cache_.erase(key);
  const fs::path path = getPath();
  std::error_code ec;
  // A missing file is not created just to record a removal.
  if (fs::exists(path, ec)) writeLocked(path);
}

}  // namespace ovd::storage
