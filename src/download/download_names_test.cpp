/*
 * Tests the naming helpers table by table. Links are split into base, uid, query, fragment and
 * host. Names come from Content-Disposition or from URL paths. Names a server chose are cut down
 * to one safe component within the byte limit, and availablePath numbers a name past entries that
 * already exist in a folder made for this process.
 */
#include "download/download_names.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/utf8.h"

namespace ovd::download {
namespace {

// The cases check several rules. A trailing "/" leaves the base. The scheme is lowercased ("HTTP"
// gives "http"). User info stays in the base, while the host loses it along with the port and the
// IPv6 brackets.
TEST(ShareURL, SplitsBaseIdQueryAndFragment) {
  struct Case {
    const char* url;
    const char* base;
    const char* uid;
    const char* query;
    const char* fragment;
    const char* host;
  } cases[] = {
      {"http://127.0.0.1:8080/abc", "http://127.0.0.1:8080/abc", "abc", "", "", "127.0.0.1"},
      {"http://127.0.0.1:8080/abc/", "http://127.0.0.1:8080/abc", "abc", "", "", "127.0.0.1"},
      {"https://4567.relay.example/x/y?disconnect-after=5#a2V5", "https://4567.relay.example/x/y", "y",
       "disconnect-after=5", "a2V5", "4567.relay.example"},
      {"https://host.example", "https://host.example", "", "", "", "host.example"},
      {"HTTP://[::1]:9/u1", "http://[::1]:9/u1", "u1", "", "", "::1"},
      {"http://user:pw@h:1/u", "http://user:pw@h:1/u", "u", "", "", "h"},
  };
  for (const auto& c : cases) {
    auto parts = splitShareURL(c.url);
    EXPECT_EQ(parts.baseURL, c.base) << c.url;
    EXPECT_EQ(parts.uid, c.uid) << c.url;
    EXPECT_EQ(parts.query, c.query) << c.url;
    EXPECT_EQ(parts.fragment, c.fragment) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
  // Refused inputs are a scheme other than http(s), no scheme at all, an empty host and an
  // unclosed IPv6 bracket.
  for (const char* bad : {"ftp://h/x", "h/x", "http:///x", "http://[::1/x"})
    EXPECT_THROW(splitShareURL(bad), std::invalid_argument) << bad;
  EXPECT_EQ(withoutFragment("http://h/u#secret"), "http://h/u");
}

// The cases pin several rules. `filename*` wins whichever comes first. A backslash escape inside
// quotes is undone, and a ";" inside quotes stays part of the name. A bare name is percent-decoded
// too. A `filename*` in a charset other than UTF-8, with no `filename` beside it, names nothing.
TEST(DownloadNames, ContentDispositionAndURLPaths) {
  struct Case {
    const char* header;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"a b.txt\"", "a b.txt"},
      {"attachment; filename=plain.bin", "plain.bin"},
      {"attachment; filename=\"x.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "\u20ac rates.txt"},
      {"attachment; filename*=utf-8''na%C3%AFve.zip; filename=\"naive.zip\"", "na\u00efve.zip"},
      {"attachment; filename=\"q\\\"uote.txt\"", "q\"uote.txt"},
      {"attachment; filename=\"semi;colon.txt\"", "semi;colon.txt"},
      {"attachment; filename=%41.txt", "A.txt"},
      {"attachment; filename*=ISO-8859-1''x.txt", std::nullopt},
      {"inline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fileNameFromContentDisposition(c.header), c.name) << c.header;
  // Parameters without "=" are skipped one at a time: a long run of them
  // before the name is read in one linear pass (it took seconds per MB).
  std::string many = "attachment";
  for (int i = 0; i < 200000; ++i) many += ";a";
  EXPECT_EQ(fileNameFromContentDisposition(many + "; filename=end.txt"), "end.txt");

  // The query goes before the last segment is taken, and "%20" decodes to a blank.
  EXPECT_EQ(fileNameFromURLPath("http://h/dir/report%202024.pdf?x=1"), "report 2024.pdf");
  // A trailing "/" leaves an empty last segment, which counts as none.
  EXPECT_EQ(fileNameFromURLPath("http://h/dir/"), "index.html");
  EXPECT_EQ(fileNameFromURLPath("http://h"), "index.html");
}

// Both "/" and "\\" end a path component. Control characters, DEL included, are removed. Leading
// dots and blanks go, so ".bashrc" becomes "bashrc". "dir/" has an empty last component and so
// becomes "download.bin". Non-ASCII letters stay.
TEST(DownloadNames, ServerNamesCannotLeaveTheFolder) {
  struct Case {
    std::string given;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"/abs/path.txt", "path.txt"},
      {"..", "download.bin"},
      {".", "download.bin"},
      {"", "download.bin"},
      {".bashrc", "bashrc"},
      {"  ..hidden ", "hidden"},
      {std::string("a\x01" "b\nc\x7f.txt"), "abc.txt"},
      {"dir/", "download.bin"},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.given), c.safe) << c.given;
}

// The worked limits are as follows. For 300 "é" + ".pdf", the stem may take 251 bytes, so 125
// two-byte letters (250 bytes) fit, giving 254. For 70 emoji + ".tar.gz", only ".gz" is the
// extension, so 63 × 4 = 252 stem bytes + 3 gives 255 and ".tar" is cut away. For 250 "w" + "
// .bin", the stem cut at 251 bytes ends in a blank, which goes, giving 254.
TEST(DownloadNames, LongNamesAreCutToAValidFileName) {
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string given;
    size_t bytes;        // length of the result
    std::string ending;  // what it ends with
  } cases[] = {
      {repeat("a", 300) + ".txt", 255, "a.txt"},
      {repeat("\u00e9", 300) + ".pdf", 254, "\u00e9.pdf"},           // 2-byte characters: 125 of them fit
      {repeat("\u20ac", 100), 255, "\u20ac"},                        // 3-byte characters: exactly 85
      {repeat("\U0001f600", 70) + ".tar.gz", 255, "\U0001f600.gz"},  // 4-byte characters: 63 of them
      {"../../" + repeat("x", 300), 255, "x"},
      {repeat("n", 10) + "." + repeat("e", 300), 255, "e"},  // an extension that long is not kept
      {repeat("w", 250) + "   ." + "bin", 254, "w.bin"},     // blanks at the cut go too
      {repeat("s", 255), 255, "s"},                          // fits already
  };
  for (const auto& c : cases) {
    std::string safe = sanitizeFileName(c.given);
    SCOPED_TRACE(c.given.substr(0, 20));
    EXPECT_EQ(safe.size(), c.bytes);
    // A cut must never split a multibyte character.
    EXPECT_TRUE(core::isValidUtf8(safe));
    EXPECT_EQ(safe.substr(safe.size() - c.ending.size()), c.ending);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    EXPECT_NE(safe.front(), '.');
  }
}

// Numbering goes before the last extension, so "a.tar.gz" turns into "a.tar (1).gz". With both it
// and "a.tar.gz" present, "(2)" is next.
TEST(DownloadNames, AvailablePathCountsUpPastExistingEntries) {
  // The process id keeps parallel runs of this test in separate folders.
  auto dir = std::filesystem::temp_directory_path() / ("ovd-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(availablePath(dir, "a.tar.gz"), dir / "a.tar.gz");
  std::ofstream(dir / "a.tar.gz") << "x";
  std::ofstream(dir / "a.tar (1).gz") << "x";
  EXPECT_EQ(availablePath(dir, "a.tar.gz"), dir / "a.tar (2).gz");
  std::filesystem::create_symlink("/nonexistent", dir / "link");
  EXPECT_EQ(availablePath(dir, "link"), dir / "link (1)");  // a dangling link is taken too
  // An existing entry the caller may reuse is chosen as it is.
  EXPECT_EQ(availablePath(dir, "a.tar.gz", [&](const auto& p) { return p == dir / "a.tar (1).gz"; }),
            dir / "a.tar (1).gz");
  // Numbered names of a name at the length limit stay within it, extension kept.
  std::string longest = std::string(251, 'x') + ".txt";
  std::ofstream(dir / longest) << "x";
  auto numbered = availablePath(dir, longest).filename().string();
  EXPECT_EQ(numbered, std::string(247, 'x') + " (1).txt");
  std::ofstream(dir / numbered) << "x";  // the file system takes it
  EXPECT_TRUE(std::filesystem::exists(dir / numbered));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovd::download
