/*
 * Tests the catalogue parser against a msgfmt-built French fixture, a big-endian copy of it, and
 * byte strings built by hand or damaged in place. Small helpers read a whole file and read or
 * write a 32-bit word in host byte order at a byte offset. The damage cases find the originals
 * table through the word at offset 12 and corrupt one count, offset or length at a time. Every
 * damaged or truncated buffer must either parse or throw CatalogError, while hand-made catalogues
 * exercise the limit on shared strings and the charset check.
 */
#include "console/mo_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace ovd::console {
namespace {

// The little-endian fixture; the same directory is also passed to load() to check that a directory
// is refused.
const std::string FRENCH = std::string(OVD_TEST_CATALOGUES) + "/fr/LC_MESSAGES/messages.mo";

// A file that cannot be opened gives an empty string rather than an error, which the size
// assertion in RefusesDamagedFiles then reports.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes in host byte order; the caller keeps offset + 4 within the string.
void putWord(std::string& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}
uint32_t getWord(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

TEST(FormatPlaceholders, ExtractsFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(formatPlaceholders("plain"), V{});
  EXPECT_EQ(formatPlaceholders("{} and {}"), (V{"", ""}));
  EXPECT_EQ(formatPlaceholders("{b} {a:.2f}"), (V{"a:.2f", "b"}));
  EXPECT_EQ(formatPlaceholders("{{literal}} {x}"), V{"x"});
  // After a colon, a field may hold a nested {width}, whose braces stay part of the field's text.
  EXPECT_EQ(formatPlaceholders("{:{width}}"), V{":{width}"});
  // Each has an unmatched brace; the last leaves a nested field open.
  for (const char* bad : {"a { b", "a } b", "{x", "{:{w}"}) EXPECT_FALSE(formatPlaceholders(bad)) << bad;
}

// The fixture is compiled by msgfmt; both byte orders must read the same.
TEST(MoCatalog, ReadsCatalogueWrittenByMsgfmt) {
  // Both files hold the same messages, so one set of expectations covers both byte orders.
  for (const std::string& path : {FRENCH, std::string(OVD_TEST_BIG_ENDIAN_CATALOGUE)}) {
    MoCatalog catalog = MoCatalog::load(path);
    ASSERT_NE(catalog.translate("Enabled addons:"), nullptr) << path;
    EXPECT_EQ(*catalog.translate("Enabled addons:"), "Modules activés :");
    EXPECT_EQ(*catalog.translate("Literal {{braces}} and {name}"), "Accolades {{littérales}} et {name}");
    EXPECT_EQ(catalog.translate("Not in the catalogue"), nullptr);
    EXPECT_EQ(catalog.translate(""), nullptr);  // the header is not a message
    // French counts zero as singular.
    EXPECT_EQ(*catalog.translatePlural("{n} file", 0), "{n} fichier");
    EXPECT_EQ(*catalog.translatePlural("{n} file", 1), "{n} fichier");
    EXPECT_EQ(*catalog.translatePlural("{n} file", 2), "{n} fichiers");
    EXPECT_EQ(catalog.pluralRule().count(), 2);
  }
}

TEST(MoCatalog, LeavesOutTranslationsWithBrokenPlaceholders) {
  MoCatalog catalog = MoCatalog::load(FRENCH);
  EXPECT_EQ(catalog.translate("Support: {}"), nullptr);
  EXPECT_EQ(catalog.translatePlural("{n} folder", 2), nullptr);  // one bad form drops the entry
  EXPECT_EQ(
      catalog.translate("Progress: {sizeDisplay}/{totalDisplay} ({percentage:.2f}%), {speedDisplay}/sec"),
      nullptr);
  // Sorted so the check does not depend on the order in which parse lists rejections.
  std::vector<std::string> rejected = catalog.rejected();
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, (std::vector<std::string>{
                          "Progress: {sizeDisplay}/{totalDisplay} ({percentage:.2f}%), {speedDisplay}/sec",
                          "Support: {}", "{n} folder"}));
}

TEST(MoCatalog, RefusesDamagedFiles) {
  const std::string good = readBytes(FRENCH);
  // The header is seven words (28 bytes), so each header word the damages below overwrite exists.
  ASSERT_GT(good.size(), 28u);
  // Offset of the originals table, whose entries are a length word then an offset word, 8 bytes
  // each.
  const uint32_t originals = getWord(good, 12);
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Damage damages[] = {
      {"too short", [](std::string& b) { b.resize(12); }},
      {"bad magic", [](std::string& b) { putWord(b, 0, 0x12345678); }},
      {"revision 2", [](std::string& b) { putWord(b, 4, 2u << 16); }},
      {"count beyond the file", [](std::string& b) { putWord(b, 8, 0xffffffff); }},
      {"table beyond the file", [](std::string& b) { putWord(b, 12, static_cast<uint32_t>(b.size() - 4)); }},
      {"table offset overflow", [](std::string& b) { putWord(b, 16, 0xfffffff8); }},
      {"string length beyond the file", [&](std::string& b) { putWord(b, originals, 0xfffffff0); }},
      {"string offset beyond the file", [&](std::string& b) { putWord(b, originals + 4, 0xfffffff0); }},
      {"string ends one past the file",
       [&](std::string& b) {
         // Offset plus length comes to size + 1, so the string's last byte lies just past the
         // buffer.
         putWord(b, originals + 4, static_cast<uint32_t>(b.size()) - getWord(b, originals) + 1);
       }},
      // msgfmt stores the originals one after the other: the first message's
      // original stretched over the next two holds three.
      {"three originals in one entry",
       [&](std::string& b) {
         // Entry 1's offset; its new length reaches the end of entry 3's text (entry 3 sits at
         // +24), so one string covers entries 1 to 3.
         const uint32_t start = getWord(b, originals + 8 + 4);
         putWord(b, originals + 8, getWord(b, originals + 24 + 4) + getWord(b, originals + 24) - start);
       }},
  };
  for (const auto& d : damages) {
    // A fresh copy for each case, so only one fault is present at a time.
    std::string bytes = good;
    d.apply(bytes);
    EXPECT_THROW(MoCatalog::parse(bytes), CatalogError) << d.what;
  }
  EXPECT_THROW(MoCatalog::load("/nonexistent/messages.mo"), CatalogError);
  EXPECT_THROW(MoCatalog::load(OVD_TEST_CATALOGUES), CatalogError);  // a directory
}

// Every prefix and many single-byte corruptions either parse or fail with
// CatalogError; the sanitizer build checks that no read leaves the buffer.
TEST(MoCatalog, SurvivesTruncationAndCorruption) {
  const std::string good = readBytes(FRENCH);
  // Starts at 0, so the empty input is tried too.
  for (size_t length = 0; length < good.size(); ++length) {
    std::string prefix = good.substr(0, length);  // own allocation, so overreads are caught
    try {
      MoCatalog::parse(prefix);
    } catch (const CatalogError&) {
    }
  }
  // A fixed seed gives the same 2000 corruptions on every run.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes = good;
    bytes[random() % bytes.size()] = static_cast<char>(random());
    try {
      MoCatalog::parse(bytes);
    } catch (const CatalogError&) {
    }
  }
}

// Entries that all point at one string: each is well inside the file, but
// together they would be read far more often than the file is long.
TEST(MoCatalog, RefusesStringsSharedOverAndOver) {
  // Builds `count` entries whose originals and translations all point at one copy of `text`: the
  // originals table at 28, the translations table right after it, 8 bytes per entry.
  auto catalogue = [](uint32_t count, const std::string& text) {
    // With count 8, stringAt is 28 + 128 = 156.
    const uint32_t tables = 28, stringAt = tables + 16 * count;
    std::string bytes(stringAt, '\0');
    putWord(bytes, 0, 0x950412de);
    putWord(bytes, 8, count);
    putWord(bytes, 12, tables);
    putWord(bytes, 16, tables + 8 * count);
    // 2 * count entries fill both tables, because the translations table directly follows the
    // originals.
    for (uint32_t i = 0; i < 2 * count; ++i) {
      putWord(bytes, tables + 8 * i, static_cast<uint32_t>(text.size()));
      putWord(bytes, tables + 8 * i + 4, stringAt);
    }
    return bytes + text + '\0';
  };
  const std::string text(200, 'x');
  // One entry reads 200 bytes twice (400) from a 245-byte buffer and is accepted.
  EXPECT_EQ(*MoCatalog::parse(catalogue(1, text)).translate(text), text);
  // Eight entries read the same 200 bytes 16 times (3200) from a 357-byte buffer and are refused.
  EXPECT_THROW(MoCatalog::parse(catalogue(8, text)), CatalogError);
}

TEST(MoCatalog, RefusesOtherCharsets) {
  // A minimal catalogue holding only a header in another encoding.
  const std::string header = "Content-Type: text/plain; charset=ISO-8859-1\n";
  // One entry: originals table at 28, translations at 36, the empty original at 44, and the header
  // text from 45.
  std::string bytes(28, '\0');
  putWord(bytes, 0, 0x950412de);
  putWord(bytes, 8, 1);
  putWord(bytes, 12, 28);
  putWord(bytes, 16, 36);
  // Makes room for both 8-byte table entries before they are written.
  bytes.resize(44, '\0');
  putWord(bytes, 28, 0);
  putWord(bytes, 32, 44);  // the empty original
  putWord(bytes, 36, static_cast<uint32_t>(header.size()));
  putWord(bytes, 40, 45);
  // The terminating byte of the empty original at 44, so the header text starts at 45.
  bytes += '\0';
  bytes += header;
  EXPECT_THROW(MoCatalog::parse(bytes), CatalogError);
  // The replacement is padded to the same 10 bytes, so the stored length and offsets stay correct.
  bytes.replace(bytes.find("ISO-8859-1"), 10, "utf-8     ");
  EXPECT_NO_THROW(MoCatalog::parse(bytes));
}

}  // namespace
}  // namespace ovd::console
