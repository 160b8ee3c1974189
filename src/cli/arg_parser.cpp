/*
 * Builds a command-line parser from argument specs, matches a list of tokens against it, and
 * renders usage and help text in the layout of Python's argparse. ArgumentParser keeps every
 * argument as an Act in actions_; optionMap_, the groups and the subparsers action refer to them
 * by index. parseKnownArgs creates a Parse that seeds the Namespace with defaults, tags each token
 * as option, argument or "--", then alternates between consuming optionals and positionals. Parse
 * raises ArgumentError internally, which parseKnownArgs turns into a ParseError carrying the prog
 * and the usage. The help action interrupts parsing by throwing HelpRequested. Subcommands are
 * child ArgumentParsers that run recursively on the tokens that follow the command name.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>

#include "console/i18n.h"

namespace ovd::cli {
namespace {

using Kind = Nargs::Kind;

// An error tied to the parser currently parsing; turned into a ParseError
// (with that parser's prog and usage) at its parseKnownArgs boundary.
struct ArgumentError {
  // Already formatted text, usually prefixed with "argument NAME:" by Act::error.
  std::string message;
};

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator goes before every part except the first, so an empty vector yields "".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Negative counts give an empty string, so callers can pass padding that was computed below zero.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

// Length in code points (UTF-8), as Python's len() counts.
int u8len(const std::string& s) {
  int n = 0;
  // Every byte that is not a UTF-8 continuation byte (10xxxxxx) starts a code point, so a two-byte
  // "é" counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Bytes taken by the first n code points of s.
std::size_t u8prefix(const std::string& s, int n) {
  std::size_t i = 0;
  for (int seen = 0; i < s.size(); ++i) {
    // The loop breaks on the start byte of code point number n (zero based), which is the byte
    // length of the first n. Example: for "aéb" with n=2, 'a' is seen 0, 'é' is seen 1, its
    // continuation byte is skipped, and 'b' hits seen==2, giving 3. If s has n or fewer code
    // points, the result is s.size().
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return i;
}

std::string pyRepr(const std::string& s) {
  // Double quotes are used only when the text contains a single quote and no double quote, so it's
  // becomes "it's". Otherwise single quotes are used, and the chosen quote character is
  // backslash-escaped below.
  const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\' || c == q) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Python's re.sub(r'\s+', ' ', text).strip().
std::string collapseWhitespace(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A space is added only after a non-space character, so leading whitespace disappears and any
    // run of whitespace becomes a single space.
    if (!isSpace(c)) out += c;
    else if (!out.empty() && out.back() != ' ') out += ' ';
  }
  // At most one trailing space can be left over, and it is removed here.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Character classes of textwrap's word splitter (non-ASCII counts as a letter).
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c & 0x80; }
bool isLetter(char c) { return isWordChar(c) && !std::isdigit(static_cast<unsigned char>(c)); }
bool isWordPunct(char c) { return isWordChar(c) || std::string_view("!\"'&.,?").find(c) != std::string_view::npos; }

// textwrap's chunks of one word: breaks after a hyphen inside a word
// ("file-sharing" -> "file-", "sharing") and around em-dashes ("a--b").
void splitWord(const std::string& w, std::vector<std::string>& chunks) {
  // Returns '\0' past the end, so the lookahead checks below need no bounds tests.
  auto at = [&](std::size_t i) { return i < w.size() ? w[i] : '\0'; };
  auto emDashAt = [&](std::size_t i) {  // (?<=wp)-{2,}(?=\w) starting at i
    // A dash run counts only if it has at least two dashes, is preceded by a word or punctuation
    // character, and is followed by a word character. The lambda returns the index just after the
    // dashes, or 0 for no match; 0 cannot be a real end because i must be above 0.
    if (i == 0 || !isWordPunct(w[i - 1]) || at(i) != '-' || at(i + 1) != '-') return std::size_t{0};
    std::size_t j = i;
    while (at(j) == '-') ++j;
    return j < w.size() && isWordChar(w[j]) ? j : std::size_t{0};
  };
  std::size_t start = 0;
  while (start < w.size()) {
    // A chunk that starts at an em-dash run holds just the dashes.
    if (std::size_t end = emDashAt(start)) {
      chunks.push_back(w.substr(start, end - start));
      start = end;
      continue;
    }
    std::size_t end = w.size();
    for (std::size_t k = start + 1; k < w.size(); ++k) {
      // A hyphen splits the word when letters surround it: two letters before it (or letter,
      // hyphen, letter) and two after it (or letter, hyphen, letter). In "file-sharing", k=4 has
      // 'l','e' before and 's','h' after, so end=5 and the chunk is "file-".
      if (w[k] == '-' && isLetter(at(k + 1)) &&
          (isLetter(at(k + 2)) || (at(k + 2) == '-' && isLetter(at(k + 3)))) && k >= 2 &&
          isLetter(w[k - 1]) && (isLetter(w[k - 2]) || (k >= 3 && w[k - 2] == '-' && isLetter(w[k - 3])))) {
        end = k + 1;
        break;
      }
      // A dash run found inside the word ends the current chunk before the dashes; the next pass
      // emits the dashes as their own chunk.
      if (emDashAt(k)) {
        end = k;
        break;
      }
    }
    chunks.push_back(w.substr(start, end - start));
    start = end;
  }
}

// Python's textwrap.wrap(text, width, initial_indent=indent,
// subsequent_indent=indent) after collapsing whitespace.
std::vector<std::string> wrapText(const std::string& text, int width, const std::string& indent = "") {
  std::vector<std::string> chunks;
  const std::string collapsed = collapseWhitespace(text);
  for (std::size_t pos = 0; pos < collapsed.size();) {
    // The collapsed text has single spaces and none at either end, so words are cut at each space
    // with a " " chunk placed between them.
    std::size_t sp = std::min(collapsed.find(' ', pos), collapsed.size());
    if (pos) chunks.push_back(" ");
    splitWord(collapsed.substr(pos, sp - pos), chunks);
    pos = sp + 1;
  }
  // Reversed so that back() is the next chunk in reading order and pop_back consumes it.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  // Every line carries the indent, so only the width left over is available for chunks.
  const int lineWidth = width - u8len(indent);
  while (!chunks.empty()) {
    std::vector<std::string> line;
    int len = 0;
    // A space chunk at the start of any line after the first is dropped.
    if (chunks.back() == " " && !lines.empty()) chunks.pop_back();
    // Chunks are added greedily while the line's length in code points still fits.
    while (!chunks.empty() && len + u8len(chunks.back()) <= lineWidth) {
      len += u8len(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // A chunk wider than a whole line is split. The part that fits goes on this line and the rest
    // stays at back() for the next line. Example: with lineWidth 5 and an empty line, "abcdefgh"
    // gives "abcde" here and leaves "fgh".
    if (!chunks.empty() && u8len(chunks.back()) > lineWidth) {  // _handle_long_word
      std::string& chunk = chunks.back();
      // When the line width is below 1, one code point is still taken so that the loop makes
      // progress.
      const int spaceLeft = lineWidth < 1 ? 1 : lineWidth - len;
      std::size_t end = u8prefix(chunk, spaceLeft);
      const std::size_t hyphen = chunk.rfind('-', end ? end - 1 : 0);
      // The cut moves to just after the last hyphen inside the span that fits, unless that hyphen
      // belongs to the word's leading dashes.
      if (hyphen != std::string::npos && hyphen > 0 && hyphen < end &&
          chunk.find_first_not_of('-') < hyphen) {
        end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
    }
    // A trailing space chunk is removed, so no emitted line ends in a space.
    if (!line.empty() && line.back() == " ") line.pop_back();
    // Empty lines are not emitted, so empty or all-whitespace text yields no lines.
    if (!line.empty()) lines.push_back(indent + join(line, ""));
  }
  return lines;
}

std::string fillText(const std::string& text, int width, const std::string& indent = "") {
  return join(wrapText(text, width, indent), "\n");
}

// shutil.get_terminal_size() without the terminal query: COLUMNS, else 80.
int helpWidth() {
  // COLUMNS is accepted only if the whole value, apart from surrounding whitespace, is an integer
  // from 1 to 99999. Otherwise 80 is used. The result is two less, so the default width is 78.
  int columns = 0;
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    while (end && isSpace(*end)) ++end;
    if (end && end != env && *end == '\0' && v > 0 && v < 100000) columns = static_cast<int>(v);
  }
  return (columns > 0 ? columns : 80) - 2;
}

// Replaces %(name)s with the given values and %% with %; leaves anything else.
std::string expandPercent(const std::string& text, const std::map<std::string, std::string>& params) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%%" is checked first, so "%%(prog)s" produces the literal "%(prog)s".
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (text.compare(i, 2, "%(") == 0) {
      const std::size_t close = text.find(")s", i + 2);
      if (close != std::string::npos) {
        // With an unknown name or no ")s", the '%' is copied literally and scanning continues.
        // Example: "%(prog)s run" with prog "tool" gives "tool run"; i is set to the 's', and the
        // loop's ++i then steps past it.
        auto it = params.find(text.substr(i + 2, close - i - 2));
        if (it != params.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

// HelpFormatter._format_text: %-formatting only when the text uses %(prog).
std::string expandText(const std::string& text, const std::string& prog) {
  // Text without %(prog) is returned verbatim, so a "%%" in it stays doubled.
  return text.find("%(prog)") == std::string::npos ? text : expandPercent(text, {{"prog", prog}});
}

// Matches "-5", "-.5" and "-1.25". It rejects "-", "-1.", "-a" and "-1.2.3", because only the
// first dot is allowed and it must have digits after it.
bool looksLikeNegativeNumber(const std::string& s) {  // ^-\d+$|^-\d*\.\d+$
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 2 || s[0] != '-') return false;
  const std::size_t dot = s.find('.');
  if (dot == std::string::npos) return std::all_of(s.begin() + 1, s.end(), digit);
  return dot + 1 < s.size() && std::all_of(s.begin() + 1, s.begin() + long(dot), digit) &&
         std::all_of(s.begin() + long(dot) + 1, s.end(), digit);
}

ArgValue makeList(const std::vector<ArgValue>& items) {
  // A non-empty list whose items are all ints becomes an int list. Otherwise every item must be a
  // string, and an empty input gives an empty string list.
  if (!items.empty() && std::all_of(items.begin(), items.end(), [](auto& v) { return v.isInt(); })) {
    std::vector<std::int64_t> out;
    for (const auto& v : items) out.push_back(v.asInt());
    return out;
  }
  std::vector<std::string> out;
  for (const auto& v : items) {
    if (!v.isString()) throw std::logic_error("arg_parser: a list value must hold only strings or only ints");
    out.push_back(v.asString());
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- values

std::string ArgValue::repr() const {
  // Strings are quoted; every other value prints the same as str().
  if (isString()) return pyRepr(asString());
  return str();
}

std::string ArgValue::str() const {
  // Lists print with brackets. String items are quoted and int items are plain, e.g. ["a","b"]
  // prints as ['a', 'b'].
  if (isAbsent()) return "None";
  if (isBool()) return asBool() ? "True" : "False";
  if (isInt()) return std::to_string(asInt());
  if (isString()) return asString();
  std::vector<std::string> items;
  if (isList()) {
    for (const auto& s : asList()) items.push_back(pyRepr(s));
  } else {
    for (auto i : asIntList()) items.push_back(std::to_string(i));
  }
  return "[" + join(items, ", ") + "]";
}

const ArgValue& Namespace::get(const std::string& dest) const {
  auto it = values_.find(dest);
  // Throws for an unknown dest instead of returning absent; callers can use has() or isAbsent()
  // first.
  if (it == values_.end()) throw std::out_of_range("namespace has no '" + dest + "'");
  return it->second;
}

// True both when the dest was never set and when it holds the absent value.
bool Namespace::isAbsent(const std::string& dest) const { return !has(dest) || get(dest).isAbsent(); }

namespace {
[[noreturn]] void wrongType(const std::string& dest, const ArgValue& v, const char* want) {
  throw std::logic_error("namespace: '" + dest + "' is " + v.repr() + ", not " + want);
}
}  // namespace

std::string Namespace::getString(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (!v.isString()) wrongType(dest, v, "a string");
  return v.asString();
}

bool Namespace::getBool(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (!v.isBool()) wrongType(dest, v, "a bool");
  return v.asBool();
}

std::int64_t Namespace::getInt(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (!v.isInt()) wrongType(dest, v, "an int");
  return v.asInt();
}

std::vector<std::string> Namespace::getList(const std::string& dest) const {
  const ArgValue& v = get(dest);
  // The list getters treat absent as an empty list, whereas the scalar getters above throw on
  // absent.
  if (v.isAbsent()) return {};
  if (!v.isList()) wrongType(dest, v, "a list of strings");
  return v.asList();
}

std::vector<std::int64_t> Namespace::getIntList(const std::string& dest) const {
  const ArgValue& v = get(dest);
  if (v.isAbsent()) return {};
  if (!v.isIntList()) wrongType(dest, v, "a list of ints");
  return v.asIntList();
}

ValueType ValueType::integer() {
  // Accepts surrounding whitespace and one optional leading sign. std::from_chars parses '-' but
  // not '+', so a '+' is skipped by hand and a second sign after it is rejected. Example: " +42 "
  // gives 42, while "+-1", "4x", "" and out-of-range values throw invalid_argument, which getValue
  // reports as "invalid int value".
  return {"int", [](const std::string& s) -> ArgValue {
            const std::size_t b = s.find_first_not_of(" \t\n\r\f\v");
            if (b == std::string::npos) throw std::invalid_argument(s);
            const std::size_t e = s.find_last_not_of(" \t\n\r\f\v") + 1;
            const char* first = s.data() + b + (s[b] == '+');
            std::int64_t v = 0;
            auto [ptr, ec] = std::from_chars(first, s.data() + e, v);
            if (ec != std::errc() || ptr != s.data() + e || (s[b] == '+' && (*first == '-' || *first == '+')))
              throw std::invalid_argument(s);
            return v;
          }};
}

Nargs::Nargs(char c) {
  switch (c) {
    case '?': kind = Kind::Optional; break;
    case '*': kind = Kind::ZeroOrMore; break;
    case '+': kind = Kind::OneOrMore; break;
    default: throw std::invalid_argument(std::string("invalid nargs value '") + c + "'");
  }
  // Only Exactly uses count; the symbolic kinds leave it at 0.
  count = 0;
}

Nargs::Nargs(int n) : kind(Kind::Exactly), count(n) {
  // Nargs(0) is a valid value and means the argument takes no values; only negative counts are
  // rejected.
  if (n < 0) throw std::invalid_argument("invalid nargs value " + std::to_string(n));
}

// ---------------------------------------------------------------- actions

struct ArgumentParser::Act {
  // A copy of the caller's spec, completed and checked by addToGroup.
  ArgSpec spec;  // dest filled in, nargs/const/default normalised
  bool positional = false;
  // Set only on the single action created by addSubparsers; its nargs kind is Parser.
  bool subparsers = false;
  // The positional's name, or the dest in upper case for options (dest "output" gives "OUTPUT").
  std::string defaultMetavar;

  // False only for Exactly 0, which addToGroup forces for flag-style actions.
  bool takesArgs() const { return !(spec.nargs.kind == Kind::Exactly && spec.nargs.count == 0); }
  // Help actions, and a subparsers action without a dest, get no namespace entry.
  bool inNamespace() const { return spec.action != Action::help && !spec.dest.empty(); }

  std::string metavar() const {
    if (!spec.metavar.empty()) return spec.metavar;
    if (!spec.choices.empty()) return "{" + join(spec.choices, ",") + "}";
    return defaultMetavar;
  }

  std::string formatArgs() const {  // HelpFormatter._format_args
    const std::string m = metavar();
    switch (spec.nargs.kind) {
      case Kind::Single: return m;
      case Kind::Optional: return "[" + m + "]";
      case Kind::ZeroOrMore: return "[" + m + " ...]";
      case Kind::OneOrMore: return m + " [" + m + " ...]";
      case Kind::Parser: return m + " ...";
      // Exactly 3 with metavar N gives "N N N".
      case Kind::Exactly: return join(std::vector<std::string>(spec.nargs.count, m), " ");
    }
    return m;
  }

  std::string invocation() const {  // HelpFormatter._format_action_invocation
    if (positional) return metavar();
    // Options without values list their flags, e.g. "-v, --verbose". Options with values repeat
    // the arguments after each flag, e.g. "-o FILE, --output FILE".
    if (!takesArgs()) return join(spec.flags, ", ");
    std::vector<std::string> parts;
    for (const auto& f : spec.flags) parts.push_back(f + " " + formatArgs());
    return join(parts, ", ");
  }

  std::string usagePart() const {
    if (positional) return formatArgs();
    std::string part = spec.flags[0] + (takesArgs() ? " " + formatArgs() : "");
    // Options are bracketed unless required. A positional's optionality already shows in
    // formatArgs.
    return spec.required ? part : "[" + part + "]";
  }

  std::string name() const {  // argparse._get_action_name
    if (!positional) return join(spec.flags, "/");
    if (!spec.metavar.empty()) return spec.metavar;
    if (!spec.dest.empty()) return spec.dest;
    // Only a subparsers action can reach this point, because every other action gets a dest in
    // addToGroup.
    return "{" + join(spec.choices, ",") + "}";
  }

  std::string error(const std::string& message) const {
    return console::_f("argument {name}: {message}", fmt::arg("name", name()), fmt::arg("message", message));
  }

  std::string expandedHelp(const std::string& prog) const {
    // The help text is translated first, then its %(...)s placeholders are filled. default and
    // const use str(), so absent values show as None.
    return expandPercent(console::_(spec.help), {{"prog", prog},
                                                 {"default", spec.defaultValue.str()},
                                                 {"const", spec.constValue.str()},
                                                 {"dest", spec.dest},
                                                 {"metavar", spec.metavar.empty() ? "None" : spec.metavar},
                                                 {"required", spec.required ? "True" : "False"},
                                                 {"choices", ArgValue(spec.choices).str()}});
  }
};

// ---------------------------------------------------------------- building

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool addHelp)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // Group 0 holds positionals and group 1 holds options; addArgument relies on these two indices.
  groups_.emplace_back(new ArgumentGroup(this, 0, console::N_("positional arguments"), ""));
  groups_.emplace_back(new ArgumentGroup(this, 1, console::N_("options"), ""));
  if (addHelp) {
    // Registered first, so -h/--help heads the options in usage and help output.
    addArgument({.flags = {"-h", "--help"},
                 .action = Action::help,
                 .help = console::N_("show this help message and exit")});
  }
}

ArgumentParser::~ArgumentParser() = default;
Subparsers::~Subparsers() = default;

void ArgumentParser::addArgument(ArgSpec spec) {
  // An empty flag list is sent to group 1, where addToGroup rejects it.
  const bool positional = !spec.flags.empty() && !spec.flags[0].starts_with('-');
  addToGroup(positional ? 0 : 1, std::move(spec));
}

void ArgumentGroup::addArgument(ArgSpec spec) { parser_->addToGroup(index_, std::move(spec)); }

std::vector<std::string> ArgumentGroup::dests() const {
  std::vector<std::string> out;
  // Groups store indices, so dests are read from the owning parser's actions.
  for (std::size_t i : actions_) out.push_back(parser_->actions_[i].spec.dest);
  return out;
}

void ArgumentParser::addToGroup(std::size_t group, ArgSpec spec) {
  if (spec.flags.empty()) throw std::invalid_argument("arg_parser: an argument needs a name or option strings");
  Act act;
  act.positional = !spec.flags[0].starts_with('-');
  const std::string shown = join(spec.flags, "/");
  for (const auto& f : spec.flags) {
    // A positional must have exactly one name. Each option string must start with '-' and be at
    // least two characters long.
    if (act.positional ? spec.flags.size() > 1 : (f.size() < 2 || f[0] != '-'))
      throw std::invalid_argument("arg_parser: invalid option string '" + f + "' in " + shown);
    // Clashing with any option registered earlier, including -h from the constructor, is an error.
    if (!act.positional && optionMap_.count(f))
      throw std::invalid_argument("argument " + shown + ": conflicting option string: " + f);
  }
  // A positional uses its name as dest. An option uses its first "--" flag, or else its first
  // flag, with leading dashes stripped and '-' turned into '_'. So "--dry-run" gives "dry_run" and
  // "-v" gives "v", while a bare "--" leaves nothing and throws.
  if (spec.dest.empty()) {
    if (act.positional) {
      spec.dest = spec.flags[0];
    } else {
      auto longFlag = std::find_if(spec.flags.begin(), spec.flags.end(), [](auto& f) { return f.starts_with("--"); });
      spec.dest = (longFlag != spec.flags.end() ? *longFlag : spec.flags[0]);
      spec.dest.erase(0, spec.dest.find_first_not_of('-'));
      std::replace(spec.dest.begin(), spec.dest.end(), '-', '_');
      if (spec.dest.empty()) throw std::invalid_argument("arg_parser: dest= is required for " + shown);
    }
  }
  act.defaultMetavar = act.positional ? spec.flags[0] : upper(spec.dest);

  // zero stands for Exactly 0 and is compared against the caller's nargs below.
  const Nargs zero(0);
  switch (spec.action) {
    case Action::storeTrue:
    case Action::storeFalse:
      // storeTrue gets default False and const True, and storeFalse the reverse. An explicit
      // default is kept; const is always overwritten.
      if (spec.defaultValue.isAbsent()) spec.defaultValue = spec.action == Action::storeFalse;
      spec.constValue = spec.action == Action::storeTrue;
      [[fallthrough]];
    case Action::storeConst:
    case Action::count:
    case Action::help:
      // These actions accept only the default nargs or zero, and are then forced to zero so that
      // takesArgs() is false.
      if (spec.nargs != Nargs() && spec.nargs != zero)
        throw std::invalid_argument("arg_parser: " + shown + ": this action takes no nargs");
      spec.nargs = zero;
      break;
    case Action::custom:
      if (!spec.callback) throw std::invalid_argument("arg_parser: " + shown + ": custom action without callback");
      break;
    case Action::store:
    case Action::append:
      if (spec.nargs == zero) throw std::invalid_argument("arg_parser: " + shown + ": nargs must be != 0");
      break;
  }
  if (act.positional) {
    if (spec.nargs == zero) throw std::invalid_argument("arg_parser: " + shown + ": positional with nargs 0");
    // Whether a positional is required comes from its nargs, overriding spec.required: only '?'
    // and '*' make it optional.
    spec.required = spec.nargs.kind != Kind::Optional && spec.nargs.kind != Kind::ZeroOrMore;
  }
  act.spec = std::move(spec);

  // This is the index the action is about to get in actions_. optionMap_ and the group store it,
  // so actions_ must only ever grow.
  const std::size_t index = actions_.size();
  for (const auto& f : act.spec.flags) {
    if (act.positional) break;
    optionMap_[f] = index;
    // Once an option looks like a negative number, parseOptional stops treating "-5"-style tokens
    // as plain arguments.
    if (looksLikeNegativeNumber(f)) hasNegativeNumberOptions_ = true;
  }
  actions_.push_back(std::move(act));
  groups_.at(group)->actions_.push_back(index);
}

ArgumentGroup& ArgumentParser::addArgumentGroup(std::string title, std::string description) {
  // The new group's index equals its position in groups_.
  groups_.emplace_back(new ArgumentGroup(this, groups_.size(), std::move(title), std::move(description)));
  return *groups_.back();
}

std::size_t ArgumentParser::groupIndex(const std::string& title, const std::string& description) {
  // Groups are matched by title, and the first match is reused, keeping its own description.
  for (std::size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i]->title_ == title) return i;
  addArgumentGroup(title, description);
  return groups_.size() - 1;
}

Subparsers& ArgumentParser::addSubparsers(SubparsersSpec spec) {
  // A parser can have only one subparsers action.
  if (subparsers_) throw std::invalid_argument("arg_parser: " + prog_ + ": cannot have multiple subparser arguments");
  std::size_t group = 0;
  // With no title and no description, the action goes into the positional group 0. Otherwise it
  // goes into a titled group, "subcommands" by default.
  if (!spec.title.empty() || !spec.description.empty())
    group = groupIndex(spec.title.empty() ? console::N_("subcommands") : spec.title, spec.description);
  // Only positionals added before this call are captured in the children's prog prefix, e.g. "tool
  // SRC build".
  std::vector<std::string> before;
  for (const auto& a : actions_)
    if (a.positional && !a.spec.hidden) before.push_back(a.usagePart());
  Act act;
  act.positional = act.subparsers = true;
  act.spec.dest = spec.dest;
  act.spec.metavar = spec.metavar;
  act.spec.help = spec.help;
  act.spec.required = spec.required;
  // Parser nargs takes the command name and every token after it, options included.
  act.spec.nargs.kind = Kind::Parser;
  const std::size_t index = actions_.size();
  actions_.push_back(std::move(act));
  groups_[group]->actions_.push_back(index);
  std::string prefix = prog_;
  if (!before.empty()) prefix += " " + join(before, " ");
  subparsers_.reset(new Subparsers(this, index, std::move(prefix)));
  return *subparsers_;
}

ArgumentParser& Subparsers::addParser(const std::string& name, std::optional<std::string> help,
                                      const std::vector<const ArgumentParser*>& parents, std::string description) {
  // Command names must be unique within one Subparsers.
  if (find(name)) throw std::invalid_argument("arg_parser: conflicting subparser: " + name);
  // Each child gets its own -h/--help from the constructor.
  auto parser = std::make_unique<ArgumentParser>(progPrefix_ + " " + name, std::move(description));
  // Parent arguments are copied into the child through addToGroup, so conflicts with options
  // already in the child throw.
  for (const ArgumentParser* parent : parents) parser->addArgumentsFrom(*parent);
  // A command added without help is still accepted as a choice but is not listed in help output.
  if (help) listed_.emplace_back(name, *help);
  // The names become the action's choices, so checkValue rejects unknown commands and the metavar
  // reads {a,b}.
  owner_->actions_[action_].spec.choices.push_back(name);
  parsers_.emplace_back(name, std::move(parser));
  // Each parser is heap-held, so the returned reference stays valid while more commands are added.
  return *parsers_.back().second;
}

std::vector<std::string> Subparsers::names() const {
  std::vector<std::string> out;
  for (const auto& p : parsers_) out.push_back(p.first);
  return out;
}

const ArgumentParser* Subparsers::find(const std::string& name) const {
  for (const auto& p : parsers_)
    if (p.first == name) return p.second.get();
  return nullptr;
}

void ArgumentParser::addArgumentsFrom(const ArgumentParser& parent) {
  for (const auto& g : parent.groups_) {
    // The parent's groups are matched by title in this parser and created if missing. Subparsers
    // actions are skipped, and each spec is re-registered with its dest already filled in.
    const std::size_t target = groupIndex(g->title_, g->description_);
    for (std::size_t i : g->actions_)
      if (!parent.actions_[i].subparsers) addToGroup(target, parent.actions_[i].spec);
  }
  // Parser-level defaults from the parent overwrite this parser's entries with the same dest.
  for (const auto& [dest, value] : parent.defaults_) defaults_[dest] = value;
}

void ArgumentParser::setDefault(const std::string& dest, ArgValue value) {
  // Updates the default of every action with that dest, and records the value for dests that have
  // no action; run() seeds the namespace from both.
  for (auto& a : actions_)
    if (a.spec.dest == dest) a.spec.defaultValue = value;
  defaults_[dest] = std::move(value);
}

// ---------------------------------------------------------------- parsing

struct ArgumentParser::Parse {
  // A token classified as an option: an index into actions_, the option string as matched, and any
  // value text that followed '=' or a short flag.
  struct Opt {
    long action;  // -1: looks like an option this parser does not know
    std::string optionString;
    std::optional<std::string> explicitArg;
  };

  // Holds references, so a Parse must not outlive the parser or the token list; parseKnownArgs
  // keeps it on the stack.
  const ArgumentParser& p;
  const std::vector<std::string>& args;
  std::string pattern{};  // one letter per arg: 'O' option, 'A' argument, '-' the "--"
  std::map<std::size_t, Opt> optionAt{};
  // The index of the first "--" token, or npos.
  std::size_t marker = std::string::npos;
  Namespace ns{};
  std::vector<std::string> extras{}, subExtras{};
  // The indices of actions that were applied, used for the required check and for converting
  // string defaults.
  std::set<std::size_t> seen{};
  std::vector<std::size_t> positionals{};  // not consumed yet

  std::optional<Opt> parseOptional(const std::string& arg) const {
    // Exact option strings are tried first, then "--opt=value", then "-oVALUE". A bare "-" is an
    // argument. A negative number is an argument unless the parser has negative-number-like
    // options, and a token with a space is an argument. Anything else starting with '-' is an
    // unknown option (-1), which consumeOptional moves to extras.
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (auto it = p.optionMap_.find(arg); it != p.optionMap_.end()) return Opt{long(it->second), arg, {}};
    if (arg.size() == 1) return std::nullopt;
    // Splits at the first '=': "--out=a.txt" gives the --out action with "--out" and explicit
    // value "a.txt".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      if (auto it = p.optionMap_.find(arg.substr(0, eq)); it != p.optionMap_.end())
        return Opt{long(it->second), arg.substr(0, eq), arg.substr(eq + 1)};
    }
    // "-vvv" gives "-v" with explicit "vv", which consumeOptional expands into further -v uses.
    if (arg[1] != '-') {  // -oVALUE, -vvv
      if (auto it = p.optionMap_.find(arg.substr(0, 2)); it != p.optionMap_.end())
        return Opt{long(it->second), arg.substr(0, 2), arg.substr(2)};
    }
    if (looksLikeNegativeNumber(arg) && !p.hasNegativeNumberOptions_) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return Opt{-1, arg, {}};
  }

  // argparse matches regular expressions built from nargs against the pattern
  // ('O' option, 'A' argument, '-' the "--"). Every nargs form matches one
  // contiguous range of lengths, tried longest first, so this computes the
  // same result without a (deeply recursive) regex engine.
  std::vector<std::size_t> dashes{}, runAD{}, runA{};  // lengths of runs of '-', of [A-], of 'A' from each index

  // Suffix run lengths are computed from the end backwards. The extra slot at n stays 0, so
  // lookups just past the pattern are safe. Example: "AA-O" gives runA 2,1,0,0, runAD 3,2,1,0 and
  // dashes 0,0,1,0.
  void indexPattern() {
    const std::size_t n = pattern.size();
    dashes.assign(n + 1, 0);
    runAD.assign(n + 1, 0);
    runA.assign(n + 1, 0);
    for (std::size_t i = n; i-- > 0;) {
      dashes[i] = pattern[i] == '-' ? dashes[i + 1] + 1 : 0;
      runAD[i] = pattern[i] != 'O' ? runAD[i + 1] + 1 : 0;
      runA[i] = pattern[i] == 'A' ? runA[i + 1] + 1 : 0;
    }
  }

  // The lengths [lo, hi] a positional's pattern can match at pos, or none.
  std::optional<std::pair<std::size_t, std::size_t>> positionalRange(const Act& a, std::size_t pos) const {
    // d skips leading "--" slots; afterA is the index just past the first 'A' after them.
    const std::size_t d = dashes[pos], afterA = pos + d + 1;
    const bool hasA = pos + d < pattern.size() && pattern[pos + d] == 'A';
    switch (a.spec.nargs.kind) {
      case Kind::Single:  // -*A-*
        if (!hasA) return std::nullopt;
        // The shortest match is the dashes plus one A; the longest also takes the dashes that
        // follow.
        return std::pair{d + 1, d + 1 + dashes[afterA]};
      case Kind::Optional:  // -*A?-*
        // Without an A, only the leading dashes can match.
        return std::pair{std::size_t{0}, hasA ? d + 1 + dashes[afterA] : d};
      case Kind::ZeroOrMore:  // -*[A-]*
        return std::pair{std::size_t{0}, runAD[pos]};
      case Kind::OneOrMore:  // -*A[A-]*
        if (!hasA) return std::nullopt;
        return std::pair{d + 1, d + 1 + runAD[afterA]};
      case Kind::Parser:  // -*A[-AO]*
        if (!hasA) return std::nullopt;
        // Takes everything from the first A to the end of the pattern, including 'O' slots.
        return std::pair{d + 1, pattern.size() - pos};
      case Kind::Exactly: {  // -*A-*A...-*
        std::size_t at = pos;
        // Each of the count values must be an A, optionally preceded by dashes; the trailing
        // dashes widen the range.
        for (int i = 0; i < a.spec.nargs.count; ++i) {
          at += dashes[at];
          if (at >= pattern.size() || pattern[at] != 'A') return std::nullopt;
          ++at;
        }
        return std::pair{at - pos, at - pos + dashes[at]};
      }
    }
    return std::nullopt;
  }

  // How many of the `available` following 'A' arguments an option takes.
  static std::size_t optionCount(const Act& a, std::size_t available) {
    const Nargs& n = a.spec.nargs;
    switch (n.kind) {
      case Kind::Single:
        if (available >= 1) return 1;
        throw ArgumentError{a.error(console::_("expected one argument"))};
      case Kind::Optional: return std::min<std::size_t>(available, 1);
      case Kind::ZeroOrMore: return available;
      case Kind::OneOrMore:
        if (available >= 1) return available;
        throw ArgumentError{a.error(console::_("expected at least one argument"))};
      default:
        // Exactly n takes n values or fails with a pluralised message.
        if (available >= std::size_t(n.count)) return std::size_t(n.count);
        throw ArgumentError{
            a.error(console::_nf("expected {} argument", "expected {} arguments", n.count, n.count))};
    }
  }

  // As many leading positionals as the pattern from pos can feed, each taking
  // as much as possible while the ones after it still match (regex
  // backtracking order). Zero-length matches at the end are dropped when an
  // option follows, so a '*' can still collect the arguments after it.
  std::vector<std::size_t> matchPartial(std::size_t pos) const {
    // Tries all pending positionals first, then drops the last one until the remaining prefix can
    // match from pos. canMatch(j, at) tells whether positionals j..n-1 fit from pattern offset at,
    // and memo caches each (j, at) pair.
    for (std::size_t n = positionals.size(); n > 0; --n) {
      std::map<std::pair<std::size_t, std::size_t>, bool> memo;
      std::function<bool(std::size_t, std::size_t)> canMatch = [&](std::size_t j, std::size_t at) {
        if (j == n) return true;
        auto [it, fresh] = memo.try_emplace({j, at}, false);
        if (!fresh) return it->second;
        bool ok = false;
        if (auto range = positionalRange(p.actions_[positionals[j]], at))
          for (std::size_t len = range->second + 1; len-- > range->first && !ok;) ok = canMatch(j + 1, at + len);
        return memo[{j, at}] = ok;
      };
      if (!canMatch(0, pos)) continue;
      std::vector<std::size_t> counts;
      std::size_t at = pos;
      // Each positional takes the longest length that still lets the rest match. Example: a '+'
      // positional and a single one on "AAA" give {2,1}, because taking 3 leaves nothing for the
      // second.
      for (std::size_t j = 0; j < n; ++j) {
        auto range = positionalRange(p.actions_[positionals[j]], at);
        // canMatch has succeeded for this offset, so a range exists here.
        std::size_t len = range->second;
        while (!canMatch(j + 1, at + len)) --len;
        counts.push_back(len);
        at += len;
      }
      // A '*' positional would match zero tokens before an option; dropping it leaves it pending,
      // so it can collect the arguments after the option.
      if (at < pattern.size() && pattern[at] == 'O')
        while (!counts.empty() && counts.back() == 0) counts.pop_back();
      return counts;
    }
    return {};
  }

  ArgValue getValue(const Act& a, const std::string& s) const {
    // Without a type, the raw string is the value.
    if (!a.spec.type) return s;
    try {
      return a.spec.type.convert(s);
    } catch (const ArgumentTypeError& e) {
      throw ArgumentError{a.error(e.what())};
    } catch (const std::exception&) {
      const std::string& t = a.spec.type.name;
      throw ArgumentError{a.error(t.empty()
                                      ? console::_f("invalid value: {}", pyRepr(s))
                                      : console::_f("invalid {type} value: {value}", fmt::arg("type", t),
                                                    fmt::arg("value", pyRepr(s))))};
    }
  }

  static void checkValue(const Act& a, const ArgValue& v) {
    // Choices are strings, so an int value is compared by its decimal text; int 3 matches choice
    // "3".
    if (a.spec.choices.empty()) return;
    const std::string key = v.isInt() ? std::to_string(v.asInt()) : v.str();
    if (std::find(a.spec.choices.begin(), a.spec.choices.end(), key) != a.spec.choices.end()) return;
    std::vector<std::string> quoted;
    for (const auto& c : a.spec.choices) quoted.push_back(pyRepr(c));
    throw ArgumentError{
        a.error(console::_f("invalid choice: {value} (choose from {choices})", fmt::arg("value", v.repr()),
                            fmt::arg("choices", join(quoted, ", "))))};
  }

  ArgValue getValues(const Act& a, const std::vector<std::string>& strs) const {
    const Kind k = a.spec.nargs.kind;
    // With '?' and no value, a positional uses its default and an option its const ("--level"
    // alone gives const). A string default or const is converted and checked, while other values
    // are used as they are.
    if (strs.empty() && k == Kind::Optional) {
      ArgValue v = a.positional ? a.spec.defaultValue : a.spec.constValue;
      if (v.isString()) {
        v = getValue(a, v.asString());
        checkValue(a, v);
      }
      return v;
    }
    // A '*' positional with no values gets its default, or an empty string list.
    if (strs.empty() && k == Kind::ZeroOrMore && a.positional)
      return a.spec.defaultValue.isAbsent() ? ArgValue(std::vector<std::string>{}) : a.spec.defaultValue;
    if (strs.size() == 1 && (k == Kind::Single || k == Kind::Optional)) {
      ArgValue v = getValue(a, strs[0]);
      checkValue(a, v);
      return v;
    }
    // Only the command name is checked against choices; the rest stay raw strings for the child
    // parser.
    if (k == Kind::Parser) {
      checkValue(a, strs.at(0));
      return strs;
    }
    std::vector<ArgValue> items;
    for (const auto& s : strs) {
      items.push_back(getValue(a, s));
      checkValue(a, items.back());
    }
    // Each item is converted and checked, and makeList yields an int list when every item became
    // an int.
    return makeList(items);
  }

  void takeAction(std::size_t index, const std::vector<std::string>& strs, const std::string& optionString) {
    // Marked seen before conversion. Repeated uses of store overwrite the value, while append and
    // count accumulate.
    seen.insert(index);
    const Act& a = p.actions_[index];
    const ArgValue v = getValues(a, strs);
    const std::string& dest = a.spec.dest;
    switch (a.spec.action) {
      case Action::store:
        // The subparsers action hands its tokens to the child parser instead of storing them.
        if (a.subparsers) return runSubparser(a, v.asList());
        ns.set(dest, v);
        break;
      case Action::storeConst:
      case Action::storeTrue:
      case Action::storeFalse:
        ns.set(dest, a.spec.constValue);
        break;
      case Action::append: {
        const ArgValue cur = ns.has(dest) ? ns.get(dest) : ArgValue();
        // Int values extend an int list and other values a string list; a current value of the
        // other kind is dropped. Example: "-I a -I b" gives ["a","b"], and with '+' each use adds
        // all its items.
        if (v.isInt() || v.isIntList()) {
          auto items = cur.isIntList() ? cur.asIntList() : std::vector<std::int64_t>{};
          if (v.isInt()) items.push_back(v.asInt());
          else items.insert(items.end(), v.asIntList().begin(), v.asIntList().end());
          ns.set(dest, items);
        } else {
          auto items = cur.isList() ? cur.asList() : std::vector<std::string>{};
          if (v.isList()) items.insert(items.end(), v.asList().begin(), v.asList().end());
          else items.push_back(v.str());
          ns.set(dest, items);
        }
        break;
      }
      case Action::count: {
        const ArgValue cur = ns.has(dest) ? ns.get(dest) : ArgValue();
        // A non-int current value restarts the count from 0; an int default is counted up from.
        ns.set(dest, (cur.isInt() ? cur.asInt() : 0) + 1);
        break;
      }
      case Action::help:
        // HelpRequested is not an ArgumentError, so it passes through parseKnownArgs to the
        // caller.
        throw HelpRequested(p.prog_, p.formatHelp());
      case Action::custom:
        try {
          a.spec.callback(ns, dest, v, optionString);
        } catch (const ArgumentTypeError& e) {
          // The callback may change ns directly; an ArgumentTypeError it throws is reported under
          // this action's name.
          throw ArgumentError{a.error(e.what())};
        }
        break;
    }
  }

  void runSubparser(const Act& a, const std::vector<std::string>& values) {
    // values[0] is the command name, already checked against the choices in getValues.
    if (!a.spec.dest.empty()) ns.set(a.spec.dest, values[0]);
    const ArgumentParser* sub = p.subparsers_->find(values[0]);
    // The child runs its own parseKnownArgs, so its errors are ParseErrors with the child's prog.
    // Its values overwrite the parent's for the same dest, and its extras are held to go after the
    // parent's.
    auto [subNs, rest] = sub->parseKnownArgs({values.begin() + 1, values.end()});
    for (const auto& [key, value] : subNs) ns.set(key, value);
    subExtras.insert(subExtras.end(), rest.begin(), rest.end());
  }

  std::size_t consumeOptional(std::size_t start) {
    Opt opt = optionAt.at(start);
    std::vector<std::tuple<std::size_t, std::vector<std::string>, std::string>> todo;
    std::size_t stop = start + 1;
    while (true) {
      if (opt.action < 0) {
        // An unknown option goes to extras alone; the tokens after it are then matched as
        // positionals.
        extras.push_back(args[start]);
        return start + 1;
      }
      const Act& a = p.actions_[static_cast<std::size_t>(opt.action)];
      if (!opt.explicitArg) {
        // Without an explicit value, the option takes from the 'A' run right after it.
        const std::size_t count = optionCount(a, runA[start + 1]);
        stop = start + 1 + count;
        todo.emplace_back(opt.action, std::vector<std::string>(args.begin() + long(start) + 1, args.begin() + long(stop)),
                          opt.optionString);
        break;
      }
      const std::string& explicitArg = *opt.explicitArg;
      const std::size_t count = optionCount(a, 1);
      // Combined short flags: in "-vq", -v takes no value, so it is queued and "-q" is looked up
      // with the rest. "-vvv" queues -v twice, then the last "-v" has no explicit value and takes
      // the branch above. A "--flag=x" on a flag-style option is rejected.
      if (count == 0 && opt.optionString[1] != '-' && !explicitArg.empty()) {  // -xyz: -x -y -z
        todo.emplace_back(opt.action, std::vector<std::string>{}, opt.optionString);
        const std::string next = std::string("-") + explicitArg[0];
        auto it = p.optionMap_.find(next);
        if (it == p.optionMap_.end())
          throw ArgumentError{a.error(console::_f("ignored explicit argument {}", pyRepr(explicitArg)))};
        const std::string rest = explicitArg.substr(1);
        opt = Opt{long(it->second), next, rest.empty() ? std::nullopt : std::optional(rest)};
      } else if (count == 1) {
        todo.emplace_back(opt.action, std::vector<std::string>{explicitArg}, opt.optionString);
        break;
      } else {
        throw ArgumentError{a.error(console::_f("ignored explicit argument {}", pyRepr(explicitArg)))};
      }
    }
    for (const auto& [index, strs, optionString] : todo) takeAction(index, strs, optionString);
    return stop;
  }

  std::size_t consumePositionals(std::size_t start) {
    // As many pending positionals as can start here are matched, and each is given its count of
    // tokens. The consumed ones are removed, so the next call starts with the next positional.
    const std::vector<std::size_t> counts = matchPartial(start);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const Act& a = p.actions_[positionals[i]];
      std::vector<std::string> strs;
      for (std::size_t j = start; j < start + counts[i]; ++j) {
        // the "--" is dropped, except inside a sub-command's arguments
        if (j == marker && (a.spec.nargs.kind != Kind::Parser || j == start)) continue;
        strs.push_back(args[j]);
      }
      start += counts[i];
      takeAction(positionals[i], strs, "");
    }
    positionals.erase(positionals.begin(), positionals.begin() + long(counts.size()));
    return start;
  }

  void run() {
    // Action defaults go in first; parser-level defaults fill only dests that are still unset.
    for (const auto& a : p.actions_)
      if (a.inNamespace() && !ns.has(a.spec.dest)) ns.set(a.spec.dest, a.spec.defaultValue);
    for (const auto& [dest, value] : p.defaults_)
      if (!ns.has(dest)) ns.set(dest, value);

    for (std::size_t i = 0; i < args.size(); ++i) {
      // Every token after the first "--" is an argument, even if it looks like an option, so
      // classification stops here.
      if (args[i] == "--") {
        marker = i;
        pattern += '-';
        pattern += std::string(args.size() - i - 1, 'A');
        break;
      }
      if (auto opt = parseOptional(args[i])) {
        optionAt[i] = std::move(*opt);
        pattern += 'O';
      } else {
        pattern += 'A';
      }
    }
    indexPattern();
    for (std::size_t i = 0; i < p.actions_.size(); ++i)
      if (p.actions_[i].positional) positionals.push_back(i);

    std::size_t start = 0;
    // Each pass first lets positionals take tokens before the next option, rescanning if they took
    // any. Tokens they could not take go to extras, and then the option itself is consumed. The
    // loop ends once no option remains at or after start.
    while (!optionAt.empty() && start <= optionAt.rbegin()->first) {
      const std::size_t next = optionAt.lower_bound(start)->first;
      if (start != next) {
        const std::size_t end = consumePositionals(start);
        const bool progressed = end > start;
        start = end;
        if (progressed) continue;
      }
      if (!optionAt.count(start)) {
        extras.insert(extras.end(), args.begin() + long(start), args.begin() + long(next));
        start = next;
      }
      start = consumeOptional(start);
    }
    // After the last option, remaining positionals are matched and any leftover tokens become
    // extras.
    const std::size_t stop = consumePositionals(start);
    extras.insert(extras.end(), args.begin() + long(stop), args.end());

    std::vector<std::string> missing;
    // Unseen required actions are reported. An unseen typed action whose namespace value is still
    // its string default has that default converted now, so such defaults are converted only when
    // actually used.
    for (std::size_t i = 0; i < p.actions_.size(); ++i) {
      const Act& a = p.actions_[i];
      if (seen.count(i)) continue;
      if (a.spec.required) {
        missing.push_back(a.name());
      } else if (a.spec.type && a.spec.defaultValue.isString() && a.inNamespace() &&
                 ns.get(a.spec.dest) == a.spec.defaultValue) {
        ns.set(a.spec.dest, getValue(a, a.spec.defaultValue.asString()));
      }
    }
    if (!missing.empty())
      throw ArgumentError{console::_f("the following arguments are required: {}", join(missing, ", "))};
    // The child parser's extras come after this parser's own.
    extras.insert(extras.end(), subExtras.begin(), subExtras.end());
  }
};

std::string ParseError::formatted() const {
  return usage_ +
         console::_f("{prog}: error: {message}", fmt::arg("prog", prog_), fmt::arg("message", what())) + "\n";
}

std::pair<Namespace, std::vector<std::string>> ArgumentParser::parseKnownArgs(
    const std::vector<std::string>& args) const {
  // ns and extras are moved out of this local Parse after run().
  Parse parse{*this, args};
  try {
    parse.run();
  } catch (const ArgumentError& e) {
    // Only this parser's own errors are caught here; a child's ParseError already carries the
    // child's prog and usage.
    throw ParseError(e.message, prog_, formatUsage());
  }
  return {std::move(parse.ns), std::move(parse.extras)};
}

Namespace ArgumentParser::parseArgs(const std::vector<std::string>& args) const {
  auto [ns, extras] = parseKnownArgs(args);
  // Unlike parseKnownArgs, any extra token, including unknown options and surplus arguments, is an
  // error.
  if (!extras.empty())
    throw ParseError(console::_f("unrecognized arguments: {}", join(extras, " ")), prog_, formatUsage());
  return std::move(ns);
}

// ---------------------------------------------------------------- help

std::string ArgumentParser::usageBody(int width) const {  // HelpFormatter._format_usage
  // Visible options come before positionals, each in registration order. When "usage: " plus the
  // whole line fits in width, it is returned as is; otherwise the line is wrapped below.
  std::vector<std::string> opt, pos;
  for (const auto& a : actions_)
    if (!a.spec.hidden) (a.positional ? pos : opt).push_back(a.usagePart());
  const std::string optUsage = join(opt, " "), posUsage = join(pos, " ");
  std::string usage = prog_;
  for (const auto* s : {&optUsage, &posUsage})
    if (!s->empty()) usage += " " + *s;
  const std::string prefix = console::_("usage: ");
  if (u8len(prefix) + u8len(usage) <= width) return usage;

  // Bracketed and parenthesised groups are taken whole, so "[-o FILE]" is never split across
  // lines.
  static const std::regex partRe(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
  auto parts = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), partRe), end; it != end; ++it) out.push_back(it->str());
    return out;
  };
  auto getLines = [&](std::vector<std::string> items, const std::string& indent, bool withPrefix) {
    std::vector<std::string> lines, line;
    const int indentLen = u8len(indent);
    // Each part adds its length plus one separating space, so the count starts one below the
    // indent.
    int lineLen = withPrefix ? u8len(prefix) - 1 : indentLen - 1;
    for (auto& part : items) {
      if (lineLen + 1 + u8len(part) > width && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        lineLen = indentLen - 1;
      }
      lineLen += u8len(part) + 1;
      line.push_back(std::move(part));
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line's indent is removed, because the "usage: " prefix fills that space when
    // printed.
    if (withPrefix && !lines.empty()) lines[0].erase(0, indent.size());
    return lines;
  };
  const auto optParts = parts(optUsage), posParts = parts(posUsage);
  std::vector<std::string> lines;
  auto append = [&](std::vector<std::string> more) { lines.insert(lines.end(), more.begin(), more.end()); };
  // If prefix plus prog stay within 75% of width, continuation lines line up after the prog, and
  // positionals start on a new line when options exist. Example: width 78 allows up to 58.5, and
  // "usage: " plus "tool" is 11.
  if (u8len(prefix) + u8len(prog_) <= 0.75 * width) {
    const std::string indent = spaces(u8len(prefix) + u8len(prog_) + 1);
    std::vector<std::string> first{prog_};
    if (!optParts.empty()) {
      first.insert(first.end(), optParts.begin(), optParts.end());
      append(getLines(first, indent, true));
      append(getLines(posParts, indent, false));
    } else {
      first.insert(first.end(), posParts.begin(), posParts.end());
      append(getLines(first, indent, true));
    }
  } else {
    // Otherwise the prog gets a line of its own and the parts are indented by the prefix length.
    // If they do not fit on one line, options and positionals wrap separately.
    const std::string indent = spaces(u8len(prefix));
    std::vector<std::string> all = optParts;
    all.insert(all.end(), posParts.begin(), posParts.end());
    lines = getLines(all, indent, false);
    if (lines.size() > 1) {
      lines = getLines(optParts, indent, false);
      append(getLines(posParts, indent, false));
    }
    lines.insert(lines.begin(), prog_);
  }
  return join(lines, "\n");
}

std::string ArgumentParser::formatUsage() const {
  // Error messages use the same COLUMNS-based width as help.
  return console::_("usage: ") + usageBody(helpWidth()) + "\n";
}

namespace {
// HelpFormatter._format_action for one entry.
std::string formatEntry(const std::string& header, const std::string& rawHelp, const std::string& help, int indent,
                        int helpPosition, int width) {
  // The help column gets at least 11 code points. Example: with indent 2 and helpPosition 24,
  // actionWidth is 20, so "-h, --help" (10) is padded by 10 spaces plus 2, and its help starts at
  // column 24.
  const int helpWidth = std::max(width - helpPosition, 11);
  const int actionWidth = helpPosition - indent - 2;
  std::string out = spaces(indent) + header;
  int indentFirst = 0;
  // With no help text, the header stands alone on its line.
  if (rawHelp.empty()) {
    out += "\n";
  } else if (u8len(header) <= actionWidth) {
    // A header that fits is padded so its help starts on the same line at helpPosition. A longer
    // header gets its own line, and the help starts below it at helpPosition.
    out += spaces(actionWidth - u8len(header)) + "  ";
  } else {
    out += "\n";
    indentFirst = helpPosition;
  }
  // Emptiness is tested on the raw help, while the expanded help is what gets wrapped.
  const auto lines = collapseWhitespace(rawHelp).empty() ? std::vector<std::string>{} : wrapText(help, helpWidth);
  for (std::size_t i = 0; i < lines.size(); ++i) out += spaces(i ? helpPosition : indentFirst) + lines[i] + "\n";
  // Help made only of whitespace still leaves the entry ending in a newline.
  if (lines.empty() && out.back() != '\n') out += "\n";
  return out;
}
}  // namespace

std::string ArgumentParser::formatHelp() const {
  const int width = helpWidth();
  // The help column is capped at 24 and at width minus 20 (at least 4): width 78 gives 24, width
  // 30 gives 10.
  const int maxHelpPosition = std::min(24, std::max(width - 20, 4));
  int maxLength = 0;
  for (const auto& a : actions_) {
    if (a.spec.hidden) continue;
    // Adds 2 for the entry indent; listed commands are indented 4.
    maxLength = std::max(maxLength, u8len(a.invocation()) + 2);
    if (a.subparsers)
      for (const auto& entry : subparsers_->listed_) maxLength = std::max(maxLength, u8len(entry.first) + 4);
  }
  // The help column sits 2 columns past the widest invocation, within the cap.
  const int helpPosition = std::min(maxLength + 2, maxHelpPosition);
  const std::map<std::string, std::string> progParam{{"prog", prog_}};

  std::string out = console::_("usage: ") + usageBody(width) + "\n\n";
  if (!description_.empty())
    out += fillText(expandText(console::_(description_), prog_), std::max(width, 11)) + "\n\n";
  for (const auto& g : groups_) {
    std::string items;
    if (!g->description_.empty())
      items +=
          fillText(expandText(console::_(g->description_), prog_), std::max(width - 2, 11), "  ") + "\n\n";
    for (std::size_t i : g->actions_) {
      const Act& a = actions_[i];
      if (a.spec.hidden) continue;
      items += formatEntry(a.invocation(), a.spec.help, a.expandedHelp(prog_), 2, helpPosition, width);
      if (a.subparsers)
        for (const auto& [name, help] : subparsers_->listed_)
          items +=
              formatEntry(name, help, expandPercent(console::_(help), progParam), 4, helpPosition, width);
    }
    // A group is printed only if it has a description or a visible entry; its title is translated
    // here.
    if (!items.empty()) out += "\n" + console::_f("{}:", console::_(g->title_)) + "\n" + items + "\n";
  }
  if (!epilog_.empty()) out += fillText(expandText(console::_(epilog_), prog_), std::max(width, 11)) + "\n\n";

  std::string collapsed;  // \n\n\n+ -> \n\n, then strip('\n') + '\n'
  for (char c : out)
    if (!(c == '\n' && collapsed.size() >= 2 && collapsed.ends_with("\n\n"))) collapsed += c;
  // Leading and trailing newlines are stripped. An empty result gives "", and anything else ends
  // with exactly one newline.
  const std::size_t b = collapsed.find_first_not_of('\n'), e = collapsed.find_last_not_of('\n');
  return b == std::string::npos ? "" : collapsed.substr(b, e - b + 1) + "\n";
}

// ---------------------------------------------------------------- queries

std::vector<std::string> ArgumentParser::optionStrings() const {
  std::vector<std::string> out;
  // Option strings of every option action, -h included, in registration order.
  for (const auto& a : actions_)
    if (!a.positional) out.insert(out.end(), a.spec.flags.begin(), a.spec.flags.end());
  return out;
}

const ArgSpec* ArgumentParser::findOption(const std::string& optionString) const {
  auto it = optionMap_.find(optionString);
  // The pointer aims into actions_ and is valid only until another argument is added.
  return it == optionMap_.end() ? nullptr : &actions_[it->second].spec;
}

bool ArgumentParser::takesValue(const std::string& optionString) const {
  auto it = optionMap_.find(optionString);
  // False both for unknown options and for flag-style options.
  return it != optionMap_.end() && actions_[it->second].takesArgs();
}

std::vector<std::string> ArgumentParser::subcommandNames() const {
  return subparsers_ ? subparsers_->names() : std::vector<std::string>{};
}

const ArgumentParser* ArgumentParser::subcommand(const std::string& name) const {
  return subparsers_ ? subparsers_->find(name) : nullptr;
}

ArgValue ArgumentParser::getDefault(const std::string& dest) const {
  // A non-absent action default wins over the parser-level entry; with neither, the result is
  // absent.
  for (const auto& a : actions_)
    if (a.spec.dest == dest && !a.spec.defaultValue.isAbsent()) return a.spec.defaultValue;
  auto it = defaults_.find(dest);
  return it == defaults_.end() ? ArgValue() : it->second;
}

const ArgumentGroup* ArgumentParser::group(const std::string& title) const {
  // Matched against the stored, untranslated title; the first match wins.
  for (const auto& g : groups_)
    if (g->title_ == title) return g.get();
  return nullptr;
}

std::vector<std::string> ArgumentParser::groupDests(const std::string& title) const {
  const ArgumentGroup* g = group(title);
  return g ? g->dests() : std::vector<std::string>{};
}

}  // namespace ovd::cli
