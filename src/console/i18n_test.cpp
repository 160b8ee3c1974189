/*
 * Exercises the translation manager end to end against compiled catalogues. Each test builds a
 * fresh manager through the fixture's manager() helper. That helper sets or clears OVD_LANGUAGE,
 * resets the manager and storage-locator singletons, and points the new manager at a catalogue
 * folder. Language choice, normalisation, stored preferences, plural rules, placeholder checks and
 * the free functions _(), ngettext(), _f() and _nf() are then checked by their visible output. The
 * fixture gives every test its own temporary storage folder and its own ICU default locale, and
 * restores both afterwards.
 */
#include "console/i18n.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/locid.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/progress.h"
#include "storage/storage_locator.h"

namespace ovd::console {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own storage folder (OVD_STORAGE_LOCATION) and a fresh
// manager; the system locale is set through the locale database's default.
class I18nTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array. The storage
  // location is set before any manager exists, and OVD_LANGUAGE is cleared so the caller's
  // environment cannot choose the language.
  void SetUp() override {
    char pattern[] = "/tmp/ovd-i18n-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    storage_ = root_ / "storage";
    fs::create_directories(storage_);
    ::setenv("OVD_STORAGE_LOCATION", storage_.c_str(), 1);
    ::unsetenv("OVD_LANGUAGE");
    // Saved before the first setSystemLocale() so TearDown can put back the process's real
    // default.
    savedLocale_ = icu::Locale::getDefault();
    // en_US is the baseline system locale, so system detection yields English unless a test sets
    // another locale.
    setSystemLocale("en_US");
  }
  void TearDown() override {
    // The singletons are reset before the folder is removed, so no instance keeps pointing at the
    // deleted storage folder.
    I18nManager::resetForTests();
    storage::StorageLocator::resetForTests();
    ::unsetenv("OVD_STORAGE_LOCATION");
    ::unsetenv("OVD_LANGUAGE");
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    fs::remove_all(root_);
  }

  static void setSystemLocale(const char* id) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(id), status);
    ASSERT_TRUE(U_SUCCESS(status));
  }

  // A fresh manager as the program would create it, reading OVD_LANGUAGE
  // (`forced`, when given) and i18n.json, with catalogues from `catalogues`.
  I18nManager& manager(const char* forced = nullptr, const std::string& catalogues = OVD_BUILT_CATALOGUES,
                       std::optional<bool> localeDatabase = std::nullopt) {
    // The language is read when the manager is created, so OVD_LANGUAGE must be set or cleared
    // before create().
    forced ? (void)::setenv("OVD_LANGUAGE", forced, 1) : (void)::unsetenv("OVD_LANGUAGE");
    I18nManager::resetForTests();
    storage::StorageLocator::resetForTests();
    // The locator is rebuilt after its reset, so the new manager uses this test's storage folder
    // when it looks for i18n.json.
    storage::StorageLocator::instance();
    // With no override the constructor probes for the locale database itself; false forces the
    // English-only mode.
    I18nManager& m = localeDatabase ? I18nManager::create(*localeDatabase) : I18nManager::create();
    // Overrides whatever folder the manager found and forgets cached catalogues, so each test
    // decides which catalogues exist.
    m.setCatalogueDirectory(fs::path(catalogues));
    return m;
  }

  // Must run before manager(), because the stored preference is read when the manager is created.
  void writeConfig(const std::string& json) { std::ofstream(storage_ / "i18n.json") << json; }

  fs::path root_, storage_;
  icu::Locale savedLocale_;
};

TEST_F(I18nTest, TranslatesWithShippedCatalogues) {
  I18nManager& m = manager("zh-TW");
  EXPECT_EQ(m.getLanguage(), "zh_Hant");
  // The WEB style lower-cases the code and uses "-": "zh_Hant" becomes "zh-hant".
  EXPECT_EQ(m.getLanguage(LanguageCodeStyle::WEB), "zh-hant");
  EXPECT_EQ(_("Enabled addons:"), "已啟用的附加元件：");
  EXPECT_EQ(_("[OK] Loaded"), "[OK] 已載入");
  EXPECT_EQ(fmt::format(fmt::runtime(_("Support: {}")), "https://x.test"), "支援：https://x.test");
  EXPECT_EQ(_("A text no catalogue has"), "A text no catalogue has");
  // No plural entries in this catalogue: the English rule of the originals.
  EXPECT_EQ(ngettext("{n} item", "{n} items", 1), "{n} item");
  EXPECT_EQ(ngettext("{n} item", "{n} items", 0), "{n} items");

  // The returned reference is not needed: _() always goes through the newly created singleton.
  manager("zh_CN");
  EXPECT_EQ(_("Enabled addons:"), "已启用的插件：");
  EXPECT_EQ(_("No addons available"), "没有可用的插件");
}

TEST_F(I18nTest, LanguageFromEnvironment) {
  // Unsupported but well-formed codes are taken as they are; anything that is
  // not a language code falls back to English.
  const std::pair<const char*, const char*> cases[] = {
      {"zh-TW", "zh_Hant"}, {"zh_TW", "zh_Hant"}, {"zh-Hant", "zh_Hant"}, {"zh-HK", "zh_Hant"},
      {"zh-CN", "zh_Hans"}, {"zh_CN", "zh_Hans"}, {"zh-Hans", "zh_Hans"}, {"zh-hans", "zh_Hans"},
      {"zh", "zh_Hans"},    {"en_US", "en"},      {"fr", "fr"},           {"de_DE", "de"},
      {"../../etc", "en"},  {"zh_TW/../x", "en"}, {"a b", "en"},          {"zh_TW\n", "en"},
  };
  // The streamed input names the failing case in the test output.
  for (auto [forced, expected] : cases) EXPECT_EQ(manager(forced).getLanguage(), expected) << forced;
  // 65 characters exceeds the 64-character limit of isLanguageCodeSyntax(), so the code is refused
  // and English is used.
  EXPECT_EQ(manager(std::string(65, 'a').c_str()).getLanguage(), "en");
}

// From <root>/a/b/locales, "../../evil" would resolve to <root>/a/evil, which is where the French
// catalogue is copied.
TEST_F(I18nTest, HostileLanguageNeverReachesACataloguePath) {
  // A catalogue planted where "../../evil" would lead from the catalogue folder.
  fs::path catalogues = root_ / "a" / "b" / "locales";
  fs::create_directories(catalogues);
  fs::path planted = root_ / "a" / "evil" / "LC_MESSAGES";
  fs::create_directories(planted);
  fs::copy_file(fs::path(OVD_TEST_CATALOGUES) / "fr" / "LC_MESSAGES" / "messages.mo",
                planted / "messages.mo");

  // The "/" and "." characters fail the syntax check, so the language becomes "en" and the copied
  // catalogue is never opened.
  I18nManager& m = manager("../../evil", catalogues.string());
  EXPECT_EQ(m.getLanguage(), "en");
  EXPECT_EQ(_("Enabled addons:"), "Enabled addons:");
  // Nor does a hostile domain name.
  manager("fr", OVD_TEST_CATALOGUES);
  // The French core catalogue would translate this text, so English here shows that a domain
  // containing path separators finds no catalogue.
  EXPECT_EQ(_("Enabled addons:", "../fr/LC_MESSAGES/messages"), "Enabled addons:");
}

TEST_F(I18nTest, PluralsFollowTheCatalogueRule) {
  manager("fr", OVD_TEST_CATALOGUES);
  EXPECT_EQ(ngettext("{n} file", "{n} files", 0), "{n} fichier");  // French: zero is singular
  EXPECT_EQ(ngettext("{n} file", "{n} files", 1), "{n} fichier");
  EXPECT_EQ(ngettext("{n} file", "{n} files", 2), "{n} fichiers");
  // With no entry, the English rule applies: n = 0 selects the plural original.
  EXPECT_EQ(ngettext("{n} item", "{n} items", 0), "{n} items");        // missing: English rule
  EXPECT_EQ(ngettext("{n} folder", "{n} folders", 2), "{n} folders");  // broken entry: original
}

TEST_F(I18nTest, BrokenPlaceholderFallsBackToTheOriginal) {
  manager("fr", OVD_TEST_CATALOGUES);
  EXPECT_EQ(_("Enabled addons:"), "Modules activés :");
  // The translation uses {url} where the original has {}: formatting the
  // translation would throw, so the original is used.
  EXPECT_EQ(_("Support: {}"), "Support: {}");
  EXPECT_EQ(fmt::format(fmt::runtime(_("Support: {}")), "u"), "Support: u");

  // A progress line whose template translation is broken still prints, in
  // English, with the parts that are translated.
  std::vector<std::string> lines;
  ProgressOptions options;
  options.loggerCallback = [&](const std::string& l) { lines.push_back(l); };
  options.clock = [] { return 0.0; };
  // Progress formats its line from translated templates. The French line template is rejected, so
  // the line stays English while its translated pieces ("Inconnu" for the unknown total) still
  // appear.
  Progress progress(options);
  progress.update(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Progress: 0 Bytes/Inconnu (0.00%), 0 Bytes/sec");
  EXPECT_EQ(progress.description(), "Progression");
}

TEST_F(I18nTest, FormattingHelpersTranslateTheWholeTemplate) {
  manager("fr", OVD_TEST_CATALOGUES);
  // The French rule maps 0 to form 0, giving the singular "{n} fichier" filled with n = 0.
  EXPECT_EQ(_nf("{n} file", "{n} files", 0, fmt::arg("n", 0)), "0 fichier");
  EXPECT_EQ(_nf("{n} file", "{n} files", 3, fmt::arg("n", 3)), "3 fichiers");
  EXPECT_EQ(_nf("{n} folder", "{n} folders", 3, fmt::arg("n", 3)), "3 folders");  // broken entry: original
  // "{{" and "}}" are literal braces, not fields, so both texts have the single field "name" and
  // the translation is accepted.
  EXPECT_EQ(_f("Literal {{braces}} and {name}", fmt::arg("name", "x")), "Accolades {littérales} et x");
  EXPECT_EQ(_f("Support: {}", "u"), "Support: u");
  // Without a catalogue entry the original template itself is filled.
  EXPECT_EQ(_f("Not in any catalogue: {} of {}", 1, 2), "Not in any catalogue: 1 of 2");

  manager("zh-TW");
  EXPECT_EQ(_f("Error: file not found: {}", "/tmp/a b.txt"), "錯誤：找不到檔案：/tmp/a b.txt");
  EXPECT_EQ(_nf("Timeout ({} second) reached. Shutting down server.",
                "Timeout ({} seconds) reached. Shutting down server.", 1, 1),
            "已達到逾時時間（1 秒），正在關閉伺服器。");
  manager("zh-CN");
  EXPECT_EQ(_f("Maximum downloads ({}) reached. Shutting down server.", 2),
            "已达到最大下载次数（2），正在关闭服务器。");
  // The English originals choose their form by the count.
  manager("en");
  EXPECT_EQ(_nf("Timeout ({} second) reached. Shutting down server.",
                "Timeout ({} seconds) reached. Shutting down server.", 1, 1),
            "Timeout (1 second) reached. Shutting down server.");
  EXPECT_EQ(_nf("Timeout ({} second) reached. Shutting down server.",
                "Timeout ({} seconds) reached. Shutting down server.", 8, 8),
            "Timeout (8 seconds) reached. Shutting down server.");
}

TEST_F(I18nTest, DomainsHaveTheirOwnCatalogues) {
  manager("fr", OVD_TEST_CATALOGUES);
  EXPECT_EQ(_("Enabled addons:", I18nManager::DOMAIN_ADDONS), "Modules (domaine des modules) :");
  EXPECT_EQ(_("Enabled addons:"), "Modules activés :");
  // No catalogue file exists for this domain, so the text stays English.
  EXPECT_EQ(_("Enabled addons:", "nonexistent"), "Enabled addons:");
}

TEST_F(I18nTest, TranslatedProgressLine) {
  manager("zh_Hant");
  std::vector<std::string> lines;
  ProgressOptions options;
  // 2000 bytes appear as "2K" in the translated line; the fixed clock makes the rate 0.
  options.totalSize = 2000;
  options.loggerCallback = [&](const std::string& l) { lines.push_back(l); };
  options.clock = [] { return 0.0; };
  Progress progress(options);
  progress.update(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "進度：0 Bytes/2K（0.00%），0 Bytes/秒");
}

// Precedence: OVD_LANGUAGE, then a supported stored "language", then, unless auto_detect is false,
// the system locale, and otherwise "en".
TEST_F(I18nTest, LanguageFromConfigurationAndSystem) {
  setSystemLocale("zh_CN");
  EXPECT_EQ(manager().getLanguage(), "zh_Hans");  // no configuration: the system's
  setSystemLocale("ja_JP");
  EXPECT_EQ(manager().getLanguage(), "en");  // unsupported system language

  setSystemLocale("zh_TW");
  writeConfig(R"({"auto_detect": false})");
  // auto_detect false with no stored language gives "en" even though the system locale is zh_TW.
  EXPECT_EQ(manager().getLanguage(), "en");  // detection off, nothing stored
  writeConfig(R"({"auto_detect": true})");
  EXPECT_EQ(manager().getLanguage(), "zh_Hant");
  writeConfig(R"({"language": "zh_Hans", "auto_detect": true})");
  EXPECT_EQ(manager().getLanguage(), "zh_Hans");  // stored choice wins
  writeConfig(R"({"language": "ja"})");
  EXPECT_EQ(manager().getLanguage(), "en");  // stored but unsupported
  writeConfig("not json");
  // A file that is not JSON is treated as missing, so detection from zh_TW applies again.
  EXPECT_EQ(manager().getLanguage(), "zh_Hant");  // unreadable: as if absent
  writeConfig(R"({"language": "zh_Hans"})");
  EXPECT_EQ(manager("en").getLanguage(), "en");  // the environment wins over everything
}

TEST_F(I18nTest, LocaleMapping) {
  I18nManager& m = manager("en");
  const std::pair<const char*, const char*> locales[] = {
      {"zh_CN", "zh_Hans"}, {"zh_SG", "zh_Hans"}, {"zh_TW", "zh_Hant"},
      {"zh_HK", "zh_Hant"}, {"zh_MO", "zh_Hant"}, {"zh_Hant_CN", "zh_Hant"},
      {"ja_JP", "en"},      {"en_US", "en"},      {"de_DE", "en"},
      {"c", "en"},          {"", "en"},
  };
  // languageForLocale() returns only supported languages: de_DE gives "en".
  // normalizeLanguageCode() keeps an unsupported language's own part: de_DE gives "de". A script,
  // as in zh_Hant_CN or zh_Hans_HK, outweighs the territory.
  for (auto [locale, expected] : locales) EXPECT_EQ(m.languageForLocale(locale), expected) << locale;
  const std::pair<const char*, const char*> codes[] = {
      {"", "en"},           {"en_US", "en"},        {"de_DE", "de"},           {"zh", "zh_Hans"},
      {"zh_MO", "zh_Hant"}, {"zh-hant", "zh_Hant"}, {"zh_Hans_HK", "zh_Hans"}, {"en-GB", "en"},
      {"x", "x"},
  };
  for (auto [code, expected] : codes) EXPECT_EQ(m.normalizeLanguageCode(code), expected) << code;
  EXPECT_EQ(m.getSupportedLanguages(), (std::vector<std::string>{"en", "zh_Hant", "zh_Hans"}));
  EXPECT_EQ(m.getSupportedLanguages(LanguageCodeStyle::WEB),
            (std::vector<std::string>{"en", "zh-hant", "zh-hans"}));
}

TEST_F(I18nTest, SetLanguageStoresTheChoice) {
  // The unknown key "theme" and the key order must survive the rewrite.
  writeConfig(R"({"language": "en", "auto_detect": false, "theme": "dark"})");
  I18nManager& m = manager();
  EXPECT_EQ(_("Enabled addons:"), "Enabled addons:");
  EXPECT_TRUE(m.setLanguage("zh-HK"));
  EXPECT_EQ(m.getLanguage(), "zh_Hant");
  // The new language applies to the very next _() call, with no restart.
  EXPECT_EQ(_("Enabled addons:"), "已啟用的附加元件：");  // at once
  EXPECT_EQ(readText(storage_ / "i18n.json"),
            "{\n  \"language\": \"zh_Hant\",\n  \"auto_detect\": false,\n  \"theme\": \"dark\"\n}\n");

  // "fr" is not supported, so the call fails and both the language and the file stay unchanged.
  EXPECT_FALSE(m.setLanguage("fr"));
  EXPECT_EQ(m.getLanguage(), "zh_Hant");
  EXPECT_NE(readText(storage_ / "i18n.json").find("zh_Hant"), std::string::npos);

  // Without a file the defaults are written; only i18n.json is left behind
  // (the temporary name was renamed).
  fs::remove(storage_ / "i18n.json");
  EXPECT_TRUE(m.setLanguage("zh_CN"));
  // With no file to update, the defaults are written: auto_detect true and the supported list.
  EXPECT_EQ(readText(storage_ / "i18n.json"),
            "{\n  \"language\": \"zh_Hans\",\n  \"auto_detect\": true,\n"
            "  \"supported_languages\": [\n    \"en\",\n    \"zh_Hant\",\n    \"zh_Hans\"\n  ]\n}\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(storage_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"i18n.json"});
  // A new manager reads the stored choice back from i18n.json.
  EXPECT_EQ(manager().getLanguage(), "zh_Hans");  // read back by the next run
}

TEST_F(I18nTest, WriteFailureKeepsTheChange) {
  I18nManager& m = manager();
  // A folder named i18n.json makes the write fail. The language still changes and no temporary
  // file remains.
  fs::create_directories(storage_ / "i18n.json");  // a folder where the file should be
  EXPECT_TRUE(m.setLanguage("zh_Hant"));
  EXPECT_EQ(m.getLanguage(), "zh_Hant");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(storage_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"i18n.json"});  // no temporary file left
}

TEST_F(I18nTest, UnusableCatalogueMeansEnglish) {
  fs::path catalogues = root_ / "locales";
  fs::create_directories(catalogues / "zh_Hant" / "LC_MESSAGES");
  // These bytes fail the header check, so the catalogue is unusable and the text stays English.
  std::ofstream(catalogues / "zh_Hant" / "LC_MESSAGES" / "messages.mo") << "not a catalogue";
  manager("zh_Hant", catalogues.string());
  EXPECT_EQ(_("Enabled addons:"), "Enabled addons:");
  manager("zh_Hant", (root_ / "missing").string());
  EXPECT_EQ(_("Enabled addons:"), "Enabled addons:");
}

TEST_F(I18nTest, EnglishOnlyWithoutLocaleDatabase) {
  I18nManager& m = manager("zh-TW", OVD_BUILT_CATALOGUES, false);
  EXPECT_TRUE(m.englishOnly());
  // Without the locale database, "zh-TW" is still normalised through the fixed table.
  EXPECT_EQ(m.getLanguage(), "zh_Hant");  // normalised without the database
  EXPECT_EQ(_("Enabled addons:"), "Enabled addons:");
  EXPECT_EQ(ngettext("{n} file", "{n} files", 1), "{n} file");
  EXPECT_EQ(ngettext("{n} file", "{n} files", 0), "{n} files");
  EXPECT_EQ(m.getSupportedLanguages(), std::vector<std::string>{"en"});
  // Only "en" is supported in this mode, so the call fails and no file is written.
  EXPECT_FALSE(m.setLanguage("zh_Hans"));
  EXPECT_FALSE(fs::exists(storage_ / "i18n.json"));
  EXPECT_EQ(m.normalizeLanguageCode("ZH-tw"), "zh_Hant");
  EXPECT_EQ(m.normalizeLanguageCode("en_GB"), "en");
  EXPECT_EQ(m.normalizeLanguageCode("Fr-CA"), "Fr-CA");  // unknown: unchanged

  // With neither the environment nor a stored file, the language is "en".
  EXPECT_EQ(manager(nullptr, OVD_BUILT_CATALOGUES, false).getLanguage(), "en");
}

}  // namespace
}  // namespace ovd::console
