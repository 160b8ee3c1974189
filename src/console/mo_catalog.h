// Compiled message catalogues (the GNU ".mo" format) and the placeholder
// check applied to every translation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/plural_rule.h"

namespace ovd::console {

// A catalogue file that cannot be used; the message says why.
struct CatalogError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The `{...}` replacement fields of a format text, sorted, each with what is
// between its braces ("{}" -> "", "{name:.2f}" -> "name:.2f"); "{{" and "}}"
// are literal braces. Absent when a brace is unbalanced.
std::optional<std::vector<std::string>> formatPlaceholders(std::string_view text);

// An immutable catalogue held in memory. Safe to read from several threads.
class MoCatalog {
 public:
  // The largest catalogue file accepted.
  static constexpr size_t MAX_FILE_SIZE = 16 * 1024 * 1024;

  // Parses the bytes of a compiled catalogue (either byte order, major
  // revision 0 or 1, UTF-8 or ASCII charset). Every table offset and string
  // offset and length is checked against the size of `bytes`; throws
  // CatalogError on any violation, and for a malformed plural rule.
  // A translation whose placeholders (formatPlaceholders) differ from those
  // of its original is left out and listed by rejected(); for a plural entry,
  // every form must match the singular or the plural original.
  static MoCatalog parse(std::string_view bytes);

  // Reads and parses the regular file at `path` (at most MAX_FILE_SIZE
  // bytes). Throws CatalogError when it cannot be read or parsed.
  static MoCatalog load(const std::filesystem::path& path);

  // The translation of `message`, or null when the catalogue has none. The
  // pointer stays valid as long as the catalogue.
  const std::string* translate(std::string_view message) const;

  // The plural form for `n` of the entry whose singular original is
  // `singular`, chosen by the catalogue's plural rule; null when there is no
  // such entry or the rule picks a form the entry does not have.
  const std::string* translatePlural(std::string_view singular, uint64_t n) const;

  // Number of usable entries (the header entry excluded).
  size_t size() const { return entries_.size(); }
  const PluralRule& pluralRule() const { return pluralRule_; }
  // Originals whose translation was left out for mismatched placeholders.
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  MoCatalog() = default;

  // Keyed by the singular original; one string per form (one for a plain
  // entry).
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
  PluralRule pluralRule_;
  std::vector<std::string> rejected_;
};

}  // namespace ovd::console
