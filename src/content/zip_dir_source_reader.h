// A folder (local, a virtual folder made of several paths, or remote) as one
// ZIP archive generated while it is sent.
//
// "store" mode (the default) scans the folder when the reader is built and
// lays the archive out from the scan alone, so its exact length is known
// before the first byte and any byte range can be produced again at any time
// (ranges, resumed downloads, resumed uploads), also in a process that has
// just started. Members are checked against the scan before their data is
// sent: in strict mode (the default for store) any change aborts the pass
// with FolderChangedException. "deflate" mode compresses the members, its
// length is unknown until one pass has completed, and later passes read the
// copy cached by the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/file_system.h"
#include "content/source_reader.h"
#include "content/zip_layout.h"

namespace ovd::content {

class ZipCrcManifest;

class ZipDirSourceReader : public SourceReader {
 public:
  // Builds the reader for the folder at `path` inside `fileSystem` (default: a
  // local file system rooted at `path`). Throws InvalidArgumentError "Not a
  // directory: {path}" or "Invalid compression: {compression}". The download
  // name is `fileName` or the file system's root name ("archive" when that is
  // empty, "." or ".."), with ".zip" appended unless it already ends in
  // ".zip" (case-sensitive). `strictMode` defaults to true for "store" and
  // false for "deflate". With `flatRoot` members sit at the top of the archive
  // instead of under a folder named after the root. Store mode scans the
  // folder here (reporting to `progressReporter`, which need only live during
  // construction), reuses or builds the segment index and loads the CRC
  // manifest.
  ZipDirSourceReader(std::string path, const DownloadName& fileName = {},
                     const std::string& compression = "store", std::optional<bool> strictMode = std::nullopt,
                     std::shared_ptr<const FileSystem> fileSystem = nullptr, bool flatRoot = false,
                     SourceReaderProgressReporter* progressReporter = nullptr);
  ~ZipDirSourceReader() override;

  // Store: the archive length from the scan. Deflate: absent until a pass has
  // completed and been cached, then the cached length.
  std::optional<uint64_t> size() const override;
  // The base name of the folder path.
  std::string file() const override;
  // The folder's parent directory, or empty text when the path has none.
  std::string directory() const override;
  bool supportManifest() const override { return true; }
  bool supportFileAccess() const override { return true; }

  // The archive from `start` in chunks of exactly `chunkSize` bytes (the last
  // may be shorter). Store mode regenerates any offset; each file's data is
  // checked against the scan first and its CRC is computed while it streams,
  // or by a separate read when the pass starts after the file's first byte
  // (unless already known). A file that ends early, cannot be read or has
  // changed fails the pass with FolderChangedException in strict mode; in
  // lenient mode it is logged and the member keeps its declared length
  // (zero-filled or cut). Deflate mode serves only `start` 0 (otherwise
  // InvalidArgumentError "Range/offset resume only supported for store
  // mode"): from the cache when complete, else a fresh pass that fills the
  // cache, unless another pass is filling it already (then this one streams
  // without caching). Passes are independent and may run on many threads.
  std::unique_ptr<ChunkStream> iterChunks(size_t chunkSize, uint64_t start = 0) override;
  // True in deflate mode and without a stored hash; otherwise whether the hash
  // equals the fingerprint taken at construction. With `raiseOnError` a
  // mismatch throws FolderChangedException "Folder contents have changed
  // (files added/removed/modified)" carrying the folder path. Size and time
  // are not used for folders.
  bool validateIntegrity(uint64_t storedSize, std::optional<double> storedMtime,
                         const std::optional<std::string>& storedMetadataHash,
                         bool raiseOnError) const override;
  // The folder fingerprint (store mode); absent in deflate mode.
  std::optional<std::string> getMetadataHash() const override;
  // A member by archive name. Throws NotFoundError "No index available
  // (deflate mode)" or "File not found in ZIP: {name}".
  ManifestEntry getManifestEntry(const std::string& name) const override;
  // Bytes `start`..`inclusiveEnd` of one member's data (an end at or beyond
  // the size, e.g. UINT64_MAX, means to its end), checked like any other
  // pass. Throws InvalidArgumentError "Start offset {start} beyond file size
  // {size}" (so empty members and directories cannot be read this way).
  std::unique_ptr<ChunkStream> iterFileChunks(const std::string& name, size_t chunkSize, uint64_t start,
                                              uint64_t inclusiveEnd) override;
  const char* className() const override { return "ZipDirSourceReader"; }

  // The members in archive order (empty in deflate mode).
  std::vector<ManifestEntry> manifest() const;
  // "store" or "deflate".
  const std::string& compression() const { return compression_; }
  bool strictMode() const { return strictMode_; }
  bool flatRoot() const { return flatRoot_; }
  const std::shared_ptr<const FileSystem>& fileSystem() const { return fs_; }
  // The segment index (store mode), shared with other readers of the same
  // folder state in this process; null in deflate mode.
  std::shared_ptr<const SegmentIndex> segmentIndex() const { return index_; }
  // The CRC manifest file, when the manifest is enabled (store mode).
  std::optional<std::string> crcManifestPath() const;
  // Writes pending manifest CRCs now and waits for them (tests, shutdown).
  void flushCrcManifest() const;

  // Walks the folder from `root` and returns one entry per file and
  // sub-directory (the root itself has none), sorted by member name. Member
  // names that could escape a recipient's target folder (an empty, "." or
  // ".." component, a backslash, a NUL, a leading "/", invalid UTF-8, more
  // than 65,535 bytes) are skipped with a warning. A file that cannot be
  // examined is kept with size 0 and no modification time (warning "Cannot
  // access file {path}: {error}"). Reports "scan" progress in "entries".
  static std::vector<ZipRawEntry> scanFolder(const FileSystem& fs, const std::string& root, bool flatRoot,
                                             SourceReaderProgressReporter* progressReporter = nullptr);
  // Whether `arcname` is a safe member name by the rules above.
  static bool isSafeMemberName(std::string_view arcname);

  struct DeflateState;

 private:
  std::shared_ptr<const FileSystem> fs_;
  std::string root_;      // the normalized folder path inside fs_
  std::string identity_;  // what tells this folder apart from others in the process
  std::string compression_;
  bool strictMode_;
  bool flatRoot_;
  std::shared_ptr<const SegmentIndex> index_;  // store mode
  std::optional<std::string> fingerprint_;     // store mode
  std::shared_ptr<ZipCrcManifest> manifest_;   // store mode with the manifest enabled
  std::shared_ptr<DeflateState> deflate_;      // deflate mode
};

}  // namespace ovd::content
