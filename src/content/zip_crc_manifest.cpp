/*
 * Caches CRC-32 values of zip members for one folder in a JSON file, which is reloaded only when
 * its metadata hash matches. open returns one shared instance per path from a process-wide
 * registry of weak pointers and loads the file once. record updates the in-memory table under the
 * mutex and starts a writer thread on the first change. run batches changes into at most one write
 * per flush interval, flush forces an early write and waits for it, and the destructor stops the
 * thread after a final write.
 */
#include "content/zip_crc_manifest.h"

#include <blake2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include "core/env.h"
#include "core/logging.h"
#include "crypto/digest.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.zip"); }

// A manifest of a folder with millions of members stays far below this; a
// larger file is not ours.
constexpr off_t MAX_MANIFEST_BYTES = off_t{512} << 20;

// Uses TMPDIR, or /tmp when TMPDIR is empty, with trailing slashes removed except for a lone "/".
std::string temporaryDirectory() {
  std::string dir = core::getEnv("TMPDIR", "/tmp");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool isWritableDirectory(const std::string& dir) {
  // The probe name carries the pid so that concurrent processes do not collide; O_EXCL and
  // O_NOFOLLOW refuse an existing file or a symlink at that name.
  const std::string probe = dir + "/.crc_test_" + std::to_string(::getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    // A probe left behind by an earlier process with our pid: remove it once.
    if (errno != EEXIST || ::unlink(probe.c_str()) != 0) return false;
  }
  return false;
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);  // UTF-8 written as itself
        }
    }
  }
  out.push_back('"');
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct Registry {
  std::mutex mutex;  // guards manifests
  std::unordered_map<std::string, std::weak_ptr<ZipCrcManifest>> manifests;
};

// Never destroyed: manifests may be released while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

ZipCrcManifestSettings ZipCrcManifestSettings::fromEnvironment() {
  ZipCrcManifestSettings settings;
  const std::string flag = core::getEnv("READER_STORE_CRC_MANIFEST", "1");
  // Only "0", "false" and "False" disable the manifest; any other value leaves it on.
  settings.enabled = !(flag == "0" || flag == "false" || flag == "False");
  double interval = core::getEnv("READER_CRC_MANIFEST_FLUSH_INTERVAL", 2.0);
  // The negated comparison also rejects NaN, and out-of-range values fall back to 2 seconds; 0.5
  // becomes 500 ms.
  if (!(interval >= 0) || interval > 86400) interval = 2.0;
  settings.flushInterval = std::chrono::milliseconds(static_cast<int64_t>(interval * 1000));
  auto dir = core::getEnv("READER_CRC_MANIFEST_DIR");
  if (dir && !dir->empty()) settings.directory = *dir;
  return settings;
}

std::string zipCrcManifestFileName(const std::string& folderBaseName, const std::string& folderIdentity,
                                   const std::string& fingerprint) {
  unsigned char digest[8];
  // An unkeyed 8-byte BLAKE2b digest of the identity, printed as 16 hex digits, keeps apart
  // folders that share a base name; folder "photos" yields the hidden name ".photos.<16
  // hex>.zipcrc.<fingerprint>.json".
  blake2b(digest, folderIdentity.data(), nullptr, sizeof digest, folderIdentity.size(), 0);
  const std::string folder = folderBaseName.empty() ? "archive" : folderBaseName;
  return "." + folder + "." + crypto::toHex(digest, sizeof digest) + ".zipcrc." + fingerprint + ".json";
}

std::string chooseZipCrcManifestDirectory(const std::optional<std::string>& configured,
                                          const std::string& folderParent) {
  // A configured directory is created if it is missing and made owner-only when creation succeeds,
  // but it is used only if a probe file can be written in it.
  if (configured) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*configured, ec)) {
      std::filesystem::create_directories(*configured, ec);
      if (!ec) ::chmod(configured->c_str(), 0700);
    }
    if (isWritableDirectory(*configured)) return *configured;
  }
  const std::string tmp = temporaryDirectory();
  if (isWritableDirectory(tmp)) return tmp;
  if (!folderParent.empty() && isWritableDirectory(folderParent)) return folderParent;
  // When no candidate is writable, the temporary directory is still returned, and later writes
  // there fail and are logged.
  return tmp;
}

std::shared_ptr<ZipCrcManifest> ZipCrcManifest::open(const std::string& path, const std::string& folder,
                                                     const std::string& metadataHash,
                                                     std::chrono::milliseconds flushInterval) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Expired entries are pruned on every open so the map does not keep growing with released
  // manifests.
  std::erase_if(r.manifests, [](const auto& item) { return item.second.expired(); });
  if (auto it = r.manifests.find(path); it != r.manifests.end()) {
    // A live manifest for the same path is shared, so all its users see one table and one writer
    // thread.
    if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<ZipCrcManifest> manifest(new ZipCrcManifest(path, folder, metadataHash, flushInterval));
  // The load runs under the registry lock, so a second opener of the same path waits and then gets
  // the already loaded instance.
  manifest->load();
  r.manifests[path] = manifest;
  return manifest;
}

ZipCrcManifest::ZipCrcManifest(std::string path, std::string folder, std::string metadataHash,
                               std::chrono::milliseconds flushInterval)
    : path_(std::move(path)),
      folder_(std::move(folder)),
      metadataHash_(std::move(metadataHash)),
      flushInterval_(flushInterval) {}

ZipCrcManifest::~ZipCrcManifest() {
  {
    std::lock_guard lock(mutex_);
    // Setting stop_ under the lock makes run write any pending change once more before it exits,
    // so the join waits for that final write.
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void ZipCrcManifest::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal case on a first run and is not logged.
    if (errno != ENOENT) log().debug("Cannot open CRC manifest {}: {}", path_, std::strerror(errno));
    return;
  }
  std::string text;
  struct stat st {};
  // The file is read only if it is a regular file owned by the effective user, not writable by
  // group or others, and within the size cap; otherwise the table starts empty.
  bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= MAX_MANIFEST_BYTES;
  if (usable) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // On a read error or an early end, the text is cut to what was read and parsed as it is.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
  } else {
    log().debug("Ignoring CRC manifest {}: not a private regular file of this user", path_);
  }
  ::close(fd);
  if (!usable) return;
  try {
    auto json = nlohmann::json::parse(text);
    if (!json.is_object()) return;
    auto hash = json.find("metadataHash");
    // A manifest written for another metadata hash is ignored as a whole, so no CRC from an
    // earlier folder state is reused.
    if (hash == json.end() || !hash->is_string() || hash->get<std::string>() != metadataHash_) {
      log().debug("Ignoring CRC manifest {}: it belongs to another folder state", path_);
      return;
    }
    auto entries = json.find("entries");
    if (entries == json.end() || !entries->is_object()) return;
    std::lock_guard lock(mutex_);
    for (const auto& [name, value] : entries->items()) {
      if (name.empty()) continue;
      // Integers are masked to 32 bits, so 4294967297 becomes 1; negative values go through their
      // unsigned form, so -1 becomes 4294967295; non-integer values are skipped.
      if (value.is_number_unsigned()) {
        crcs_[name] = static_cast<uint32_t>(value.get<uint64_t>() & 0xFFFFFFFFu);
      } else if (value.is_number_integer()) {
        crcs_[name] = static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()) & 0xFFFFFFFFu);
      }
    }
    log().debug("Loaded {} CRCs from {}", crcs_.size(), path_);
  } catch (const std::exception& e) {
    log().debug("Ignoring CRC manifest {}: {}", path_, e.what());
  }
}

std::optional<uint32_t> ZipCrcManifest::lookup(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = crcs_.find(name);
  if (it == crcs_.end()) return std::nullopt;
  return it->second;
}

size_t ZipCrcManifest::size() const {
  std::lock_guard lock(mutex_);
  return crcs_.size();
}

void ZipCrcManifest::record(const std::string& name, uint32_t crc) {
  if (name.empty()) return;
  bool wasClean;
  {
    std::lock_guard lock(mutex_);
    // An unchanged CRC returns early, so recording a known value again causes no write.
    auto [it, inserted] = crcs_.try_emplace(name, crc);
    if (!inserted) {
      if (it->second == crc) return;
      it->second = crc;
    }
    wasClean = !dirty_;
    dirty_ = true;
    // The writer thread starts on the first real change, under the lock, so only one thread is
    // ever started.
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
  }
  // Only the first CRC after a write changes what the writer waits for; it
  // wakes by itself when its interval is up (no wake-up per CRC).
  if (wasClean) wake_.notify_all();
}

void ZipCrcManifest::flush() {
  std::unique_lock lock(mutex_);
  // With nothing pending and no write in progress, the file already matches the table.
  if (!dirty_ && !writing_) return;
  const uint64_t failuresBefore = failures_;
  // A nonzero flushWaiters_ makes run write at once instead of waiting for the interval to pass.
  ++flushWaiters_;
  if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
  wake_.notify_all();
  // The wait ends when everything is written, when a new failure is counted, or after 10 seconds;
  // flush reports none of these outcomes to its caller.
  written_.wait_for(lock, std::chrono::seconds(10),
                    [&] { return (!dirty_ && !writing_) || failures_ > failuresBefore; });
  --flushWaiters_;
}

// Must be called with mutex_ held because it reads crcs_; CRCs are written as unsigned decimals.
std::string ZipCrcManifest::serializeLocked() const {
  std::string out;
  out.reserve(128 + crcs_.size() * 64);
  out += "{\"version\": 1, \"metadataHash\": ";
  appendJsonString(out, metadataHash_);
  out += ", \"folder\": ";
  appendJsonString(out, folder_);
  out += ", \"updatedAt\": ";
  appendJsonString(out, utcNow());
  out += ", \"entries\": {";
  bool first = true;
  for (const auto& [name, crc] : crcs_) {
    if (!first) out += ", ";
    first = false;
    appendJsonString(out, name);
    out += ": ";
    out += std::to_string(crc);
  }
  out += "}}\n";
  return out;
}

bool ZipCrcManifest::writeFile(const std::string& content) const {
  const std::string tmp = fmt::format(
      "{}.tmp.{}.{}.{}", path_, ::getpid(), std::hash<std::thread::id>{}(std::this_thread::get_id()),
      crypto::toHex(crypto::randomBytes(16)));
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log().debug("Cannot write CRC manifest {}: {}", path_, std::strerror(errno));
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // Interrupted writes are retried, and short writes are continued until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // errno is saved before close, which could overwrite it.
  const int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) ok = false;
  // Renaming over the target replaces it in one step, so readers see either the old manifest or
  // the new one, never a partial file.
  if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) {
    log().debug("Cannot write CRC manifest {}: {}", path_, std::strerror(error ? error : errno));
    ::unlink(tmp.c_str());
  }
  return ok;
}

void ZipCrcManifest::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (dirty_) {
      const auto due = lastWrite_ + flushInterval_;
      // A write happens at once when a flush is waiting, on stop, for the very first write, or
      // once the interval since the last write is up; otherwise the thread sleeps until then.
      if (flushWaiters_ > 0 || stop_ || !everWritten_ || Clock::now() >= due) {
        // The content is captured and dirty_ is cleared under the lock, so CRCs recorded during
        // the unlocked file write mark the table dirty again and get a write of their own.
        std::string content = serializeLocked();
        dirty_ = false;
        writing_ = true;
        lock.unlock();
        const bool ok = writeFile(content);
        lock.lock();
        writing_ = false;
        everWritten_ = true;
        // lastWrite_ advances even after a failure, so a failed write is retried one interval
        // later rather than in a tight loop.
        lastWrite_ = Clock::now();
        ++attempts_;
        if (!ok) {
          dirty_ = true;  // retried after the interval, or once more when stopping
          ++failures_;
          // A failure while stopping ends the thread with no further retry.
          if (stop_) break;
        }
        written_.notify_all();
        continue;
      }
      wake_.wait_until(lock, due);
      continue;
    }
    if (stop_) break;
    // With nothing pending, the thread sleeps until record, flush or the destructor wakes it.
    wake_.wait(lock);
  }
  // One last notification releases any flush still waiting when the thread exits.
  written_.notify_all();
}

}  // namespace ovd::content
