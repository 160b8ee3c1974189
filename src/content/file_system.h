// The file-system interface the readers go through: the local disk, a remote
// folder served over the VFS protocol, or a virtual folder made of separately
// chosen paths. Paths are text in the file system's own syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovd::content {

// Metadata of one entry.
struct Stat {
  uint64_t size = 0;            // bytes; 0 for directories on remote systems
  std::optional<double> mtime;  // seconds since the epoch
  bool isDir = false;
};

// A readable, seekable byte stream. One owner; not thread-safe.
class ByteStream {
 public:
  enum class Whence { START, CURRENT, END };
  virtual ~ByteStream() = default;
  // Reads up to `length` bytes into `buffer`; may return fewer. 0 means the
  // end of the stream (or `length` 0). Throws on an I/O failure.
  virtual size_t read(char* buffer, size_t length) = 0;
  // Moves the position and returns the new one. Throws on failure.
  virtual uint64_t seek(int64_t offset, Whence whence = Whence::START) = 0;
  virtual uint64_t tell() const = 0;
  // The open descriptor of the local file behind this stream, or -1 when
  // there is none (remote files, buffered wrappers). Owned by the stream;
  // a user of it reads with pread()/sendfile() and leaves the position alone.
  virtual int nativeHandle() const { return -1; }
};

// Wraps a stream with a read buffer, so that many small reads become few
// large reads of the inner stream. Seeks inside the buffered bytes cost nothing.
class BufferedByteStream : public ByteStream {
 public:
  BufferedByteStream(std::unique_ptr<ByteStream> inner, size_t bufferSize);
  size_t read(char* buffer, size_t length) override;
  uint64_t seek(int64_t offset, Whence whence = Whence::START) override;
  uint64_t tell() const override;

 private:
  std::unique_ptr<ByteStream> inner_;
  std::vector<char> buffer_;
  size_t begin_ = 0;          // next unread byte in buffer_
  size_t end_ = 0;            // one past the last valid byte in buffer_
  uint64_t bufferStart_ = 0;  // stream position of buffer_[0]
};

// One directory of a walk: its path and the names of its sub-directories and
// files (excluded names already removed).
struct WalkEntry {
  std::string dirPath;
  std::vector<std::string> dirNames;
  std::vector<std::string> fileNames;
};

// A lazy top-down walk. next() produces one directory at a time; the walk does
// its I/O only as it is pulled.
class WalkStream {
 public:
  virtual ~WalkStream() = default;
  // The next directory, or absent at the end. Throws what the file system throws.
  virtual std::optional<WalkEntry> next() = 0;
};

// Runs a walk to its end (tests, small trees).
std::vector<WalkEntry> collectWalk(WalkStream& walk);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Display name of the root (archive member prefix, default download name).
  virtual std::string rootName() const = 0;
  // Where walk() starts.
  virtual std::string rootPath() const = 0;
  // The root is a directory (true) or a single file (false).
  virtual bool rootIsDir() const = 0;

  // Top-down walk from `top` with the exclusion filter applied.
  virtual std::unique_ptr<WalkStream> walk(const std::string& top) const = 0;
  // Metadata; throws NotFoundError when the path is missing.
  virtual Stat stat(const std::string& path) const = 0;
  // Opens a file for reading; IsADirectoryError for a directory.
  virtual std::unique_ptr<ByteStream> open(const std::string& path) const = 0;
  virtual bool exists(const std::string& path) const = 0;
  virtual bool isFile(const std::string& path) const = 0;
  virtual bool isDir(const std::string& path) const = 0;
  virtual uint64_t getSize(const std::string& path) const = 0;

  virtual std::string joinPath(const std::string& parent, const std::string& name) const = 0;
  virtual std::string relPath(const std::string& path, const std::string& base) const = 0;
  virtual std::string normPath(const std::string& path) const = 0;
  virtual std::string baseName(const std::string& path) const = 0;
  virtual std::string dirName(const std::string& path) const = 0;
  // The local operating-system path for direct access; absent where there is none.
  virtual std::optional<std::string> realPath(const std::string& path) const = 0;
};

}  // namespace ovd::content
