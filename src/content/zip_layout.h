// The byte layout of the ZIP archives a shared folder is delivered as, and
// the segment index that maps every byte offset of a stored archive to the
// record it falls in.
//
// The archive is never written to disk. Every member has a local header
// without sizes (general-purpose bit 3 set), its data, and a data descriptor
// that carries the CRC-32 and the sizes; then come the central directory and
// the end records, switched to their ZIP64 forms where a count, a size or an
// offset no longer fits. All integers are little-endian; names are UTF-8.
// The index only computes positions; the folder reader produces the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovd::content {

// Sizes and offsets at or above this value need their ZIP64 forms.
inline constexpr uint64_t ZIP64_LIMIT = 0xFFFFFFFFu;
// More members than this need the ZIP64 end records.
inline constexpr uint64_t ZIP64_ENTRY_COUNT_LIMIT = 65535;
// General-purpose bit 3: sizes and CRC follow the data in a descriptor.
inline constexpr uint16_t DATA_DESCRIPTOR_FLAG = 8;
// General-purpose bit 11: the name is UTF-8.
inline constexpr uint16_t UTF8_FLAG = 2048;
inline constexpr uint16_t METHOD_STORED = 0;
inline constexpr uint16_t METHOD_DEFLATED = 8;

inline constexpr uint32_t LOCAL_HEADER_FIXED_LENGTH = 30;
inline constexpr uint32_t CENTRAL_HEADER_FIXED_LENGTH = 46;
inline constexpr uint32_t DESCRIPTOR_LENGTH = 16;
inline constexpr uint32_t ZIP64_DESCRIPTOR_LENGTH = 24;
inline constexpr uint32_t ZIP64_EOCD_LENGTH = 56;
inline constexpr uint32_t ZIP64_LOCATOR_LENGTH = 20;
inline constexpr uint32_t EOCD_LENGTH = 22;

// A value "exceeds" when it is at least ZIP64_LIMIT (0xFFFFFFFF itself counts,
// since the 32-bit fields use it as the "see ZIP64" marker).
constexpr bool exceedsZip64Limit(uint64_t value) { return value >= ZIP64_LIMIT; }
// The entry count exceeds when it is above 65,535 (65,535 itself still fits).
constexpr bool exceedsZip64EntryCount(uint64_t count) { return count > ZIP64_ENTRY_COUNT_LIMIT; }

// What a run of archive bytes is, numbered 1 to 7 in archive order.
enum class SegmentType : uint8_t {
  LFH = 1,        // local file header
  FILE_DATA,      // a member's data
  DESCRIPTOR,     // data descriptor
  CENTRAL_DIR,    // one central-directory header
  ZIP64_EOCD,     // ZIP64 end-of-central-directory record
  ZIP64_LOCATOR,  // ZIP64 end-of-central-directory locator
  EOCD,           // end-of-central-directory record
};

// "LFH", "FILE_DATA", ...
std::string_view segmentTypeName(SegmentType type);

// One record or data run of a stored archive. Segments are contiguous, in
// ascending offset order, and never empty.
struct Segment {
  SegmentType type = SegmentType::LFH;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<uint32_t> entryIndex;  // absent for the three end records
};

// One file or sub-directory found by a folder scan.
struct ZipRawEntry {
  // Local operating-system path of the member: absent for remote systems,
  // and absent when it is `fsPath` itself (the local file system).
  std::optional<std::string> path;
  std::string fsPath;   // path inside the reader's file system (files)
  std::string arcname;  // "/"-separated UTF-8 member name; directories end with "/"
  bool isDir = false;
  uint64_t size = 0;            // at scan time; 0 for directories and unexaminable files
  std::optional<double> mtime;  // seconds; absent for directories and unexaminable files
};

// A raw entry with its place in the stored archive. Everything but the CRC is
// fixed when the index is built; the CRC goes from unknown to known once and
// may be set from any thread (the value is the same whoever computes it).
// `arcname` holds the UTF-8 bytes written into the headers.
struct ZipIndexEntry : ZipRawEntry {
  ZipIndexEntry() = default;
  ZipIndexEntry(const ZipIndexEntry& other);
  ZipIndexEntry& operator=(const ZipIndexEntry& other);

  size_t index = 0;                          // position in the sorted entry list
  uint64_t lfhOffset = 0;                    // offset of the local header
  uint32_t lfhLength = 0;                    // 30 + name length
  std::optional<uint64_t> dataOffset;        // files only
  uint64_t dataLength = 0;                   // the file size (0 for directories)
  std::optional<uint64_t> descriptorOffset;  // files only
  uint32_t descriptorLength = 0;             // 16 or 24 for files, 0 for directories
  bool needsZip64Descriptor = false;         // the descriptor has 8-byte sizes
  uint64_t centralDirOffset = 0;
  uint32_t centralDirLength = 0;

  // The CRC-32 of the data, once known.
  std::optional<uint32_t> crc() const;
  void setCrc(uint32_t crc) const;

 private:
  static constexpr uint64_t CRC_UNKNOWN = ~uint64_t{0};
  mutable std::atomic<uint64_t> crc_{CRC_UNKNOWN};
};

// The record lengths the index lays out; supplied by the format
// (ZipMixin::storedRecordLengths()), so that the index knows no record layout.
struct ZipRecordLengths {
  // Local header of an entry whose offsets are set up to lfhOffset.
  std::function<uint64_t(const ZipIndexEntry&)> localHeader;
  // Data descriptor of a file entry (0: none).
  std::function<uint64_t(const ZipIndexEntry&)> descriptor;
  // Central-directory header of a fully placed entry.
  std::function<uint64_t(const ZipIndexEntry&)> centralHeader;
  // The end records, in order, given the entry count, the central directory's
  // start and size, and whether any file's size exceeds the limit.
  std::function<std::vector<std::pair<SegmentType, uint64_t>>(uint64_t entryCount, uint64_t centralDirStart,
                                                              uint64_t centralDirSize, bool anyFileExceeds)>
      endRecords;
};

// Lower-case hex SHA-256 over the entries sorted by arcname: for each, the
// UTF-8 arcname, the size (8 bytes, unsigned little-endian) and, only when
// present, the modification time in integer nanoseconds (8 bytes, signed
// little-endian, truncated toward zero). The folder fingerprint.
std::string computeMetadataHash(const std::vector<ZipRawEntry>& rawEntries);

// The coordinate table of one stored archive. Immutable once built (apart from
// the entries' CRCs) and safe to share between threads and readers.
class SegmentIndex {
 public:
  // Where an offset falls.
  struct Location {
    const Segment* segment = nullptr;
    const ZipIndexEntry* entry = nullptr;  // absent for the end records
    uint64_t offsetInSegment = 0;
    size_t segmentIndex = 0;
  };

  // Lays out the archive for `rawEntries` (sorted by arcname here, in
  // code-point order) with the given record lengths. Throws
  // InvalidArgumentError for a member name longer than 65,535 bytes or more
  // members than 32-bit indexes hold.
  static std::shared_ptr<SegmentIndex> build(std::vector<ZipRawEntry> rawEntries,
                                             const ZipRecordLengths& lengths);

  // The segment holding `offset` (binary search). Throws InvalidArgumentError
  // "Offset {offset} out of range [0, {totalSize})".
  Location locate(uint64_t offset) const;
  // The member named `arcname` (binary search over the sorted entries).
  // Throws NotFoundError "File not found in ZIP: {arcname}".
  const ZipIndexEntry& getEntry(std::string_view arcname) const;
  // Like getEntry, without throwing.
  const ZipIndexEntry* findEntry(std::string_view arcname) const;

  const std::vector<ZipIndexEntry>& entries() const { return entries_; }
  const std::vector<Segment>& segments() const { return segments_; }
  uint64_t totalSize() const { return totalSize_; }
  uint64_t centralDirStart() const { return centralDirStart_; }
  uint64_t centralDirSize() const { return centralDirSize_; }
  const std::string& metadataHash() const { return metadataHash_; }

 private:
  std::vector<ZipIndexEntry> entries_;
  std::vector<Segment> segments_;
  uint64_t totalSize_ = 0;
  uint64_t centralDirStart_ = 0;
  uint64_t centralDirSize_ = 0;
  std::string metadataHash_;
};

// DOS time and date of a modification time in seconds: local calendar time
// with the year clamped into 1980..2107. An absent time, one of 0 or less, or
// one the platform cannot convert gives time 0 and date 33 (1 January 1980).
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 33;
};
DosDateTime toDosDateTime(std::optional<double> mtime);

// The record builders. Pure functions of their arguments.
struct ZipMixin {
  // Local header: no sizes, no CRC, never an extra field. Version 45 when
  // `sizeForVersion` or `lfhOffset` exceeds the limit (pass 0 as the size in a
  // deflated archive), else 20.
  static std::string localFileHeader(std::string_view name, bool isDir, uint16_t method,
                                     std::optional<double> mtime, uint64_t sizeForVersion,
                                     uint64_t lfhOffset);
  // Data descriptor: 16 bytes, or 24 with 8-byte sizes when `zip64`.
  static std::string dataDescriptor(uint32_t crc, uint64_t compressedSize, uint64_t uncompressedSize,
                                    bool zip64);
  // Central header with a ZIP64 extra field holding, in this order, the
  // uncompressed size, the compressed size and the local header offset, each
  // only when it exceeds the limit (its 32-bit field then reads 0xFFFFFFFF).
  static std::string centralDirHeader(std::string_view name, bool isDir, uint16_t method,
                                      std::optional<double> mtime, uint32_t crc, uint64_t compressedSize,
                                      uint64_t uncompressedSize, uint64_t lfhOffset);
  // The length centralDirHeader() produces.
  static uint64_t centralDirHeaderLength(size_t nameLength, uint64_t compressedSize,
                                         uint64_t uncompressedSize, uint64_t lfhOffset);
  static std::string zip64EndRecord(uint64_t entryCount, uint64_t centralDirSize, uint64_t centralDirOffset);
  // `zip64EndRecordOffset` is the end of the central directory.
  static std::string zip64Locator(uint64_t zip64EndRecordOffset);
  // Counts capped at 65,535, size and offset capped at 0xFFFFFFFF.
  static std::string endRecord(uint64_t entryCount, uint64_t centralDirSize, uint64_t centralDirOffset);
  // The deflated-archive rule: more than 65,535 entries, or the central
  // directory's size, start or end exceeds the limit.
  static bool needsZip64EndRecords(uint64_t entryCount, uint64_t centralDirStart, uint64_t centralDirSize);
  // Appends the end records of a streamed (deflated) archive whose central
  // directory has just been written; ZIP64 records by the deflated rule.
  static void appendEndRecords(std::string& buffer, uint64_t entryCount, uint64_t centralDirStart,
                               uint64_t centralDirSize);
  // The record lengths of a stored archive, for SegmentIndex::build.
  static const ZipRecordLengths& storedRecordLengths();
};

}  // namespace ovd::content
