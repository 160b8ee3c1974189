/*
 * Decides whether a single name is excluded by a list of pieces, each held as a Matcher built once
 * in the constructor. Wildcard pieces are decoded to code points, optionally case-folded, compiled
 * to tokens and matched against the whole decoded name with star backtracking. "re:" pieces are
 * compiled with PCRE2 and searched anywhere in the raw UTF-8 name. ExcludeFilter::matches tries
 * the matchers in the order the pieces were given and stops at the first hit.
 */
#include "content/exclude_filter.h"

// pcre2.h requires the code unit width before inclusion; 8 selects the API for UTF-8 byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cwctype>
#include <utility>

#include "console/i18n.h"
#include "content/errors.h"

namespace ovd::content {

namespace {

// Decodes UTF-8; a byte that does not start a valid sequence becomes
// U+DC00 + byte so that it still compares equal to itself.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a continuation byte or 0xF8 and above gives 0, and such a
    // byte is always escaped below.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && len > 1) {
      static constexpr char32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
      // Overlong forms, values past U+10FFFF and surrogates are rejected. For example C0 80
      // decodes to 0, below 0x80, and so becomes U+DCC0 followed by U+DC80. Excluding surrogates
      // keeps these escapes from colliding with a real decoded character.
      if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

// towlower works one code point at a time, following the C library's current locale.
char32_t foldCase(char32_t c) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))); }

struct WildToken {
  enum Kind { LITERAL, ANY, STAR, SET };
  explicit WildToken(Kind k, char32_t c = 0) : kind(k), literal(c) {}

  Kind kind;
  char32_t literal;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive

  // STAR never matches a character here; matchTokens handles stars itself.
  bool matchesOne(char32_t c) const {
    switch (kind) {
      case LITERAL:
        return c == literal;
      case ANY:
        return true;
      case SET: {
        bool in = false;
        for (auto [lo, hi] : ranges) {
          if (c >= lo && c <= hi) {
            in = true;
            break;
          }
        }
        return in != negated;
      }
      case STAR:
        break;
    }
    return false;
  }
};

std::vector<WildToken> compileWildcard(const std::u32string& p) {
  std::vector<WildToken> tokens;
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      // Consecutive stars collapse into one token, since "**" matches exactly what "*" matches.
      if (tokens.empty() || tokens.back().kind != WildToken::STAR) tokens.emplace_back(WildToken::STAR);
    } else if (c == U'?') {
      tokens.emplace_back(WildToken::ANY);
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      // A "]" right after "[" or "[!" is a member, not the end, so "[]]" is a set holding "]".
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {  // no closing bracket: a literal "["
        tokens.emplace_back(WildToken::LITERAL, U'[');
        // Only the "[" becomes literal; the characters after it are read again as ordinary pattern
        // text.
        continue;
      }
      WildToken set(WildToken::SET);
      size_t k = i;
      if (p[k] == U'!') {
        set.negated = true;
        ++k;
      }
      while (k < j) {
        char32_t lo = p[k];
        // A "-" needs a character on both sides inside the brackets, so in "[a-]" both "a" and "-"
        // are members.
        if (k + 2 < j && p[k + 1] == U'-') {
          char32_t hi = p[k + 2];
          if (lo <= hi) set.ranges.emplace_back(lo, hi);  // a reversed range is empty
          k += 3;
        } else {
          set.ranges.emplace_back(lo, lo);
          ++k;
        }
      }
      i = j + 1;
      tokens.push_back(std::move(set));
    } else {
      tokens.emplace_back(WildToken::LITERAL, c);
    }
  }
  return tokens;
}

// Greedy match with backtracking to the most recent star: O(pattern * name).
bool matchTokens(const std::vector<WildToken>& tokens, const std::u32string& s) {
  size_t t = 0, i = 0;
  size_t starToken = std::u32string::npos, starPos = 0;
  while (i < s.size()) {
    // A star is noted together with the name position it started at, and it first matches nothing.
    if (t < tokens.size() && tokens[t].kind == WildToken::STAR) {
      starToken = t++;
      starPos = i;
    } else if (t < tokens.size() && tokens[t].matchesOne(s[i])) {
      ++t;
      ++i;
    } else if (starToken != std::u32string::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "a*b*c" on "aXXbYYc", the second star grows over "YY" until "c" matches.
      t = starToken + 1;
      i = ++starPos;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == WildToken::STAR) ++t;
  return t == tokens.size();
}

std::u32string prepare(std::string_view text, bool fold) {
  std::u32string s = decodeUtf8(text);
  // Pattern and name are folded the same way, so case-insensitive matching compares lowercase with
  // lowercase.
  if (fold) {
    for (auto& c : s) c = foldCase(c);
  }
  return s;
}

#ifdef _WIN32
constexpr bool CASE_INSENSITIVE_NAMES = true;
#else
constexpr bool CASE_INSENSITIVE_NAMES = false;
#endif

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // A piece of only whitespace becomes empty, and the constructor drops it.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// The abstract matcher is defined only here; the header keeps it incomplete.
class ExcludeFilter::Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool matches(std::string_view name) const = 0;
};

namespace {

class WildcardMatcher : public ExcludeFilter::Matcher {
 public:
  explicit WildcardMatcher(std::string_view pattern)
      : tokens_(compileWildcard(prepare(pattern, CASE_INSENSITIVE_NAMES))) {}
  bool matches(std::string_view name) const override {
    return matchTokens(tokens_, prepare(name, CASE_INSENSITIVE_NAMES));
  }

 private:
  std::vector<WildToken> tokens_;
};

class RegexMatcher : public ExcludeFilter::Matcher {
 public:
  RegexMatcher(std::string_view piece, std::string_view expression) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(errorCode, message, sizeof message);
      // The message names the whole piece including "re:", and the offset counts code units into
      // the expression after that prefix.
      throw ExcludePatternError(console::_f(
          "Invalid exclude pattern \"{pattern}\": {reason} (at offset {offset})", fmt::arg("pattern", piece),
          fmt::arg("reason", reinterpret_cast<const char*>(message)), fmt::arg("offset", errorOffset)));
    }
    // JIT is an optimisation only; the interpreter is used where it fails.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~RegexMatcher() override { pcre2_code_free(code_); }
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  bool matches(std::string_view name) const override {
    // Match data is per call so that one compiled pattern serves many threads.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    if (data == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    // A negative code, whether no match or a matching error, counts as not excluded.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

}  // namespace

ExcludeFilter::ExcludeFilter(std::string_view patterns) {
  size_t pos = 0;
  // Using "<=" gives the text after the last comma its own turn. An empty string yields one empty
  // piece, and then pos becomes size + 1 and the loop ends.
  while (pos <= patterns.size()) {
    size_t comma = patterns.find(',', pos);
    if (comma == std::string_view::npos) comma = patterns.size();
    std::string_view piece = trim(patterns.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    if (piece.substr(0, 3) == "re:") {
      matchers_.push_back(std::make_shared<RegexMatcher>(piece, piece.substr(3)));
    } else {
      matchers_.push_back(std::make_shared<WildcardMatcher>(piece));
    }
    // The piece is recorded only after its matcher was built, so a piece that throws is never
    // listed.
    pieces_.emplace_back(piece);
  }
}

bool ExcludeFilter::matches(std::string_view name) const {
  for (const auto& m : matchers_) {
    // Pieces are tried in the order given; the first match decides.
    if (m->matches(name)) return true;
  }
  return false;
}

bool wildcardMatch(std::string_view pattern, std::string_view name, bool caseInsensitive) {
  // The pattern is compiled again on every call.
  return matchTokens(compileWildcard(prepare(pattern, caseInsensitive)), prepare(name, caseInsensitive));
}

}  // namespace ovd::content
