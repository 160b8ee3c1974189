/*
 * Tests the path layer and the two file systems built on it. It covers Windows and generic path
 * rewriting to access form and to relative paths, LocalFileSystem walking with an exclusion
 * filter, links, stat and open, and VirtualFileSystem naming of clashing top-level files, walking,
 * lookups and reads. The trees are built in temporary directories.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "content/content_test_support.h"
#include "content/errors.h"
#include "content/local_file_system.h"
#include "content/path_access.h"
#include "content/virtual_file_system.h"

namespace ovd::content {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(WindowsPathAccessTest, AccessPathsAndRelativePaths) {
  // The working directory and home directory given here resolve the relative, rooted and ~ paths
  // in the cases.
  WindowsLocalPathAccess win("C:\\work", "C:\\Users\\me");
  struct Case {
    const char* in;
    const char* access;
  } cases[] = {
      {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:/a/./x/../b/", "\\\\?\\C:\\a\\b"},
      {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},
      {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
      {"sub\\f.txt", "\\\\?\\C:\\work\\sub\\f.txt"},
      {"..\\up", "\\\\?\\C:\\up"},
      {"\\rooted", "\\\\?\\C:\\rooted"},
      {"~\\docs", "\\\\?\\C:\\Users\\me\\docs"},
  };
  for (const auto& c : cases) {
    const std::string access = win.toAccessPath(c.in);
    EXPECT_EQ(access, c.access) << c.in;
  }
  // fromAccessPath removes both prefixes and leaves plain paths unchanged.
  EXPECT_EQ(win.fromAccessPath("\\\\?\\UNC\\srv\\share\\x"), "\\\\srv\\share\\x");
  EXPECT_EQ(win.fromAccessPath("\\\\?\\C:\\a"), "C:\\a");
  EXPECT_EQ(win.fromAccessPath("C:\\a"), "C:\\a");

  // The comparison ignores case, so C:\A\b against c:\a gives b.
  EXPECT_EQ(win.relativePath("C:\\A\\b", "c:\\a"), "b");
  EXPECT_EQ(win.relativePath("C:\\a\\b\\c", "C:\\a\\x\\y"), "..\\..\\b\\c");
  EXPECT_EQ(win.relativePath("C:\\a", "C:\\a"), "");
  try {
    // Paths on different drives have no relative path, so this throws.
    win.relativePath("D:\\a", "C:\\a");
    FAIL();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "path is on mount 'D:', start on mount 'C:'");
  }
}

TEST(LocalPathAccessTest, GenericRules) {
  const LocalPathAccess& access = localPathAccess();
  // Doubled slashes, . and .. collapse, and the trailing slash is dropped.
  EXPECT_EQ(access.normalizePath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(access.relativePath("/a/b/c", "/a"), "b/c");
  EXPECT_EQ(access.relativePath("/a/x", "/a/b"), "../x");
  EXPECT_EQ(access.relativePath("/a/b/", "/a/b"), "");
  EXPECT_EQ(access.toAccessPath("/x/../y"), "/y");
  EXPECT_EQ(access.fromAccessPath("/y"), "/y");
  // A relative name is made absolute against the current directory.
  EXPECT_EQ(access.absolutePath("rel").front(), '/');
}

// A tree where the filter has to tell folders and files apart at every depth.
class LocalTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "top/a.txt", "a");
    writeFile(dir / "top/debug.log", "log");
    writeFile(dir / "top/.hidden", "h");
    writeFile(dir / "top/node_modules/pkg/index.js", "x");
    writeFile(dir / "top/src/main.c", "int main;");
    writeFile(dir / "top/src/node_modules/deep/x.js", "x");
    // A folder named logs.log checks that *.log removes directories as well as files.
    writeFile(dir / "top/src/logs.log/inside.txt", "a folder whose name matches *.log");
    writeFile(dir / "top/src/lib/util.c", "u");
    writeFile(dir / "outside/target.txt", "linked content");
    std::filesystem::create_directory_symlink(dir / "outside", dir / "top/linkdir");
    std::filesystem::create_symlink(dir / "outside/target.txt", dir / "top/linkfile");
  }
  TempDir dir;
};

TEST_F(LocalTreeTest, WalkAppliesFilterToFoldersAndFiles) {
  // The filter removes node_modules, *.log and names matching ^\. (the hidden file) at every
  // depth.
  LocalFileSystem fs(dir / "top", ExcludeFilter("node_modules, *.log, re:^\\."));
  EXPECT_EQ(fs.rootName(), "top");
  EXPECT_TRUE(fs.rootIsDir());
  auto walk = fs.walk(fs.rootPath());
  auto entries = collectWalk(*walk);
  const std::string root = fs.rootPath();
  // Only top, src and src/lib are visited: both node_modules folders, logs.log and the folder
  // behind linkdir are skipped.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].dirPath, root);
  // Names come back sorted, and a link to a folder is listed among the directories.
  EXPECT_EQ(entries[0].dirNames, (std::vector<std::string>{"linkdir", "src"}));
  EXPECT_EQ(entries[0].fileNames, (std::vector<std::string>{"a.txt", "linkfile"}));
  // The link to a folder is listed but never entered; excluded folders are never entered.
  EXPECT_EQ(entries[1].dirPath, root + "/src");
  EXPECT_EQ(entries[1].dirNames, std::vector<std::string>{"lib"});
  EXPECT_EQ(entries[1].fileNames, std::vector<std::string>{"main.c"});
  EXPECT_EQ(entries[2].dirPath, root + "/src/lib");
  EXPECT_EQ(entries[2].fileNames, std::vector<std::string>{"util.c"});
}

TEST_F(LocalTreeTest, StatOpenAndErrors) {
  LocalFileSystem fs(dir / "top");
  const std::string linkfile = fs.joinPath(fs.rootPath(), "linkfile");
  Stat st = fs.stat(linkfile);  // links are followed
  EXPECT_FALSE(st.isDir);
  EXPECT_EQ(st.size, std::string("linked content").size());
  ASSERT_TRUE(st.mtime.has_value());
  EXPECT_GT(*st.mtime, 1e9);
  auto stream = fs.open(linkfile);
  char buffer[64];
  // The 14-byte content fits in the 64-byte buffer, so one read returns it whole.
  EXPECT_EQ(std::string(buffer, stream->read(buffer, sizeof buffer)), "linked content");
  EXPECT_EQ(stream->seek(7), 7u);
  EXPECT_EQ(std::string(buffer, stream->read(buffer, sizeof buffer)), "content");

  EXPECT_TRUE(fs.isDir(fs.rootPath() + "/src"));
  EXPECT_FALSE(fs.isFile(fs.rootPath() + "/src"));
  EXPECT_FALSE(fs.exists(fs.rootPath() + "/missing"));
  EXPECT_THROW(fs.stat(fs.rootPath() + "/missing"), NotFoundError);
  EXPECT_THROW(fs.open(fs.rootPath() + "/missing"), NotFoundError);
  EXPECT_THROW(fs.open(fs.rootPath() + "/src"), IsADirectoryError);
  EXPECT_EQ(fs.relPath(fs.rootPath() + "/src/lib", fs.rootPath()), "src/lib");
  EXPECT_EQ(fs.realPath("x").value_or("").front(), '/');

  // A missing root counts as not a directory and walks to nothing.
  LocalFileSystem missing(dir / "nothing-here");
  EXPECT_FALSE(missing.rootIsDir());
  EXPECT_EQ(collectWalk(*missing.walk(missing.rootPath())).size(), 0u);
  // The file-system root has no base name, so rootName falls back to "folder".
  EXPECT_EQ(LocalFileSystem("/").rootName(), "folder");
}

TEST(VirtualFileSystemTest, NamesRepeatsAndKeepsEveryEntry) {
  TempDir dir;
  for (const char* p :
       {"x/a.txt", "y/a.txt", "z/a.txt", "w/a_1.txt", "v/.bashrc", "u/.bashrc", "t/skip.log"}) {
    // Each file's content is its own relative path, so a read shows which source a name maps to.
    writeFile(dir / p, p);
  }
  writeFile(dir / "folder/inner/deep.txt", "deep");
  writeFile(dir / "folder/top.txt", "top");
  writeFile(dir / "folder/noise.log", "excluded below the top level too");
  // The trailing slash still makes folder/ a top-level directory, and skip.log is dropped by the
  // filter.
  VirtualFileSystem vfs({dir / "x/a.txt", dir / "y/a.txt", dir / "z/a.txt", dir / "w/a_1.txt",
                         dir / "v/.bashrc", dir / "u/.bashrc", dir / "t/skip.log", dir / "folder/"},
                        "archive", nullptr, ExcludeFilter("*.log"));
  std::vector<std::string> names;
  for (const auto& [name, path] : vfs.topLevelFiles()) names.push_back(name);
  // The real a_1.txt cannot take the name the numbering gave the second a.txt.
  EXPECT_EQ(names,
            (std::vector<std::string>{".bashrc", ".bashrc_1", "a.txt", "a_1.txt", "a_1_1.txt", "a_2.txt"}));
  // Clashing names are numbered in the order the paths were given: y's a.txt gets a_1.txt and z's
  // gets a_2.txt.
  EXPECT_EQ(vfs.topLevelFiles().at("a_1.txt"), dir / "y/a.txt");
  EXPECT_EQ(vfs.topLevelFiles().at("a_1_1.txt"), dir / "w/a_1.txt");
  EXPECT_EQ(vfs.topLevelDirs().size(), 1u);

  auto entries = collectWalk(*vfs.walk("/archive"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].dirPath, "/archive");
  EXPECT_EQ(entries[0].dirNames, std::vector<std::string>{"folder"});
  // Six top-level files remain: the seven given minus skip.log.
  EXPECT_EQ(entries[0].fileNames.size(), 6u);
  EXPECT_EQ(entries[1].dirPath, "/archive/folder");
  // folder/noise.log is filtered below the top level too, so folder lists only top.txt.
  EXPECT_EQ(entries[1].fileNames, std::vector<std::string>{"top.txt"});
  EXPECT_EQ(entries[2].dirPath, "/archive/folder/inner");
  EXPECT_EQ(collectWalk(*vfs.walk("/archive/folder")).size(), 0u);  // only the root can be walked

  // A path without the leading /archive still resolves under the virtual root.
  EXPECT_EQ(vfs.stat("folder/inner/deep.txt").size, 4u);
  EXPECT_TRUE(vfs.isFile("/archive/a_2.txt"));
  EXPECT_TRUE(vfs.isDir(""));
  EXPECT_TRUE(vfs.exists("archive"));
  EXPECT_FALSE(vfs.isFile("/"));
  EXPECT_FALSE(vfs.exists("/archive/a.txt/x"));
  // .. cannot climb out of the virtual root to reach a real path.
  EXPECT_FALSE(vfs.exists("/archive/folder/../../x/a.txt"));
  EXPECT_EQ(vfs.realPath("/archive/folder/top.txt"), dir / "folder/top.txt");
  // The virtual root has no local path behind it.
  EXPECT_EQ(vfs.realPath("/archive"), std::nullopt);
  auto stream = vfs.open("/archive/a_2.txt");
  char buffer[16];
  EXPECT_EQ(std::string(buffer, stream->read(buffer, sizeof buffer)), "z/a.txt");
  try {
    vfs.stat("/archive/nope.txt");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Virtual path not found: /archive/nope.txt");
  }
}

}  // namespace
}  // namespace ovd::content
