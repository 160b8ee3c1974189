/*
 * Checks StorageLocator: the candidate order of findStorage under prefer, strict and trustedOnly,
 * how the override directory is accepted and fixed, the sibling folders of findConfig, and how
 * ensureStorageDir picks, creates and probes a directory. The fixture builds a temporary tree with
 * home, work, app and override folders and makes work current. locator() creates the singleton
 * after the override variable has been set as asked, because the variable is read only at
 * creation.
 */
#include "storage/storage_locator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/logging.h"

namespace ovd::storage {
namespace {
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Private means no permission bit at all for group or others.
bool isPrivateDir(const fs::path& dir) {
  auto perms = fs::status(dir).permissions();
  return fs::is_directory(dir) && (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

// A fresh tree under a temporary folder: HOME, a working folder (made current),
// an application base folder and an override folder (not active until set).
// Restores the environment, the working folder and the locator afterwards.
class StorageLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovd-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Canonical form, so expected paths match the normalized absolute paths the locator builds.
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    work_ = root_ / "work";
    app_ = root_ / "app";
    override_ = root_ / "override";
    for (const auto& d : {home_, work_, app_, override_}) fs::create_directories(d);
    savedCwd_ = fs::current_path();
    fs::current_path(work_);
    for (const char* name : {"HOME", "OVD_STORAGE_LOCATION"}) {
      if (const char* v = std::getenv(name)) savedEnv_[name] = v;
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("OVD_STORAGE_LOCATION");
    savedLevel_ = core::globalLogLevel();
    core::configureGlobalLogLevel(core::LogLevel::Debug);
    // Drops any locator left from a previous test, so each test creates its own.
    StorageLocator::resetForTests();
  }

  void TearDown() override {
    StorageLocator::resetForTests();
    core::configureGlobalLogLevel(savedLevel_);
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

  StorageLocator& locator(bool withOverride = false) {
    // Must run before create, since the constructor is the only place that reads the variable.
    if (withOverride) ::setenv("OVD_STORAGE_LOCATION", override_.c_str(), 1);
    return StorageLocator::create("ovidrop", app_);
  }

  // Maps a location name, or "override", to its folder in this tree; "platform" follows the
  // ~/.config layout used outside Windows and macOS.
  fs::path dirNamed(const std::string& name) const {
    if (name == "current") return work_;
    if (name == "home") return home_ / ".ovidrop";
    if (name == "platform") return home_ / ".config" / "ovidrop";
    if (name == "source_base") return app_;
    if (name == "override") return override_;
    ADD_FAILURE() << "unknown location " << name;
    return {};
  }

  fs::path root_, home_, work_, app_, override_, savedCwd_;
  std::map<std::string, std::string> savedEnv_;
  core::LogLevel savedLevel_ = core::LogLevel::Warning;
};

TEST_F(StorageLocatorTest, FindStorageFollowsLookupOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // where the file exists
    bool overrideSet;
    LookupOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing anywhere: new files go to home", {}, false, {}, "home"},
      {"nothing anywhere, override set", {}, true, {}, "override"},
      {"working folder comes first", {"home", "current"}, false, {}, "current"},
      {"then home, platform, source base", {"platform", "source_base", "home"}, false, {}, "home"},
      {"only in the application folder", {"source_base"}, false, {}, "source_base"},
      {"preferred location wins when it has the file",
       {"current", "home", "platform"},
       false,
       {.prefer = Location::PLATFORM},
       "platform"},
      {"preferred location without the file is ignored",
       {"home"},
       false,
       {.prefer = Location::SOURCE_BASE},
       "home"},
      {"empty override falls back to an existing file", {"platform"}, true, {}, "platform"},
      {"strict keeps the override path", {"platform"}, true, {.strict = true}, "override"},
      {"file in the override wins", {"override", "current"}, true, {}, "override"},
      {"strict without override changes nothing", {"platform"}, false, {.strict = true}, "platform"},
      {"trusted lookup ignores the working folder", {"current"}, false, {.trustedOnly = true}, "home"},
      {"trusted lookup finds the application folder",
       {"current", "source_base"},
       false,
       {.trustedOnly = true},
       "source_base"},
      {"trusted lookup ignores a preference for the working folder",
       {"current", "platform"},
       false,
       {.prefer = Location::CURRENT, .trustedOnly = true},
       "platform"},
      {"trusted lookup with override", {"current"}, true, {.trustedOnly = true}, "override"},
  };
  // Each case uses its own file name, because files from earlier cases stay in the shared folders.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The locator and the variable are reset so no override carries over from the previous case.
    StorageLocator::resetForTests();
    ::unsetenv("OVD_STORAGE_LOCATION");
    const std::string name = "file" + std::to_string(n++) + ".json";
    for (const auto& where : c.present) writeFile(dirNamed(where) / name);
    EXPECT_EQ(locator(c.overrideSet).findStorage(name, c.options), dirNamed(c.expected) / name);
  }
}

TEST_F(StorageLocatorTest, UnusableOverrideIsIgnored) {
  writeFile(root_ / "plain-file");
  for (const std::string& value :
       {(root_ / "missing").string(), (root_ / "plain-file").string(), std::string()}) {
    SCOPED_TRACE(value);
    StorageLocator::resetForTests();
    ::setenv("OVD_STORAGE_LOCATION", value.c_str(), 1);
    auto& l = StorageLocator::create("ovidrop", app_);
    EXPECT_FALSE(l.overrideDir());
    EXPECT_EQ(l.findStorage("a.json", {.strict = true}), home_ / ".ovidrop" / "a.json");
  }
}

TEST_F(StorageLocatorTest, RelativeOverrideIsFixedAtCreation) {
  ::setenv("OVD_STORAGE_LOCATION", "../override", 1);
  auto& l = StorageLocator::create("ovidrop", app_);
  // The override was resolved at creation, so "../override" from work_ still names root_/override
  // after the working folder changes.
  fs::current_path(app_);
  EXPECT_EQ(l.overrideDir(), override_);
  EXPECT_EQ(l.findStorage("a.json", {.strict = true}), override_ / "a.json");
}

TEST_F(StorageLocatorTest, WorkingFolderIsResolvedAtLookup) {
  auto& l = locator();
  const fs::path elsewhere = root_ / "elsewhere";
  writeFile(elsewhere / "ice.json");
  fs::current_path(elsewhere);
  EXPECT_EQ(l.findStorage("ice.json"), elsewhere / "ice.json");
  EXPECT_EQ(l.directory(Location::CURRENT), elsewhere);
}

TEST_F(StorageLocatorTest, CandidatesFollowCreationArguments) {
  // Built without a base folder, so the file placed in app_ is never found and the default is
  // HOME.
  auto& l = StorageLocator::create("otherapp");
  EXPECT_EQ(l.directory(Location::HOME), home_ / ".otherapp");
  EXPECT_EQ(l.directory(Location::PLATFORM), home_ / ".config" / "otherapp");
  EXPECT_FALSE(l.directory(Location::SOURCE_BASE));
  writeFile(app_ / "a.json");
  EXPECT_EQ(l.findStorage("a.json"), home_ / ".otherapp" / "a.json");
}

TEST_F(StorageLocatorTest, LocationNamesRoundTrip) {
  for (Location l : {Location::CURRENT, Location::HOME, Location::PLATFORM, Location::SOURCE_BASE}) {
    EXPECT_EQ(parseLocation(locationName(l)), l);
  }
  EXPECT_EQ(locationName(Location::SOURCE_BASE), "source_base");
  // Names are case-sensitive.
  EXPECT_FALSE(parseLocation("Home"));
}

TEST_F(StorageLocatorTest, FindConfigWithFolderCreatesSiblingFolder) {
  struct Case {
    const char* what;
    std::string fileIn;  // empty: the file exists nowhere
    bool overrideSet;
    fs::path expected;
  };
  const Case cases[] = {
      {"file missing: next to where it would be created", "", false, home_ / ".ovidrop" / "cache"},
      {"file present in the platform folder", "platform", false, home_ / ".config" / "ovidrop" / "cache"},
      {"override set", "", true, override_ / "cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageLocator::resetForTests();
    ::unsetenv("OVD_STORAGE_LOCATION");
    // Removed so each case creates the cache folder itself and its mode can be checked.
    fs::remove_all(home_ / ".ovidrop");
    fs::remove_all(home_ / ".config");
    if (!c.fileIn.empty()) writeFile(dirNamed(c.fileIn) / "api_cache.json");
    auto& l = locator(c.overrideSet);
    EXPECT_EQ(l.findConfig("api_cache.json", {}, "cache"), c.expected);
    EXPECT_TRUE(isPrivateDir(c.expected));
    // Without a folder the same lookup returns the file path that the folder sits next to.
    EXPECT_EQ(l.findConfig("api_cache.json"), c.expected.parent_path() / "api_cache.json");
  }
}

TEST_F(StorageLocatorTest, EnsureStorageDirTriesPreferredFirst) {
  struct Case {
    std::optional<Location> prefer;
    std::string expected;
    // Whether the call creates the folder; work_ and app_ already exist from SetUp with the usual
    // mode, so only created folders are checked for 0700.
    bool createdByCall;
  };
  const Case cases[] = {
      {std::nullopt, "home", true},
      {Location::HOME, "home", true},
      {Location::PLATFORM, "platform", true},
      {Location::CURRENT, "current", false},
      {Location::SOURCE_BASE, "source_base", false},
  };
  auto& l = locator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Removed so each call has to create home or platform again.
    fs::remove_all(home_ / ".ovidrop");
    fs::remove_all(home_ / ".config");
    const fs::path dir = l.ensureStorageDir(c.prefer);
    EXPECT_EQ(dir, dirNamed(c.expected));
    EXPECT_TRUE(fs::is_directory(dir));
    // symlink_status also catches a dangling link, so no probe of any kind is left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".write_test")));
    if (c.createdByCall) {
      EXPECT_TRUE(isPrivateDir(dir));
    }
  }
}

TEST_F(StorageLocatorTest, EnsureStorageDirSkipsUnusableDirectory) {
  // A regular file at <home>/.ovidrop makes HOME fail, so PLATFORM, second in the default order,
  // is chosen.
  writeFile(home_ / ".ovidrop", "not a folder");
  auto& l = locator();
  testing::internal::CaptureStderr();
  const fs::path dir = l.ensureStorageDir();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, home_ / ".config" / "ovidrop");
  EXPECT_NE(log.find("[WARNING] ovd.storage: Unable to use " + (home_ / ".ovidrop").string() +
                     " as storage directory => "),
            std::string::npos)
      << log;
}

TEST_F(StorageLocatorTest, EnsureStorageDirWithOverrideNeverFollowsPlantedProbe) {
  const fs::path victim = root_ / "victim.txt";
  writeFile(victim, "keep me");
  // A link planted under the probe name; the probe must remove the link and leave its target
  // alone.
  fs::create_symlink(victim, override_ / ".write_test");
  auto& l = locator(true);
  testing::internal::CaptureStderr();
  // The preference is ignored because an override is set.
  const fs::path dir = l.ensureStorageDir(Location::CURRENT);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, override_);
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(override_ / ".write_test")));
  EXPECT_NE(
      log.find("[INFO] ovd.storage: Using OVD_STORAGE_LOCATION environment override: " + override_.string()),
      std::string::npos)
      << log;
}

TEST_F(StorageLocatorTest, EnsureStorageDirFallsBackToWorkingFolder) {
  // A folder in the way of the probe file makes the only candidate unusable, even for root.
  writeFile(override_ / ".write_test" / "inside");
  auto& l = locator(true);
  testing::internal::CaptureStderr();
  const fs::path dir = l.ensureStorageDir();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, work_);
  // The fallback is the working folder, without trying HOME or creating it.
  EXPECT_FALSE(fs::exists(home_ / ".ovidrop"));
  EXPECT_NE(log.find("Unable to use " + override_.string() + " as storage directory => "), std::string::npos)
      << log;
}

TEST(CreatePrivateDirectories, ReportsWhatStandsInTheWay) {
  std::string pattern = (fs::temp_directory_path() / "ovd-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root(pattern);
  std::error_code ec;
  // The trailing "" adds a trailing separator, which must be accepted.
  EXPECT_TRUE(createPrivateDirectories(root / "a" / "b" / "", ec)) << ec.message();
  EXPECT_TRUE(isPrivateDir(root / "a") && isPrivateDir(root / "a" / "b"));
  // A second call on existing folders succeeds.
  EXPECT_TRUE(createPrivateDirectories(root / "a" / "b", ec));
  writeFile(root / "file");
  EXPECT_FALSE(createPrivateDirectories(root / "file", ec));
  EXPECT_TRUE(ec);
  // A path below a regular file fails at mkdir with ENOTDIR.
  EXPECT_FALSE(createPrivateDirectories(root / "file" / "sub", ec));
  EXPECT_TRUE(ec);
  fs::remove_all(root);
}

}  // namespace
}  // namespace ovd::storage
