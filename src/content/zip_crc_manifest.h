// The CRC manifest of a stored folder archive: the CRC-32 values already
// computed for its members, kept in a small JSON file outside the folder so
// that a resumed download in a later process does not have to read every
// file again to fill in data descriptors and central-directory headers.
//
// The file belongs to one folder state: its name carries the folder
// fingerprint, and a file whose "metadataHash" differs is ignored. It is
// private content: written to an exclusively created temporary file (mode
// 0600) and renamed into place, and loaded only when it is a regular file
// owned by the current user that nobody else may write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ovd::content {

// Manifest settings, read from the environment when a folder reader is built.
struct ZipCrcManifestSettings {
  // READER_STORE_CRC_MANIFEST: "0", "false" or "False" turns the manifest off.
  bool enabled = true;
  // READER_CRC_MANIFEST_FLUSH_INTERVAL (seconds, default 2.0): the shortest
  // time between two writes while a pass is running. There is deliberately no
  // count-based trigger: rewriting the whole file every few dozen CRCs would
  // make a pass over many small files quadratic.
  std::chrono::milliseconds flushInterval{2000};
  // READER_CRC_MANIFEST_DIR: first choice of directory for manifest files.
  std::optional<std::string> directory;

  static ZipCrcManifestSettings fromEnvironment();
};

// ".{folder}.{pathHash}.zipcrc.{fingerprint}.json": folder is `folderBaseName`
// (or "archive" when empty) and pathHash the 8-byte BLAKE2b digest, in hex, of
// `folderIdentity` (the absolute folder path's bytes).
std::string zipCrcManifestFileName(const std::string& folderBaseName, const std::string& folderIdentity,
                                   const std::string& fingerprint);

// The first writable directory of `configured` (created with mode 0700 when
// missing), the system temporary directory and `folderParent` (skipped when
// empty); the temporary directory when none is. A directory is writable when
// an empty ".crc_test_{pid}" can be created in it and removed.
std::string chooseZipCrcManifestDirectory(const std::optional<std::string>& configured,
                                          const std::string& folderParent);

// One manifest file, shared by every reader of the same folder state in this
// process (one writer per file). Thread-safe.
//
// CRCs are recorded from request threads; one background thread writes the
// file: at once for the first new CRC, then at most once per flush interval,
// and whenever flush() asks (the end of a pass). Write failures are logged at
// debug level and retried later; they never fail a transfer.
class ZipCrcManifest {
 public:
  // The live manifest for `path`, or a new one that loads the file when it
  // belongs to `metadataHash` (anything unusable is ignored).
  static std::shared_ptr<ZipCrcManifest> open(const std::string& path, const std::string& folder,
                                              const std::string& metadataHash,
                                              std::chrono::milliseconds flushInterval);
  // Writes what is pending, then stops the writer thread.
  ~ZipCrcManifest();
  ZipCrcManifest(const ZipCrcManifest&) = delete;
  ZipCrcManifest& operator=(const ZipCrcManifest&) = delete;

  const std::string& path() const { return path_; }
  // The CRC recorded or loaded for a member name.
  std::optional<uint32_t> lookup(const std::string& name) const;
  // Number of CRCs held.
  size_t size() const;
  // Records a member's CRC; a value the map already holds changes nothing.
  // Empty names are ignored.
  void record(const std::string& name, uint32_t crc);
  // Writes pending CRCs now and waits (up to 10 s) until they are on disk or
  // the attempt failed. Returns at once when nothing is pending.
  void flush();

 private:
  ZipCrcManifest(std::string path, std::string folder, std::string metadataHash,
                 std::chrono::milliseconds flushInterval);
  void load();
  void run();
  // Serializes the map; called with mutex_ held.
  std::string serializeLocked() const;
  bool writeFile(const std::string& content) const;

  const std::string path_;
  const std::string folder_;
  const std::string metadataHash_;
  const std::chrono::milliseconds flushInterval_;

  mutable std::mutex mutex_;         // guards everything below
  std::condition_variable wake_;     // wakes the writer
  std::condition_variable written_;  // notified after every write attempt
  std::map<std::string, uint32_t> crcs_;
  bool dirty_ = false;        // the map holds CRCs the file does not
  bool writing_ = false;      // a snapshot is being written
  int flushWaiters_ = 0;      // threads waiting in flush(): write without delay
  bool everWritten_ = false;  // no attempt yet: the first new CRC is written at once
  bool stop_ = false;
  uint64_t attempts_ = 0;  // write attempts so far
  uint64_t failures_ = 0;  // failed write attempts so far
  std::chrono::steady_clock::time_point lastWrite_{};
  std::thread writer_;  // started with the first recorded CRC
};

}  // namespace ovd::content
