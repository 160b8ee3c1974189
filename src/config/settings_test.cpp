/*
 * Tests SettingsGetter against an empty storage folder and a clean add-on registry: creation
 * order, CLI detection, built-in fallbacks, ICE file handling and the per-thread override stacks.
 * SetUp points OVD_STORAGE_LOCATION at a temp folder named after the process id and resets both
 * singletons, so each test can call create() again. TearDown undoes all of this. make() builds a
 * Linux instance with the given arguments.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/addons_manager.h"
#include "core/json.h"

namespace ovd::config {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ovd-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("OVD_STORAGE_LOCATION", dir_.c_str(), 1);
    core::AddonsManager::resetForTests();
    SettingsGetter::resetForTests();
  }
  void TearDown() override {
    // A test may have registered GUI; it is removed so that later tests run without the add-on.
    core::AddonRegistry::remove("GUI");
    SettingsGetter::resetForTests();
    core::AddonsManager::resetForTests();
    ::unsetenv("OVD_STORAGE_LOCATION");
    fs::remove_all(dir_);
  }
  SettingsGetter& make(std::vector<std::string> args = {}) {
    SettingsOptions o;
    o.platform = "Linux";
    o.arguments = std::move(args);
    return SettingsGetter::create(std::move(o));
  }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST_F(SettingsTest, NoLazyConstruction) {
  try {
    // kLazyConstruction is false, so instance() before create() throws instead of building a
    // default.
    SettingsGetter::instance();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Get SettingsGetter before initialized it.");
  }
}

TEST_F(SettingsTest, CLIModeFollowsFlagAndGUIAddon) {
  EXPECT_TRUE(make().isCLIMode());  // no GUI add-on
  // create() works once per reset. The add-on manager is also reset before GUI is registered, so
  // the next construction loads it.
  SettingsGetter::resetForTests();
  core::AddonsManager::resetForTests();
  core::AddonRegistry::add({"GUI", {}, nullptr, {}});
  EXPECT_FALSE(make({"file.txt"}).isCLIMode());
  SettingsGetter::resetForTests();
  // With GUI loaded, --cli alone is enough for CLI mode.
  EXPECT_TRUE(make({"file.txt", "--cli"}).isCLIMode());
}

TEST_F(SettingsTest, DefaultsWithoutAddons) {
  auto& s = make();
  EXPECT_FALSE(s.hasFeaturesSupport());
  EXPECT_TRUE(s.getFeatureManager().checkCompatibility().compatible);
  EXPECT_EQ(&s.getFeatureManager(), &s.getFeatureManager());
  auto api = s.getAPIHandler();
  // No API add-on is loaded, so the standby handler answers locally.
  EXPECT_EQ(api->getServerURL(), "http://127.0.0.1");
  auto answer = api->get("version");
  EXPECT_FALSE(answer.asObject().get("success").asBool());
  EXPECT_EQ(answer.asObject().get("message").asString(), "Dummy API handler - no real requests made");
  EXPECT_EQ(s.getFeatureManager().getUploadRetentionTimes().size(), 8u);
  EXPECT_TRUE(s.staticRoot().is_absolute());
  // Assumes sh is on the PATH of the test machine.
  EXPECT_TRUE(s.which("sh").has_value());
  EXPECT_FALSE(s.which("").has_value());
  EXPECT_FALSE(s.which("surely-not-a-program-here").has_value());
}

TEST_F(SettingsTest, ICEConfigurationCases) {
  auto& s = make();
  const auto builtin = SettingsGetter::builtinICEServers();
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    size_t entries;
    size_t stun;
    bool isBuiltin;
  };
  // Every failing case gives the four built-in entries. In "mixed" only the third entry survives:
  // an empty urls value, a number and an object without urls are dropped, and of its two URLs only
  // the upper-case STUN one counts.
  const Case cases[] = {
      {"missing", nullptr, 4, 4, true},
      {"empty list", R"({"ice_servers": []})", 4, 4, true},
      {"malformed", R"({"ice_servers": [)", 4, 4, true},
      {"not an object", R"([1])", 4, 4, true},
      {"not a list", R"({"ice_servers": "stun:x"})", 4, 4, true},
      {"turn only", R"({"ice_servers": [{"urls": "turn:relay.test:3478", "username": "u", "credential": "c"}]})", 1,
       0, false},
      {"mixed", R"({"ice_servers": [{"urls": ""}, 5, {"urls": ["STUN:a.test:1", "turn:b.test"]}, {"x": 1}]})", 1, 1,
       false},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / "ice-case.json";
    // Removed before each case, so "missing" has no file and no case sees the text of the one
    // before.
    fs::remove(p);
    if (c.text) write("ice-case.json", c.text);
    auto entries = s.getICEServerEntries(p);
    EXPECT_EQ(entries.size(), c.entries) << c.name;
    EXPECT_EQ(s.getSTUNServerURLs(p).size(), c.stun) << c.name;
    // Tells a real file apart from the fallback to the built-ins.
    EXPECT_EQ(entries == builtin, c.isBuiltin) << c.name;
  }
  // The TURN entry passes through with its credential keys unchanged.
  write("ice-case.json", R"({"ice_servers": [{"urls": "turn:relay.test:3478", "username": "u", "credential": "c"}]})");
  auto entries = s.getICEServerEntries(dir_ / "ice-case.json");
  EXPECT_EQ(core::dumpJSON(entries.at(0)), R"({"urls":"turn:relay.test:3478","username":"u","credential":"c"})");
  // Without a path, ice.json is looked up through the storage locations.
  write("ice.json", R"({"ice_servers": [{"urls": "stun:local.test:3478"}]})");
  // Relies on the storage lookup finding ice.json in the folder set in SetUp.
  EXPECT_EQ(s.getSTUNServerURLs(), std::vector<std::string>{"stun:local.test:3478"});
}

TEST_F(SettingsTest, NetworkPolicyOverridesArePerThread) {
  auto& s = make();
  {
    auto handle = s.overrideNetworkPolicy(NetworkPolicy::createDirect(std::vector<std::string>{"192.168.1.5"}));
    // The direct policy brings an empty ICE list, port mapping off and the given hosts.
    EXPECT_TRUE(s.getICEServerEntries().empty());
    EXPECT_FALSE(s.portMappingEnabled());
    EXPECT_EQ(s.directConnectionHosts(), std::vector<std::string>{"192.168.1.5"});

    // Another thread at the same time sees no override...
    bool otherPort = false;
    size_t otherIce = 0;
    // A plain new thread starts without this thread's override context, so it sees the defaults:
    // port mapping on and the four built-in servers.
    std::thread([&] {
      otherPort = s.portMappingEnabled();
      otherIce = s.getICEServerEntries().size();
    }).join();
    EXPECT_TRUE(otherPort);
    EXPECT_EQ(otherIce, 4u);

    // ...unless it was handed this thread's context when it started.
    auto context = captureOverrideContext();
    bool inherited = true;
    std::thread([&] {
      // The captured context stays installed for the lifetime of the scope, so the override is
      // visible in the new thread.
      ScopedOverrideContext scope(context);
      inherited = s.portMappingEnabled();
    }).join();
    EXPECT_FALSE(inherited);

    handle.release();
    EXPECT_TRUE(s.portMappingEnabled());
    try {
      // The first release cleared the active flag, so a second one throws.
      handle.release();
      FAIL();
    } catch (const OverrideError& e) {
      EXPECT_STREQ(e.what(), "Runtime network policy override is not active");
    }
  }
  // Only the port-mapping flag: ICE entries and hosts untouched.
  NetworkPolicy onlyPort;
  onlyPort.portMappingEnabled = false;
  auto outer = s.overrideNetworkPolicy(NetworkPolicy::createDirect(std::vector<std::string>{"10.0.0.2"}));
  {
    // inner pushes only port mapping; hosts and ICE still come from outer's records below it, and
    // inner's destructor removes its record at the closing brace.
    auto inner = s.overrideNetworkPolicy(onlyPort);
    EXPECT_FALSE(s.portMappingEnabled());
    EXPECT_EQ(s.directConnectionHosts(), std::vector<std::string>{"10.0.0.2"});
    EXPECT_TRUE(s.getICEServerEntries().empty());
  }
  outer.release();
  // With outer gone, no host override remains.
  EXPECT_FALSE(s.directConnectionHosts().has_value());
  // An empty policy pushes nothing.
  auto none = s.overrideNetworkPolicy(NetworkPolicy{});
  EXPECT_TRUE(s.portMappingEnabled());
}

TEST(OverrideStack, RemovingFromAnotherThreadFails) {
  RuntimeSettingOverrideStack<int> stack("x");
  // A record can only be removed in the context that pushed it. The failed attempt leaves the
  // record in place, and removal on the owning thread then succeeds.
  auto record = stack.override(3);
  EXPECT_EQ(stack.resolve(0), 3);
  std::string message;
  std::thread([&] {
    try {
      stack.remove(record);
    } catch (const OverrideError& e) {
      message = e.what();
    }
  }).join();
  EXPECT_EQ(message, "Runtime setting override is not active in this context");
  stack.remove(record);
  EXPECT_EQ(stack.resolve(0), 0);
}

}  // namespace
}  // namespace ovd::config
