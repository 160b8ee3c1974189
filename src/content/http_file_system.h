// A folder or file served by another copy of the program over the VFS
// protocol ("vfs://host:port"), as a FileSystem.
#pragma once

#include <cstdint>
#include <memory>

#include "content/exclude_filter.h"
#include "content/file_system.h"

namespace ovd::content {

// Length of each ranged request of a remote file.
inline constexpr uint64_t HTTP_READ_CHUNK = 1048576;
// Read buffer in front of a remote file.
inline constexpr size_t HTTP_READ_BUFFER = 262144;

// Paths are "/"-separated, "/" being the root. Every thread gets its own
// keep-alive connection; the path-to-id map and the metadata cache are shared
// by all threads, only grow, and are guarded by a lock. Everything the server
// sends is bounded (body sizes, entry counts, name lengths, walk depth).
class HTTPFileSystem : public FileSystem {
 public:
  // Accepts "vfs://[user[:password]@]host:port", the same with "http://", or
  // "host:port"; anything else throws InvalidArgumentError "Invalid vfs URI: {vfsUri}"
  // (credentials masked). Without a password in the URI, OVD_VFS_AUTH_PASSWORD
  // and OVD_VFS_AUTH_USER (default "user") supply Basic credentials.
  // Construction asks GET /meta and throws when the server refuses or is unreachable.
  explicit HTTPFileSystem(const std::string& vfsUri, double timeoutSeconds = 30.0,
                          ExcludeFilter excludeFilter = {});
  ~HTTPFileSystem() override;
  HTTPFileSystem(const HTTPFileSystem&) = delete;
  HTTPFileSystem& operator=(const HTTPFileSystem&) = delete;

  std::string rootName() const override;
  std::string rootPath() const override { return "/"; }
  bool rootIsDir() const override;

  // Depth first: the most recently listed sub-directory is walked next. Fills
  // the metadata cache, so a scan costs one listing request per directory.
  std::unique_ptr<WalkStream> walk(const std::string& top) const override;
  // Cached per id for the life of this object; NotFoundError when missing.
  Stat stat(const std::string& path) const override;
  // A read buffer of HTTP_READ_BUFFER over ranged requests of HTTP_READ_CHUNK.
  // The stream is bound to the calling thread's connection; while it has an
  // open range, other requests on that thread are refused.
  std::unique_ptr<ByteStream> open(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  bool isFile(const std::string& path) const override;
  bool isDir(const std::string& path) const override;
  uint64_t getSize(const std::string& path) const override;

  std::string joinPath(const std::string& parent, const std::string& name) const override;
  std::string relPath(const std::string& path, const std::string& base) const override;
  // Trims, maps "" and "." to "/", adds a leading "/", drops empty components.
  std::string normPath(const std::string& path) const override;
  std::string baseName(const std::string& path) const override;
  std::string dirName(const std::string& path) const override;
  // Always absent: remote files have no local path.
  std::optional<std::string> realPath(const std::string& path) const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovd::content
