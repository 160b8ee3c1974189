/*
 * Checks how SegmentIndex lays out a ZIP archive whose entries are stored uncompressed. It covers
 * segment order, offsets and lengths, the switch to ZIP64 records at size, offset and entry-count
 * limits, DOS timestamp conversion, and the metadata hash of a directory scan. Small helpers build
 * ZipRawEntry values and read little-endian fields out of the record strings that ZipMixin
 * produces, so each expected length can be checked against actual bytes. Time-dependent tests pin
 * TZ through a fixture that restores it afterwards.
 */
#include "content/zip_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "content/errors.h"
#include "crypto/digest.h"

namespace ovd::content {
namespace {

// Reads a little-endian unsigned integer of `width` bytes starting at `at`, taking the highest
// byte first so each shift makes room for the next lower one; bytes.at throws std::out_of_range if
// the record is shorter than expected, so the test fails instead of reading past the end.
uint64_t le(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Builds a regular-file entry whose fsPath is the arcname under /x/; the default mtime is a fixed
// timestamp so layouts do not depend on the clock, and std::nullopt models an entry with no known
// time.
ZipRawEntry file(std::string name, uint64_t size, std::optional<double> mtime = 1700000000.0) {
  ZipRawEntry e;
  e.arcname = std::move(name);
  e.fsPath = "/x/" + e.arcname;
  e.size = size;
  e.mtime = mtime;
  return e;
}

ZipRawEntry dir(std::string name) {
  ZipRawEntry e;
  e.arcname = std::move(name);
  e.isDir = true;
  return e;
}

// Uses the record lengths of stored archives, which every byte count in these tests assumes.
std::shared_ptr<SegmentIndex> layout(std::vector<ZipRawEntry> entries) {
  return SegmentIndex::build(std::move(entries), ZipMixin::storedRecordLengths());
}

std::vector<SegmentType> types(const SegmentIndex& index) {
  std::vector<SegmentType> out;
  for (const auto& s : index.segments()) out.push_back(s.type);
  return out;
}

bool hasZip64EndRecords(const SegmentIndex& index) {
  for (const auto& s : index.segments()) {
    if (s.type == SegmentType::ZIP64_EOCD) return true;
  }
  return false;
}

// Worked layout for the ten-character name docs/a.txt: local header 30 + 10 = 40, data 5 bytes at
// 40, 16-byte descriptor at 45, central header 46 + 10 = 56 at 61, and the 22-byte end record at
// 117, giving 139 bytes.
TEST(SegmentIndexTest, OneFileFolderAndEmptyFolder) {
  auto index = layout({file("docs/a.txt", 5)});
  using T = SegmentType;
  struct Expected {
    T type;
    uint64_t offset, length;
  } expected[] = {{T::LFH, 0, 40},
                  {T::FILE_DATA, 40, 5},
                  {T::DESCRIPTOR, 45, 16},
                  {T::CENTRAL_DIR, 61, 56},
                  {T::EOCD, 117, 22}};
  ASSERT_EQ(index->segments().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(index->segments()[i].type, expected[i].type) << i;
    EXPECT_EQ(index->segments()[i].offset, expected[i].offset) << i;
    EXPECT_EQ(index->segments()[i].length, expected[i].length) << i;
  }
  EXPECT_EQ(index->totalSize(), 139u);
  EXPECT_EQ(index->centralDirStart(), 61u);
  EXPECT_EQ(index->centralDirSize(), 56u);
  const ZipIndexEntry& a = index->getEntry("docs/a.txt");
  EXPECT_EQ(a.dataOffset, 40u);
  EXPECT_EQ(a.descriptorOffset, 45u);
  EXPECT_FALSE(a.needsZip64Descriptor);
  EXPECT_FALSE(a.crc());

  auto first = index->locate(0);
  EXPECT_EQ(first.segment->type, T::LFH);
  EXPECT_EQ(first.offsetInSegment, 0u);
  EXPECT_EQ(first.entry, &a);
  // Offset 50 lies 5 bytes into the descriptor that starts at 45, and the descriptor is the third
  // segment, index 2.
  auto inDescriptor = index->locate(50);
  EXPECT_EQ(inDescriptor.segment->type, T::DESCRIPTOR);
  EXPECT_EQ(inDescriptor.offsetInSegment, 5u);
  EXPECT_EQ(inDescriptor.segmentIndex, 2u);
  auto last = index->locate(138);
  EXPECT_EQ(last.segment->type, T::EOCD);
  EXPECT_EQ(last.offsetInSegment, 21u);
  EXPECT_EQ(last.entry, nullptr);
  try {
    index->locate(139);
    ADD_FAILURE();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Offset 139 out of range [0, 139)");
  }
  try {
    index->getEntry("docs/b.txt");
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "File not found in ZIP: docs/b.txt");
  }

  // With no entries the archive is only the 22-byte end record, every field after its signature
  // zero.
  auto empty = layout({});
  EXPECT_EQ(empty->totalSize(), 22u);
  EXPECT_EQ(types(*empty), std::vector<SegmentType>{T::EOCD});
  EXPECT_EQ(ZipMixin::endRecord(0, 0, 0), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Entries come out sorted by name whatever order they were given in.
TEST(SegmentIndexTest, DirectoriesEmptyFilesAndOrder) {
  auto index = layout({file("d/b", 0), dir("d/"), file("d/a", 3), dir("d/sub/")});
  std::vector<std::string> names;
  for (const auto& e : index->entries()) names.push_back(e.arcname);
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "d/a", "d/b", "d/sub/"}));
  using T = SegmentType;
  // A directory has only its header; an empty file has no data segment.
  EXPECT_EQ(types(*index),
            (std::vector<T>{T::LFH, T::LFH, T::FILE_DATA, T::DESCRIPTOR, T::LFH, T::DESCRIPTOR, T::LFH,
                            T::CENTRAL_DIR, T::CENTRAL_DIR, T::CENTRAL_DIR, T::CENTRAL_DIR, T::EOCD}));
  const auto& d = index->getEntry("d/");
  // A directory header is 30 fixed bytes plus its two-byte name, with no data or descriptor.
  EXPECT_EQ(d.lfhLength, 32u);
  EXPECT_EQ(d.descriptorLength, 0u);
  EXPECT_FALSE(d.dataOffset);
  const auto& b = index->getEntry("d/b");
  // An empty file has no data segment, so its data offset coincides with its descriptor offset.
  EXPECT_EQ(*b.dataOffset, *b.descriptorOffset);
  uint64_t expected = 0;
  for (const auto& s : index->segments()) {  // contiguous, never empty
    EXPECT_EQ(s.offset, expected);
    EXPECT_GT(s.length, 0u);
    expected += s.length;
  }
  EXPECT_EQ(expected, index->totalSize());
}

TEST(SegmentIndexTest, Zip64Thresholds) {
  // A file one byte below the limit keeps the classic descriptor and header;
  // only the central directory, which now starts beyond the limit, needs ZIP64.
  auto below = layout({file("f", ZIP64_LIMIT - 1)});
  // The central directory starts at 31 + (LIMIT - 1) + 16 = LIMIT + 46, which is what triggers the
  // ZIP64 end records here.
  EXPECT_EQ(below->getEntry("f").descriptorLength, 16u);
  EXPECT_EQ(below->getEntry("f").centralDirLength, 47u);
  EXPECT_TRUE(hasZip64EndRecords(*below));
  // At half the limit the central directory also starts below it, so only classic end records are
  // emitted.
  EXPECT_FALSE(hasZip64EndRecords(*layout({file("f", ZIP64_LIMIT / 2)})));

  // Exactly 0xFFFFFFFF already needs ZIP64: the 32-bit fields use it as a marker.
  auto at = layout({file("f", ZIP64_LIMIT)});
  const auto& f = at->getEntry("f");
  EXPECT_TRUE(f.needsZip64Descriptor);
  // The ZIP64 descriptor widens both sizes to 8 bytes (24 total); the central header adds a 4-byte
  // extra-field header and two 8-byte sizes: 46 + 1 + 4 + 16 = 67.
  EXPECT_EQ(f.descriptorLength, 24u);
  EXPECT_EQ(f.centralDirLength, 46u + 1 + 4 + 16);
  EXPECT_TRUE(hasZip64EndRecords(*at));
  // 31-byte local header, data, 24-byte descriptor, 67-byte central header, then 56-byte ZIP64 end
  // record, 20-byte locator and 22-byte classic end record.
  EXPECT_EQ(at->totalSize(), 31 + ZIP64_LIMIT + 24 + 67 + 56 + 20 + 22);

  std::string header = ZipMixin::centralDirHeader("f", false, METHOD_STORED, 1700000000.0, 0xDEADBEEF,
                                                  ZIP64_LIMIT, ZIP64_LIMIT, 0);
  EXPECT_EQ(le(header, 4, 2), 45u);  // made by
  EXPECT_EQ(le(header, 6, 2), 45u);  // needed
  // 0x0808 sets the UTF-8 name bit and the bit saying CRC and sizes follow in a data descriptor.
  EXPECT_EQ(le(header, 8, 2), 0x0808u);
  EXPECT_EQ(le(header, 16, 4), 0xDEADBEEFu);
  // Both 32-bit sizes hold the marker; the real sizes sit in the extra field at 47, after the
  // one-byte name, whose data length 16 covers just the two sizes because offset 0 fits directly.
  EXPECT_EQ(le(header, 20, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(header, 24, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(header, 30, 2), 20u);  // extra length
  EXPECT_EQ(le(header, 42, 4), 0u);   // offset fits
  EXPECT_EQ(le(header, 47, 2), 1u);   // ZIP64 extra id
  EXPECT_EQ(le(header, 49, 2), 16u);
  EXPECT_EQ(le(header, 51, 8), ZIP64_LIMIT);
  EXPECT_EQ(le(header, 59, 8), ZIP64_LIMIT);
  std::string descriptor = ZipMixin::dataDescriptor(7, ZIP64_LIMIT, ZIP64_LIMIT, true);
  EXPECT_EQ(descriptor.size(), 24u);
  EXPECT_EQ(le(descriptor, 0, 4), 0x08074B50u);
  EXPECT_EQ(le(descriptor, 8, 8), ZIP64_LIMIT);
  EXPECT_EQ(le(descriptor, 16, 8), ZIP64_LIMIT);

  // A member whose local header starts beyond 4 GiB: offset in the extra field.
  auto far = layout({file("a", uint64_t{5} << 30), file("b", 3)});
  const auto& b = far->getEntry("b");
  EXPECT_GE(b.lfhOffset, ZIP64_LIMIT);
  // Only the offset moves to the extra field: 46 + 1 + 4 + 8.
  EXPECT_EQ(b.centralDirLength, 46u + 1 + 4 + 8);
  std::string lfh = ZipMixin::localFileHeader("b", false, METHOD_STORED, b.mtime, b.dataLength, b.lfhOffset);
  EXPECT_EQ(lfh.size(), 31u);
  EXPECT_EQ(le(lfh, 4, 2), 45u);
  EXPECT_EQ(le(lfh, 28, 2), 0u);  // never an extra field in a local header
  std::string central = ZipMixin::centralDirHeader("b", false, METHOD_STORED, b.mtime, 1, 3, 3, b.lfhOffset);
  EXPECT_EQ(central.size(), b.centralDirLength);
  EXPECT_EQ(le(central, 20, 4), 3u);
  EXPECT_EQ(le(central, 42, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(central, 49, 2), 8u);
  EXPECT_EQ(le(central, 51, 8), b.lfhOffset);
  // The central directory itself now starts beyond the limit.
  EXPECT_TRUE(hasZip64EndRecords(*far));
}

// 65535 is the largest count the 16-bit end-record fields hold; 65536 forces the ZIP64 end record
// and locator.
TEST(SegmentIndexTest, EntryCountLimit) {
  for (size_t count : {size_t{65535}, size_t{65536}}) {
    std::vector<ZipRawEntry> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) entries.push_back(file("d/" + std::to_string(i), 1));
    auto index = layout(std::move(entries));
    EXPECT_EQ(hasZip64EndRecords(*index), count > 65535) << count;
    const Segment& last = index->segments().back();
    EXPECT_EQ(last.type, SegmentType::EOCD);
    std::string eocd = ZipMixin::endRecord(count, index->centralDirSize(), index->centralDirStart());
    // Both count fields read 65535 either way: the true count in one case, the saturated marker in
    // the other.
    EXPECT_EQ(le(eocd, 8, 2), 65535u) << count;
    EXPECT_EQ(le(eocd, 10, 2), 65535u) << count;
    if (count > 65535) {
      std::string zip64 = ZipMixin::zip64EndRecord(count, index->centralDirSize(), index->centralDirStart());
      EXPECT_EQ(zip64.size(), 56u);
      // The record-size field excludes the leading 12 bytes, so a 56-byte record reports 44.
      EXPECT_EQ(le(zip64, 4, 8), 44u);
      EXPECT_EQ(le(zip64, 32, 8), count);
      EXPECT_EQ(le(zip64, 48, 8), index->centralDirStart());
      std::string locator = ZipMixin::zip64Locator(index->centralDirStart() + index->centralDirSize());
      // The locator points at the ZIP64 end record, third from last before the locator and classic
      // end record.
      EXPECT_EQ(le(locator, 8, 8), index->segments()[index->segments().size() - 3].offset);
      EXPECT_EQ(le(locator, 16, 4), 1u);
    }
  }
  // Deflated archives decide on counts and central-directory position alone.
  EXPECT_FALSE(ZipMixin::needsZip64EndRecords(65535, ZIP64_LIMIT - 100, 99));
  EXPECT_TRUE(ZipMixin::needsZip64EndRecords(65535, ZIP64_LIMIT - 100, 100));
  EXPECT_TRUE(ZipMixin::needsZip64EndRecords(65536, 0, 0));
}

class DosTimeTest : public ::testing::Test {
 protected:
  // Pins TZ to UTC and calls tzset so the C library rereads it, making expected fields independent
  // of the machine's zone; the old value is saved so TearDown can restore or unset it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> savedTz_;
};

// Time packs hour*2048 + minute*32 + second/2; date packs (year-1980)*512 + month*32 + day.
// Absent, zero and negative times become 1980-01-01 00:00 (date 33); the 1975 time keeps month,
// day and clock with year field 0; 45 s halves to 22, the fraction dropped; years past 2107 clamp
// to 2107-01-01.
TEST_F(DosTimeTest, ConvertsAndClamps) {
  struct Case {
    std::optional<double> mtime;
    uint16_t time, date;
  } cases[] = {
      {std::nullopt, 0, 33},
      {0.0, 0, 33},
      {-86400.0, 0, 33},
      {172067445.9, 12 * 2048 + 30 * 32 + 45 / 2, 0 * 512 + 6 * 32 + 15},               // 1975-06-15 12:30:45
      {1709251199.0, 23 * 2048 + 59 * 32 + 59 / 2, (2024 - 1980) * 512 + 2 * 32 + 29},  // 2024-02-29 23:59:59
      {7258118400.0, 0, (2107 - 1980) * 512 + 1 * 32 + 1},                              // 2200-01-01
  };
  for (const auto& c : cases) {
    DosDateTime dos = toDosDateTime(c.mtime);
    EXPECT_EQ(dos.time, c.time) << c.mtime.value_or(-1);
    EXPECT_EQ(dos.date, c.date) << c.mtime.value_or(-1);
  }
  // A directory's flags carry only the UTF-8 bit, with no descriptor bit; method, time and date
  // follow at 8, 10 and 12.
  std::string lfh = ZipMixin::localFileHeader("x/", true, METHOD_DEFLATED, 1709251199.0, 0, 0);
  EXPECT_EQ(le(lfh, 6, 2), 0x0800u);  // a directory: UTF-8, no descriptor
  EXPECT_EQ(le(lfh, 8, 2), 8u);
  EXPECT_EQ(le(lfh, 10, 2), 23u * 2048 + 59 * 32 + 29);
  EXPECT_EQ(le(lfh, 12, 2), 44u * 512 + 2 * 32 + 29);
}

// Hash input is each entry in name order as its name, its size as 8 little-endian bytes, then 8
// mtime bytes only when a time is present; d/ and d/b contribute only name and eight zero bytes.
TEST(MetadataHashTest, FingerprintOfTheScan) {
  std::vector<ZipRawEntry> scan = {dir("d/"), file("d/a", 5, 1.5), file("d/b", 0, std::nullopt)};
  // Independent computation of the documented byte sequence.
  std::string bytes = "d/" + std::string(8, '\0');
  bytes += "d/a" + std::string("\x05\0\0\0\0\0\0\0", 8) + std::string("\x00\x2f\x68\x59\0\0\0\0", 8);
  bytes += "d/b" + std::string(8, '\0');
  EXPECT_EQ(computeMetadataHash(scan), crypto::sha256Hex(bytes));

  // Order is irrelevant; fsPath is excluded, but name, size, mtime value or presence, or dropping
  // an entry all change the hash.
  std::vector<ZipRawEntry> reordered = {scan[2], scan[0], scan[1]};
  EXPECT_EQ(computeMetadataHash(reordered), computeMetadataHash(scan));
  auto changed = [&](auto edit) {
    auto copy = scan;
    edit(copy);
    return computeMetadataHash(copy) != computeMetadataHash(scan);
  };
  EXPECT_TRUE(changed([](auto& v) { v[1].mtime = 1.6; }));
  EXPECT_TRUE(changed([](auto& v) { v[1].size = 6; }));
  EXPECT_TRUE(changed([](auto& v) { v[2].arcname = "d/c"; }));
  EXPECT_TRUE(changed([](auto& v) { v[2].mtime = 0.0; }));  // a time of 0 is not an absent time
  EXPECT_TRUE(changed([](auto& v) { v.pop_back(); }));
  EXPECT_FALSE(changed([](auto& v) { v[1].fsPath = "/elsewhere"; }));
  EXPECT_EQ(layout(scan)->metadataHash(), computeMetadataHash(scan));
}

}  // namespace
}  // namespace ovd::content
