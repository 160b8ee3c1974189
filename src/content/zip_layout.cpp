/*
 * Lays out a stored (uncompressed) ZIP archive as a table of contiguous byte segments, and builds
 * the bytes of each ZIP record. SegmentIndex::build sorts the scanned entries by arcname and
 * hashes their metadata. It then places every local header, data run and descriptor in one pass,
 * every central-directory header in a second pass, and the end records last. Every length comes
 * from a ZipRecordLengths, so layout and encoding stay apart. storedRecordLengths derives those
 * lengths from the same helpers the ZipMixin builders use, so the positions computed here must
 * keep matching the bytes the builders later emit. The CRCs inside the entries are the only state
 * that changes after build, and they are held in atomics.
 */
#include "content/zip_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "content/errors.h"
#include "crypto/hasher.h"

namespace ovd::content {

namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074B50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
constexpr uint32_t ZIP64_EOCD_SIGNATURE = 0x06064B50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
constexpr uint32_t EOCD_SIGNATURE = 0x06054B50;
// Version needed to extract: 20 for plain records, 45 once any ZIP64 field or record is involved.
constexpr uint16_t VERSION_DEFAULT = 20;
constexpr uint16_t VERSION_ZIP64 = 45;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
// External attribute bits written into the central header: the directory bit for directories, the
// archive bit for files.
constexpr uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t ATTRIBUTE_ARCHIVE = 0x20;

// Little-endian writer into a text used as a byte buffer.
class Bytes {
 public:
  // Callers pass the exact or maximum record length, so the appends below do not reallocate.
  explicit Bytes(size_t reserve) { out_.reserve(reserve); }
  Bytes& u16(uint16_t v) { return put(v, 2); }
  Bytes& u32(uint32_t v) { return put(v, 4); }
  Bytes& u64(uint64_t v) { return put(v, 8); }
  Bytes& raw(std::string_view data) {
    out_.append(data);
    return *this;
  }
  // Moves the buffer out, so call it once, as the last step of a chain.
  std::string take() { return std::move(out_); }

 private:
  // Writes the low byte first; for example, u16(0x1234) appends 0x34 and then 0x12.
  Bytes& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string out_;
};

// A value at or above the limit becomes the 0xFFFFFFFF marker, which tells readers to look in the
// ZIP64 extra field or record; a 5 GiB size is written as 0xFFFFFFFF.
uint32_t capped32(uint64_t value) { return exceedsZip64Limit(value) ? 0xFFFFFFFFu : uint32_t(value); }
uint16_t cappedCount(uint64_t count) {
  // Counts above 65,535 are written as 65,535; the real count then lives in the ZIP64 end record.
  return exceedsZip64EntryCount(count) ? uint16_t(ZIP64_ENTRY_COUNT_LIMIT) : uint16_t(count);
}
// Only files set the descriptor bit, because only files are followed by a descriptor carrying the
// CRC and sizes; directories carry just the UTF-8 bit.
uint16_t flagsFor(bool isDir) { return isDir ? UTF8_FLAG : uint16_t(UTF8_FLAG | DATA_DESCRIPTOR_FLAG); }

// Throws rather than truncating, because the name length is a 16-bit field in both headers.
uint16_t nameLength(std::string_view name) {
  if (name.size() > 0xFFFF)
    throw InvalidArgumentError(fmt::format("Member name too long: {} bytes", name.size()));
  return static_cast<uint16_t>(name.size());
}

// Length of the ZIP64 extra field a central header needs (0: none).
uint64_t zip64ExtraLength(uint64_t compressedSize, uint64_t uncompressedSize, uint64_t lfhOffset) {
  // Eight bytes for each value that exceeds the limit, plus 4 for the tag and size fields. A
  // 5e9-byte stored file at a small offset exceeds twice, giving 4 + 16 = 20.
  uint64_t data = (exceedsZip64Limit(uncompressedSize) ? 8 : 0) +
                  (exceedsZip64Limit(compressedSize) ? 8 : 0) + (exceedsZip64Limit(lfhOffset) ? 8 : 0);
  return data == 0 ? 0 : 4 + data;
}

// Same byte order as Bytes::put, used for the fingerprint buffer.
void appendLittleEndian64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string_view segmentTypeName(SegmentType type) {
  switch (type) {
    case SegmentType::LFH:
      return "LFH";
    case SegmentType::FILE_DATA:
      return "FILE_DATA";
    case SegmentType::DESCRIPTOR:
      return "DESCRIPTOR";
    case SegmentType::CENTRAL_DIR:
      return "CENTRAL_DIR";
    case SegmentType::ZIP64_EOCD:
      return "ZIP64_EOCD";
    case SegmentType::ZIP64_LOCATOR:
      return "ZIP64_LOCATOR";
    case SegmentType::EOCD:
      return "EOCD";
  }
  // Reached only for a value outside the enumerators.
  return "UNKNOWN";
}

// ---- ZipIndexEntry ------------------------------------------------------

ZipIndexEntry::ZipIndexEntry(const ZipIndexEntry& other)
    : ZipRawEntry(other),
      index(other.index),
      lfhOffset(other.lfhOffset),
      lfhLength(other.lfhLength),
      dataOffset(other.dataOffset),
      dataLength(other.dataLength),
      descriptorOffset(other.descriptorOffset),
      descriptorLength(other.descriptorLength),
      needsZip64Descriptor(other.needsZip64Descriptor),
      centralDirOffset(other.centralDirOffset),
      centralDirLength(other.centralDirLength),
      crc_(other.crc_.load(std::memory_order_acquire)) {}

// std::atomic cannot be copied, so the CRC is carried across with an explicit load and store;
// building a full copy first means the CRC is read only once.
ZipIndexEntry& ZipIndexEntry::operator=(const ZipIndexEntry& other) {
  if (this != &other) {
    ZipIndexEntry copy(other);
    static_cast<ZipRawEntry&>(*this) = std::move(static_cast<ZipRawEntry&>(copy));
    index = copy.index;
    lfhOffset = copy.lfhOffset;
    lfhLength = copy.lfhLength;
    dataOffset = copy.dataOffset;
    dataLength = copy.dataLength;
    descriptorOffset = copy.descriptorOffset;
    descriptorLength = copy.descriptorLength;
    needsZip64Descriptor = copy.needsZip64Descriptor;
    centralDirOffset = copy.centralDirOffset;
    centralDirLength = copy.centralDirLength;
    crc_.store(copy.crc_.load(std::memory_order_acquire), std::memory_order_release);
  }
  return *this;
}

// The sentinel is all ones in 64 bits, which no 32-bit CRC can equal, so "unknown" never collides
// with a real checksum.
std::optional<uint32_t> ZipIndexEntry::crc() const {
  uint64_t value = crc_.load(std::memory_order_acquire);
  if (value == CRC_UNKNOWN) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Const because crc_ is mutable; the release store pairs with the acquire load in crc(). A later
// call overwrites an earlier one.
void ZipIndexEntry::setCrc(uint32_t crc) const { crc_.store(crc, std::memory_order_release); }

// ---- fingerprint ----------------------------------------------------------

std::string computeMetadataHash(const std::vector<ZipRawEntry>& rawEntries) {
  // Sorting pointers leaves the caller's vector untouched; the stable sort keeps duplicate names
  // in input order, so the hash stays deterministic.
  std::vector<const ZipRawEntry*> sorted;
  sorted.reserve(rawEntries.size());
  for (const auto& e : rawEntries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ZipRawEntry* a, const ZipRawEntry* b) { return a->arcname < b->arcname; });
  crypto::Hasher sha(crypto::HashAlgorithm::SHA256);
  std::string buffer;
  for (const ZipRawEntry* e : sorted) {
    // Each entry adds its fields back to back, with no separators or length prefixes.
    buffer.clear();
    buffer.append(e->arcname);
    appendLittleEndian64(buffer, e->size);
    // An absent mtime adds no bytes, which differs from an mtime of 0, which adds eight zero
    // bytes.
    if (e->mtime) {
      // For example, an mtime of 1.5 seconds gives 1,500,000,000 ns; trunc rounds toward zero for
      // negative times.
      const double ns = std::trunc(*e->mtime * 1e9);
      // NaN, infinity and magnitudes past about 9.2e18 fall back to 0, keeping the cast to int64_t
      // within range.
      const int64_t nanoseconds =
          std::isfinite(ns) && std::fabs(ns) < 9.2e18 ? static_cast<int64_t>(ns) : int64_t{0};
      // Negative nanoseconds are written in two's complement through the unsigned cast.
      appendLittleEndian64(buffer, static_cast<uint64_t>(nanoseconds));
    }
    sha.update(buffer);
  }
  return sha.hexDigest();
}

// ---- SegmentIndex ---------------------------------------------------------

std::shared_ptr<SegmentIndex> SegmentIndex::build(std::vector<ZipRawEntry> rawEntries,
                                                  const ZipRecordLengths& lengths) {
  // Entry indexes are stored as uint32_t in each Segment, so the member count is bounded here.
  if (rawEntries.size() > std::numeric_limits<uint32_t>::max() - 1) {
    throw InvalidArgumentError("Too many members for one archive");
  }
  // This order is what findEntry's binary search relies on, and it fixes the member order in the
  // archive.
  std::stable_sort(rawEntries.begin(), rawEntries.end(),
                   [](const ZipRawEntry& a, const ZipRawEntry& b) { return a.arcname < b.arcname; });
  auto index = std::make_shared<SegmentIndex>();
  // Hashed before the entries are moved out of rawEntries below.
  index->metadataHash_ = computeMetadataHash(rawEntries);
  index->entries_.reserve(rawEntries.size());
  // At most four segments per member (local header, data, descriptor, central header) plus up to
  // three end records.
  index->segments_.reserve(rawEntries.size() * 4 + 3);
  auto& segments = index->segments_;

  uint64_t offset = 0;
  bool anyFileExceeds = false;
  for (size_t i = 0; i < rawEntries.size(); ++i) {
    // Assigning only the base part keeps the placement fields at their defaults until they are set
    // below.
    ZipIndexEntry& entry = index->entries_.emplace_back();
    static_cast<ZipRawEntry&>(entry) = std::move(rawEntries[i]);
    // The result is discarded; the call exists to throw on an overlong name before anything is
    // laid out.
    nameLength(entry.arcname);
    const auto id = static_cast<uint32_t>(i);
    entry.index = i;
    entry.lfhOffset = offset;
    entry.dataLength = entry.isDir ? 0 : entry.size;
    // Called once lfhOffset and dataLength are set, as ZipRecordLengths promises. The cast is safe
    // because the name fits in 16 bits.
    entry.lfhLength = static_cast<uint32_t>(lengths.localHeader(entry));
    segments.push_back({SegmentType::LFH, offset, entry.lfhLength, id});
    offset += entry.lfhLength;
    if (!entry.isDir) {
      entry.dataOffset = offset;
      // Empty files get no FILE_DATA segment, since segments are never empty; their dataOffset
      // still points to where the descriptor starts.
      if (entry.dataLength > 0) {
        segments.push_back({SegmentType::FILE_DATA, offset, entry.dataLength, id});
        offset += entry.dataLength;
      }
      // Passed to endRecords below, where in the stored rule it forces the ZIP64 end records.
      anyFileExceeds = anyFileExceeds || exceedsZip64Limit(entry.dataLength);
      entry.descriptorLength = static_cast<uint32_t>(lengths.descriptor(entry));
      if (entry.descriptorLength > 0) {
        entry.descriptorOffset = offset;
        // The ZIP64 form is inferred from the length alone; the stored lengths give 24 exactly
        // when the size exceeds the limit.
        entry.needsZip64Descriptor = entry.descriptorLength == ZIP64_DESCRIPTOR_LENGTH;
        segments.push_back({SegmentType::DESCRIPTOR, offset, entry.descriptorLength, id});
        offset += entry.descriptorLength;
      }
    }
  }
  // Every element was moved from, so the buffer is released instead of being kept until return.
  rawEntries.clear();
  rawEntries.shrink_to_fit();

  // Central headers go in a second pass because each needs its entry's final lfhOffset, and that
  // offset can add a ZIP64 extra field.
  index->centralDirStart_ = offset;
  for (auto& entry : index->entries_) {
    entry.centralDirOffset = offset;
    // For a name "a.txt" with small sizes and offset, this is 46 + 5 = 51.
    entry.centralDirLength = static_cast<uint32_t>(lengths.centralHeader(entry));
    segments.push_back(
        {SegmentType::CENTRAL_DIR, offset, entry.centralDirLength, static_cast<uint32_t>(entry.index)});
    offset += entry.centralDirLength;
  }
  index->centralDirSize_ = offset - index->centralDirStart_;
  // End records belong to no entry, so their segments have no entryIndex.
  for (const auto& [type, length] : lengths.endRecords(index->entries_.size(), index->centralDirStart_,
                                                       index->centralDirSize_, anyFileExceeds)) {
    segments.push_back({type, offset, length, std::nullopt});
    offset += length;
  }
  index->totalSize_ = offset;
  return index;
}

// Even an archive with no members has a 22-byte EOCD, so totalSize_ is never 0 for an index built
// with the stored lengths.
SegmentIndex::Location SegmentIndex::locate(uint64_t offset) const {
  if (offset >= totalSize_) {
    throw InvalidArgumentError(fmt::format("Offset {} out of range [0, {})", offset, totalSize_));
  }
  size_t low = 0, high = segments_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const Segment& s = segments_[mid];
    // Works because segments are contiguous and ascending. With an LFH at [0,35) and data at
    // [35,135), offset 40 lands in the data segment with offsetInSegment 5.
    if (offset < s.offset) {
      high = mid;
    } else if (offset >= s.offset + s.length) {
      low = mid + 1;
    } else {
      Location location;
      location.segment = &s;
      location.entry = s.entryIndex ? &entries_[*s.entryIndex] : nullptr;
      location.offsetInSegment = offset - s.offset;
      location.segmentIndex = mid;
      return location;
    }
  }
  // Reached only if the segments left a gap, which build never produces.
  throw ContentError(fmt::format("No segment found for offset {}", offset));
}

const ZipIndexEntry* SegmentIndex::findEntry(std::string_view arcname) const {
  // Uses the same std::string ordering as build's sort; with duplicate names this returns the
  // first one.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), arcname,
                             [](const ZipIndexEntry& e, std::string_view name) { return e.arcname < name; });
  if (it == entries_.end() || it->arcname != arcname) return nullptr;
  return &*it;
}

const ZipIndexEntry& SegmentIndex::getEntry(std::string_view arcname) const {
  if (const ZipIndexEntry* entry = findEntry(arcname)) return *entry;
  // ENOENT lets callers map the error to the file-system "no such file" code.
  throw NotFoundError(fmt::format("File not found in ZIP: {}", arcname), ENOENT);
}

// ---- DOS time -------------------------------------------------------------

DosDateTime toDosDateTime(std::optional<double> mtime) {
  // !(x > 0) also rejects NaN. The upper bound keeps the floor and time_t conversion in range.
  if (!mtime || !(*mtime > 0) || !std::isfinite(*mtime) || *mtime > 1e15) return {};
  const auto seconds = static_cast<std::time_t>(std::floor(*mtime));
  std::tm tm{};
  // Uses the process's local time zone, so the same mtime can encode differently on another host.
  if (localtime_r(&seconds, &tm) == nullptr) return {};
  // Only the year is clamped; month, day and time of day are kept.
  const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  DosDateTime result;
  // Hours go in bits 11–15, minutes in bits 5–10 and seconds/2 in bits 0–4, so 13:45:30 gives
  // 13·2048 + 45·32 + 15 = 28079. Odd seconds round down.
  result.time = static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
  // The years since 1980 go in bits 9–15, the month (1–12) in bits 5–8 and the day in bits 0–4.
  result.date = static_cast<uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
  return result;
}

// ---- record builders ------------------------------------------------------

std::string ZipMixin::localFileHeader(std::string_view name, bool isDir, uint16_t method,
                                      std::optional<double> mtime, uint64_t sizeForVersion,
                                      uint64_t lfhOffset) {
  // Checked here too, because the builders are also called directly, outside build.
  const uint16_t n = nameLength(name);
  const DosDateTime dos = toDosDateTime(mtime);
  // Only the version reflects ZIP64; the local header never gets an extra field, so its length
  // stays 30 + n.
  const bool zip64 = exceedsZip64Limit(sizeForVersion) || exceedsZip64Limit(lfhOffset);
  return Bytes(LOCAL_HEADER_FIXED_LENGTH + n)
      .u32(LOCAL_HEADER_SIGNATURE)
      .u16(zip64 ? VERSION_ZIP64 : VERSION_DEFAULT)
      .u16(flagsFor(isDir))
      .u16(method)
      .u16(dos.time)
      .u16(dos.date)
      .u32(0)  // CRC-32: in the descriptor
      .u32(0)  // compressed size
      .u32(0)  // uncompressed size
      .u16(n)
      .u16(0)  // no extra field
      .raw(name)
      .take();
}

std::string ZipMixin::dataDescriptor(uint32_t crc, uint64_t compressedSize, uint64_t uncompressedSize,
                                     bool zip64) {
  // Reserves the larger form; the plain form uses 16 of those bytes.
  Bytes b(ZIP64_DESCRIPTOR_LENGTH);
  b.u32(DESCRIPTOR_SIGNATURE).u32(crc);
  if (zip64) {
    b.u64(compressedSize).u64(uncompressedSize);
  } else {
    // These casts truncate, so callers must pass zip64 whenever a size exceeds the limit.
    b.u32(static_cast<uint32_t>(compressedSize)).u32(static_cast<uint32_t>(uncompressedSize));
  }
  return b.take();
}

// build uses this length through storedRecordLengths, so it must stay equal to the size of what
// centralDirHeader writes.
uint64_t ZipMixin::centralDirHeaderLength(size_t nameLength, uint64_t compressedSize,
                                          uint64_t uncompressedSize, uint64_t lfhOffset) {
  return CENTRAL_HEADER_FIXED_LENGTH + nameLength +
         zip64ExtraLength(compressedSize, uncompressedSize, lfhOffset);
}

std::string ZipMixin::centralDirHeader(std::string_view name, bool isDir, uint16_t method,
                                       std::optional<double> mtime, uint32_t crc, uint64_t compressedSize,
                                       uint64_t uncompressedSize, uint64_t lfhOffset) {
  const uint16_t n = nameLength(name);
  const DosDateTime dos = toDosDateTime(mtime);
  // At most 4 + 3·8 = 28, so the 16-bit cast cannot truncate.
  const auto extraLength =
      static_cast<uint16_t>(zip64ExtraLength(compressedSize, uncompressedSize, lfhOffset));
  const uint16_t version = extraLength > 0 ? VERSION_ZIP64 : VERSION_DEFAULT;
  Bytes b(CENTRAL_HEADER_FIXED_LENGTH + n + extraLength);
  b.u32(CENTRAL_HEADER_SIGNATURE)
      .u16(version)  // made by, host 0
      .u16(version)  // needed
      .u16(flagsFor(isDir))
      .u16(method)
      .u16(dos.time)
      .u16(dos.date)
      .u32(crc)
      .u32(capped32(compressedSize))
      .u32(capped32(uncompressedSize))
      .u16(n)
      .u16(extraLength)
      .u16(0)  // comment length
      .u16(0)  // disk number start
      .u16(0)  // internal attributes
      .u32(isDir ? ATTRIBUTE_DIRECTORY : ATTRIBUTE_ARCHIVE)
      .u32(capped32(lfhOffset))
      .raw(name);
  if (extraLength > 0) {
    // The size field counts only the values that follow, not the 4-byte tag and size.
    b.u16(ZIP64_EXTRA_ID).u16(static_cast<uint16_t>(extraLength - 4));
    if (exceedsZip64Limit(uncompressedSize)) b.u64(uncompressedSize);
    if (exceedsZip64Limit(compressedSize)) b.u64(compressedSize);
    if (exceedsZip64Limit(lfhOffset)) b.u64(lfhOffset);
  }
  return b.take();
}

std::string ZipMixin::zip64EndRecord(uint64_t entryCount, uint64_t centralDirSize,
                                     uint64_t centralDirOffset) {
  // 56 − 12 = 44: the record's size field excludes the signature and the size field itself.
  return Bytes(ZIP64_EOCD_LENGTH)
      .u32(ZIP64_EOCD_SIGNATURE)
      .u64(ZIP64_EOCD_LENGTH - 12)  // size of the rest of the record
      .u16(VERSION_ZIP64)
      .u16(VERSION_ZIP64)
      .u32(0)  // this disk
      .u32(0)  // disk where the central directory starts
      .u64(entryCount)
      .u64(entryCount)
      .u64(centralDirSize)
      .u64(centralDirOffset)
      .take();
}

// Fields: disk holding the ZIP64 end record (0), its offset, and total disks (1).
std::string ZipMixin::zip64Locator(uint64_t zip64EndRecordOffset) {
  return Bytes(ZIP64_LOCATOR_LENGTH)
      .u32(ZIP64_LOCATOR_SIGNATURE)
      .u32(0)
      .u64(zip64EndRecordOffset)
      .u32(1)
      .take();
}

std::string ZipMixin::endRecord(uint64_t entryCount, uint64_t centralDirSize, uint64_t centralDirOffset) {
  return Bytes(EOCD_LENGTH)
      .u32(EOCD_SIGNATURE)
      .u16(0)
      .u16(0)
      .u16(cappedCount(entryCount))
      .u16(cappedCount(entryCount))
      .u32(capped32(centralDirSize))
      .u32(capped32(centralDirOffset))
      .u16(0)  // comment length
      .take();
}

// The end of the central directory is checked as well as its start, because the ZIP64 end record
// would sit there and the locator must point to it.
bool ZipMixin::needsZip64EndRecords(uint64_t entryCount, uint64_t centralDirStart, uint64_t centralDirSize) {
  return exceedsZip64EntryCount(entryCount) || exceedsZip64Limit(centralDirSize) ||
         exceedsZip64Limit(centralDirStart) || exceedsZip64Limit(centralDirStart + centralDirSize);
}

void ZipMixin::appendEndRecords(std::string& buffer, uint64_t entryCount, uint64_t centralDirStart,
                                uint64_t centralDirSize) {
  // Order on the wire: ZIP64 end record, locator, then the classic end record.
  if (needsZip64EndRecords(entryCount, centralDirStart, centralDirSize)) {
    buffer += zip64EndRecord(entryCount, centralDirSize, centralDirStart);
    // The ZIP64 end record starts right where the central directory ends, which is the offset the
    // locator gets.
    buffer += zip64Locator(centralDirStart + centralDirSize);
  }
  buffer += endRecord(entryCount, centralDirSize, centralDirStart);
}

// A function-local static, initialised once even under concurrent first calls, and shared by every
// index built with it.
const ZipRecordLengths& ZipMixin::storedRecordLengths() {
  static const ZipRecordLengths lengths{
      [](const ZipIndexEntry& e) -> uint64_t { return LOCAL_HEADER_FIXED_LENGTH + e.arcname.size(); },
      [](const ZipIndexEntry& e) -> uint64_t {
        if (e.isDir) return 0;
        // Depends on the data length alone; a 5 GiB file gets 24, anything below the limit gets
        // 16.
        return exceedsZip64Limit(e.dataLength) ? ZIP64_DESCRIPTOR_LENGTH : DESCRIPTOR_LENGTH;
      },
      [](const ZipIndexEntry& e) -> uint64_t {
        // Stored data is uncompressed, so the compressed and uncompressed sizes are both
        // dataLength.
        return centralDirHeaderLength(e.arcname.size(), e.dataLength, e.dataLength, e.lfhOffset);
      },
      [](uint64_t count, uint64_t start, uint64_t size, bool anyFileExceeds) {
        std::vector<std::pair<SegmentType, uint64_t>> records;
        // The stored rule also switches to the ZIP64 end records when any single file exceeds the
        // limit, which the deflated rule in needsZip64EndRecords does not check.
        if (anyFileExceeds || needsZip64EndRecords(count, start, size)) {
          records.emplace_back(SegmentType::ZIP64_EOCD, ZIP64_EOCD_LENGTH);
          records.emplace_back(SegmentType::ZIP64_LOCATOR, ZIP64_LOCATOR_LENGTH);
        }
        records.emplace_back(SegmentType::EOCD, EOCD_LENGTH);
        return records;
      },
  };
  return lengths;
}

}  // namespace ovd::content
