// UID generator, throttler, singletons, typed environment and the add-on manager.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/addons_manager.h"
#include "core/env.h"
#include "core/interrupt.h"
#include "core/errors.h"
#include "core/singleton.h"
#include "core/throttler.h"
#include "core/uid_generator.h"

namespace ovd::core {
namespace {

// Draws 20000 identifiers and checks the length, the alphabet, uniqueness and an even spread over
// the 62 characters.
TEST(UIDGenerator, AlphabetLengthAndUniformity) {
  UIDGenerator gen;
  std::map<char, int> counts;
  std::set<std::string> seen;
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    std::string uid = gen.generate();
    ASSERT_EQ(uid.size(), 8u);
    for (char c : uid) {
      ASSERT_NE(UIDGenerator::ALPHABET.find(c), std::string_view::npos) << c;
      ++counts[c];
    }
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(N));  // no collisions at this scale
  // All 62 characters of the alphabet must appear at least once.
  ASSERT_EQ(counts.size(), 62u);
  // Chi-square over 62 cells (61 degrees of freedom); 0.9999 quantile is ~107.
  double expected = N * 8.0 / 62;
  double chi = 0;
  for (auto& [c, n] : counts) chi += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi, 107.0);
}

// The injected clock makes the test deterministic. The first call is accepted, a call 0.5 s later
// is refused, and a call exactly 1.0 s after the accepted one is accepted again, so the interval
// boundary counts as elapsed. reset() makes the next call pass at once.
TEST(Throttler, AcceptsOncePerInterval) {
  double now = 1000.0;
  Throttler t(1.0, [&] { return now; });
  EXPECT_TRUE(t.shouldTrigger());
  now += 0.5;
  EXPECT_FALSE(t.shouldTrigger());
  now += 0.5;
  EXPECT_TRUE(t.shouldTrigger());
  EXPECT_FALSE(t.shouldTrigger());
  t.reset();
  EXPECT_TRUE(t.shouldTrigger());
}

// Uses the default interval and the real clock; interruptibleSleep also ends early if Ctrl+C
// arrives during the test.
TEST(Throttler, RealClockHalfSecondApart) {
  Throttler t;
  EXPECT_TRUE(t.shouldTrigger());
  interruptibleSleep(0.5);
  EXPECT_FALSE(t.shouldTrigger());
}

// Its constructor defaults to 7, which shows whether instance() built it lazily without arguments.
struct Counter : Singleton<Counter> {
  int value;
  explicit Counter(int v = 7) : value(v) {}
};
// Lazy construction is turned off, so instance() before create() must throw the text given by
// notCreatedError.
struct Strict : Singleton<Strict> {
  static constexpr bool kLazyConstruction = false;
  static const char* notCreatedError() { return "Get Strict before initialized it."; }
};

// create() builds the object only once. Afterwards create(), with or without arguments, and
// instance() all return the same object. resetForTests drops it so the next access builds it
// again.
TEST(Singleton, CreatedOnceAndStrictRefusesLazyCreation) {
  Counter::resetForTests();
  EXPECT_EQ(Counter::create(3).value, 3);
  EXPECT_EQ(Counter::create(9).value, 3);  // later arguments are ignored
  EXPECT_EQ(&Counter::instance(), &Counter::create());
  Counter::resetForTests();
  EXPECT_EQ(Counter::instance().value, 7);  // lazy construction without arguments
  try {
    Strict::instance();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Get Strict before initialized it.");
  }
  EXPECT_EQ(Strict::tryInstance(), nullptr);
}

// Each row holds a raw variable value and the expected bool, int64_t and double results for the
// defaults false, 5 and 1.5. Values are trimmed (" yes " gives true). An unparsable value falls
// back to the default, so "5.5" gives int 5 but double 5.5. The string overload returns the raw
// text unchanged.
TEST(GetEnv, ConvertsByTypeOfDefault) {
  struct Case {
    const char* value;
    bool b;
    int64_t i;
    double d;
  };
  // defaults: false, 5, 1.5
  const Case cases[] = {
      {"ON", true, 5, 1.5},     {" yes ", true, 5, 1.5}, {"maybe", false, 5, 1.5},
      {"0", false, 0, 0.0},     {"5.5", false, 5, 5.5},  {"42", false, 42, 42.0},
      {"", false, 5, 1.5},
  };
  for (const auto& c : cases) {
    ::setenv("OVD_TEST_GETENV", c.value, 1);
    EXPECT_EQ(getEnv("OVD_TEST_GETENV", false), c.b) << c.value;
    EXPECT_EQ(getEnv("OVD_TEST_GETENV", int64_t{5}), c.i) << c.value;
    EXPECT_DOUBLE_EQ(getEnv("OVD_TEST_GETENV", 1.5), c.d) << c.value;
    EXPECT_EQ(getEnv("OVD_TEST_GETENV", "dflt"), c.value);
  }
  ::unsetenv("OVD_TEST_GETENV");
  // With the variable unset, every overload returns its default.
  EXPECT_EQ(getEnv("OVD_TEST_GETENV", "dflt"), "dflt");
  EXPECT_TRUE(getEnv("OVD_TEST_GETENV", true));
}

// raise delivers SIGINT to this thread before it returns, so the flag is already set on the next
// line.
TEST(Interrupt, FirstInterruptUnwindsOnceSecondExits) {
  installInterruptHandler();
  resetInterruptForTests();
  EXPECT_NO_THROW(throwIfInterrupted());
  ::raise(SIGINT);
  EXPECT_TRUE(interruptRequested());
  // A 5 s sleep returns at once and converts the pending interrupt into UserInterrupt.
  EXPECT_THROW(interruptibleSleep(5), UserInterrupt);
  EXPECT_NO_THROW(throwIfInterrupted());  // taken once
  // Runs in a death-test child, where the second SIGINT must end the process with status 0.
  EXPECT_EXIT(::raise(SIGINT), ::testing::ExitedWithCode(0), "");
  // Clears the flag so later tests start without a pending interrupt.
  resetInterruptForTests();
}

// Gives each test a private directory named after the process id. It removes the built-in add-ons
// from the registry and registers six fakes whose loaders record their names in loads_, in the
// order they ran.
class AddonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ovd-addons-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::unsetenv("DISABLE_ADDONS");
    // The built-ins are removed first, so the fakes below are the only registrations under those
    // names.
    for (const auto& name : AddonsManager::builtinAddons()) AddonRegistry::remove(name);
    AddonsManager::resetForTests();
    loads_.clear();
    add("API", {});
    add("Features", {"API"});
    add("Brand", {"API", "Features"});
    add("Upload", {"Features"});
    // GUI is registered before Database, one of its requirements. The expected load order still
    // puts Database ahead of GUI.
    add("GUI", {"Upload", "Features", "Database"});
    add("Database", {});
  }
  void TearDown() override {
    for (const auto& name : AddonsManager::builtinAddons()) AddonRegistry::remove(name);
    AddonRegistry::remove("Extra");
    AddonsManager::resetForTests();
    ::unsetenv("DISABLE_ADDONS");
    std::filesystem::remove_all(dir_);
  }
  void add(const std::string& name, std::vector<std::string> required) {
    // The last field holds the add-on's named objects; it is empty here and filled for Extra in a
    // later test.
    AddonRegistry::add({name, std::move(required), [this, name] { loads_.push_back(name); }, {}});
  }
  void writeConfig(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the manager is pointed at it.
    std::ofstream(dir_ / "addons.json") << text;
    AddonsManager::instance().setConfigLocator([this] { return dir_ / "addons.json"; });
  }
  AddonsManager& mgr() { return AddonsManager::instance(); }

  std::filesystem::path dir_;
  std::vector<std::string> loads_;
};

TEST_F(AddonsTest, LoadsInOrderAndRecordsMissingModules) {
  mgr().loadAllAddons();
  EXPECT_EQ(loads_, (std::vector<std::string>{"API", "Features", "Brand", "Upload", "Database", "GUI"}));
  EXPECT_EQ(mgr().getLoadedAddons(), loads_);
  std::map<std::string, std::optional<std::string>> failed;
  for (const auto& f : mgr().getFailedAddons()) failed[f.name] = f.errorKind;
  EXPECT_EQ(failed.size(), 3u);  // Tunnels, ShellIntegration, Preview have no module
  // An add-on with no module is recorded with the MODULE_NOT_FOUND kind.
  EXPECT_EQ(failed["Tunnels"], std::optional<std::string>(MODULE_NOT_FOUND));
  EXPECT_FALSE(mgr().loadAddon("Tunnels"));  // no retry
}

TEST_F(AddonsTest, DisabledFeaturesFailsItsDependents) {
  ::setenv("DISABLE_ADDONS", " Features , ", 1);
  mgr().loadAllAddons();
  EXPECT_TRUE(mgr().isAddonLoaded("API"));
  for (const char* name : {"Features", "Brand", "Upload", "GUI"}) EXPECT_FALSE(mgr().isAddonLoaded(name)) << name;
  bool sawBrand = false;
  for (const auto& f : mgr().getFailedAddons()) {
    if (f.name == "Brand") {
      sawBrand = true;
      EXPECT_FALSE(f.errorKind.has_value());
      // A dependency failure has no error kind. Its message names the unavailable requirements,
      // then all of them.
      EXPECT_EQ(f.message, "Addon Brand requires unavailable addons: Features. Required: API, Features");
    }
  }
  EXPECT_TRUE(sawBrand);
}

TEST_F(AddonsTest, ConfigFileSilencesEnvironmentAndAddsExtras) {
  ::setenv("DISABLE_ADDONS", "GUI", 1);
  std::filesystem::create_directories(dir_ / "more");
  // The extra_addons entries are trimmed, and the empty string, the number and the already-known
  // API are dropped. addon_folders is given as a string, not an array.
  writeConfig(R"({"extra_addons": [" Extra ", "", 3, "API"], "addon_folders": ")" + (dir_ / "more").string() +
              R"("})");
  auto enabled = mgr().getEnabledAddons();
  EXPECT_NE(std::find(enabled.begin(), enabled.end(), "GUI"), enabled.end());  // file present: env ignored
  EXPECT_EQ(enabled.back(), "Extra");
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), "API"), 1);
  EXPECT_TRUE(mgr().addonFolders().empty());  // not an array: ignored

  // The object "answer" holds an int, so getAddonObject<int> finds it. An unknown object name or
  // an add-on that is not loaded yields nullptr.
  AddonRegistry::add({"Extra", {}, [this] { loads_.push_back("Extra"); }, {{"answer", std::any(42)}}});
  mgr().loadAllAddons();
  EXPECT_TRUE(mgr().isAddonLoaded("Extra"));
  ASSERT_NE(mgr().getAddonObject<int>("Extra", "answer"), nullptr);
  EXPECT_EQ(*mgr().getAddonObject<int>("Extra", "answer"), 42);
  EXPECT_EQ(mgr().getAddonObject<int>("Extra", "missing"), nullptr);
  EXPECT_EQ(mgr().getAddonObject<int>("Tunnels", "answer"), nullptr);
}

TEST_F(AddonsTest, DisabledListAndFoldersFromFile) {
  std::filesystem::create_directories(dir_ / "addons");
  writeConfig(R"({"disabled": ["Upload"], "addon_folders": ["/does/not/exist"]})");
  auto enabled = mgr().getEnabledAddons();
  EXPECT_EQ(std::find(enabled.begin(), enabled.end(), "Upload"), enabled.end());
  ASSERT_EQ(mgr().addonFolders().size(), 1u);
  // The one folder reported is the addons directory beside the configuration file; the
  // non-existent folder listed in the file is not among them.
  EXPECT_EQ(mgr().addonFolders()[0], dir_ / "addons");
  mgr().loadAllAddons();
  EXPECT_FALSE(mgr().isAddonLoaded("GUI"));  // needs Upload
}

TEST_F(AddonsTest, BrokenConfigCountsAsAbsent) {
  ::setenv("DISABLE_ADDONS", "GUI", 1);
  // Malformed JSON counts as no file at all, so DISABLE_ADDONS applies again and GUI is disabled.
  writeConfig("[1, 2");
  auto enabled = mgr().getEnabledAddons();
  EXPECT_EQ(std::find(enabled.begin(), enabled.end(), "GUI"), enabled.end());
}

TEST_F(AddonsTest, FailingLoadIsRecordedAndReloadable) {
  bool fail = true;
  // This entry replaces the fixture's API, as the failure two lines below shows. Its loader throws
  // until fail is cleared.
  AddonRegistry::add({"API", {}, [&] {
                        if (fail) throw std::runtime_error("boom");
                      },
                      {}});
  EXPECT_FALSE(mgr().loadAddon("API"));
  EXPECT_EQ(mgr().getFailedAddons().at(0).message, "boom");
  fail = false;
  // reloadAddon retries the loader after a recorded failure, unlike loadAddon, which does not
  // retry.
  EXPECT_TRUE(mgr().reloadAddon("API"));
  EXPECT_TRUE(mgr().isAddonLoaded("API"));
}

}  // namespace
}  // namespace ovd::core
