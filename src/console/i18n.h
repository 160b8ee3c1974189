// Message translation.
//
// Every text shown to a person goes through _() (or ngettext() when it
// depends on a count; _f() and _nf() translate a template, then fill in its
// placeholders). Diagnostics (log lines) are not translated. Every wrapped
// text needs an entry in each catalogue: the build checks it (see
// scripts/catalogues.py). The language comes from OVD_LANGUAGE, else the saved
// preference in i18n.json, else the operating system's locale; catalogues
// are compiled GNU message catalogues at
//   <catalogue folder>/<language>/LC_MESSAGES/<domain>.mo
// A missing or unusable catalogue, or a text missing from it, leaves the text
// in English: nothing here fails the caller.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/singleton.h"
#include "util/report.h"

namespace ovd::console {

class MoCatalog;

// How language codes are written: GETTEXT as stored and used for catalogue
// folders ("zh_Hant"), WEB as web translation libraries expect ("zh-hant").
enum class LanguageCodeStyle { GETTEXT = 1, WEB = 2 };

// The process-wide translation manager. Created on the first translation
// request; all members are safe to call from any thread.
class I18nManager : public core::Singleton<I18nManager> {
 public:
  static constexpr std::string_view CONFIG_FILENAME = "i18n.json";
  static constexpr std::string_view DOMAIN_CORE = "messages";
  static constexpr std::string_view DOMAIN_ADDONS = "addons";
  static constexpr std::string_view DEFAULT_LANGUAGE = "en";
  static constexpr std::array<std::string_view, 3> SUPPORTED_LANGUAGES = {"en", "zh_Hant", "zh_Hans"};

  // The manager, created on first use.
  static I18nManager& getInstance() { return instance(); }

  // The current language in the given style.
  std::string getLanguage(LanguageCodeStyle style = LanguageCodeStyle::GETTEXT) const;
  // A copy of the supported languages, in order ("en" alone in English-only mode).
  std::vector<std::string> getSupportedLanguages(LanguageCodeStyle style = LanguageCodeStyle::GETTEXT) const;
  // Maps a language or locale code to the internal style: "" -> "en";
  // Chinese -> "zh_Hant" (script Hant, or no script and territory TW, HK or
  // MO) or "zh_Hans" (anything else); any other language -> its language part ("en_US" ->
  // "en"). A code the locale database cannot parse is lower-cased with "-"
  // as "_" and mapped by a fixed table, or returned unchanged.
  std::string normalizeLanguageCode(std::string_view code) const;
  // Makes the normalised `code` the current language at once and stores it
  // in i18n.json (written to a temporary name and renamed). An unsupported
  // code is ignored with a warning and false is returned. A failure to write
  // is logged and does not undo the change.
  bool setLanguage(std::string_view code);

  // The translation of `message` in `domain` for the current language, or
  // `message` itself.
  std::string translate(std::string_view message, std::string_view domain = DOMAIN_CORE) const;
  // The plural-aware translation by the catalogue's plural rule; without a
  // translation, `singular` when n is 1 and `plural` otherwise.
  std::string translatePlural(std::string_view singular, std::string_view plural, int64_t n,
                              std::string_view domain = DOMAIN_CORE) const;

  // Chooses the language again (OVD_LANGUAGE, i18n.json, the system locale)
  // and finds the catalogue folder: in development mode the build tree's
  // locales/ next to the executable, else locales/ found among the storage
  // locations, the application folder first (never the working folder).
  // Forgets every cached catalogue. Called by the program start-up once the
  // settings exist; start-up only (it reads the environment).
  void initialize();
  // Uses `dir` as the catalogue folder (none: every text stays untranslated)
  // and forgets every cached catalogue.
  void setCatalogueDirectory(std::optional<std::filesystem::path> dir);
  std::optional<std::filesystem::path> catalogueDirectory() const;
  // True when no locale database could be used: English only.
  bool englishOnly() const { return englishOnly_; }

  // The supported language for a system locale identifier ("zh_CN" ->
  // "zh_Hans"); "en" for an unsupported or unparsable one.
  std::string languageForLocale(std::string_view localeId) const;

  // Whether `code` may name a catalogue folder: 1 to 64 ASCII letters,
  // digits, "_" or "-".
  static bool isLanguageCodeSyntax(std::string_view code);

 private:
  friend class core::Singleton<I18nManager>;
  // `localeDatabase` overrides the probe for the locale database (tests run
  // the English-only mode with false).
  explicit I18nManager(std::optional<bool> localeDatabase = std::nullopt);

  std::string chooseLanguage() const;
  std::shared_ptr<const MoCatalog> catalogue(std::string_view domain, const std::string& language) const;

  const bool englishOnly_;

  mutable std::mutex mutex_;  // guards language_ and catalogueDir_
  std::string language_;
  std::optional<std::filesystem::path> catalogueDir_;

  // Loaded catalogues by (domain, language); null stands for the identity
  // catalogue. Filling an entry twice from two threads is harmless.
  mutable std::shared_mutex cacheMutex_;  // guards cache_
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const MoCatalog>> cache_;
};

// The translation of `message` in `domain` (the core's by default).
std::string _(std::string_view message, std::string_view domain = I18nManager::DOMAIN_CORE);

// The plural-aware translation of a text that depends on the count `n`.
std::string ngettext(std::string_view singular, std::string_view plural, int64_t n,
                     std::string_view domain = I18nManager::DOMAIN_CORE);

// Translates the whole template `message`, then fills its replacement fields
// ("{}", "{0}", "{name}", fmt syntax; named ones take fmt::arg("name", value))
// with `args`. Texts with placeholders are always translated this way, never
// as fragments glued together. When the translation cannot be filled with
// `args`, the original is used.
template <typename... Args>
std::string _f(std::string_view message, const Args&... args) {
  const std::string text = _(message);
  try {
    return fmt::format(fmt::runtime(text), args...);
  } catch (const std::runtime_error&) {  // fmt::format_error, declared in the heavier fmt/format.h
    return fmt::format(fmt::runtime(message), args...);
  }
}

// ngettext() for the count `n`, then filled with `args` as by _f() (pass `n`
// among them when the text shows it).
template <typename... Args>
std::string _nf(std::string_view singular, std::string_view plural, int64_t n, const Args&... args) {
  const std::string text = ngettext(singular, plural, n);
  try {
    return fmt::format(fmt::runtime(text), args...);
  } catch (const std::runtime_error&) {  // fmt::format_error, declared in the heavier fmt/format.h
    return fmt::format(fmt::runtime(n == 1 ? singular : plural), args...);
  }
}

// Marks a text for catalogue extraction without translating it, for texts
// stored untranslated and passed through _() when shown.
using util::N_;

// Binds translation to the program's catalogues once the settings exist;
// see I18nManager::initialize().
void initTranslation();

}  // namespace ovd::console
