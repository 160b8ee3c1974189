// The exclusion filter: names that a tree walk leaves out.
//
// Built from the sender's comma-separated pattern text. Each piece is either a
// regular expression ("re:" followed by the expression, searched anywhere in
// the name) or a shell-style wildcard matched against the whole name ("*", "?",
// "[set]", "[!set]"; case-insensitive on Windows only). Only an entry's own
// name is ever tested, never its path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovd::content {

class ExcludeFilter {
 public:
  // The empty filter: matches nothing.
  ExcludeFilter() = default;
  // Splits `patterns` at commas, trims each piece and drops empty pieces.
  // Throws ExcludePatternError naming the piece when a "re:" expression does
  // not compile (expressions are compiled once, here).
  explicit ExcludeFilter(std::string_view patterns);

  // True when any piece matches `name` (a single path component, UTF-8).
  // Thread-safe; the filter is immutable after construction.
  bool matches(std::string_view name) const;
  // No matcher: filtering is off.
  bool empty() const { return matchers_.empty(); }
  size_t size() const { return matchers_.size(); }
  // The pieces as given (trimmed), in order; for logs and event payloads.
  const std::vector<std::string>& pieces() const { return pieces_; }

  class Matcher;

 private:
  std::vector<std::shared_ptr<const Matcher>> matchers_;
  std::vector<std::string> pieces_;
};

// Shell-style wildcard match of a whole name (exposed for tests and for the
// folder reader): "*" any run, "?" one character, "[...]" one of a set,
// "[!...]" one outside it; an unclosed "[" is literal. Characters are UTF-8
// code points; `caseInsensitive` folds case first.
bool wildcardMatch(std::string_view pattern, std::string_view name, bool caseInsensitive = false);

}  // namespace ovd::content
