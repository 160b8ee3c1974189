// Names a folder scan turns into ZIP members (file names are outside input:
// whoever made the files chose them) and the path arithmetic around them:
//  - a name accepted as a member cannot leave a recipient's target folder;
//  - normPath is idempotent and never climbs above an absolute root, and
//    relPath leads from its base back to the path;
//  - the archive laid out for the accepted names is contiguous, every record
//    builder writes the length the layout reserved, and every offset maps
//    back to the segment that holds it.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "content/errors.h"
#include "content/path_util.h"
#include "content/zip_dir_source_reader.h"
#include "content/zip_layout.h"
#include "core/utf8.h"
#include "fuzz/fuzz_check.h"

using namespace ovd::content;
namespace posix_path = ovd::content::posix_path;

namespace {

void checkNormPath(const std::string& path) {
  const std::string norm = posix_path::normPath(path);
  FUZZ_CHECK(!norm.empty());
  FUZZ_CHECK(posix_path::normPath(norm) == norm);
  FUZZ_CHECK(norm.find("//") == std::string::npos);
  FUZZ_CHECK(norm == "/" || norm.back() != '/');
  FUZZ_CHECK(posix_path::isAbsolute(norm) == posix_path::isAbsolute(path));
  for (const auto& part : posix_path::components(norm)) {
    FUZZ_CHECK(part != ".");
    // ".." survives only at the start of a relative path.
    if (posix_path::isAbsolute(path)) FUZZ_CHECK(part != "..");
  }
  FUZZ_CHECK(posix_path::baseName(norm).find('/') == std::string::npos);
}

// An accepted member name, joined below a target folder, stays below it.
void checkMemberName(const std::string& name) {
  if (!ZipDirSourceReader::isSafeMemberName(name)) return;
  FUZZ_CHECK(!name.empty() && name.front() != '/');
  FUZZ_CHECK(name.find('\\') == std::string::npos && name.find('\0') == std::string::npos);
  FUZZ_CHECK(ovd::core::isValidUtf8(name));
  std::string bare = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
  FUZZ_CHECK(posix_path::normPath(bare) == bare);
  const std::string target = posix_path::normPath("/target/" + name);
  FUZZ_CHECK(target.rfind("/target/", 0) == 0);
  FUZZ_CHECK(posix_path::relPath(target, "/target") == bare);
}

void checkRelPath(const std::string& path, const std::string& base) {
  if (!posix_path::isAbsolute(path) || !posix_path::isAbsolute(base)) return;
  const std::string rel = posix_path::relPath(path, base);
  FUZZ_CHECK(posix_path::normPath(posix_path::join(posix_path::normPath(base), rel)) ==
             posix_path::normPath(path));
}

void checkLayout(std::vector<ZipRawEntry> entries, FuzzedDataProvider& input) {
  std::shared_ptr<SegmentIndex> index;
  try {
    index = SegmentIndex::build(std::move(entries), ZipMixin::storedRecordLengths());
  } catch (const InvalidArgumentError&) {
    return;
  }
  uint64_t offset = 0;
  for (const Segment& s : index->segments()) {
    FUZZ_CHECK(s.offset == offset && s.length > 0);
    offset += s.length;
  }
  FUZZ_CHECK(offset == index->totalSize());
  for (const ZipIndexEntry& e : index->entries()) {
    FUZZ_CHECK(index->findEntry(e.arcname) == &e);
    FUZZ_CHECK(e.lfhLength == ZipMixin::localFileHeader(e.arcname, e.isDir, METHOD_STORED, e.mtime,
                                                        e.dataLength, e.lfhOffset)
                                  .size());
    FUZZ_CHECK(e.centralDirLength == ZipMixin::centralDirHeader(e.arcname, e.isDir, METHOD_STORED, e.mtime, 0,
                                                                e.dataLength, e.dataLength, e.lfhOffset)
                                         .size());
    if (!e.isDir) FUZZ_CHECK(e.descriptorLength == (e.needsZip64Descriptor ? 24u : 16u));
  }
  for (int i = 0; i < 8 && index->totalSize() > 0; ++i) {
    uint64_t at = input.ConsumeIntegralInRange<uint64_t>(0, index->totalSize() - 1);
    SegmentIndex::Location where = index->locate(at);
    FUZZ_CHECK(where.segment && where.segment->offset + where.offsetInSegment == at);
    FUZZ_CHECK(where.offsetInSegment < where.segment->length);
    FUZZ_CHECK(&index->segments()[where.segmentIndex] == where.segment);
  }
  try {
    index->locate(index->totalSize());
    FUZZ_CHECK(false);
  } catch (const InvalidArgumentError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> names;
  for (size_t i = input.ConsumeIntegralInRange<size_t>(1, 16); i > 0 && input.remaining_bytes() > 0; --i)
    names.push_back(input.ConsumeRandomLengthString(128));

  std::vector<ZipRawEntry> entries;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    checkNormPath(name);
    checkMemberName(name);
    if (i > 0) checkRelPath(name, names[i - 1]);
    if (!ZipDirSourceReader::isSafeMemberName(name) || !seen.insert(name).second) continue;
    ZipRawEntry& e = entries.emplace_back();
    e.arcname = name;
    e.isDir = name.back() == '/';
    if (!e.isDir) {
      // Sizes up to 2^40 reach the ZIP64 forms without a byte being read.
      e.size = input.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 40);
      e.mtime = input.ConsumeBool() ? std::optional<double>(input.ConsumeFloatingPoint<double>()) : std::nullopt;
    }
  }
  checkLayout(std::move(entries), input);
  return 0;
}
