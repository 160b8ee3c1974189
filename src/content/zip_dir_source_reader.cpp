/*
 * Presents a folder as a ZIP archive delivered through chunk streams, in one of two modes. In
 * store mode the constructor scans the folder, fingerprints the scan and reuses or builds a
 * segment index of fixed-length records, cached per folder identity. It then opens a CRC manifest
 * that pre-fills CRCs already known. A StoredZipStream serves any byte range by locating its
 * segment and generating records or reading file data, computing CRCs as data passes and sharing
 * them through the index and manifest. In deflate mode there is no index: each DeflateZipStream
 * scans, compresses member by member and builds the central directory from what it gathered, while
 * at most one pass at a time fills a shared cache that later passes read whole.
 */
#include "content/zip_dir_source_reader.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "console/i18n.h"
#include "content/errors.h"
#include "content/local_file_system.h"
#include "content/path_util.h"
#include "content/reader_cache.h"
#include "content/virtual_file_system.h"
#include "content/zip_crc_manifest.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/utf8.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.zip"); }

// Piece size for reading a whole file in computeCrc (1 MiB); the buffer is reused across members.
constexpr size_t CRC_READ_PIECE = 1048576;
// Sentinel in DeflateState::size meaning no completed pass has cached the archive yet; size()
// reports it as absent.
constexpr uint64_t SIZE_NOT_KNOWN = std::numeric_limits<uint64_t>::max();

// A zero-length piece returns the running CRC unchanged without calling libdeflate, e.g.
// crc32Update(0, p, 0) is 0.
uint32_t crc32Update(uint32_t crc, const void* data, size_t length) {
  return length == 0 ? crc : libdeflate_crc32(crc, data, length);
}

// The path a message names: the local path when there is one.
const std::string& displayPath(const ZipRawEntry& entry) { return entry.path ? *entry.path : entry.fsPath; }

// Compares a file with the scan. Returns the change, or absent when the file
// still looks as scanned.
std::optional<std::string> detectChange(const FileSystem& fs, const ZipRawEntry& entry) {
  // stat goes through the scanned fsPath while messages name the display path. Checks run in
  // order: existence, access, size, then mtime, so a size change gets the more specific message.
  const std::string& path = displayPath(entry);
  Stat st;
  try {
    st = fs.stat(entry.fsPath);
  } catch (const NotFoundError&) {
    return console::_f("File disappeared during transfer: {}", path);
  } catch (const std::exception& e) {
    return console::_f("Cannot access file during transfer: {}: {}", path, core::describe(e));
  }
  if (st.size != entry.size) {
    return console::_f("File size changed during transfer: {} (expected {}, got {})", path, entry.size,
                       st.size);
  }
  // The mtime test is skipped when the scanned mtime tests false, for instance when the scan's
  // stat failed and left it unset.
  if (entry.mtime && st.mtime != entry.mtime) {
    return console::_f("File modified during transfer: {} (mtime changed)", path);
  }
  return std::nullopt;
}

// Strict mode: logs the change as an error and aborts the pass. Lenient mode:
// logs a warning and lets the pass continue.
void reportChange(bool strict, const std::string& message, const ZipRawEntry& entry) {
  // Callers that go on after this in lenient mode mark the member as anomalous themselves; this
  // function only logs or throws.
  if (strict) {
    log().error("{}", message);
    throw FolderChangedException(message, displayPath(entry));
  }
  log().warning("{}", message);
}

[[noreturn]] void strictReadFailure(const std::string& operation, const ZipRawEntry& entry) {
  // Only "CRC computation" gets its own message; any other operation string, such as "File read",
  // gets the file-read message.
  const std::string message =
      operation == "CRC computation"
          ? console::_f("CRC computation failed in strict mode (permissions/I/O error): {}",
                        displayPath(entry))
          : console::_f("File read failed in strict mode (permissions/I/O error): {}", displayPath(entry));
  log().error("{}", message);
  throw FolderChangedException(message, displayPath(entry));
}

std::string withZipSuffix(std::string name) {
  const std::string_view suffix = ".zip";
  // Case-sensitive suffix test: "photos" becomes "photos.zip", "photos.zip" stays as it is, and
  // "photos.ZIP" becomes "photos.ZIP.zip".
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    name += suffix;
  }
  return name;
}

// ---- process-wide index cache ----------------------------------------------

// The last index built for each folder. Entries do not keep an index alive:
// when every reader of a share is gone, its index goes with it.
struct IndexCache {
  std::mutex mutex;  // guards indexes
  // Keyed by folder identity. Only the latest index per folder is kept; storing a new one replaces
  // it.
  std::unordered_map<std::string, std::weak_ptr<const SegmentIndex>> indexes;
};

IndexCache& indexCache() {
  static IndexCache* cache = new IndexCache();  // never destroyed: used while the process exits
  return *cache;
}

// Returns null when the folder has no entry, when every holder of the index has released it, or
// when the index was built for another fingerprint. In each of these cases the caller builds a
// fresh index.
std::shared_ptr<const SegmentIndex> cachedIndex(const std::string& key, const std::string& fingerprint) {
  auto& cache = indexCache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.indexes.find(key);
  if (it == cache.indexes.end()) return nullptr;
  auto index = it->second.lock();
  if (!index || index->metadataHash() != fingerprint) return nullptr;
  return index;
}

void storeIndex(const std::string& key, const std::shared_ptr<const SegmentIndex>& index) {
  auto& cache = indexCache();
  std::lock_guard lock(cache.mutex);
  // Expired entries are pruned on every store, so folders whose readers are all gone do not
  // accumulate in the map.
  std::erase_if(cache.indexes, [](const auto& item) { return item.second.expired(); });
  cache.indexes[key] = index;
}

// ---- stored archive pass --------------------------------------------------

struct StoredContext {
  // Shared with other passes and readers of the same folder state; the CRCs set on its entries are
  // seen by all of them.
  std::shared_ptr<const SegmentIndex> index;
  std::shared_ptr<const FileSystem> fs;
  std::shared_ptr<ZipCrcManifest> manifest;  // may be null
  // Strict by default: any change or read failure aborts the pass.
  bool strict = true;
};

// Produces archive bytes [start, end) of a stored archive, segment by segment.
class StoredZipStream : public ChunkStream {
 public:
  // locate maps the start offset to a segment and an offset inside it; skip_ takes effect when
  // that first segment opens. When start equals end nothing is located and next() returns false at
  // once.
  StoredZipStream(StoredContext context, size_t chunkSize, uint64_t start, uint64_t end)
      : ctx_(std::move(context)), chunkSize_(chunkSize), position_(start), end_(end) {
    if (position_ < end_) {
      auto location = ctx_.index->locate(position_);
      segment_ = location.segmentIndex;
      skip_ = location.offsetInSegment;
    }
  }
  ~StoredZipStream() override { endPass(); }

  // Each chunk holds min(chunkSize, end - position) bytes; for example chunkSize 65536, position
  // 100 and end 150 give a 50-byte chunk. The loop calls produce until the chunk is full, crossing
  // segment boundaries as needed.
  bool next(std::string& chunk) override {
    if (position_ >= end_) {
      endPass();
      return false;
    }
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(chunkSize_, end_ - position_)));
    size_t filled = 0;
    while (filled < chunk.size()) filled += produce(chunk.data() + filled, chunk.size() - filled);
    position_ += filled;
    // The manifest is flushed as soon as the last byte is delivered, without waiting for a further
    // next() call. ended_ keeps a later call from flushing twice.
    if (position_ >= end_) endPass();
    return true;
  }

 private:
  // Writes the next bytes of the current segment into `out` (at least one).
  size_t produce(char* out, size_t space) {
    // want never runs past the current segment, so one call covers at most one segment. A
    // zero-length segment is opened and closed in the same call and contributes nothing.
    const Segment& segment = ctx_.index->segments()[segment_];
    if (!open_) openSegment(segment);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(space, segment.length - inSegment_));
    if (segment.type == SegmentType::FILE_DATA) {
      readData(out, want);
    } else {
      // record_ is indexed by inSegment_, which starts at skip_ when a range begins inside a
      // header.
      std::memcpy(out, record_.data() + inSegment_, want);
    }
    inSegment_ += want;
    if (inSegment_ == segment.length) closeSegment(segment);
    return want;
  }

  void openSegment(const Segment& segment) {
    // skip_ applies to the first opened segment only; clearing it makes every later segment start
    // at offset 0.
    inSegment_ = skip_;
    skip_ = 0;
    open_ = true;
    // Only the end records have no entry; the LFH, data, descriptor and central-directory cases
    // dereference it.
    const ZipIndexEntry* entry = segment.entryIndex ? &ctx_.index->entries()[*segment.entryIndex] : nullptr;
    const SegmentIndex& index = *ctx_.index;
    const uint64_t count = index.entries().size();
    switch (segment.type) {
      case SegmentType::LFH:
        record_ = ZipMixin::localFileHeader(entry->arcname, entry->isDir, METHOD_STORED, entry->mtime,
                                            entry->dataLength, entry->lfhOffset);
        break;
      case SegmentType::FILE_DATA:
        openData(*entry);
        return;
      case SegmentType::DESCRIPTOR:
        // crcOf may read the whole file here. That happens when this pass did not stream the
        // member's data from byte 0, for example on resume, and no CRC is known yet.
        record_ = ZipMixin::dataDescriptor(crcOf(*entry), entry->dataLength, entry->dataLength,
                                           entry->needsZip64Descriptor);
        break;
      case SegmentType::CENTRAL_DIR:
        record_ =
            ZipMixin::centralDirHeader(entry->arcname, entry->isDir, METHOD_STORED, entry->mtime,
                                       crcOf(*entry), entry->dataLength, entry->dataLength, entry->lfhOffset);
        break;
      case SegmentType::ZIP64_EOCD:
        record_ = ZipMixin::zip64EndRecord(count, index.centralDirSize(), index.centralDirStart());
        break;
      case SegmentType::ZIP64_LOCATOR:
        record_ = ZipMixin::zip64Locator(index.centralDirStart() + index.centralDirSize());
        break;
      case SegmentType::EOCD:
        record_ = ZipMixin::endRecord(count, index.centralDirSize(), index.centralDirStart());
        break;
      default:
        throw ContentError(fmt::format("Unknown segment type: {}", static_cast<int>(segment.type)));
    }
    // The index was laid out with storedRecordLengths; a record of any other length would shift
    // every later offset, so the mismatch is an error rather than being sent.
    if (record_.size() != segment.length) {
      throw ContentError(fmt::format("{} record of {} bytes does not fill its {}-byte segment",
                                     segmentTypeName(segment.type), record_.size(), segment.length));
    }
  }

  // A CRC is computed only when the data segment starts at its first byte, since a CRC over a tail
  // cannot go into the descriptor. A change found before opening does not stop a lenient pass; it
  // only keeps its CRC out of the shared index.
  void openData(const ZipIndexEntry& entry) {
    dataEntry_ = &entry;
    anomaly_ = false;
    zeroFill_ = false;
    computingCrc_ = inSegment_ == 0;
    crc_ = 0;
    if (auto change = detectChange(*ctx_.fs, entry)) {
      reportChange(ctx_.strict, *change, entry);
      anomaly_ = true;
    }
    try {
      file_ = ctx_.fs->open(entry.fsPath);
      // On resume, the file is positioned at the same offset inside the data that the archive
      // range starts at.
      if (inSegment_ > 0) file_->seek(static_cast<int64_t>(inSegment_));
    } catch (const std::exception& e) {
      // A failed open or seek goes through readFailed, so a lenient pass zero-fills the whole
      // segment.
      readFailed("File read", entry, e);
    }
  }

  // A read failure: strict mode aborts; lenient mode logs it and zero-fills
  // the rest of the segment so that it keeps its declared length.
  void readFailed(const std::string& operation, const ZipIndexEntry& entry, const std::exception& e) {
    if (ctx_.strict) strictReadFailure(operation, entry);
    log().error("{} failed for {}: {}", operation, displayPath(entry), core::describe(e));
    file_.reset();
    zeroFill_ = true;
    anomaly_ = true;
  }

  // Reads until the requested piece is filled. If the file ends early, the message prefers what
  // detectChange finds and otherwise reports the bytes available, counted as inSegment_ + got.
  // Example: dataLength 10 and a 6-byte file give available 6 and 4 zero bytes.
  void readData(char* out, size_t want) {
    const ZipIndexEntry& entry = *dataEntry_;
    size_t got = 0;
    while (got < want && !zeroFill_) {
      size_t n = 0;
      try {
        n = file_->read(out + got, want - got);
      } catch (const std::exception& e) {
        readFailed("File read", entry, e);
        break;
      }
      if (n == 0) {  // the file ended before its declared length
        const uint64_t available = inSegment_ + got;
        std::string message =
            detectChange(*ctx_.fs, entry)
                .value_or(fmt::format("File size changed during transfer: {} (expected {}, got {})",
                                      displayPath(entry), entry.dataLength, available));
        reportChange(ctx_.strict, message, entry);
        file_.reset();
        zeroFill_ = true;
        anomaly_ = true;
        break;
      }
      got += n;
    }
    // Missing bytes are sent as zeros so the segment keeps its declared length and later offsets
    // stay valid.
    if (got < want) std::memset(out + got, 0, want - got);
    // The CRC covers exactly the bytes delivered, zeros included, so the descriptor matches what
    // the consumer received.
    if (computingCrc_) crc_ = crc32Update(crc_, out, want);
  }

  void closeSegment(const Segment& segment) {
    if (segment.type == SegmentType::FILE_DATA) {
      const ZipIndexEntry& entry = *dataEntry_;
      // The data was cut at its declared length; a file that grew or was
      // rewritten meanwhile is a changed folder all the same.
      file_.reset();
      // A last stat after the data catches changes that reading up to the declared length would
      // not show, such as a grown file or a new mtime. It is skipped when a change was already
      // reported, so each member gets one message.
      if (!anomaly_) {
        if (auto change = detectChange(*ctx_.fs, entry)) {
          reportChange(ctx_.strict, *change, entry);
          anomaly_ = true;
        }
      }
      // A CRC is kept only when the segment was read from its first byte, and by then it has
      // reached its last byte; a range that stops earlier never gets here.
      if (computingCrc_) keepCrc(entry, crc_, anomaly_);
      dataEntry_ = nullptr;
    }
    record_.clear();
    open_ = false;
    // The next produce call opens the following segment.
    ++segment_;
  }

  // A CRC that matches the bytes of a file as scanned is shared with every
  // pass and recorded in the manifest; one computed over bytes that differ
  // from the scan (lenient mode) belongs to this pass only.
  void keepCrc(const ZipIndexEntry& entry, uint32_t crc, bool anomaly) {
    // passCrcs_ is keyed by the entry's index. setCrc writes into the shared index, so other
    // passes and readers of this folder state reuse the value. Directories never go to the
    // manifest; the constructor gives them CRC 0 anyway.
    if (anomaly) {
      passCrcs_[entry.index] = crc;
      return;
    }
    entry.setCrc(crc);
    if (ctx_.manifest && !entry.isDir) ctx_.manifest->record(entry.arcname, crc);
  }

  uint32_t crcOf(const ZipIndexEntry& entry) {
    // This pass's own values come first, so a lenient pass's descriptor matches its own bytes even
    // when another pass has shared a CRC for the scanned file.
    if (auto it = passCrcs_.find(entry.index); it != passCrcs_.end()) return it->second;
    if (auto known = entry.crc()) return *known;
    if (entry.isDir) return 0;
    // An empty file has CRC 0 without being read, and that value is shared like any other.
    if (entry.dataLength == 0) {
      keepCrc(entry, 0, false);
      return 0;
    }
    return computeCrc(entry);
  }

  // Reads a whole file to compute its CRC (a pass that did not stream its
  // data from the first byte).
  uint32_t computeCrc(const ZipIndexEntry& entry) {
    bool anomaly = false;
    if (auto change = detectChange(*ctx_.fs, entry)) {
      reportChange(ctx_.strict, *change, entry);
      anomaly = true;
    }
    uint32_t crc = 0;
    uint64_t done = 0;
    try {
      auto stream = ctx_.fs->open(entry.fsPath);
      buffer_.resize(CRC_READ_PIECE);
      while (done < entry.dataLength) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), entry.dataLength - done));
        const size_t n = stream->read(buffer_.data(), want);
        if (n == 0) break;
        crc = crc32Update(crc, buffer_.data(), n);
        done += n;
      }
    } catch (const std::exception& e) {
      if (ctx_.strict) strictReadFailure("CRC computation", entry);
      log().error("CRC computation failed for {}: {}", displayPath(entry), core::describe(e));
      // After a read error in lenient mode, CRC 0 is used for this pass only and nothing is
      // recorded.
      passCrcs_[entry.index] = 0;
      return 0;
    }
    if (done < entry.dataLength) {
      reportChange(ctx_.strict,
                   detectChange(*ctx_.fs, entry)
                       .value_or(fmt::format("File size changed during transfer: {} (expected {}, got {})",
                                             displayPath(entry), entry.dataLength, done)),
                   entry);
      anomaly = true;
      // The buffer still holds file bytes, so it is refilled with zeros before they are added to
      // the CRC.
      buffer_.assign(CRC_READ_PIECE, '\0');
      while (done < entry.dataLength) {  // the zero bytes a lenient pass sends in its place
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), entry.dataLength - done));
        crc = crc32Update(crc, buffer_.data(), n);
        done += n;
      }
    } else if (!anomaly) {
      if (auto change = detectChange(*ctx_.fs, entry)) {
        reportChange(ctx_.strict, *change, entry);
        anomaly = true;
      }
    }
    keepCrc(entry, crc, anomaly);
    return crc;
  }

  // The end of a pass, also when its consumer abandons it: pending manifest
  // CRCs are written.
  void endPass() {
    // Runs once, from the last next() or from the destructor. flush blocks until pending CRCs are
    // on disk or the write attempt failed.
    if (ended_) return;
    ended_ = true;
    file_.reset();
    if (ctx_.manifest) ctx_.manifest->flush();
  }

  StoredContext ctx_;
  size_t chunkSize_;
  uint64_t position_;  // next archive offset to deliver
  uint64_t end_;       // one past the last archive offset to deliver
  size_t segment_ = 0;
  // Set from locate in the constructor and consumed by the first openSegment.
  uint64_t skip_ = 0;  // offset inside the first segment
  bool open_ = false;
  // Offset inside the current segment of the next byte to produce.
  uint64_t inSegment_ = 0;
  std::string record_;  // the current header or end record
  const ZipIndexEntry* dataEntry_ = nullptr;
  std::unique_ptr<ByteStream> file_;
  bool computingCrc_ = false;
  uint32_t crc_ = 0;
  bool zeroFill_ = false;  // lenient mode: the rest of the data segment is zeros
  bool anomaly_ = false;   // the member's bytes in this pass differ from the scan
  // CRCs of members whose bytes in this pass differ from the scan; they are never shared.
  std::unordered_map<size_t, uint32_t> passCrcs_;
  std::vector<char> buffer_;
  bool ended_ = false;
};

// ---- deflated archive pass -------------------------------------------------

class RawDeflater {
 public:
  RawDeflater() {
    // Level 9 with negative window bits (-15) gives raw deflate with no zlib header or trailer,
    // which is the form ZIP member data takes.
    if (deflateInit2(&stream_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw ContentError("Cannot initialise the deflate compressor");
    }
  }
  ~RawDeflater() { deflateEnd(&stream_); }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  // Each member starts an independent deflate stream while reusing the same allocation.
  void reset() { deflateReset(&stream_); }
  // Compresses `data` (finishing the stream when `finish`), appending the
  // output to `out`; returns the number of bytes appended.
  uint64_t compress(const char* data, size_t length, bool finish, std::string& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(length);
    uint64_t produced = 0;
    char buffer[65536];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw ContentError("Deflate compression failed");
      const size_t n = sizeof buffer - stream_.avail_out;
      out.append(buffer, n);
      produced += n;
      // Without finishing, the loop stops once all input is taken and the output buffer was not
      // filled, so nothing more is waiting. With finishing, it stops only at Z_STREAM_END,
      // draining all remaining output.
      if (finish ? rc == Z_STREAM_END : (stream_.avail_out != 0 && stream_.avail_in == 0)) break;
    }
    return produced;
  }

 private:
  z_stream stream_{};
};

}  // namespace

struct ZipDirSourceReader::DeflateState {
  // One per deflate reader, shared by all its passes. The cache outlives each pass so that later
  // passes can read it whole.
  std::shared_ptr<ReaderCache> cache = ReaderCache::create(true);
  std::mutex mutex;      // guards caching, and the cache's passage to complete
  bool caching = false;  // a pass is filling the cache
  // Atomic so size() can read it without the mutex. It is stored with release ordering once
  // finalize succeeds.
  std::atomic<uint64_t> size{SIZE_NOT_KNOWN};
};

namespace {

struct DeflateContext {
  std::shared_ptr<ZipDirSourceReader::DeflateState> state;
  std::shared_ptr<const FileSystem> fs;
  std::string root;
  bool flatRoot = false;
  bool strict = false;
};

// Produces a deflated archive, caching it when this pass owns the cache.
class DeflateZipStream : public ChunkStream {
 public:
  // caching is true only for the pass that claimed the cache in iterChunks.
  DeflateZipStream(DeflateContext context, size_t chunkSize, bool caching)
      : ctx_(std::move(context)), chunkSize_(chunkSize), caching_(caching) {}
  // A pass destroyed before completion leaves no partial cache and gives up its claim.
  ~DeflateZipStream() override { dropCache(); }

  bool next(std::string& chunk) override {
    if (done_) return false;
    try {
      while (out_.size() - outPos_ < chunkSize_ && !generated_) step();
      const size_t available = out_.size() - outPos_;
      // Nothing is left only after generation finished, so this is the end of the archive.
      if (available == 0) {
        complete();
        return false;
      }
      const size_t take = std::min(available, chunkSize_);
      chunk.assign(out_, outPos_, take);
      outPos_ += take;
      // The delivered prefix is erased only after four chunks, or when everything buffered has
      // been delivered; with 64 KiB chunks that is every 256 KiB. This avoids moving the buffer on
      // every chunk.
      if (outPos_ >= chunkSize_ * 4 || outPos_ == out_.size()) {
        out_.erase(0, outPos_);
        outPos_ = 0;
      }
      if (caching_) {
        if (ctx_.state->cache->cacheChunk(chunk)) {
          cached_ += take;
        } else {
          // The failed chunk is still returned to the consumer. Only the caching stops.
          releaseCacheClaim();  // the cache deleted its file; this pass carries on uncached
        }
      }
      return true;
    } catch (...) {
      // Any failure drops the partial cache and releases the claim before the exception
      // propagates.
      dropCache();
      throw;
    }
  }

 private:
  struct Member {
    // Gathered while the member's data is produced, then written into its data descriptor and its
    // central-directory header.
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint64_t lfhOffset = 0;
  };

  // Directories are stored: they have no data, and common unzip tools reject
  // a deflated member with zero bytes of compressed data.
  static uint16_t methodOf(const ZipRawEntry& e) { return e.isDir ? METHOD_STORED : METHOD_DEFLATED; }

  // offset_ counts every archive byte produced. Compressed data is appended to out_ by the
  // deflater directly, so readPiece and finishMember advance offset_ themselves.
  void emit(const std::string& bytes) {
    out_ += bytes;
    offset_ += bytes.size();
  }

  // Does one unit of work per call: the scan, then for each member its header and data pieces,
  // then one central-directory header per call, and finally the end records. The scan therefore
  // runs inside the first next() call.
  void step() {
    if (!scanned_) {
      entries_ = ZipDirSourceReader::scanFolder(*ctx_.fs, ctx_.root, ctx_.flatRoot);
      members_.resize(entries_.size());
      scanned_ = true;
      return;
    }
    if (next_ < entries_.size()) {
      if (!inMember_) {
        startMember();
      } else {
        readPiece();
      }
      return;
    }
    // The central directory starts right after the last member's descriptor, recorded once.
    if (centralNext_ == 0 && !centralStarted_) {
      centralStarted_ = true;
      centralDirStart_ = offset_;
    }
    if (centralNext_ < entries_.size()) {
      const ZipRawEntry& e = entries_[centralNext_];
      const Member& m = members_[centralNext_];
      emit(ZipMixin::centralDirHeader(e.arcname, e.isDir, methodOf(e), e.mtime, m.crc, m.compressedSize,
                                      m.uncompressedSize, m.lfhOffset));
      ++centralNext_;
      return;
    }
    // Every byte emitted since centralDirStart_ is a central-directory header.
    const uint64_t centralDirSize = offset_ - centralDirStart_;
    std::string end;
    ZipMixin::appendEndRecords(end, entries_.size(), centralDirStart_, centralDirSize);
    emit(end);
    generated_ = true;
  }

  // Header offset and sizes are collected afresh for each member. Changes are only reported here:
  // a deflate pass shares no CRCs, so it keeps no anomaly state.
  void startMember() {
    const ZipRawEntry& e = entries_[next_];
    Member& m = members_[next_];
    m = Member{};
    m.lfhOffset = offset_;
    if (!e.isDir) {
      if (auto change = detectChange(*ctx_.fs, e)) reportChange(ctx_.strict, *change, e);
      try {
        file_ = ctx_.fs->open(e.fsPath);
      } catch (const std::exception& ex) {
        if (ctx_.strict) strictReadFailure("File read", e);
        log().error("Error reading file {}: {}", displayPath(e), core::describe(ex));
        file_.reset();
      }
    }
    // The header passes 0 where the stored pass passes the data length. The real CRC and sizes
    // follow in the data descriptor once the data is compressed.
    emit(ZipMixin::localFileHeader(e.arcname, e.isDir, methodOf(e), e.mtime, 0, m.lfhOffset));
    if (e.isDir) {
      ++next_;
      return;
    }
    deflater_.reset();
    inMember_ = true;
    // With no file open, the member is closed at once, giving an empty deflate stream and a
    // descriptor with CRC 0 and size 0.
    if (!file_) finishMember();  // an unreadable file becomes an empty member
  }

  // Reads up to one chunk size per step. The CRC and uncompressed size cover the raw bytes, while
  // compressedSize counts the deflate output. A read of zero bytes, whether at end of file or
  // after a lenient error, finishes the member.
  void readPiece() {
    const ZipRawEntry& e = entries_[next_];
    Member& m = members_[next_];
    buffer_.resize(chunkSize_);
    size_t n = 0;
    try {
      n = file_->read(buffer_.data(), buffer_.size());
    } catch (const std::exception& ex) {
      if (ctx_.strict) strictReadFailure("File read", e);
      // What was read so far stays: the member ends there, with the CRC and
      // sizes of the bytes that were compressed, so the archive stays valid.
      log().error("Error reading file {}: {}", displayPath(e), core::describe(ex));
      n = 0;
    }
    if (n == 0) {
      finishMember();
      return;
    }
    m.crc = crc32Update(m.crc, buffer_.data(), n);
    m.uncompressedSize += n;
    const uint64_t produced = deflater_.compress(buffer_.data(), n, false, out_);
    m.compressedSize += produced;
    offset_ += produced;
  }

  void finishMember() {
    Member& m = members_[next_];
    // Finishing flushes what the deflater still holds and ends the member's stream.
    const uint64_t produced = deflater_.compress(nullptr, 0, true, out_);
    m.compressedSize += produced;
    offset_ += produced;
    // The descriptor takes its ZIP64 form when either size passes the limit.
    const bool zip64 = exceedsZip64Limit(m.compressedSize) || exceedsZip64Limit(m.uncompressedSize);
    emit(ZipMixin::dataDescriptor(m.crc, m.compressedSize, m.uncompressedSize, zip64));
    file_.reset();
    inMember_ = false;
    ++next_;
  }

  // Finalizing happens under the mutex so iterChunks never sees a half-finished cache. The size is
  // published only when finalize succeeds, but the claim is cleared either way so a later pass may
  // try caching again.
  void complete() {
    done_ = true;
    if (!caching_) return;
    auto& state = *ctx_.state;
    std::lock_guard lock(state.mutex);
    if (state.cache->finalize()) {
      state.size.store(cached_, std::memory_order_release);
      log().debug("Deflated archive cached ({} bytes)", cached_);
    }
    state.caching = false;
    caching_ = false;
  }

  // The claim is cleared under the same mutex that iterChunks holds when it claims the cache.
  void releaseCacheClaim() {
    caching_ = false;
    std::lock_guard lock(ctx_.state->mutex);
    ctx_.state->caching = false;
  }

  // A pass that fails or is abandoned leaves no partial cache behind.
  void dropCache() {
    // A no-op once the pass has completed or released its claim, so the destructor may always call
    // it.
    if (!caching_) return;
    ctx_.state->cache->cleanup();
    releaseCacheClaim();
  }

  DeflateContext ctx_;
  size_t chunkSize_;
  bool caching_;
  uint64_t cached_ = 0;
  bool done_ = false;
  bool scanned_ = false;
  bool generated_ = false;
  std::vector<ZipRawEntry> entries_;
  std::vector<Member> members_;
  size_t next_ = 0;  // the member being produced
  bool inMember_ = false;
  std::unique_ptr<ByteStream> file_;
  RawDeflater deflater_;
  bool centralStarted_ = false;
  size_t centralNext_ = 0;
  uint64_t centralDirStart_ = 0;
  uint64_t offset_ = 0;  // archive bytes produced so far
  // Grows by a whole piece's compressed output at a time and is compacted in next().
  std::string out_;      // produced, not yet delivered (from outPos_)
  size_t outPos_ = 0;
  std::vector<char> buffer_;
};

// Delivers one member's bytes: a stored pass limited to its data.
class MemberStream : public ChunkStream {
 public:
  // Drops the inner pass as soon as it is exhausted, releasing its file handle, so later calls
  // return false without reaching it.
  explicit MemberStream(std::unique_ptr<ChunkStream> inner) : inner_(std::move(inner)) {}
  bool next(std::string& chunk) override {
    if (!inner_) return false;
    if (inner_->next(chunk)) return true;
    inner_.reset();
    return false;
  }

 private:
  std::unique_ptr<ChunkStream> inner_;
};

// Gives the key for the index cache and the manifest name. A virtual folder includes each
// top-level name-to-path mapping, so two virtual folders with the same root but different mappings
// differ. A local folder uses its real path, falling back to root. A remote folder includes the
// file-system object's address.
std::string folderIdentity(const FileSystem& fs, const std::string& root) {
  if (const auto* virt = dynamic_cast<const VirtualFileSystem*>(&fs)) {
    std::string identity = "virtual:" + root;
    for (const auto& [name, path] : virt->topLevelFiles()) identity += "\nf:" + name + "=" + path;
    for (const auto& [name, path] : virt->topLevelDirs()) identity += "\nd:" + name + "=" + path;
    return identity;
  }
  if (dynamic_cast<const LocalFileSystem*>(&fs)) return fs.realPath(root).value_or(root);
  // A remote folder: one identity per file-system object.
  return fmt::format("remote:{}:{}:{}", static_cast<const void*>(&fs), fs.rootName(), root);
}

}  // namespace

// ---- scanning -----------------------------------------------------------

bool ZipDirSourceReader::isSafeMemberName(std::string_view arcname) {
  // Rejects empty names, names longer than the 16-bit ZIP name field allows, absolute names,
  // backslashes, NUL bytes and invalid UTF-8. Each slash-separated part must be non-empty and
  // neither "." nor "..": "a/b/" passes, while "a//b", "./a" and "a/../b" fail.
  if (arcname.empty() || arcname.size() > 0xFFFF || arcname.front() == '/') return false;
  if (arcname.find('\\') != std::string_view::npos || arcname.find('\0') != std::string_view::npos)
    return false;
  if (!core::isValidUtf8(arcname)) return false;
  std::string_view rest = arcname;
  // Only one trailing slash is removed, so "a//" leaves an empty part and is rejected.
  if (rest.back() == '/') rest.remove_suffix(1);  // a directory member
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::vector<ZipRawEntry> ZipDirSourceReader::scanFolder(const FileSystem& fs, const std::string& root,
                                                        bool flatRoot,
                                                        SourceReaderProgressReporter* progressReporter) {
  // Calls finish on every exit, including when the walk or a sort throws.
  struct Finish {
    SourceReaderProgressReporter* reporter;
    ~Finish() {
      if (reporter) reporter->finish();
    }
  } finish{progressReporter};
  if (progressReporter) progressReporter->start("scan", std::nullopt, "entries");

  const std::string rootName = fs.rootName();
  // Only a local walk from an absolute, already normalized root counts as local; it skips the
  // per-file realPath call below.
  const bool local = dynamic_cast<const LocalFileSystem*>(&fs) != nullptr && posix_path::isAbsolute(root) &&
                     posix_path::normPath(root) == root;
  std::vector<ZipRawEntry> entries;
  uint64_t bytesSeen = 0;
  auto accept = [&](const std::string& arcname) {
    if (isSafeMemberName(arcname)) return true;
    log().warning("Skipping {}: the name is not a safe archive member name", arcname);
    return false;
  };
  auto walk = fs.walk(root);
  while (auto dir = walk->next()) {
    std::string rel = fs.relPath(dir->dirPath, root);
    if (rel == ".") rel.clear();
    std::string prefix;
    // With flatRoot, members sit at the top level of the archive; otherwise every name is under
    // the root's name.
    if (flatRoot) {
      if (!rel.empty()) prefix = rel + "/";
    } else {
      prefix = rootName + "/" + (rel.empty() ? "" : rel + "/");
    }
    // Sorting within each directory and stable-sorting the whole list by member name below makes
    // the order independent of the walk's order, and so keeps the fingerprint and layout stable
    // between scans.
    std::sort(dir->dirNames.begin(), dir->dirNames.end());
    std::sort(dir->fileNames.begin(), dir->fileNames.end());
    const size_t before = entries.size();
    for (const auto& name : dir->dirNames) {
      std::string arcname = prefix + name + "/";
      if (!accept(arcname)) continue;
      ZipRawEntry& e = entries.emplace_back();
      e.arcname = std::move(arcname);
      e.isDir = true;
    }
    for (const auto& name : dir->fileNames) {
      std::string arcname = prefix + name;
      if (!accept(arcname)) continue;
      ZipRawEntry& e = entries.emplace_back();
      e.arcname = std::move(arcname);
      e.fsPath = fs.joinPath(dir->dirPath, name);
      // A local walk from a normalized absolute root already yields the real
      // path; keeping it once saves memory and a normalization per file.
      if (!local) {
        e.path = fs.realPath(e.fsPath);
        // A real path equal to fsPath is dropped, so displayPath falls back to fsPath.
        if (e.path == e.fsPath) e.path.reset();
      }
      // A file whose stat fails stays in the list with default size and mtime; the transfer-time
      // checks then report it.
      try {
        const Stat st = fs.stat(e.fsPath);
        e.size = st.size;
        e.mtime = st.mtime;
        bytesSeen += st.size;
      } catch (const std::exception& ex) {
        log().warning("Cannot access file {}: {}", displayPath(e), core::describe(ex));
      }
    }
    if (progressReporter && entries.size() > before)
      progressReporter->advance(entries.size() - before, bytesSeen);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ZipRawEntry& a, const ZipRawEntry& b) { return a.arcname < b.arcname; });
  return entries;
}

// ---- the reader -----------------------------------------------------------

ZipDirSourceReader::ZipDirSourceReader(std::string path, const DownloadName& fileName,
                                       const std::string& compression, std::optional<bool> strictMode,
                                       std::shared_ptr<const FileSystem> fileSystem, bool flatRoot,
                                       SourceReaderProgressReporter* progressReporter)
    : SourceReader(path, "application/zip", compression == "store", compression == "store"),
      fs_(fileSystem ? std::move(fileSystem) : std::make_shared<LocalFileSystem>(path)),
      compression_(compression),
      strictMode_(strictMode.value_or(compression == "store")),
      flatRoot_(flatRoot) {
  // The name comes from a given string, or from a non-empty name function, or else from the root's
  // name; an empty, "." or ".." root name becomes "archive". The result always ends in ".zip".
  if (!fs_->isDir(path)) throw InvalidArgumentError(console::_f("Not a directory: {}", path));
  if (compression_ != "store" && compression_ != "deflate") {
    throw InvalidArgumentError("Invalid compression: " + compression_);
  }
  std::string name;
  if (const auto* text = std::get_if<std::string>(&fileName)) {
    name = *text;
  } else if (const auto* fn = std::get_if<std::function<std::string()>>(&fileName); fn && *fn) {
    name = (*fn)();
  } else {
    name = fs_->rootName();
    if (name.empty() || name == "." || name == "..") name = "archive";
  }
  resolveContentName(withZipSuffix(std::move(name)), {});

  root_ = fs_->normPath(path);
  // For a local folder the real path becomes the root, so different paths to the same folder share
  // one identity.
  if (dynamic_cast<const LocalFileSystem*>(fs_.get())) root_ = fs_->realPath(path).value_or(root_);
  identity_ = folderIdentity(*fs_, root_);

  // Deflate mode stops here: no scan, fingerprint, index or manifest, and the size stays unknown
  // until a pass has cached the archive.
  if (compression_ == "deflate") {
    deflate_ = std::make_shared<DeflateState>();
    return;
  }
  auto raw = scanFolder(*fs_, root_, flatRoot_, progressReporter);
  fingerprint_ = computeMetadataHash(raw);
  // An index built by another reader is reused only when its fingerprint matches this scan;
  // otherwise a new index is built and replaces it in the cache.
  index_ = cachedIndex(identity_, *fingerprint_);
  if (!index_) {
    index_ = SegmentIndex::build(std::move(raw), ZipMixin::storedRecordLengths());
    storeIndex(identity_, index_);
  }
  const auto settings = ZipCrcManifestSettings::fromEnvironment();
  if (settings.enabled) {
    const bool local = dynamic_cast<const LocalFileSystem*>(fs_.get()) != nullptr;
    // Only a local folder offers its parent directory as a manifest location; a remote folder
    // passes an empty parent, which the chooser skips.
    const std::string parent = local ? posix_path::dirName(root_) : std::string();
    const std::string dir = chooseZipCrcManifestDirectory(settings.directory, parent);
    const std::string base = fs_->baseName(root_);
    manifest_ =
        ZipCrcManifest::open(posix_path::join(dir, zipCrcManifestFileName(base, identity_, *fingerprint_)),
                             identity_, *fingerprint_, settings.flushInterval);
    // Pre-filling sets CRCs on the shared index, so other readers holding the same index see them
    // too. Entries that already have a CRC are left alone, and directories get 0.
    if (manifest_->size() > 0) {
      for (const auto& entry : index_->entries()) {
        if (entry.crc()) continue;
        if (entry.isDir) {
          entry.setCrc(0);
        } else if (auto crc = manifest_->lookup(entry.arcname)) {
          entry.setCrc(*crc);
        }
      }
    }
  }
  setSize(index_->totalSize());
  log().debug("Folder {} as a {}-byte archive of {} members", root_, index_->totalSize(),
              index_->entries().size());
}

ZipDirSourceReader::~ZipDirSourceReader() = default;

// In deflate mode the size stays absent until a pass has completed and finalized the cache.
std::optional<uint64_t> ZipDirSourceReader::size() const {
  if (deflate_) {
    const uint64_t size = deflate_->size.load(std::memory_order_acquire);
    if (size == SIZE_NOT_KNOWN) return std::nullopt;
    return size;
  }
  return SourceReader::size();
}

std::string ZipDirSourceReader::file() const { return fs_->baseName(root_); }

std::string ZipDirSourceReader::directory() const {
  // A root with no slash has no directory part, so an empty string is returned.
  if (root_.find('/') == std::string::npos) return {};
  return fs_->dirName(root_);
}

std::unique_ptr<ChunkStream> ZipDirSourceReader::iterChunks(size_t chunkSize, uint64_t start) {
  if (chunkSize == 0) throw InvalidArgumentError("Chunk size must be positive");
  // A complete cache is served directly. Otherwise one pass at a time claims it under the mutex,
  // and any other pass streams uncached.
  if (deflate_) {
    if (start > 0) throw InvalidArgumentError("Range/offset resume only supported for store mode");
    bool caching = false;
    {
      std::lock_guard lock(deflate_->mutex);
      if (deflate_->cache->isComplete()) return deflate_->cache->read(0, chunkSize);
      if (!deflate_->caching && deflate_->cache->startCaching("zip_deflate_", ".zip")) {
        deflate_->caching = true;
        caching = true;
      }
    }
    if (!caching) log().debug("Another pass is filling the deflate cache; streaming this one uncached");
    return std::make_unique<DeflateZipStream>(DeflateContext{deflate_, fs_, root_, flatRoot_, strictMode_},
                                              chunkSize, caching);
  }
  if (!index_) throw ContentError("SegmentIndex not available for store mode");
  const uint64_t total = index_->totalSize();
  // start is clamped to the total, so a start at or past the end gives a stream that ends at once.
  return std::make_unique<StoredZipStream>(StoredContext{index_, fs_, manifest_, strictMode_}, chunkSize,
                                           std::min(start, total), total);
}

bool ZipDirSourceReader::validateIntegrity(uint64_t, std::optional<double>,
                                           const std::optional<std::string>& storedMetadataHash,
                                           bool raiseOnError) const {
  // Deflate mode has no fingerprint, and a missing stored hash gives nothing to compare, so both
  // pass.
  if (deflate_ || !storedMetadataHash) return true;
  if (*storedMetadataHash == fingerprint_) return true;
  if (raiseOnError)
    throw FolderChangedException(console::_("Folder contents have changed (files added/removed/modified)"),
                                 path());
  return false;
}

std::optional<std::string> ZipDirSourceReader::getMetadataHash() const { return fingerprint_; }

ManifestEntry ZipDirSourceReader::getManifestEntry(const std::string& name) const {
  // Member lookups need the index, which only store mode builds.
  if (!index_) throw NotFoundError("No index available (deflate mode)", ENOENT);
  const ZipIndexEntry& entry = index_->getEntry(name);
  return ManifestEntry{entry.arcname, entry.dataLength, entry.mtime};
}

std::unique_ptr<ChunkStream> ZipDirSourceReader::iterFileChunks(const std::string& name, size_t chunkSize,
                                                                uint64_t start, uint64_t inclusiveEnd) {
  if (chunkSize == 0) throw InvalidArgumentError("Chunk size must be positive");
  if (!index_) throw NotFoundError("No index available (deflate mode)", ENOENT);
  const ZipIndexEntry& entry = index_->getEntry(name);
  const uint64_t size = entry.dataLength;
  // An empty member always fails here, because even start 0 is not below size 0.
  if (start >= size)
    throw InvalidArgumentError(fmt::format("Start offset {} beyond file size {}", start, size));
  // The inclusive end is clamped to the member's last byte and mapped to archive offsets. Example:
  // dataOffset 1000, size 500, start 100 and a large inclusiveEnd give end 499 and the range
  // [1100, 1500). Only a range from start 0 to the last byte computes and shares a CRC.
  const uint64_t end = std::min(inclusiveEnd, size - 1);
  const uint64_t base = *entry.dataOffset;
  return std::make_unique<MemberStream>(std::make_unique<StoredZipStream>(
      StoredContext{index_, fs_, manifest_, strictMode_}, chunkSize, base + start, base + end + 1));
}

std::vector<ManifestEntry> ZipDirSourceReader::manifest() const {
  std::vector<ManifestEntry> members;
  // Empty in deflate mode, which has no index.
  if (!index_) return members;
  members.reserve(index_->entries().size());
  for (const auto& e : index_->entries()) members.push_back(ManifestEntry{e.arcname, e.dataLength, e.mtime});
  return members;
}

std::optional<std::string> ZipDirSourceReader::crcManifestPath() const {
  if (!manifest_) return std::nullopt;
  return manifest_->path();
}

void ZipDirSourceReader::flushCrcManifest() const {
  // Blocks until pending CRCs are written or the attempt failed; a no-op without a manifest.
  if (manifest_) manifest_->flush();
}

}  // namespace ovd::content
