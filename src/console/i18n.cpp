/*
 * Chooses the interface language and translates messages from compiled .mo catalogues, with an
 * English-only mode when the locale database cannot be opened. The language comes from
 * OVD_LANGUAGE, else from i18n.json's language or an auto-detected system locale, and must be in
 * the supported list. setLanguage changes it and writes it back to i18n.json. Catalogues come from
 * the build tree during development, else from a trusted storage folder. They are loaded per
 * domain and language into a cache that setCatalogueDirectory clears. _ and ngettext return the
 * untranslated text on any exception, and initTranslation installs _ as the report translator.
 */
#include "console/i18n.h"

#include "util/report.h"

#include <unicode/locid.h>
#include <unicode/ures.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "config/settings.h"
#include "console/mo_catalog.h"
#include "core/env.h"
#include "core/logging.h"
#include "storage/atomic_file.h"
#include "storage/storage_locator.h"

namespace ovd::console {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// i18n.json is a few lines; anything larger is not ours.
constexpr std::uintmax_t MAX_CONFIG_SIZE = 64 * 1024;

const core::Logger& logger() {
  static const core::Logger instance = core::getLogger("ovd.i18n");
  return instance;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// WEB style turns "zh_Hant" into "zh-hant"; the other style leaves the code unchanged.
std::string styled(std::string_view code, LanguageCodeStyle style) {
  std::string out(code);
  if (style == LanguageCodeStyle::WEB) {
    std::replace(out.begin(), out.end(), '_', '-');
    out = lower(out);
  }
  return out;
}

// Opens the root bundle for "en"; failure puts the manager into English-only mode.
bool probeLocaleDatabase() {
  UErrorCode status = U_ZERO_ERROR;
  UResourceBundle* bundle = ures_open(nullptr, "en", &status);
  if (bundle) ures_close(bundle);
  return U_SUCCESS(status);
}

struct ParsedLocale {
  std::string language;   // lower case
  std::string script;     // title case ("Hant")
  std::string territory;  // upper case
};

// Parses a locale identifier with the locale database. Absent when it does
// not yield a syntactically valid language (2 to 8 letters).
std::optional<ParsedLocale> parseLocale(std::string_view code) {
  std::string id(code);
  // Dashes become underscores first, so "zh-Hant-TW" parses like "zh_Hant_TW".
  std::replace(id.begin(), id.end(), '-', '_');
  icu::Locale locale = icu::Locale::createFromName(id.c_str());
  if (locale.isBogus()) return std::nullopt;
  std::string language = locale.getLanguage();
  // Rejects a language part that has digits or is one letter long, or more than eight letters.
  if (language.size() < 2 || language.size() > 8 ||
      !std::all_of(language.begin(), language.end(), [](unsigned char c) { return std::isalpha(c); }))
    return std::nullopt;
  return ParsedLocale{lower(language), locale.getScript(), locale.getCountry()};
}

std::string mapParsed(const ParsedLocale& p) {
  if (p.language != "zh") return p.language;
  // An explicit script wins over the territory: zh_Hans_HK is Simplified.
  if (p.script == "Hant") return "zh_Hant";
  if (p.script == "Hans") return "zh_Hans";
  // Territory decides only when no script is given: zh_TW gives zh_Hant, while zh_CN or a bare zh
  // gives zh_Hans.
  if (p.territory == "TW" || p.territory == "HK" || p.territory == "MO") return "zh_Hant";
  return "zh_Hans";
}

// The mapping used when the locale database cannot parse the code.
std::string mapWithoutDatabase(std::string_view code) {
  // Matches a few Chinese forms in any case. Anything starting with "en" becomes "en". Other codes
  // come back unchanged, case and separators included.
  std::string c = lower(code);
  std::replace(c.begin(), c.end(), '-', '_');
  if (c == "zh_hant" || c == "zh_tw" || c == "zh_hk" || c == "zh_mo") return "zh_Hant";
  if (c == "zh_hans" || c == "zh_cn" || c == "zh_sg") return "zh_Hans";
  if (c.rfind("en", 0) == 0) return "en";
  return std::string(code);
}

fs::path configPath() { return storage::StorageLocator::instance().findConfig(I18nManager::CONFIG_FILENAME); }

// The configuration object, or absent when the file is missing, unreadable,
// too large or not a JSON object.
std::optional<Json> readConfig(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  // The size is checked before reading, so an oversized file is never loaded; an error while
  // getting the size also gives absent.
  if (ec || size > MAX_CONFIG_SIZE) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  Json json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// The catalogue folder for this run; see I18nManager::initialize().
std::optional<fs::path> locateCatalogues() {
  std::error_code ec;
  if (auto* settings = config::SettingsGetter::tryInstance()) {
    // Only in development mode with a known executable path; in other modes the build tree is not
    // searched.
    if (settings->isRunOnDevelopment() && !settings->exePath().empty()) {
      // Catalogues are compiled into the build tree, where the executable is.
      fs::path built = settings->exePath().parent_path() / "locales";
      if (fs::is_directory(built, ec)) return built;
    }
  }
  // Either singleton may not exist yet early in start-up. Absent means no catalogue folder, and
  // translations then return the original text.
  if (auto* locator = storage::StorageLocator::tryInstance()) {
    storage::LookupOptions options;
    options.prefer = storage::Location::SOURCE_BASE;
    options.trustedOnly = true;
    fs::path found = locator->findStorage("locales", options);
    if (fs::is_directory(found, ec)) return found;
  }
  return std::nullopt;
}

}  // namespace

I18nManager::I18nManager(std::optional<bool> localeDatabase)
    : englishOnly_(!localeDatabase.value_or(probeLocaleDatabase())) {
  // englishOnly_ is already set by the initializer list, so chooseLanguage and the helpers it
  // calls see it.
  language_ = chooseLanguage();
  catalogueDir_ = locateCatalogues();
}

bool I18nManager::isLanguageCodeSyntax(std::string_view code) {
  // Only letters, digits, '_' and '-', at most 64 characters, so a code cannot add '/' or '.' to
  // the catalogue path.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string I18nManager::chooseLanguage() const {
  if (auto forced = core::getEnv("OVD_LANGUAGE"); forced && !forced->empty()) {
    // Forced without a support check; but it becomes part of a file path, so
    // anything that is not a language code is refused.
    if (!isLanguageCodeSyntax(*forced)) {
      logger().warning("Ignoring OVD_LANGUAGE: not a language code; using {}", DEFAULT_LANGUAGE);
      return std::string(DEFAULT_LANGUAGE);
    }
    return normalizeLanguageCode(*forced);
  }
  // In English-only mode the config file and the system locale are not read.
  if (englishOnly_) return std::string(DEFAULT_LANGUAGE);

  std::optional<Json> config;
  // Without a storage locator no file is read, and that acts like a missing config, so the locale
  // is detected.
  if (storage::StorageLocator::tryInstance()) config = readConfig(configPath());
  std::string language;
  if (config && config->contains("language") && (*config)["language"].is_string() &&
      !(*config)["language"].get<std::string>().empty()) {
    language = normalizeLanguageCode((*config)["language"].get<std::string>());
  } else if (!config || !config->contains("auto_detect") || (*config)["auto_detect"] == true) {
    language = languageForLocale(icu::Locale::getDefault().getName());
  } else {
    language = std::string(DEFAULT_LANGUAGE);
  }
  auto supported = getSupportedLanguages();
  // A configured language is checked too: "fr_FR" becomes "fr", which is kept only if "fr" is in
  // the supported list.
  if (std::find(supported.begin(), supported.end(), language) == supported.end()) {
    logger().warning("Language {} is not supported, falling back to {}", language, DEFAULT_LANGUAGE);
    language = std::string(DEFAULT_LANGUAGE);
  }
  return language;
}

std::string I18nManager::languageForLocale(std::string_view localeId) const {
  if (englishOnly_) return std::string(DEFAULT_LANGUAGE);
  auto parsed = parseLocale(localeId);
  if (!parsed) {
    logger().debug("Cannot parse the system locale '{}'; using {}", localeId, DEFAULT_LANGUAGE);
    return std::string(DEFAULT_LANGUAGE);
  }
  std::string language = mapParsed(*parsed);
  auto supported = getSupportedLanguages();
  if (std::find(supported.begin(), supported.end(), language) == supported.end())
    return std::string(DEFAULT_LANGUAGE);
  return language;
}

std::string I18nManager::normalizeLanguageCode(std::string_view code) const {
  if (code.empty()) return std::string(DEFAULT_LANGUAGE);
  if (!englishOnly_) {
    // A code the database rejects falls through to the fixed mapping.
    if (auto parsed = parseLocale(code)) return mapParsed(*parsed);
  }
  return mapWithoutDatabase(code);
}

std::string I18nManager::getLanguage(LanguageCodeStyle style) const {
  std::lock_guard lock(mutex_);
  return styled(language_, style);
}

std::vector<std::string> I18nManager::getSupportedLanguages(LanguageCodeStyle style) const {
  std::vector<std::string> list;
  if (englishOnly_) {
    list.push_back(styled(DEFAULT_LANGUAGE, style));
  } else {
    for (std::string_view l : SUPPORTED_LANGUAGES) list.push_back(styled(l, style));
  }
  return list;
}

bool I18nManager::setLanguage(std::string_view code) {
  const std::string normalized = normalizeLanguageCode(code);
  // In English-only mode only codes that map to the default are accepted.
  if (englishOnly_ && normalized != DEFAULT_LANGUAGE) {
    logger().warning("Cannot set the language to {} without a locale database; using English", code);
    return false;
  }
  auto supported = getSupportedLanguages();
  if (std::find(supported.begin(), supported.end(), normalized) == supported.end()) {
    logger().warning("Unsupported language: {}, ignoring", code);
    return false;
  }
  {
    // The language changes in memory before the save, so a failed write is only logged and the
    // call still returns true.
    std::lock_guard lock(mutex_);
    language_ = normalized;
  }
  try {
    fs::path path = configPath();
    // Keeps the existing keys and overwrites only language. A missing, unreadable, oversized or
    // non-object file is replaced by a new object with auto_detect on.
    Json config = readConfig(path).value_or(Json{{"language", DEFAULT_LANGUAGE},
                                                 {"auto_detect", true},
                                                 {"supported_languages", getSupportedLanguages()}});
    config["language"] = normalized;
    std::error_code ec;
    // The parent folder is created first. The file is replaced atomically, so a reader sees the
    // old or the new JSON and never a partial write.
    if (!storage::createPrivateDirectories(path.parent_path(), ec))
      throw std::system_error(ec, path.parent_path());
    storage::replaceFileAtomically(path, config.dump(2) + "\n");
  } catch (const std::exception& e) {
    logger().error("Failed to save the language setting: {}", e.what());
  }
  logger().info("Language changed to: {}", normalized);
  return true;
}

void I18nManager::initialize() {
  // Both values are computed before taking the lock. The cache is cleared through
  // setCatalogueDirectory, so entries from the old folder are not reused.
  std::string language = chooseLanguage();
  std::optional<fs::path> dir = locateCatalogues();
  {
    std::lock_guard lock(mutex_);
    language_ = std::move(language);
  }
  setCatalogueDirectory(std::move(dir));
}

void I18nManager::setCatalogueDirectory(std::optional<fs::path> dir) {
  {
    std::lock_guard lock(mutex_);
    catalogueDir_ = std::move(dir);
  }
  // The cache has its own shared mutex, separate from mutex_.
  std::unique_lock lock(cacheMutex_);
  cache_.clear();
}

std::optional<fs::path> I18nManager::catalogueDirectory() const {
  std::lock_guard lock(mutex_);
  return catalogueDir_;
}

std::shared_ptr<const MoCatalog> I18nManager::catalogue(std::string_view domain,
                                                        const std::string& language) const {
  // Failures are cached too: a missing or broken file stores a null pointer, so the file is not
  // probed again until the folder changes.
  auto key = std::make_pair(std::string(domain), language);
  {
    std::shared_lock lock(cacheMutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Loaded without the lock; a second thread loading the same entry only
  // repeats the work.
  std::shared_ptr<const MoCatalog> loaded;
  std::optional<fs::path> dir = catalogueDirectory();
  // Both parts pass the syntax check before they are joined into a path.
  if (dir && isLanguageCodeSyntax(language) && isLanguageCodeSyntax(domain)) {
    fs::path file = *dir / language / "LC_MESSAGES" / (std::string(domain) + ".mo");
    std::error_code ec;
    if (fs::exists(file, ec)) {
      try {
        auto catalog = std::make_shared<const MoCatalog>(MoCatalog::load(file));
        for (const auto& original : catalog->rejected())
          logger().warning(
              "Ignoring the translation of \"{}\" in {}: its placeholders differ from the original", original,
              file.string());
        loaded = std::move(catalog);
      } catch (const std::exception& e) {
        logger().warning("Failed to load translation for {} (domain: {}): {}", language, domain, e.what());
      }
    }
  }
  std::unique_lock lock(cacheMutex_);
  // emplace keeps an entry that another thread inserted first, so all callers get the same object.
  return cache_.emplace(std::move(key), std::move(loaded)).first->second;
}

std::string I18nManager::translate(std::string_view message, std::string_view domain) const {
  if (englishOnly_) return std::string(message);
  // A null catalogue or a message without a translation gives back the message itself.
  if (auto catalog = catalogue(domain, getLanguage())) {
    if (const std::string* text = catalog->translate(message)) return *text;
  }
  return std::string(message);
}

std::string I18nManager::translatePlural(std::string_view singular, std::string_view plural, int64_t n,
                                         std::string_view domain) const {
  if (!englishOnly_) {
    if (auto catalog = catalogue(domain, getLanguage())) {
      // Counts are unsigned in catalogue plural rules; a negative count is
      // taken by its magnitude.
      uint64_t count = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
      if (const std::string* text = catalog->translatePlural(singular, count)) return *text;
    }
  }
  // The English rule is used: singular only when n is exactly 1, so 0 and -1 take the plural.
  return std::string(n == 1 ? singular : plural);
}

std::string _(std::string_view message, std::string_view domain) {
  try {
    // Any std::exception, including one from getInstance, returns the original text.
    return I18nManager::getInstance().translate(message, domain);
  } catch (const std::exception&) {
    return std::string(message);
  }
}

std::string ngettext(std::string_view singular, std::string_view plural, int64_t n, std::string_view domain) {
  try {
    return I18nManager::getInstance().translatePlural(singular, plural, n, domain);
  } catch (const std::exception&) {
    return std::string(n == 1 ? singular : plural);
  }
}

void initTranslation() {
  util::setTranslator([](const std::string& text) { return _(text); });
  // A manager created now already sees the settings; one created earlier
  // (by a translation during start-up) has to look again.
  if (I18nManager::tryInstance()) {
    I18nManager::getInstance().initialize();
  } else {
    I18nManager::getInstance();
  }
}

}  // namespace ovd::console
