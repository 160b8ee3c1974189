/*
 * Tests ZipDirSourceReader on a small sample folder that the fixture rebuilds in a fresh temporary
 * directory before each test. Generated archives are saved to disk and checked by two outside
 * readers, Python's zipfile (via PY_LIST) and unzip, so that correctness does not rest on the
 * reader's own parser. Counting and failing file systems are passed in as the reader's FileSystem
 * to observe which files a pass opens and to inject open or read errors. The fixture points the
 * CRC manifest directory into the temporary directory and clears the other manifest variables, so
 * no test depends on manifests or settings left by another.
 */
#include "content/zip_dir_source_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "content/local_file_system.h"
#include "content/source_reader_factory.h"
#include "core/event_service.h"
#include "core/ovd_event.h"
#include "crypto/digest.h"

namespace ovd::content {
namespace {

using testing::readFile;
using testing::runProcess;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Reads an archive with Python's zipfile, an independent implementation:
// checks every member's CRC and prints "name<TAB>size<TAB>sha256" per member.
constexpr const char* PY_LIST = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit('corrupt member: ' + bad)
    for info in z.infolist():
        data = z.read(info)
        print('%s\t%d\t%s' % (info.filename, len(data), hashlib.sha256(data).hexdigest()))
)";

// EXPECT_EQ records a failure without stopping, so a corrupt archive still returns its output and
// the caller's listing comparison also fails, showing what was read. A non-zero exit covers both a
// member whose CRC check failed and a file that zipfile cannot open.
std::string pythonListing(const std::string& archive) {
  auto r = runProcess({"/usr/bin/python3", "-c", PY_LIST, archive});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out;
}

// Builds one expected line in the exact format PY_LIST prints. Directory members pass empty data,
// giving size 0 and the hash of empty input.
std::string line(const std::string& name, const std::string& data) {
  return name + "\t" + std::to_string(data.size()) + "\t" + crypto::sha256Hex(data) + "\n";
}

// "-t" tests every member and "-qq" silences output; only the exit code is used.
bool unzipAccepts(const std::string& archive) {
  return runProcess({"/usr/bin/unzip", "-tqq", archive}).exitCode == 0;
}

// Drains one pass that starts at archive offset `start`, in chunks of `chunkSize`.
std::string readFrom(SourceReader& reader, uint64_t start, size_t chunkSize = 4096) {
  return readAll(*reader.iterChunks(chunkSize, start));
}

// A local file system that counts the files it opens.
class CountingFileSystem : public LocalFileSystem {
 public:
  using LocalFileSystem::LocalFileSystem;
  // The count is atomic because passes may run on several threads. It is mutable because open is
  // const.
  std::unique_ptr<ByteStream> open(const std::string& path) const override {
    ++opens;
    return LocalFileSystem::open(path);
  }
  mutable std::atomic<int> opens{0};
};

class ZipDirReaderTest : public ::testing::Test {
 protected:
  // Starting each test with a fresh event registry keeps events from one test out of the next.
  void SetUp() override {
    core::EventService::resetForTests();
    core::registerOvdEvents();
    // Manifests go under the temporary directory, so manifestFiles() sees only this test's files.
    // The other two variables are cleared so a setting from an earlier test cannot change the
    // defaults.
    manifestDir = dir / "manifests";
    ::setenv("READER_CRC_MANIFEST_DIR", manifestDir.c_str(), 1);
    ::unsetenv("READER_STORE_CRC_MANIFEST");
    ::unsetenv("READER_CRC_MANIFEST_FLUSH_INTERVAL");
    // Sample folder: a.txt (5 bytes), sub/b.bin (300,000 random bytes from seed 7, which does not
    // compress), an empty file, z.txt (70,000 'z', which compresses well) and an empty directory.
    docs = dir / "docs";
    writeFile(docs + "/a.txt", "hello");
    writeFile(docs + "/sub/b.bin", testing::randomBytes(300000, 7));
    writeFile(docs + "/sub/empty.txt", "");
    writeFile(docs + "/z.txt", std::string(70000, 'z'));
    fs::create_directories(docs + "/emptydir");
  }
  void TearDown() override {
    ::unsetenv("READER_CRC_MANIFEST_DIR");
    ::unsetenv("READER_STORE_CRC_MANIFEST");
    ::unsetenv("READER_CRC_MANIFEST_FLUSH_INTERVAL");
    core::EventService::resetForTests();
  }

  // Members in sorted name order, directories with a trailing slash and no data. The root "docs/"
  // itself has no entry.
  std::string expectedListing() const {
    return line("docs/a.txt", "hello") + line("docs/emptydir/", "") + line("docs/sub/", "") +
           line("docs/sub/b.bin", readFile(docs + "/sub/b.bin")) + line("docs/sub/empty.txt", "") +
           line("docs/z.txt", std::string(70000, 'z'));
  }

  // Writes archive bytes into the temporary directory so the outside tools can read them as a
  // file.
  std::string save(const std::string& bytes, const std::string& name = "out.zip") {
    const std::string path = dir / name;
    writeFile(path, bytes);
    return path;
  }

  // The error_code overload makes a missing manifest directory yield an empty list instead of
  // throwing.
  std::vector<std::string> manifestFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(manifestDir, ec)) files.push_back(entry.path().string());
    return files;
  }

  TempDir dir;
  std::string manifestDir;
  std::string docs;
};

TEST_F(ZipDirReaderTest, StoredArchiveIsReadByIndependentTools) {
  ZipDirSourceReader reader(docs);
  EXPECT_EQ(reader.contentName(), "docs.zip");
  EXPECT_EQ(reader.contentType(), "application/zip");
  EXPECT_EQ(reader.file(), "docs");
  EXPECT_EQ(reader.directory(), dir.path().string());
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.supportsUploadResume());
  EXPECT_FALSE(reader.consumed());
  const uint64_t size = *reader.size();

  // 7000 does not divide the archive length, so the loop below also shows that only the final
  // chunk is allowed to be short.
  auto stream = reader.iterChunks(7000);
  std::string all, chunk;
  std::vector<size_t> sizes;
  while (stream->next(chunk)) {
    sizes.push_back(chunk.size());
    all += chunk;
  }
  ASSERT_EQ(all.size(), size);
  for (size_t i = 0; i + 1 < sizes.size(); ++i)
    ASSERT_EQ(sizes[i], 7000u) << i;  // exact chunks for the encryptor
  const std::string archive = save(all);
  EXPECT_EQ(pythonListing(archive), expectedListing());
  EXPECT_TRUE(unzipAccepts(archive));

  std::vector<std::string> names;
  for (const auto& m : reader.manifest()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs/a.txt", "docs/emptydir/", "docs/sub/", "docs/sub/b.bin",
                                             "docs/sub/empty.txt", "docs/z.txt"}));
  // The fingerprint is 64 characters long.
  EXPECT_EQ(reader.getMetadataHash()->size(), 64u);
  // With no stored hash the check passes whatever the folder holds. With the reader's own hash it
  // passes as well.
  EXPECT_TRUE(reader.validateIntegrity(0, std::nullopt, std::nullopt, true));
  EXPECT_TRUE(reader.validateIntegrity(0, std::nullopt, reader.getMetadataHash(), true));
  // A stored hash that differs from the fingerprint returns false when raiseOnError is false, and
  // throws when it is true.
  EXPECT_FALSE(reader.validateIntegrity(0, std::nullopt, std::string("00"), false));
  try {
    reader.validateIntegrity(0, std::nullopt, std::string("00"), true);
    ADD_FAILURE();
  } catch (const FolderChangedException& e) {
    EXPECT_STREQ(e.what(), "Folder contents have changed (files added/removed/modified)");
    EXPECT_EQ(e.filePath(), docs);
  }
}

// ".zip" is appended unless the name already ends in lowercase ".zip", so "photos.ZIP" gains a
// second suffix. A callable name is evaluated, and an empty name falls back to the folder's base
// name.
TEST_F(ZipDirReaderTest, NamesAndConstructionErrors) {
  struct Case {
    DownloadName given;
    std::string expected;
  } cases[] = {
      {std::string("backup"), "backup.zip"},
      {std::string("backup.tar"), "backup.tar.zip"},
      {std::string("photos.zip"), "photos.zip"},
      {std::string("photos.ZIP"), "photos.ZIP.zip"},
      {std::function<std::string()>([] { return std::string("made"); }), "made.zip"},
      {{}, "docs.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZipDirSourceReader(docs, c.given).contentName(), c.expected);

  // A path to a plain file and an unknown compression name must each fail before any scan output
  // is used.
  struct Failure {
    std::string path, compression, message;
  } failures[] = {
      {docs + "/a.txt", "store", "Not a directory: " + docs + "/a.txt"},
      {docs, "bzip2", "Invalid compression: bzip2"},
  };
  for (const auto& f : failures) {
    try {
      ZipDirSourceReader(f.path, {}, f.compression);
      ADD_FAILURE() << f.message;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
}

// The factory builds a ZipDirSourceReader from one folder path. From a list of paths it builds one
// with a flat root named "archive.zip".
TEST_F(ZipDirReaderTest, ReaderFactoryBuildsFolderAndPathListArchives) {
  auto folder = build(docs);
  ASSERT_NE(dynamic_cast<ZipDirSourceReader*>(folder.get()), nullptr);
  EXPECT_EQ(folder->contentName(), "docs.zip");

  // Three files and a sub-directory shared as a list: members at the top.
  writeFile(dir / "x/c.txt", "cc");
  // The list mixes files from two folders and a sub-directory. Members end up sorted together at
  // the top level, with sub/ keeping its contents beneath it.
  auto list =
      build(std::vector<std::string>{docs + "/a.txt", docs + "/z.txt", dir / "x/c.txt", docs + "/sub"});
  auto* zip = dynamic_cast<ZipDirSourceReader*>(list.get());
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(list->contentName(), "archive.zip");
  EXPECT_TRUE(zip->flatRoot());
  const std::string archive = save(readFrom(*list, 0), "list.zip");
  EXPECT_EQ(pythonListing(archive), line("a.txt", "hello") + line("c.txt", "cc") + line("sub/", "") +
                                        line("sub/b.bin", readFile(docs + "/sub/b.bin")) +
                                        line("sub/empty.txt", "") + line("z.txt", std::string(70000, 'z')));

  ::setenv("READER_FOLDER_COMPRESSION", "deflate", 1);
  auto deflated = build(docs);
  ::unsetenv("READER_FOLDER_COMPRESSION");
  EXPECT_EQ(dynamic_cast<ZipDirSourceReader*>(deflated.get())->compression(), "deflate");
  EXPECT_EQ(dynamic_cast<ZipDirSourceReader*>(build(docs, {}, std::string("deflate")).get())->compression(),
            "deflate");
}

TEST_F(ZipDirReaderTest, UnsafeMemberNamesAreSkipped) {
  // "docs/x/../../y/" fails only because of its ".." components, and "docs//x" because of its
  // empty component.
  for (const char* bad : {"", "/etc/passwd", "docs/../x", "docs/./x", "docs//x", "..", "docs/a\\b",
                          "docs/\xff.txt", "docs/x/../../y/"}) {
    EXPECT_FALSE(ZipDirSourceReader::isSafeMemberName(bad)) << bad;
  }
  // An explicit length is needed because a NUL would end a C string literal.
  EXPECT_FALSE(ZipDirSourceReader::isSafeMemberName(std::string("docs/a\0b", 8)));
  // "..a/b.." is accepted: only components that are exactly "." or ".." are rejected, not ones
  // that merely contain dots.
  for (const char* good : {"docs/a.txt", "docs/sub/", "..a/b..", "docs/ünï.txt", "a"}) {
    EXPECT_TRUE(ZipDirSourceReader::isSafeMemberName(good)) << good;
  }
  // Names on disk that other systems would read as paths or cannot decode.
  writeFile(docs + "/..\\..\\evil.txt", "x");
  writeFile(docs + "/bad\xff.txt", "x");
  writeFile(docs + "/ünï.txt", "u");
  ZipDirSourceReader reader(docs);
  std::vector<std::string> names;
  for (const auto& m : reader.manifest()) names.push_back(m.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "docs/ünï.txt"), 1);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(unzipAccepts(save(readFrom(reader, 0))));
}

// Each segment contributes its start offset, plus its midpoint when it is longer than one byte, so
// every kind of region is also entered part-way.
TEST_F(ZipDirReaderTest, EveryOffsetEqualsTheFullArchive) {
  std::string full;
  std::vector<uint64_t> starts;
  {
    ZipDirSourceReader reader(docs);
    full = readFrom(reader, 0);
    for (const auto& s : reader.segmentIndex()->segments()) {
      starts.push_back(s.offset);
      if (s.length > 1) starts.push_back(s.offset + s.length / 2);
    }
  }
  ::setenv("READER_STORE_CRC_MANIFEST", "0", 1);  // every reader below computes CRCs itself
  for (uint64_t start : starts) {
    auto fs = std::make_shared<CountingFileSystem>(docs);
    ZipDirSourceReader reader(docs, {}, "store", std::nullopt, fs);  // a fresh index each time
    EXPECT_FALSE(reader.crcManifestPath());
    // 1000-byte chunks from any start must reproduce the tail of the archive read from offset 0.
    EXPECT_EQ(readFrom(reader, start, 1000), full.substr(start)) << start;
  }
  ZipDirSourceReader reader(docs);
  // A start at or beyond the archive length yields an empty pass, not an error.
  EXPECT_EQ(readFrom(reader, full.size()), "");
  EXPECT_EQ(readFrom(reader, full.size() + 10), "");

  // Several passes at once over one fresh reader share its CRCs safely.
  ZipDirSourceReader shared(docs, std::string("again"));
  // Each thread writes only its own preallocated slot in `got`, so the results need no locking.
  // All passes run against one reader at the same time.
  std::vector<std::thread> threads;
  std::vector<std::string> got(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = readFrom(shared, starts[i], 3000); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(got[i], full.substr(starts[i])) << starts[i];
}

TEST_F(ZipDirReaderTest, CrcManifestIsPrivateAndSparesRereads) {
  std::string full, manifestPath, fingerprint;
  uint64_t centralDirStart;
  {
    ZipDirSourceReader reader(docs);
    full = readFrom(reader, 0);
    manifestPath = *reader.crcManifestPath();
    fingerprint = *reader.getMetadataHash();
    centralDirStart = reader.segmentIndex()->centralDirStart();
  }
  // The manifest file name is a leading dot, the folder name, 16 hex digits, ".zipcrc.", the
  // fingerprint and ".json". It is readable and writable by the owner only.
  EXPECT_EQ(fs::path(manifestPath).parent_path(), manifestDir);
  EXPECT_TRUE(std::regex_match(fs::path(manifestPath).filename().string(),
                               std::regex(R"(\.docs\.[0-9a-f]{16}\.zipcrc\.)" + fingerprint + R"(\.json)")));
  struct stat st {};
  ASSERT_EQ(::stat(manifestPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto json = nlohmann::json::parse(readFile(manifestPath));
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["metadataHash"], fingerprint);
  EXPECT_EQ(json["folder"], docs);
  EXPECT_TRUE(std::regex_match(json["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The CRCs of the files, as Python's zlib computes them.
  auto crcs = runProcess({"/usr/bin/python3", "-c",
                          "import sys,zlib\nfor p in sys.argv[1:]: print(zlib.crc32(open(p,'rb').read()))",
                          docs + "/a.txt", docs + "/sub/b.bin", docs + "/sub/empty.txt", docs + "/z.txt"});
  EXPECT_EQ(std::to_string(json["entries"]["docs/a.txt"].get<uint32_t>()) + "\n" +
                std::to_string(json["entries"]["docs/sub/b.bin"].get<uint32_t>()) + "\n" +
                std::to_string(json["entries"]["docs/sub/empty.txt"].get<uint32_t>()) + "\n" +
                std::to_string(json["entries"]["docs/z.txt"].get<uint32_t>()) + "\n",
            crcs.out);
  // Only the four files have CRC entries; the two directories have none.
  EXPECT_EQ(json["entries"].size(), 4u);  // files only

  // A new reader (fresh index) starting in the central directory needs no file.
  auto resume = [&](int expectedOpens) {
    auto counting = std::make_shared<CountingFileSystem>(docs);
    ZipDirSourceReader reader(docs, {}, "store", std::nullopt, counting);
    EXPECT_EQ(readFrom(reader, centralDirStart + 3), full.substr(centralDirStart + 3));
    EXPECT_EQ(counting->opens, expectedOpens);
  };
  // With a valid manifest every CRC comes from it, so no file is opened.
  resume(0);

  // A manifest that is not a private file of this user is never trusted.
  const std::string good = readFile(manifestPath);
  const std::string elsewhere = dir / "elsewhere.json";
  writeFile(elsewhere, good);
  struct Tamper {
    const char* what;
    std::function<void()> apply;
  } tampering[] = {
      {"writable by others", [&] { ::chmod(manifestPath.c_str(), 0666); }},
      {"writable by the group", [&] { ::chmod(manifestPath.c_str(), 0620); }},
      {"owned by someone else", [&] { ASSERT_EQ(::chown(manifestPath.c_str(), 4242, 4242), 0); }},
      {"a symbolic link",
       [&] {
         fs::remove(manifestPath);
         fs::create_symlink(elsewhere, manifestPath);
       }},
      {"another folder state",
       [&] {
         // The stored metadataHash no longer equals the reader's fingerprint, so the manifest
         // describes a different folder state.
         auto other = json;
         other["metadataHash"] = std::string(64, '0');
         fs::remove(manifestPath);
         writeFile(manifestPath, other.dump());
         ::chmod(manifestPath.c_str(), 0600);
       }},
  };
  // Without root the chown case does nothing, so the manifest stays trusted and that case expects
  // zero opens.
  if (::geteuid() != 0) tampering[2].apply = [] {};  // only root can give a file away
  for (const auto& t : tampering) {
    SCOPED_TRACE(t.what);
    // Each case starts from an untouched private copy of the good manifest.
    fs::remove(manifestPath);
    writeFile(manifestPath, good);
    ::chmod(manifestPath.c_str(), 0600);
    t.apply();
    resume(::geteuid() != 0 && std::string(t.what) == "owned by someone else" ? 0
                                                                              : 3);  // a.txt, b.bin, z.txt
  }
}

TEST_F(ZipDirReaderTest, ManifestWritesAreCoalesced) {
  ::setenv("READER_CRC_MANIFEST_FLUSH_INTERVAL", "3600", 1);
  ZipDirSourceReader reader(docs);
  const std::string path = *reader.crcManifestPath();
  const auto& index = *reader.segmentIndex();
  // descriptorOffset is where a member's data ends. Streaming past afterA means a.txt's CRC has
  // been computed, and past afterZ that all four file CRCs have.
  const uint64_t afterA = *index.getEntry("docs/a.txt").descriptorOffset;
  const uint64_t afterZ = *index.getEntry("docs/z.txt").descriptorOffset;
  auto stream = reader.iterChunks(100, 0);  // small enough to stop before the central directory ends
  std::string chunk;
  uint64_t delivered = 0;
  while (delivered <= afterA && stream->next(chunk)) delivered += chunk.size();
  // The first CRC is written at once, by the background writer.
  for (int i = 0; i < 200 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(path));
  const std::string first = readFile(path);
  EXPECT_EQ(nlohmann::json::parse(first)["entries"].size(), 1u);
  // Later CRCs wait for the interval or the end of the pass.
  while (delivered <= afterZ && stream->next(chunk)) delivered += chunk.size();
  // Waiting 100 ms gives a wrongly eager writer time to act; the file must still hold only the
  // first entry.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readFile(path), first);
  stream.reset();  // abandoning the pass writes what is pending
  EXPECT_EQ(nlohmann::json::parse(readFile(path))["entries"].size(), 4u);
  EXPECT_EQ(manifestFiles().size(), 1u);  // no temporary file left behind
}

TEST_F(ZipDirReaderTest, StrictPassFailsOnChangedFiles) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {"grown", [&] { writeFile(docs + "/z.txt", std::string(70001, 'z')); },
       "File size changed during transfer: " + docs + "/z.txt (expected 70000, got 70001)"},
      {"removed", [&] { fs::remove(docs + "/z.txt"); },
       "File disappeared during transfer: " + docs + "/z.txt"},
      {"touched",
       [&] {
         fs::last_write_time(docs + "/z.txt", fs::last_write_time(docs + "/z.txt") - std::chrono::hours(1));
       },
       "File modified during transfer: " + docs + "/z.txt (mtime changed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores z.txt before the reader is built, so each scan sees the original file.
    writeFile(docs + "/z.txt", std::string(70000, 'z'));
    ZipDirSourceReader reader(docs);
    const uint64_t dataOffset = *reader.segmentIndex()->getEntry("docs/z.txt").dataOffset;
    c.change();
    // 1000-byte chunks set the bounds checked below: the failure falls inside the chunk that would
    // carry z.txt's first data byte.
    auto stream = reader.iterChunks(1000);
    std::string chunk;
    uint64_t delivered = 0;
    try {
      while (stream->next(chunk)) delivered += chunk.size();
      ADD_FAILURE() << "the pass completed";
    } catch (const FolderChangedException& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.filePath(), docs + "/z.txt");
    }
    // Not one byte of the changed member: the chunk that would hold it fails.
    EXPECT_LE(delivered, dataOffset);
    EXPECT_GT(delivered + 1000, dataOffset);
  }
}

TEST_F(ZipDirReaderTest, FileChangingWhileItsDataStreams) {
  // Each change is made after 1000 bytes of b.bin's data have been delivered, so the file changes
  // while its data is streaming.
  const std::string big = docs + "/sub/b.bin";
  struct Case {
    const char* what;
    bool strict;
    std::function<void()> change;
  } cases[] = {
      {"appended, strict", true, [&] { std::ofstream(big, std::ios::app) << "more"; }},
      {"truncated, strict", true, [&] { fs::resize_file(big, 1000); }},
      {"appended, lenient", false, [&] { std::ofstream(big, std::ios::app) << "more"; }},
      {"truncated, lenient", false, [&] { fs::resize_file(big, 1000); }},
  };
  // The same length and seed regenerate the fixture's bytes for b.bin.
  const std::string original = testing::randomBytes(300000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(big, original);
    ZipDirSourceReader reader(docs, {}, "store", c.strict);
    const auto& entry = reader.segmentIndex()->getEntry("docs/sub/b.bin");
    auto stream = reader.iterChunks(65536);
    std::string all, chunk;
    bool changed = false;
    try {
      while (stream->next(chunk)) {
        all += chunk;
        // `changed` makes the change happen only once per case.
        if (!changed && all.size() > *entry.dataOffset + 1000) {
          c.change();
          changed = true;
        }
      }
      EXPECT_FALSE(c.strict) << "a strict pass completed";
    } catch (const FolderChangedException& e) {
      EXPECT_TRUE(c.strict) << e.what();
      // In strict mode growing and shrinking the file both report a size change.
      EXPECT_TRUE(std::string(e.what()).starts_with("File size changed during transfer: " + big)) << e.what();
      EXPECT_LE(all.size(), *entry.descriptorOffset);  // never a byte past the declared data
    }
    if (!c.strict) {
      // Lenient: the member keeps its declared length (cut or zero-filled) and
      // the archive stays valid; the CRC describes the bytes that were sent.
      ASSERT_EQ(all.size(), *reader.size());
      EXPECT_TRUE(unzipAccepts(save(all, "lenient.zip")));
      // dataOffset and dataLength locate b.bin's data inside the archive. Its first 1000 bytes
      // were sent before the change.
      const std::string sent = all.substr(*entry.dataOffset, entry.dataLength);
      EXPECT_EQ(sent.substr(0, 1000), original.substr(0, 1000));
      EXPECT_FALSE(entry.crc());  // never shared with other passes
    }
  }
}

TEST_F(ZipDirReaderTest, SingleMembers) {
  ZipDirSourceReader reader(docs);
  const std::string b = readFile(docs + "/sub/b.bin");
  ManifestEntry entry = reader.getManifestEntry("docs/sub/b.bin");
  EXPECT_EQ(entry.size, b.size());
  EXPECT_TRUE(entry.mtime);
  struct Range {
    uint64_t start, end;
  } ranges[] = {{0, UINT64_MAX}, {0, 0}, {1000, 199999}, {299999, 299999}, {5, 10000000}};
  for (const auto& r : ranges) {
    // Ends past the last byte (index 299,999) are clamped: {5, 10000000} reads bytes 5 to 299,999,
    // and {0, 0} reads a single byte.
    const uint64_t end = std::min<uint64_t>(r.end, b.size() - 1);
    EXPECT_EQ(readAll(*reader.iterFileChunks("docs/sub/b.bin", 4096, r.start, r.end)),
              b.substr(r.start, end - r.start + 1))
        << r.start;
  }
  // An empty file and a directory both have size 0, so even start 0 is beyond their size.
  for (const char* name : {"docs/sub/empty.txt", "docs/sub/"}) {
    try {
      reader.iterFileChunks(name, 4096, 0, UINT64_MAX);
      ADD_FAILURE() << name;
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "Start offset 0 beyond file size 0");
    }
  }
  // Start 5 on the 5-byte a.txt equals its size and is rejected.
  EXPECT_THROW(reader.iterFileChunks("docs/a.txt", 4096, 5, UINT64_MAX), InvalidArgumentError);
  EXPECT_THROW(reader.getManifestEntry("docs/missing"), NotFoundError);
  ZipDirSourceReader deflated(docs, {}, "deflate");
  try {
    deflated.getManifestEntry("docs/a.txt");
    ADD_FAILURE();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "No index available (deflate mode)");
  }
}

TEST_F(ZipDirReaderTest, DeflateModeCachesItsFirstPass) {
  ZipDirSourceReader reader(docs, {}, "deflate");
  EXPECT_EQ(reader.contentName(), "docs.zip");
  EXPECT_FALSE(reader.size());
  EXPECT_FALSE(reader.supportsRange());
  EXPECT_FALSE(reader.supportsUploadResume());
  EXPECT_FALSE(reader.strictMode());
  EXPECT_FALSE(reader.getMetadataHash());
  EXPECT_TRUE(reader.manifest().empty());
  try {
    // Any start other than 0 is refused in deflate mode.
    reader.iterChunks(4096, 1);
    ADD_FAILURE();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Range/offset resume only supported for store mode");
  }

  // An abandoned first pass leaves no cache behind.
  {
    auto abandoned = reader.iterChunks(1000);
    std::string chunk;
    ASSERT_TRUE(abandoned->next(chunk));
  }
  EXPECT_FALSE(reader.size());

  // The first pass takes one chunk and then stays open while a second, complete pass runs. That
  // second pass must not cache, so the size stays absent.
  auto first = reader.iterChunks(5000);
  std::string chunk, pass1;
  ASSERT_TRUE(first->next(chunk));
  pass1 += chunk;
  // A pass that starts while the first one fills the cache streams on its own.
  const std::string concurrent = readFrom(reader, 0, 5000);
  EXPECT_FALSE(reader.size());
  std::vector<size_t> sizes{chunk.size()};
  while (first->next(chunk)) {
    sizes.push_back(chunk.size());
    pass1 += chunk;
  }
  // Deflate output is also delivered in exact chunks, with only the last one shorter.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 5000u) << i;
  // Both passes produce identical bytes, so the output does not depend on timing.
  EXPECT_EQ(concurrent, pass1);
  ASSERT_EQ(reader.size(), pass1.size());
  // The raw data totals 370,005 bytes (5 + 300,000 + 70,000), so staying under 310,000 shows that
  // z.txt was compressed.
  EXPECT_LT(pass1.size(), 310000u);  // z.txt compresses (b.bin is random)
  const std::string archive = save(pass1, "deflated.zip");
  EXPECT_EQ(pythonListing(archive), expectedListing());
  EXPECT_TRUE(unzipAccepts(archive));
  EXPECT_EQ(readFrom(reader, 0, 4096), pass1);  // from the cache
}

// A stream that fails with an I/O error after `failAfter` bytes.
class FailingStream : public ByteStream {
 public:
  // left_ counts the bytes still allowed. Reads are capped at it, and once it reaches 0 the next
  // read throws EIO. With failAfter 1000, exactly 1000 bytes are delivered before the error. seek
  // and tell pass through without changing the count.
  FailingStream(std::unique_ptr<ByteStream> inner, uint64_t failAfter)
      : inner_(std::move(inner)), left_(failAfter) {}
  size_t read(char* buffer, size_t length) override {
    if (left_ == 0) throw FileSystemError("Input/output error", EIO);
    const size_t n = inner_->read(buffer, static_cast<size_t>(std::min<uint64_t>(length, left_)));
    left_ -= n;
    return n;
  }
  uint64_t seek(int64_t offset, Whence whence) override { return inner_->seek(offset, whence); }
  uint64_t tell() const override { return inner_->tell(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  uint64_t left_;
};

// A local file system on which one file cannot be opened (failAfter 0) or
// fails part-way.
class FailingFileSystem : public LocalFileSystem {
 public:
  FailingFileSystem(const std::string& root, std::string failing, uint64_t failAfter)
      : LocalFileSystem(root), failing_(std::move(failing)), failAfter_(failAfter) {}
  // Only an exact match on the full path given to open is affected; every other file opens
  // normally. failAfter 0 fails the open itself with EACCES.
  std::unique_ptr<ByteStream> open(const std::string& path) const override {
    if (path != failing_) return LocalFileSystem::open(path);
    if (failAfter_ == 0) throw FileSystemError("Permission denied: " + path, EACCES);
    return std::make_unique<FailingStream>(LocalFileSystem::open(path), failAfter_);
  }

 private:
  std::string failing_;
  uint64_t failAfter_;
};

TEST_F(ZipDirReaderTest, ReadFailures) {
  const std::string z = docs + "/z.txt";
  struct Case {
    std::string compression;
    bool strict;
    uint64_t failAfter;
    // Lenient store keeps z.txt at its declared 70,000 bytes and fills with zeros what it could
    // not read. Lenient deflate has no declared length, so the member holds only the bytes that
    // were read: none, or the first 1000.
    std::string member;  // lenient: what the archive holds for z.txt
  } cases[] = {
      {"store", true, 0, ""},
      {"store", true, 1000, ""},
      {"store", false, 0, std::string(70000, '\0')},
      {"store", false, 1000, std::string(1000, 'z') + std::string(69000, '\0')},
      {"deflate", true, 0, ""},
      {"deflate", true, 1000, ""},
      {"deflate", false, 0, ""},
      {"deflate", false, 1000, std::string(1000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression + (c.strict ? " strict " : " lenient ") + std::to_string(c.failAfter));
    auto failing = std::make_shared<FailingFileSystem>(docs, z, c.failAfter);
    ZipDirSourceReader reader(docs, {}, c.compression, c.strict, failing);
    // In strict mode an open failure and a read failure give the same message, in both compression
    // modes.
    if (c.strict) {
      try {
        readFrom(reader, 0);
        ADD_FAILURE() << "the pass completed";
      } catch (const FolderChangedException& e) {
        EXPECT_EQ(e.what(), "File read failed in strict mode (permissions/I/O error): " + z);
      }
      continue;
    }
    const std::string all = readFrom(reader, 0);
    if (c.compression == "store") {
      // Only store mode declares a length before the pass, so only there is the total compared
      // with it.
      EXPECT_EQ(all.size(), *reader.size());  // the declared length is kept
    }
    const std::string archive = save(all, "failure.zip");
    EXPECT_TRUE(unzipAccepts(archive));
    // The listing's CRC check passing shows that each CRC matches the bytes actually written,
    // zero-fill included.
    EXPECT_NE(pythonListing(archive).find(line("docs/z.txt", c.member)), std::string::npos);
  }
}

}  // namespace
}  // namespace ovd::content
