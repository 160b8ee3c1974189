// Plural rules of message catalogues.
//
// A catalogue's header names how many plural forms its language has and a C
// expression in `n` that picks the form for a count, e.g.
//   Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 ? 1 : 2);
// PluralRule parses that expression once and evaluates it per lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace ovd::console {

// The most plural forms a language may have.
inline constexpr int MAX_PLURAL_FORMS = 16;

// A rule that cannot be parsed (syntax, size or nesting beyond the limits).
struct PluralRuleError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// An immutable, parsed plural rule; copies share the parsed form. Safe to use
// from several threads.
class PluralRule {
 public:
  // The rule of English and most Western languages: two forms, plural=(n != 1).
  PluralRule();

  // Parses `expression`: n, decimal numbers, parentheses, ! * / % + - < > <=
  // >= == != && || and ?: with C precedence and unsigned 64-bit arithmetic
  // (division or remainder by zero gives 0). `count` is the number of forms,
  // 1 to 16. Throws PluralRuleError for anything else, for expressions over
  // 512 characters or nested deeper than 32 levels.
  static PluralRule parse(std::string_view expression, int count);

  // The rule of a catalogue header (its "Plural-Forms:" line); the default
  // rule when the header has none. Throws PluralRuleError when the line is
  // present but malformed.
  static PluralRule fromHeader(std::string_view header);

  // The form index for `n`. It may be count() or more for a rule that
  // exceeds its own form count; callers treat such an index as no form.
  uint64_t index(uint64_t n) const;
  int count() const { return count_; }

  struct Node;  // parsed expression node (internal)

 private:
  PluralRule(std::shared_ptr<const std::vector<Node>> nodes, int count)
      : nodes_(std::move(nodes)), count_(count) {}

  std::shared_ptr<const std::vector<Node>> nodes_;  // the root is the last node
  int count_ = 2;
};

}  // namespace ovd::console
