// Where one HTTP download is written and from which byte it continues.
//
// A file under a name the server chose is continued only when its resume
// record (resume_record.h) shows that this program left it partial for the
// same link and size; otherwise the next free name is taken. A path the user
// gave is continued at its length with `resume` and replaced without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "download/resume_record.h"

namespace ovd::download {

class DownloadTarget {
 public:
  // Decides the path and the resume position for `outputPath` ("-":
  // standard output, continued at `stdoutWritten`; a folder or empty: the
  // server's `fileName` there; else that file) and a content of announced
  // `size` (<= 0: unknown) from `recordURL` (credentials masked). Without
  // `resume` an existing file at the path is removed. `log` receives the
  // line shown when a partial file of another link keeps its name.
  DownloadTarget(const std::string& outputPath, const std::string& fileName, int64_t size, bool resume,
                 std::string recordURL, int64_t stdoutWritten,
                 const std::function<void(const std::string&)>& log);

  bool toStdout() const { return toStdout_; }
  const std::filesystem::path& path() const { return path_; }
  // Whether the server's name was taken (the file is then opened without
  // following a symbolic link, and exclusively when it starts afresh).
  bool nameFromServer() const { return nameFromServer_; }
  // Bytes already in place: the download asks for the rest.
  int64_t resumePosition() const { return resumePosition_; }

  // Whether the file has a resume record (a name the server chose).
  bool keepsRecord() const { return records_.has_value(); }
  // Starts the resume record of the opened file (its device and inode) at
  // the resume position and saves it; nothing for a path the user gave.
  void track(uint64_t device, uint64_t inode);
  // Saves the record with `written` bytes, or forgets it when the file is
  // gone. A failure to save is logged: it costs only the later resume.
  void keep(int64_t written);
  // The file is complete: a later resume has nothing to continue.
  void complete();

 private:
  bool toStdout_ = false;
  bool nameFromServer_ = true;
  std::filesystem::path path_;
  int64_t resumePosition_ = 0;
  std::string recordURL_;
  int64_t announcedSize_ = 0;
  std::optional<ResumeRecords> records_;  // only for a name the server chose
  std::optional<ResumeRecord> record_;    // once track() ran
};

}  // namespace ovd::download
