// The local disk as a FileSystem.
#pragma once

#include <memory>

#include "content/exclude_filter.h"
#include "content/file_system.h"
#include "content/path_access.h"

namespace ovd::content {

// Opens a local file for reading (links followed). Throws NotFoundError,
// IsADirectoryError, core::PermissionError or FileSystemError.
std::unique_ptr<ByteStream> openLocalFile(const std::string& path);

// Stateless after construction; safe to use from many threads.
class LocalFileSystem : public FileSystem {
 public:
  // `root` is made absolute with the platform's path access. The root need
  // not exist (rootIsDir is then false and reading it fails as not found).
  explicit LocalFileSystem(const std::string& root, ExcludeFilter excludeFilter = {});

  // Last component of the root, or "folder" when that is empty.
  std::string rootName() const override { return rootName_; }
  std::string rootPath() const override { return root_; }
  bool rootIsDir() const override;

  // Sorted names; excluded directories are never entered; links to
  // directories are listed as directories but not entered. Directories that
  // cannot be read are skipped (debug log).
  std::unique_ptr<WalkStream> walk(const std::string& top) const override;
  Stat stat(const std::string& path) const override;
  std::unique_ptr<ByteStream> open(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  bool isFile(const std::string& path) const override;
  bool isDir(const std::string& path) const override;
  uint64_t getSize(const std::string& path) const override;

  std::string joinPath(const std::string& parent, const std::string& name) const override;
  // Empty text when `path` is `base`.
  std::string relPath(const std::string& path, const std::string& base) const override;
  std::string normPath(const std::string& path) const override;
  std::string baseName(const std::string& path) const override;
  std::string dirName(const std::string& path) const override;
  // The absolute path.
  std::optional<std::string> realPath(const std::string& path) const override;

  const ExcludeFilter& excludeFilter() const { return filter_; }

 private:
  const LocalPathAccess& access_;
  std::string root_;
  std::string rootName_;
  ExcludeFilter filter_;
};

}  // namespace ovd::content
