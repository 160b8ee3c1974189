/*
 * Replaces a file by writing the new content to a uniquely named temporary file in the same folder
 * and renaming it over the target. The content is written, given its mode, synced and closed
 * before the rename, so the rename only ever exposes complete data. On any failure the temporary
 * file is closed if still open, then unlinked, and the error is rethrown.
 */
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace ovd::storage {
namespace {

// write() may accept fewer bytes than asked, so the loop skips past what was written and retries.
// EINTR retries the write, and any other error throws.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  // A bare file name has no parent, so "." is used. Keeping the temporary file in the target's
  // folder keeps rename() on one filesystem.
  std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string pattern = (dir / (path.filename().string() + ".XXXXXX")).string();
  // mkostemp overwrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // exclusive creation, mode 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create temporary file");
  try {
    writeAll(fd, content);
    if (mode != 0600 && ::fchmod(fd, mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    int closed = ::close(fd);
    // fd is cleared before the result is checked, so the catch block never closes the descriptor a
    // second time.
    fd = -1;
    if (closed != 0) throw std::system_error(errno, std::generic_category(), "close");
    if (::rename(name.data(), path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "rename");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(name.data());
    throw;
  }
}

}  // namespace ovd::storage
