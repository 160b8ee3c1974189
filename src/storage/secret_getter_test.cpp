/*
 * Checks how SecretGetter keeps string secrets in a JSON file at <home>/.ovidrop/.secret: the file
 * and folder modes, the order in which a value is looked up (cache, environment, file), how
 * damaged files are treated, how entries are removed, and that values never reach the log. The
 * fixture points HOME at a temporary tree and switches into a work folder. resetAll() drops both
 * singletons and builds them again, so a test can imitate a second process reading what the first
 * one wrote.
 */
#include "storage/secret_getter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/storage_locator.h"

namespace ovd::storage {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Variable names the tests set; SetUp and TearDown unset them so values from the surrounding
// environment cannot leak into a test or out of it.
constexpr const char* TEST_VARS[] = {"OVD_T_SECRET_1", "OVD_T_SECRET_2", "OVD_T_SECRET_3"};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// HOME and a working folder under a fresh temporary folder; the secret file
// lives at <home>/.ovidrop/.secret. Everything changed is restored afterwards.
class SecretGetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ovd-secret-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place; the ASSERT stops SetUp when no folder could
    // be made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Canonical form, so paths built here compare equal to resolved paths even when the temporary
    // folder is reached through a symbolic link.
    root_ = fs::canonical(pattern);
    home_ = root_ / "home";
    work_ = root_ / "work";
    for (const auto& d : {home_, work_}) fs::create_directories(d);
    secret_ = home_ / ".ovidrop" / ".secret";
    savedCwd_ = fs::current_path();
    // The working folder becomes work_, so a lookup of the working folder sees work_ and not
    // wherever the test runner started.
    fs::current_path(work_);
    // Saves the old values before they are overwritten, so TearDown can put back exactly what was
    // there, including absence.
    for (const char* name : {"HOME", "OVD_STORAGE_LOCATION"}) {
      if (const char* v = std::getenv(name)) savedEnv_[name] = v;
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("OVD_STORAGE_LOCATION");
    for (const char* name : TEST_VARS) ::unsetenv(name);
    savedLevel_ = core::globalLogLevel();
    // Debug level lets the INFO and WARNING lines that the tests search for reach the captured
    // stderr.
    core::configureGlobalLogLevel(core::LogLevel::Debug);
    // The locator must exist with the test HOME before any test calls SecretGetter::instance().
    resetAll();
  }

  void TearDown() override {
    // Both singletons are dropped before the tree under root_ is removed, so none of them keeps
    // paths into deleted folders.
    SecretGetter::resetForTests();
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
    // Runs after the working folder is restored, so the process is no longer inside work_ when it
    // is deleted.
    fs::remove_all(root_);
  }

  // A fresh store and locator, as in a new process.
  SecretGetter& resetAll() {
    SecretGetter::resetForTests();
    StorageLocator::resetForTests();
    // The locator reads HOME when it is built, so it must be created after SetUp has changed HOME.
    // Its base folder root_/app is never created.
    StorageLocator::create("ovidrop", root_ / "app");
    return SecretGetter::instance();
  }

  fs::path root_, home_, work_, secret_, savedCwd_;
  std::map<std::string, std::string> savedEnv_;
  core::LogLevel savedLevel_ = core::LogLevel::Warning;
};

TEST_F(SecretGetterTest, AddCreatesPrivateFileThatANewProcessReads) {
  auto& secrets = SecretGetter::instance();
  // The path is already known before any file exists: with nothing on disk it is the HOME
  // candidate.
  EXPECT_EQ(secrets.getPath(), secret_);
  secrets.add("dsn", "https://key@reports.example");

  EXPECT_EQ(permsOf(home_ / ".ovidrop"), fs::perms::owner_all);
  EXPECT_EQ(permsOf(secret_), fs::perms::owner_read | fs::perms::owner_write);
  // Only the secret file remains, so no temporary file from the write is left next to it.
  EXPECT_EQ(listDir(home_ / ".ovidrop"), std::vector<std::string>{".secret"}) << "no temporary file left";
  // Exact bytes: two-space indentation and a trailing newline.
  EXPECT_EQ(readFile(secret_), "{\n  \"dsn\": \"https://key@reports.example\"\n}\n");

  // A fresh store, as in a new process, can only get the value from the file.
  EXPECT_EQ(resetAll().get("dsn"), "https://key@reports.example");
}

TEST_F(SecretGetterTest, AddKeepsOtherEntriesAndTightensMode) {
  writeFile(secret_, R"({"keep": "k", "count": 5, "dsn": "old"})");
  // Makes the file readable by group and others (0644), so add has to tighten the mode back to
  // 0600.
  fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  auto& secrets = SecretGetter::instance();
  // The number 5 under "count" is not returned as a secret, but the next test line shows add keeps
  // it in the file.
  EXPECT_EQ(secrets.get("count"), std::nullopt) << "only string values are secrets";
  secrets.add("dsn", "new");
  // Compared as parsed JSON, so key order does not matter.
  EXPECT_EQ(json::parse(readFile(secret_)), json::parse(R"({"keep": "k", "count": 5, "dsn": "new"})"));
  EXPECT_EQ(permsOf(secret_), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(secrets.get("dsn"), "new");
}

TEST_F(SecretGetterTest, GetPrefersCacheThenEnvironmentThenFile) {
  writeFile(secret_, R"({"OVD_T_SECRET_1": "file", "OVD_T_SECRET_2": "file", "OVD_T_SECRET_3": ""})");
  ::setenv("OVD_T_SECRET_1", "env", 1);
  ::setenv("OVD_T_SECRET_3", "", 1);  // an empty variable does not count
  auto& secrets = SecretGetter::instance();
  EXPECT_EQ(secrets.get("OVD_T_SECRET_1"), "env");
  EXPECT_EQ(secrets.get("OVD_T_SECRET_2"), "file");
  // The variable is set but empty, so it is skipped and the file's empty string is returned.
  EXPECT_EQ(secrets.get("OVD_T_SECRET_3"), "");
  EXPECT_EQ(secrets.get("absent"), std::nullopt);

  // A non-empty value, once read, is kept for the rest of the process.
  ::setenv("OVD_T_SECRET_2", "later", 1);
  ::unsetenv("OVD_T_SECRET_1");
  // The file value read earlier is still cached, so the variable set later is not seen.
  EXPECT_EQ(secrets.get("OVD_T_SECRET_2"), "file");
  EXPECT_EQ(secrets.get("OVD_T_SECRET_1"), "env");
  // An empty value is not cached: the environment is asked again.
  ::setenv("OVD_T_SECRET_3", "now-set", 1);
  // The cached empty value does not hide the now non-empty variable.
  EXPECT_EQ(secrets.get("OVD_T_SECRET_3"), "now-set");
}

TEST_F(SecretGetterTest, DamagedFileCountsAsEmptyAndIsRewritten) {
  // The last case has no content: a folder is made at the file's path instead.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated JSON", R"({"dsn": "half-secret-value)"},
      {"not an object", R"(["half-secret-value"])"},
      {"empty file", ""},
      {"a folder in its place", ""},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    // Clears the file or folder left by the previous case.
    fs::remove_all(secret_);
    if (std::string(what) == "a folder in its place") {
      fs::create_directories(secret_);
    } else {
      writeFile(secret_, content);
    }
    // The store is rebuilt after the damaged file is in place, so this store's load meets the
    // damage.
    auto& secrets = resetAll();
    testing::internal::CaptureStderr();
    EXPECT_EQ(secrets.get("dsn"), std::nullopt);
    const std::string log = testing::internal::GetCapturedStderr();
    // The warning names the path and is followed by ": " and a reason.
    EXPECT_NE(log.find("[WARNING] ovd.storage: Failed to load secret file " + secret_.string() + ": "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("half-secret"), std::string::npos) << "file content must not reach the log";

    // A folder cannot be replaced by the file, so add throws. In the other three cases the damaged
    // content is dropped and replaced by the single new entry.
    if (fs::is_directory(secret_)) {
      EXPECT_THROW(secrets.add("dsn", "v"), std::runtime_error);
    } else {
      secrets.add("dsn", "v");
      EXPECT_EQ(json::parse(readFile(secret_)), json::parse(R"({"dsn": "v"})"));
    }
  }
}

TEST_F(SecretGetterTest, RemoveRewritesExistingFileOnly) {
  auto& secrets = SecretGetter::instance();
  // Nothing exists yet; remove must not leave a .ovidrop folder behind.
  secrets.remove("dsn");
  EXPECT_FALSE(fs::exists(home_ / ".ovidrop")) << "remove must create neither file nor folder";

  writeFile(secret_, R"({"a": "1", "b": "2"})");
  // A fresh store, so the file written just before is loaded.
  auto& fresh = resetAll();
  EXPECT_EQ(fresh.get("a"), "1");
  fresh.remove("a");
  EXPECT_EQ(fresh.get("a"), std::nullopt) << "the cached value goes too";
  EXPECT_EQ(json::parse(readFile(secret_)), json::parse(R"({"b": "2"})"));
  fresh.remove("b");
  EXPECT_TRUE(fs::exists(secret_));
  // Removing the last key leaves the file in place, holding an empty JSON object.
  EXPECT_EQ(json::parse(readFile(secret_)), json::object());
}

TEST_F(SecretGetterTest, IgnoresSecretFileInWorkingFolder) {
  // A .secret in the working folder must be neither read nor written; the store uses only the home
  // file.
  writeFile(work_ / ".secret", R"({"dsn": "planted"})");
  auto& secrets = SecretGetter::instance();
  EXPECT_EQ(secrets.get("dsn"), std::nullopt);
  secrets.add("dsn", "mine");
  EXPECT_EQ(readFile(work_ / ".secret"), R"({"dsn": "planted"})");
  EXPECT_EQ(json::parse(readFile(secret_)), json::parse(R"({"dsn": "mine"})"));
}

TEST_F(SecretGetterTest, ValuesNeverReachTheLog) {
  // The capture spans add, the load in a fresh store, get and remove, so any of them leaking the
  // value would show.
  testing::internal::CaptureStderr();
  SecretGetter::instance().add("dsn", "sekrit-value-42");
  auto& fresh = resetAll();
  EXPECT_EQ(fresh.get("dsn"), "sekrit-value-42");
  fresh.remove("dsn");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO] ovd.storage: Loaded secret file " + secret_.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
}

TEST_F(SecretGetterTest, FailedAddThrowsAndLeavesNoPartialFile) {
  auto& secrets = SecretGetter::instance();
  // These bytes are not valid UTF-8, so the JSON cannot be written; add throws and no file is
  // created.
  EXPECT_THROW(secrets.add("dsn", "\xff\xfe"), std::runtime_error);
  EXPECT_FALSE(fs::exists(secret_));
  secrets.add("dsn", "ok");
  EXPECT_EQ(json::parse(readFile(secret_)), json::parse(R"({"dsn": "ok"})"));

  // A plain file where the folder should be.
  fs::remove_all(home_ / ".ovidrop");
  // A regular file takes the place of the .ovidrop folder, so the secret file cannot be created.
  writeFile(home_ / ".ovidrop", "in the way");
  auto& blocked = resetAll();
  EXPECT_THROW(blocked.add("dsn", "kept"), std::runtime_error);
  // The failed add still caches the value in memory.
  EXPECT_EQ(blocked.get("dsn"), "kept") << "the value stays usable for this process";
}

}  // namespace
}  // namespace ovd::storage
