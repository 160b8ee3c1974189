// Private records of partial downloads whose file name the server chose.
//
// `--resume` continues such a file only when a record shows that this program
// left it partial for the same link and size: a file that merely has the same
// name as the server's suggestion is never appended to. A name the user gave
// with -o needs no record (the user said which file to continue).
//
// Records live in the storage folder's "download-resume" folder (mode 0700):
// one JSON file per partial download, named by the SHA-256 of the partial
// file's absolute path, mode 0600, written to a temporary name and renamed.
// A record is saved when the file is opened and again when the transfer
// stops early, and removed once the download is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ovd::download {

struct ResumeRecord {
  std::string path;     // the partial file (stored as its absolute path)
  std::string url;      // the link it comes from, without credentials or fragment
  int64_t size = 0;     // the size the server announced (0 or -1: unknown)
  int64_t written = 0;  // bytes written when the record was saved
  uint64_t device = 0;  // the partial file's identity, so that a file put
  uint64_t inode = 0;   // at the same path later is not taken for it
};

// The records in one folder. Cheap to copy; every call reads or writes the
// folder afresh, so concurrent downloads of different files do not interfere.
class ResumeRecords {
 public:
  // Records in `folder`, created (mode 0700) on the first save.
  explicit ResumeRecords(std::filesystem::path folder);
  // The records of the storage folder (storage::StorageLocator).
  static ResumeRecords inStorage();

  // The record of the partial file at `file`, absent when there is none or it
  // cannot be read.
  std::optional<ResumeRecord> load(const std::filesystem::path& file) const;
  // Saves `record` under its path. Throws std::system_error.
  void save(const ResumeRecord& record) const;
  // Forgets the record of `file`, if any.
  void remove(const std::filesystem::path& file) const;

  // Whether `file` is a download of `url` with announced `size` that this
  // program left partial: a record for it names that link and size, the
  // file is a regular file (not a link) with the recorded identity, and it is
  // not longer than a known size.
  bool resumable(const std::filesystem::path& file, const std::string& url, int64_t size) const;

  // Where the record of `file` is kept.
  std::filesystem::path recordPath(const std::filesystem::path& file) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace ovd::download
