/*
 * Tests loadEnvFile in a sandbox. Each test gets a fresh temporary root holding home, work and app
 * folders. HOME points at home, the working folder is work, and the storage locator is rebuilt
 * around app. The log is captured from stderr at debug level so that exact messages can be
 * checked. Everything changed is restored in TearDown.
 */
#include "storage/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/logging.h"
#include "storage/storage_locator.h"

namespace ovd::storage {
namespace {
namespace fs = std::filesystem;

// These are all the variables the tests may set. They are cleared before and after each test
// because loadEnvFile never overwrites an existing variable, so a leftover value would hide a
// result.
constexpr const char* TEST_VARS[] = {"OVD_T_BOM",   "OVD_T_DQ",     "OVD_T_SQ",  "OVD_T_EQ",
                                     "OVD_T_SP",    "OVD_T_ONEQ",   "OVD_T_MIX", "OVD_T_IN",
                                     "OVD_T_EMPTY", "OVD_T_PRESET", "OVD_T_CR",  "OVD_T_CWD",
                                     "OVD_T_APP",   "OVD_T_A",      "OVD_T_B",   "OVD_T_C"};

// This tells an unset variable apart from an empty one, which OVD_T_EMPTY needs.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is flushed and closed at the end of the statement, before any load runs.
  std::ofstream(path, std::ios::binary) << text;
}

// HOME, the working folder and the application folder live under a fresh
// temporary folder; the environment, the working folder and the locator are
// restored afterwards.
class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovd-envfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // canonical() resolves links in the temporary path, so the path in the log matches the
    // expected text.
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    work_ = root_ / "work";
    app_ = root_ / "app";
    for (const auto& d : {home_, work_, app_}) fs::create_directories(d);
    savedCwd_ = fs::current_path();
    fs::current_path(work_);
    // Only variables that exist are saved, so TearDown can unset the others instead of setting
    // them to empty.
    for (const char* name : {"HOME", "OVD_STORAGE_LOCATION"}) {
      if (const char* v = std::getenv(name)) savedEnv_[name] = v;
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("OVD_STORAGE_LOCATION");
    for (const char* name : TEST_VARS) ::unsetenv(name);
    savedLevel_ = core::globalLogLevel();
    // Debug level makes the "Skipped ... already set" line appear in the captured log.
    core::configureGlobalLogLevel(core::LogLevel::Debug);
    // The locator is rebuilt so that it picks up the new HOME and app folder.
    StorageLocator::resetForTests();
    StorageLocator::create("ovidrop", app_);
  }

  void TearDown() override {
    StorageLocator::resetForTests();
    core::configureGlobalLogLevel(savedLevel_);
    for (const char* name : TEST_VARS) ::unsetenv(name);
    fs::current_path(savedCwd_);
    for (const char* name : {"HOME", "OVD_STORAGE_LOCATION"}) {
      auto it = savedEnv_.find(name);
      if (it != savedEnv_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::remove_all(root_);
  }

  // Runs loadEnvFile and returns what it logged.
  std::string load(std::size_t& count) {
    // The logger writes to stderr, which is captured around the call.
    testing::internal::CaptureStderr();
    count = loadEnvFile();
    return testing::internal::GetCapturedStderr();
  }

  fs::path root_, home_, work_, app_, savedCwd_;
  std::map<std::string, std::string> savedEnv_;
  core::LogLevel savedLevel_ = core::LogLevel::Warning;
};

bool contains(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(EnvFileTest, ParsesLinesAndSkipsBadOnes) {
  const fs::path file = home_ / ".ovidrop" / ".env";
  writeFile(file,
            "\xEF\xBB\xBFOVD_T_BOM=1\n"  // 1: byte order mark is not part of the key
            "# OVD_T_A=commented\n"      // 2
            "\n"                         // 3
            "OVD_T_DQ=\"a b\"\n"         // 4
            "OVD_T_SQ='x'\n"             // 5
            "OVD_T_EQ=a=b\n"             // 6
            "  OVD_T_SP  =  v w  \n"     // 7
            "=value\n"                   // 8
            "not a pair\n"               // 9
            "OVD_T_ONEQ=\"\n"            // 10: a lone quote is a (degenerate) pair
            "OVD_T_MIX=\"a'\n"           // 11: mismatched quotes stay
            "OVD_T_IN=\"a\"b\"\n"        // 12: only the outer pair goes
            "OVD_T_EMPTY=\n"             // 13
            "OVD_T_PRESET=from-file\n"   // 14
            "OVD_T_DQ=second\n"          // 15: first definition wins
            "  # indented comment\n"     // 16
            "OVD_T_CR=crlf\r\n");        // 17
  ::setenv("OVD_T_PRESET", "from-shell", 1);

  std::size_t count = 0;
  const std::string log = load(count);

  const std::map<std::string, std::string> expected = {
      {"OVD_T_BOM", "1"},
      {"OVD_T_DQ", "a b"},
      {"OVD_T_SQ", "x"},
      {"OVD_T_EQ", "a=b"},
      {"OVD_T_SP", "v w"},
      {"OVD_T_ONEQ", ""},
      {"OVD_T_MIX", "\"a'"},
      {"OVD_T_IN", "a\"b"},
      {"OVD_T_EMPTY", ""},
      {"OVD_T_CR", "crlf"},
      {"OVD_T_PRESET", "from-shell"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env(name.c_str()), value) << name;
  EXPECT_FALSE(env("OVD_T_A"));
  EXPECT_EQ(count, 10u);

  EXPECT_TRUE(contains(log, "[INFO] ovd.storage: Loading .env file from: " + file.string())) << log;
  EXPECT_TRUE(contains(log, "[WARNING] ovd.storage: .env line 8: Empty key\n")) << log;
  EXPECT_TRUE(contains(log, "[WARNING] ovd.storage: .env line 9: Invalid format (missing =): not a pair\n"))
      << log;
  EXPECT_TRUE(contains(log, "[DEBUG] ovd.storage: .env: Skipped OVD_T_PRESET (already set in environment)"))
      << log;
  EXPECT_TRUE(contains(log, "[INFO] ovd.storage: Loaded 10 environment variables from .env")) << log;
  EXPECT_FALSE(contains(log, "line 2:") || contains(log, "line 3:") || contains(log, "line 16:")) << log;
}

TEST_F(EnvFileTest, TakesFileFromTrustedPlacesOnly) {
  writeFile(work_ / ".env", "OVD_T_CWD=planted\n");
  // 99 is a starting value that shows the function really returned 0.
  std::size_t count = 99;
  std::string log = load(count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(env("OVD_T_CWD"));
  EXPECT_EQ(log, "") << "a missing file is normal and silent";

  // The app folder's file is found, while the file in the working folder is still ignored.
  writeFile(app_ / ".env", "OVD_T_APP=base\n");
  log = load(count);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(env("OVD_T_APP"), "base");
  EXPECT_FALSE(env("OVD_T_CWD"));
  EXPECT_TRUE(contains(log, "Loading .env file from: " + (app_ / ".env").string())) << log;
}

TEST_F(EnvFileTest, UnexpectedErrorStopsLoadingButKeepsEarlierValues) {
  // The NUL case passes an explicit length of 12, because the embedded \0 would end a plain C
  // string early.
  const std::pair<const char*, std::string> cases[] = {
      {"invalid UTF-8", std::string("OVD_T_B=\xff\xfe\n")},
      {"NUL character", std::string("OVD_T_B=x\0y\n", 12)},
  };
  for (const auto& [what, badLine] : cases) {
    SCOPED_TRACE(what);
    // The first case sets OVD_T_A, so without clearing it the second case would skip that key and
    // count 0.
    for (const char* name : TEST_VARS) ::unsetenv(name);
    writeFile(home_ / ".ovidrop" / ".env", "OVD_T_A=1\n" + badLine + "OVD_T_C=3\n");
    std::size_t count = 0;
    const std::string log = load(count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(env("OVD_T_A"), "1");
    EXPECT_FALSE(env("OVD_T_B"));
    EXPECT_FALSE(env("OVD_T_C"));
    EXPECT_TRUE(contains(log, "[ERROR] ovd.storage: Unexpected error loading .env file: .env line 2")) << log;
    EXPECT_FALSE(contains(log, "Loaded ")) << log;
  }
}

}  // namespace
}  // namespace ovd::storage
