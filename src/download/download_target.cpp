/*
 * Chooses where a download is written and the offset it continues from. Standard output is chosen
 * with "-", an explicit file path is used as it is, and otherwise a free or resumable name is
 * found in a folder. Only in the folder case does it keep resume records tying a path to its link
 * and announced size, so that a later run resumes only its own partial file. track starts the
 * record, keep updates it with progress, and complete removes it.
 */
#include "download/download_target.h"

#include <fmt/format.h>

#include "console/i18n.h"
#include "core/logging.h"
#include "download/download_names.h"

namespace ovd::download {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() {
  static const core::Logger l = core::getLogger("ovd.download");
  return l;
}

}  // namespace

DownloadTarget::DownloadTarget(const std::string& outputPath, const std::string& fileName, int64_t size,
                               bool resume, std::string recordURL, int64_t stdoutWritten,
                               const std::function<void(const std::string&)>& log)
    : toStdout_(outputPath == "-"), recordURL_(std::move(recordURL)), announcedSize_(size) {
  std::error_code ec;
  if (!toStdout_) {
    // A path that is not an existing folder is the file itself, and the server's name is ignored.
    // An error from is_directory counts as not a folder.
    if (!outputPath.empty() && !fs::is_directory(outputPath, ec)) {
      path_ = outputPath;
      nameFromServer_ = false;
    } else {
      const fs::path folder = outputPath.empty() ? fs::current_path() : fs::path(outputPath);
      records_.emplace(ResumeRecords::inStorage());
      // A name the server chose never replaces an existing file, and resuming
      // continues only a file this program left partial for this link.
      path_ = availablePath(folder, fileName, [&](const fs::path& candidate) {
        return resume && records_->resumable(candidate, recordURL_, announcedSize_);
      });
      if (resume && path_ != folder / fileName)
        log(fmt::format(
            fmt::runtime(console::_("{} is not a partial download of this link and stays as it is; "
                                    "saving to {}")),
            (folder / fileName).string(), path_.string()));
    }
  }

  if (toStdout_) {
    resumePosition_ = stdoutWritten;
  } else if (fs::exists(fs::symlink_status(path_, ec))) {
    int64_t existing = static_cast<int64_t>(fs::file_size(path_, ec));
    if (ec) existing = 0;
    if (!resume) {
      if (existing > 0) logger().info("Overwriting {}", path_.string());
      fs::remove(path_, ec);
    } else if (size > 0 && existing >= size) {
      resumePosition_ = size;
    } else {
      resumePosition_ = existing;
    }
  }
}

void DownloadTarget::track(uint64_t device, uint64_t inode) {
  // Records are kept only for names chosen inside a folder.
  if (!records_) return;
  record_ = ResumeRecord{path_.string(), recordURL_, announcedSize_, resumePosition_, device, inode};
  keep(resumePosition_);
}

void DownloadTarget::keep(int64_t written) {
  if (!record_) return;
  std::error_code missing;
  // When the file has gone, its record goes too instead of being saved.
  if (!fs::exists(fs::symlink_status(path_, missing))) {
    records_->remove(path_);
    return;
  }
  record_->written = written;
  // A failed save is logged and the download goes on.
  try {
    records_->save(*record_);
  } catch (const std::exception& e) {
    logger().warning("Cannot save the resume record of {}: {}", path_.string(), e.what());
  }
}

void DownloadTarget::complete() {
  if (records_) records_->remove(path_);
}

}  // namespace ovd::download
