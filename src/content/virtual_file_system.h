// A list of separately chosen files and folders presented as one directory.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "content/exclude_filter.h"
#include "content/file_system.h"

namespace ovd::content {

// The root "/{rootName}" holds one top-level entry per given path, named by
// its base name; repeated names are numbered ("a.txt", "a_1.txt", "a_2.txt")
// and a numbered name never collides with any other top-level name. Deeper
// paths are served by the backing file system. Immutable after construction.
class VirtualFileSystem : public FileSystem {
 public:
  // Without `backingFS`, a local file system rooted at the current directory
  // (with the filter) is used and every path is made absolute. Top-level paths
  // whose base name the filter matches are dropped.
  VirtualFileSystem(const std::vector<std::string>& filePaths, std::string rootName = "archive",
                    std::shared_ptr<const FileSystem> backingFS = nullptr, ExcludeFilter excludeFilter = {});

  std::string rootName() const override { return rootName_; }
  std::string rootPath() const override { return "/" + rootName_; }
  bool rootIsDir() const override { return true; }

  // Only the root can be walked: first the root with the sorted top-level
  // names, then each top-level directory (sorted) through the backing system.
  std::unique_ptr<WalkStream> walk(const std::string& top) const override;
  // NotFoundError "Virtual path not found: {path}" when the path does not resolve.
  Stat stat(const std::string& path) const override;
  std::unique_ptr<ByteStream> open(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  bool isFile(const std::string& path) const override;
  bool isDir(const std::string& path) const override;
  uint64_t getSize(const std::string& path) const override;

  std::string joinPath(const std::string& parent, const std::string& name) const override;
  std::string relPath(const std::string& path, const std::string& base) const override;
  // "", ".", "/", the root name and the root path all mean the root; a
  // relative path goes under the root; an absolute path is kept.
  std::string normPath(const std::string& path) const override;
  std::string baseName(const std::string& path) const override;
  std::string dirName(const std::string& path) const override;
  // The backing system's real path; absent for the root or an unknown path.
  std::optional<std::string> realPath(const std::string& path) const override;

  // Top-level name -> backing path.
  const std::map<std::string, std::string>& topLevelFiles() const { return files_; }
  const std::map<std::string, std::string>& topLevelDirs() const { return dirs_; }

 private:
  // The backing path of a virtual path below the root; absent when it does not resolve.
  std::optional<std::string> resolve(const std::string& path) const;
  bool isRoot(const std::string& normalized) const { return normalized == rootPath(); }

  std::string rootName_;
  std::shared_ptr<const FileSystem> backing_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> dirs_;
};

}  // namespace ovd::content
