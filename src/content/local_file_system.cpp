#include "content/local_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "content/errors.h"
#include "content/path_util.h"
#include "core/logging.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.fs"); }

[[noreturn]] void throwErrno(int err, const std::string& path) {
  std::string message = std::string(std::strerror(err)) + ": " + path;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      throw NotFoundError(message, err);
    case EISDIR:
      throw IsADirectoryError(message, err);
    case EACCES:
    case EPERM:
      throw core::PermissionError(message);
    default:
      throw FileSystemError(message, err);
  }
}

double mtimeOf(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

class LocalFileStream : public ByteStream {
 public:
  LocalFileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFileStream() override { ::close(fd_); }
  LocalFileStream(const LocalFileStream&) = delete;
  LocalFileStream& operator=(const LocalFileStream&) = delete;

  size_t read(char* buffer, size_t length) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, length);
      if (n >= 0) {
        position_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) throwErrno(errno, path_);
    }
  }
  uint64_t seek(int64_t offset, Whence whence) override {
    int how = whence == Whence::START ? SEEK_SET : whence == Whence::CURRENT ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (pos < 0) throwErrno(errno, path_);
    position_ = static_cast<uint64_t>(pos);
    return position_;
  }
  uint64_t tell() const override { return position_; }
  int nativeHandle() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
  uint64_t position_ = 0;
};

// Top-down walk over a stack of directories still to list.
class LocalWalk : public WalkStream {
 public:
  LocalWalk(const LocalFileSystem& fs, const LocalPathAccess& access, std::string top)
      : fs_(fs), access_(access) {
    pending_.push_back(std::move(top));
  }

  std::optional<WalkEntry> next() override {
    while (!pending_.empty()) {
      std::string dir = std::move(pending_.back());
      pending_.pop_back();
      std::vector<std::string> enter;
      auto entry = list(dir, enter);
      if (!entry) continue;
      // Pushed in reverse so that the first sub-directory is walked next.
      for (auto it = enter.rbegin(); it != enter.rend(); ++it) pending_.push_back(std::move(*it));
      return entry;
    }
    return std::nullopt;
  }

 private:
  std::optional<WalkEntry> list(const std::string& dir, std::vector<std::string>& enter) {
    const std::string accessDir = access_.toAccessPath(dir);
    DIR* handle = ::opendir(accessDir.c_str());
    if (handle == nullptr) {
      log().debug("Cannot list {}: {}", dir, std::strerror(errno));
      return std::nullopt;
    }
    WalkEntry entry;
    entry.dirPath = dir;
    std::vector<std::pair<std::string, bool>> children;  // name, is a link to a directory
    while (struct dirent* d = ::readdir(handle)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      // The entry type from the listing saves a stat call for plain files and
      // directories; links and unknown types are examined (links followed).
      bool isDir = d->d_type == DT_DIR;
      bool isLink = d->d_type == DT_LNK;
      if (d->d_type != DT_DIR && d->d_type != DT_REG) {
        const std::string child = posix_path::join(accessDir, name);
        struct stat st {};
        isDir = ::stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (isDir && d->d_type == DT_UNKNOWN) {
          struct stat lst {};
          isLink = ::lstat(child.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        }
      }
      if (isDir) {
        entry.dirNames.push_back(name);
        children.emplace_back(name, isLink);
      } else {
        entry.fileNames.push_back(name);
      }
    }
    ::closedir(handle);
    const ExcludeFilter& filter = fs_.excludeFilter();
    if (!filter.empty()) {
      std::erase_if(entry.dirNames, [&](const std::string& n) { return filter.matches(n); });
      std::erase_if(entry.fileNames, [&](const std::string& n) { return filter.matches(n); });
    }
    std::sort(entry.dirNames.begin(), entry.dirNames.end());
    std::sort(entry.fileNames.begin(), entry.fileNames.end());
    std::sort(children.begin(), children.end());
    for (const auto& name : entry.dirNames) {
      auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(name, false));
      bool isLink = it != children.end() && it->first == name && it->second;
      if (!isLink) enter.push_back(access_.fromAccessPath(posix_path::join(dir, name)));
    }
    return entry;
  }

  const LocalFileSystem& fs_;
  const LocalPathAccess& access_;
  std::vector<std::string> pending_;
};

}  // namespace

std::unique_ptr<ByteStream> openLocalFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throwErrno(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throwErrno(EISDIR, path);
  }
  return std::make_unique<LocalFileStream>(fd, path);
}

LocalFileSystem::LocalFileSystem(const std::string& root, ExcludeFilter excludeFilter)
    : access_(localPathAccess()), root_(access_.absolutePath(root)), filter_(std::move(excludeFilter)) {
  std::string trimmed = root_;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  rootName_ = posix_path::baseName(trimmed);
  if (rootName_.empty()) rootName_ = "folder";
}

bool LocalFileSystem::rootIsDir() const { return isDir(root_); }

std::unique_ptr<WalkStream> LocalFileSystem::walk(const std::string& top) const {
  return std::make_unique<LocalWalk>(*this, access_, top);
}

Stat LocalFileSystem::stat(const std::string& path) const {
  struct stat st {};
  if (::stat(access_.toAccessPath(path).c_str(), &st) != 0) throwErrno(errno, path);
  Stat result;
  result.isDir = S_ISDIR(st.st_mode);
  result.size = static_cast<uint64_t>(st.st_size);
  result.mtime = mtimeOf(st);
  return result;
}

std::unique_ptr<ByteStream> LocalFileSystem::open(const std::string& path) const {
  return openLocalFile(access_.toAccessPath(path));
}

bool LocalFileSystem::exists(const std::string& path) const {
  struct stat st {};
  return ::stat(access_.toAccessPath(path).c_str(), &st) == 0;
}

bool LocalFileSystem::isFile(const std::string& path) const {
  struct stat st {};
  return ::stat(access_.toAccessPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalFileSystem::isDir(const std::string& path) const {
  struct stat st {};
  return ::stat(access_.toAccessPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t LocalFileSystem::getSize(const std::string& path) const { return stat(path).size; }

std::string LocalFileSystem::joinPath(const std::string& parent, const std::string& name) const {
  return posix_path::join(parent, name);
}

std::string LocalFileSystem::relPath(const std::string& path, const std::string& base) const {
  return access_.relativePath(path, base);
}

std::string LocalFileSystem::normPath(const std::string& path) const { return access_.normalizePath(path); }

std::string LocalFileSystem::baseName(const std::string& path) const { return posix_path::baseName(path); }

std::string LocalFileSystem::dirName(const std::string& path) const { return posix_path::dirName(path); }

std::optional<std::string> LocalFileSystem::realPath(const std::string& path) const {
  return access_.absolutePath(path);
}

}  // namespace ovd::content
