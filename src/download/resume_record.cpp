/*
 * Keeps one JSON record per partial download in a private folder, named by the SHA-256 of the
 * file's normalized absolute path. load accepts a record only when it parses fully and names the
 * same path. resumable also checks the link, the announced size, and the device and inode of the
 * file now at that path.
 */
#include "download/resume_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/json.h"
#include "crypto/digest.h"
#include "storage/atomic_file.h"
#include "storage/storage_locator.h"

namespace ovd::download {

namespace fs = std::filesystem;

namespace {

// A record is a few short fields; anything larger is treated as no record.
constexpr size_t MAX_RECORD_BYTES = 64 * 1024;

std::string absolutePath(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  // When absolute() fails the given path is used. Normalizing makes "out/./data.bin" and
  // "out/data.bin" map to the same record.
  return (ec ? file : absolute).lexically_normal().string();
}

// The whole of a small file, read without following a link at its name.
std::optional<std::string> readSmallFile(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the record's name is a symbolic link, which load reports
  // as no record.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Only a clean end of file (n == 0) yields text; a read error or passing the 64 KiB cap gives
    // no record.
    if (n <= 0 || text.size() + static_cast<size_t>(n) > MAX_RECORD_BYTES) {
      ::close(fd);
      return n == 0 ? std::optional<std::string>(text) : std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

ResumeRecords::ResumeRecords(fs::path folder) : folder_(std::move(folder)) {}

ResumeRecords ResumeRecords::inStorage() {
  // Never the working folder: a record there could be planted by whoever
  // owns that folder.
  return ResumeRecords(storage::StorageLocator::instance().findStorage(
      "download-resume", {.strict = true, .trustedOnly = true}));
}

fs::path ResumeRecords::recordPath(const fs::path& file) const {
  return folder_ / (crypto::sha256Hex(absolutePath(file)) + ".json");
}

std::optional<ResumeRecord> ResumeRecords::load(const fs::path& file) const {
  auto text = readSmallFile(recordPath(file));
  if (!text) return std::nullopt;
  try {
    core::Value parsed = core::parseJSON(*text);
    if (!parsed.isObject()) return std::nullopt;
    const core::Object& o = parsed.asObject();
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      const core::Value* v = o.find(key);
      return v && v->isString() ? std::optional<std::string>(v->asString()) : std::nullopt;
    };
    auto num = [&](std::string_view key) -> std::optional<int64_t> {
      const core::Value* v = o.find(key);
      return v && v->isInt() ? std::optional<int64_t>(v->asInt()) : std::nullopt;
    };
    auto path = str("path"), url = str("url");
    auto size = num("size"), written = num("written"), device = num("device"), inode = num("inode");
    // All six fields are required; a record missing one or holding a wrong type is ignored.
    if (!path || !url || !size || !written || !device || !inode) return std::nullopt;
    // A record found under another file's name (a hash collision, a copied
    // folder) belongs to that file, not to this one.
    if (*path != absolutePath(file)) return std::nullopt;
    return ResumeRecord{
        *path, *url, *size, *written, static_cast<uint64_t>(*device), static_cast<uint64_t>(*inode)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ResumeRecords::save(const ResumeRecord& record) const {
  std::error_code ec;
  if (!storage::createPrivateDirectories(folder_, ec))
    throw std::system_error(ec, "create " + folder_.string());
  core::Object o;
  o.set("path", absolutePath(record.path));
  o.set("url", record.url);
  o.set("size", record.size);
  o.set("written", record.written);
  o.set("device", static_cast<int64_t>(record.device));
  o.set("inode", static_cast<int64_t>(record.inode));
  // The record is written with mode 0600 through an atomic replace, so a reader never sees a
  // half-written record.
  storage::replaceFileAtomically(recordPath(record.path), core::dumpJSON(o, 2) + "\n", 0600);
}

void ResumeRecords::remove(const fs::path& file) const {
  std::error_code ec;
  // Errors, including a record that does not exist, are ignored.
  fs::remove(recordPath(file), ec);
}

bool ResumeRecords::resumable(const fs::path& file, const std::string& url, int64_t size) const {
  auto record = load(file);
  if (!record || record->url != url || record->size != size) return false;
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the path is not regular and is refused,
  // even when it points to the recorded file.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_dev) != record->device || static_cast<uint64_t>(st.st_ino) != record->inode)
    return false;
  // A size of 0 or less is unknown and sets no bound; with size 10, a 23-byte file is refused.
  return size <= 0 || st.st_size <= size;
}

}  // namespace ovd::download
