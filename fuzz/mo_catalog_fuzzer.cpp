// Compiled message catalogues and the plural rules in their headers: a
// catalogue file either parses or fails with CatalogError, and lookups in
// what it parsed stay inside it; a rule either parses or fails with
// PluralRuleError, and then evaluates for any count.
#include <cstdint>
#include <limits>
#include <string>

#include "console/mo_catalog.h"
#include "console/plural_rule.h"
#include "fuzz/fuzz_check.h"

using namespace ovd::console;

namespace {

const uint64_t COUNTS[] = {0, 1, 2, 5, 11, 21, 101, 1000000, std::numeric_limits<uint64_t>::max()};

// Originals of the seed catalogues, so that lookups find entries.
const char* const PROBES[] = {"Enabled addons:", "Support: {}", "Progress", "Unknown", "{n} file", "{n} folder",
                              "Literal {{braces}} and {name}", "", "x"};

void checkRule(const PluralRule& rule) {
  for (uint64_t n : COUNTS) (void)rule.index(n);
}

void catalogue(std::string_view bytes) {
  std::optional<MoCatalog> catalog;
  try {
    catalog = MoCatalog::parse(bytes);
  } catch (const CatalogError&) {
    return;
  }
  checkRule(catalog->pluralRule());
  FUZZ_CHECK(catalog->pluralRule().count() >= 1 && catalog->pluralRule().count() <= 16);
  for (std::string_view probe : PROBES) {
    if (const std::string* translated = catalog->translate(probe)) FUZZ_CHECK(!translated->empty());
    for (uint64_t n : COUNTS) (void)catalog->translatePlural(probe, n);
  }
}

void rule(std::string_view text, int count) {
  try {
    checkRule(PluralRule::parse(text, count));
    FUZZ_CHECK(count >= 1 && count <= 16);
  } catch (const PluralRuleError&) {
  }
  try {
    PluralRule fromHeader = PluralRule::fromHeader(text);
    checkRule(fromHeader);
    FUZZ_CHECK(fromHeader.count() >= 1 && fromHeader.count() <= 16);
  } catch (const PluralRuleError&) {
  }
}

}  // namespace

// Byte 0 'R': a plural rule follows, its form count from byte 1 (taken as
// -1..20); any other byte 0: a catalogue file follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] != 'R') {
    catalogue(rest);
  } else if (!rest.empty()) {
    int count = static_cast<unsigned char>(rest.front()) % 22 - 1;
    rule(rest.substr(1), count);
  }
  return 0;
}
