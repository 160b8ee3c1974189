// The contract every share content source fulfils: a file, standard input,
// or (later) a folder streamed as a ZIP archive. Servers, peer-to-peer
// senders, the encryptor and uploads read content only through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ovd::content {

// The next bytes of a stream as a span of an open local file.
struct FileSpan {
  int fd;           // owned by the stream; valid until the stream is destroyed
  uint64_t offset;  // file position of the stream's next byte
  uint64_t length;  // bytes of the stream left in the file from there
};

// A lazy stream of content bytes. Pulling does the I/O; destroying the
// stream part-way (abandoning it) is always allowed. One owner; not thread-safe.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // Replaces `chunk` with the next non-empty piece (at most the chunk size the
  // stream was made with) and returns true; returns false at the end. Throws
  // when the content cannot be delivered whole. The buffer of `chunk` is
  // reused: a stream resizes it but does not allocate while its capacity suffices.
  virtual bool next(std::string& chunk) = 0;

  // Lets a caller send the stream's next bytes straight from the file (with
  // sendfile) instead of pulling them through memory. Present only for a
  // stream whose next bytes are a known span of a plain local file that needs
  // no further checks per byte; absent (the default) for everything else:
  // follow mode, archives, standard input, remote files. A span's length may
  // be 0 when the stream wants next() called (at its end, or to apply a rule
  // of its own). The caller reports the bytes it took with consume(); after a
  // short send (the file ended early) it calls next(), which then reports the
  // failure as it would have for a read.
  virtual std::optional<FileSpan> fileSpan() { return std::nullopt; }
  // Marks `length` bytes of the last span (at most its length) as delivered.
  virtual void consume(uint64_t length);
};

// Pulls a stream to its end and returns the bytes (tests, small content).
std::string readAll(ChunkStream& stream);

// The download name given to a reader: a text, a callable that produces it
// (called once, during construction), or nothing (the reader's own default).
using DownloadName = std::variant<std::monostate, std::string, std::function<std::string()>>;

// One member of an archive reader's manifest.
struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  std::optional<double> mtime;
};

// Progress during reader-side preparation (folder scans), supplied by the
// share pipeline. Implementations must be thread-safe.
class SourceReaderProgressReporter {
 public:
  virtual ~SourceReaderProgressReporter() = default;
  virtual void start(const std::string& operation, std::optional<uint64_t> total = std::nullopt,
                     const std::string& unit = "items") = 0;
  virtual void advance(uint64_t amount = 1, std::optional<uint64_t> processedBytes = std::nullopt) = 0;
  // Work ended, successfully or not.
  virtual void finish() = 0;
};

// One instance per share, shared by all downloads of that share: every
// operation is safe to call from several threads at once.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // The source as given: a path, "-" for standard input, or a path in a
  // remote or virtual file system.
  const std::string& path() const { return path_; }
  // The file name offered to recipients.
  const std::string& contentName() const { return contentName_; }
  const std::string& contentType() const { return contentType_; }
  // Total byte length; absent while unknown.
  virtual std::optional<uint64_t> size() const;
  // Arbitrary start offsets can be served.
  bool supportsRange() const { return supportsRange_; }
  // An interrupted cloud upload of this content may be resumed.
  bool supportsUploadResume() const { return supportsUploadResume_; }
  // Read by the share server; false unless a reader supplied by the creation hook sets it.
  bool acceptsInitialRange() const { return acceptsInitialRange_; }
  void setAcceptsInitialRange(bool accepts) { acceptsInitialRange_ = accepts; }

  // Name the server uses to identify the content (default: contentName).
  virtual std::string file() const { return contentName_; }
  // Directory the server uses to identify the content.
  virtual std::string directory() const = 0;
  // The content has been read and cannot be read again.
  virtual bool consumed() const { return false; }
  virtual bool supportManifest() const { return false; }
  virtual bool supportFileAccess() const { return false; }

  // The content from `start` to the end in chunks of at most `chunkSize`
  // bytes. A start the reader cannot serve throws; so does content that turns
  // out shorter or longer than announced (never a silently short stream).
  virtual std::unique_ptr<ChunkStream> iterChunks(size_t chunkSize, uint64_t start = 0) = 0;
  // Default: supportsRange and `start` is not negative.
  virtual bool canResumeFrom(int64_t start) const;
  // True when the content still matches the stored metadata; with
  // `raiseOnError` a mismatch throws ContentError instead.
  virtual bool validateIntegrity(uint64_t storedSize, std::optional<double> storedMtime,
                                 const std::optional<std::string>& storedMetadataHash,
                                 bool raiseOnError) const = 0;
  // Fingerprint of the content's metadata (hex), or absent.
  virtual std::optional<std::string> getMetadataHash() const = 0;
  // Base: UnsupportedOperationError "{ReaderClassName} does not support file access".
  virtual ManifestEntry getManifestEntry(const std::string& name) const;
  virtual std::unique_ptr<ChunkStream> iterFileChunks(const std::string& name, size_t chunkSize,
                                                      uint64_t start, uint64_t inclusiveEnd);
  // The concrete class's name, for messages.
  virtual const char* className() const = 0;

 protected:
  SourceReader(std::string path, std::string contentType, bool supportsRange, bool supportsUploadResume);
  // Sets contentName from `name`, or from `defaultName()` when none is given.
  void resolveContentName(const DownloadName& name, const std::function<std::string()>& defaultName);
  void setSize(std::optional<uint64_t> size);

 private:
  static constexpr uint64_t UNKNOWN_SIZE = std::numeric_limits<uint64_t>::max();
  std::string path_;
  std::string contentName_;
  std::string contentType_;
  std::atomic<uint64_t> size_{UNKNOWN_SIZE};
  bool supportsRange_;
  bool supportsUploadResume_;
  std::atomic<bool> acceptsInitialRange_{false};
};

}  // namespace ovd::content
