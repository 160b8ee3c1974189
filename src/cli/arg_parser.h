// A table-driven command-line parser that follows Python's argparse (3.11,
// allow_abbrev=False) closely: the same parsing rules, the same error messages
// and the same help/usage layout.
//
// The library never prints and never exits. Parse errors are thrown as
// ParseError (the caller prints `formatted()` to stderr and exits with 2), and
// -h/--help is reported by throwing HelpRequested with the help text.
// Error messages, usage and help come out in the current language: help
// texts, descriptions and group titles are given in English (marked with
// N_() for the catalogues) and translated when the help is formatted.
//
//   ArgumentParser parser("ovd", "Share files as web links.");
//   parser.addArgument({.flags = {"--log-level"}, .metavar = "LEVEL_OR_FILE"});
//   auto& commands = parser.addSubparsers({.dest = "command", .required = true});
//   auto& share = commands.addParser("share", "Share a file");
//   share.addArgument({.flags = {"file"}, .nargs = '+'});
//   share.addArgument({.flags = {"--output", "-o"}, .metavar = "PATH"});
//   Namespace args = parser.parseArgs({"share", "a.txt", "-o", "out"});
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ovd::cli {

// A parsed value: absent (argparse's None), bool, integer, string, or a list.
class ArgValue {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, std::string,
                               std::vector<std::string>, std::vector<std::int64_t>>;

  ArgValue() = default;
  ArgValue(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  ArgValue(T i) : v_(static_cast<std::int64_t>(i)) {}
  ArgValue(const char* s) : v_(std::string(s)) {}
  ArgValue(std::string s) : v_(std::move(s)) {}
  ArgValue(std::vector<std::string> l) : v_(std::move(l)) {}
  ArgValue(std::vector<std::int64_t> l) : v_(std::move(l)) {}

  bool isAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isList() const { return std::holds_alternative<std::vector<std::string>>(v_); }
  bool isIntList() const { return std::holds_alternative<std::vector<std::int64_t>>(v_); }

  // These throw std::bad_variant_access on a type mismatch.
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const std::vector<std::string>& asList() const { return std::get<std::vector<std::string>>(v_); }
  const std::vector<std::int64_t>& asIntList() const {
    return std::get<std::vector<std::int64_t>>(v_);
  }
  const Variant& variant() const { return v_; }

  // Python's repr() and str(): None, True, 3, 'text' / text, ['a', 'b'].
  std::string repr() const;
  std::string str() const;

  bool operator==(const ArgValue&) const = default;

 private:
  Variant v_;
};

// The result of parsing: dest -> value, ordered by dest.
class Namespace {
 public:
  bool has(const std::string& dest) const { return values_.count(dest) != 0; }
  // Throws std::out_of_range when dest is missing.
  const ArgValue& get(const std::string& dest) const;
  // True when dest is missing or holds the absent value.
  bool isAbsent(const std::string& dest) const;
  // Typed getters; they throw std::out_of_range when dest is missing and
  // std::logic_error when it holds another type.
  std::string getString(const std::string& dest) const;
  bool getBool(const std::string& dest) const;
  std::int64_t getInt(const std::string& dest) const;
  // An absent value gives an empty list.
  std::vector<std::string> getList(const std::string& dest) const;
  std::vector<std::int64_t> getIntList(const std::string& dest) const;
  void set(const std::string& dest, ArgValue value) { values_[dest] = std::move(value); }

  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::string, ArgValue> values_;
};

// Thrown by a type converter: the message becomes "argument --x: <message>".
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A converter from the command-line string. Any other exception it throws is
// reported like argparse does for ValueError: "invalid <name> value: 'abc'".
struct ValueType {
  std::string name;
  std::function<ArgValue(const std::string&)> convert;

  explicit operator bool() const { return static_cast<bool>(convert); }
  // Python's int(): optional surrounding blanks, sign and decimal digits.
  static ValueType integer();
};

// How many command-line arguments an argument consumes: the default (exactly
// one, stored as a single value), '?', '*', '+' or an integer N (a list).
struct Nargs {
  enum class Kind { Single, Optional, ZeroOrMore, OneOrMore, Exactly, Parser };
  Kind kind = Kind::Single;
  int count = 1;

  Nargs() = default;
  Nargs(char c);  // '?', '*' or '+'; anything else throws std::invalid_argument
  Nargs(int n);   // exactly n (n >= 0)
  bool operator==(const Nargs&) const = default;
};

enum class Action { store, storeConst, storeTrue, storeFalse, append, count, help, custom };

class Namespace;
// Action::custom: called with the converted value(s) and the option string
// used ("" for a positional).
using ActionFn = std::function<void(Namespace& ns, const std::string& dest, const ArgValue& value,
                                    const std::string& optionString)>;

struct ArgSpec {
  // One positional name ("URL") or one or more option strings ("--output", "-o").
  std::vector<std::string> flags{};
  // Default: the positional name, or the first long option without the dashes
  // and with '-' replaced by '_' ("--max-downloads" -> "max_downloads").
  std::string dest{};
  Action action = Action::store;
  Nargs nargs{};
  ArgValue constValue{};
  ArgValue defaultValue{};  // a string default is converted by `type` when used
  std::vector<std::string> choices{};
  ValueType type{};
  std::string metavar{};
  std::string help{};  // may use %(default)s, %(const)s, %(dest)s, %(metavar)s, %(prog)s
  bool hidden = false;  // argparse's help=SUPPRESS: accepted, not shown
  bool required = false;
  ActionFn callback{};  // for Action::custom
};

// Reported, not thrown, by the library: the caller prints formatted() to
// stderr and exits with exitCode.
class ParseError : public std::runtime_error {
 public:
  static constexpr int exitCode = 2;
  ParseError(const std::string& message, std::string prog, std::string usage)
      : std::runtime_error(message), prog_(std::move(prog)), usage_(std::move(usage)) {}
  std::string message() const { return what(); }
  // The prog of the parser that failed ("ovd share") and its usage
  // ("usage: ovd share [-h] ...\n").
  const std::string& prog() const { return prog_; }
  const std::string& usage() const { return usage_; }
  // "usage: ...\n<prog>: error: <message>\n", as argparse prints it, in the
  // current language.
  std::string formatted() const;

 private:
  std::string prog_;
  std::string usage_;
};

// Thrown when -h/--help is parsed; text() is the help of that (sub-)parser.
class HelpRequested : public std::runtime_error {
 public:
  HelpRequested(std::string prog, std::string text)
      : std::runtime_error("help requested"), prog_(std::move(prog)), text_(std::move(text)) {}
  const std::string& prog() const { return prog_; }
  const std::string& text() const { return text_; }

 private:
  std::string prog_;
  std::string text_;
};

class ArgumentParser;

class ArgumentGroup {
 public:
  void addArgument(ArgSpec spec);
  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  // The dests of the group's arguments, in the order they were added.
  std::vector<std::string> dests() const;

 private:
  friend class ArgumentParser;
  ArgumentGroup(ArgumentParser* parser, std::size_t index, std::string title, std::string description)
      : parser_(parser), index_(index), title_(std::move(title)), description_(std::move(description)) {}
  ArgumentParser* parser_;
  std::size_t index_;
  std::string title_;
  std::string description_;
  std::vector<std::size_t> actions_;  // indices into the parser's actions
};

struct SubparsersSpec {
  std::string dest{};         // where the command name goes; empty: not stored
  std::string help{};         // shown next to "{a,b}"
  std::string title{};        // with a title or description: a group of its own
  std::string description{};
  std::string metavar{};      // instead of "{a,b}"
  bool required = false;
};

class Subparsers {
 public:
  ~Subparsers();
  // A command. Commands without help are accepted but not listed in the help.
  // Each parent's arguments (and groups and defaults) are copied in.
  ArgumentParser& addParser(const std::string& name, std::optional<std::string> help = std::nullopt,
                            const std::vector<const ArgumentParser*>& parents = {},
                            std::string description = {});
  std::vector<std::string> names() const;
  const ArgumentParser* find(const std::string& name) const;

 private:
  friend class ArgumentParser;
  Subparsers(ArgumentParser* owner, std::size_t action, std::string progPrefix)
      : owner_(owner), action_(action), progPrefix_(std::move(progPrefix)) {}
  ArgumentParser* owner_;
  std::size_t action_;
  std::string progPrefix_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> parsers_;
  std::vector<std::pair<std::string, std::string>> listed_;  // commands with help
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, std::string description = {}, bool addHelp = true);
  ~ArgumentParser();
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  // Invalid specs (no flags, bad option strings, a conflicting option string,
  // nargs with a flag action...) throw std::invalid_argument.
  void addArgument(ArgSpec spec);
  ArgumentGroup& addArgumentGroup(std::string title, std::string description = {});
  // At most one per parser.
  Subparsers& addSubparsers(SubparsersSpec spec = {});
  // argparse's parents=[...]: copies the arguments, groups and defaults.
  void addArgumentsFrom(const ArgumentParser& parent);
  // argparse's set_defaults(dest=value).
  void setDefault(const std::string& dest, ArgValue value);
  void setEpilog(std::string epilog) { epilog_ = std::move(epilog); }

  // Throw ParseError or HelpRequested.
  std::pair<Namespace, std::vector<std::string>> parseKnownArgs(
      const std::vector<std::string>& args) const;
  Namespace parseArgs(const std::vector<std::string>& args) const;

  // Wrapped to the COLUMNS environment variable (default 80) minus 2.
  std::string formatUsage() const;
  std::string formatHelp() const;

  const std::string& prog() const { return prog_; }
  const std::string& description() const { return description_; }
  // Every option string, hidden ones included, in the order they were added.
  std::vector<std::string> optionStrings() const;
  // The description (with dest filled in) of an option string, or null.
  const ArgSpec* findOption(const std::string& optionString) const;
  // Whether the option consumes argument(s) after it (nargs other than 0).
  bool takesValue(const std::string& optionString) const;
  std::vector<std::string> subcommandNames() const;
  const ArgumentParser* subcommand(const std::string& name) const;
  // argparse's get_default: the first non-absent argument default, else the
  // setDefault value, else absent.
  ArgValue getDefault(const std::string& dest) const;
  // The group with that title ("positional arguments", "options" or one's
  // own), or null.
  const ArgumentGroup* group(const std::string& title) const;
  std::vector<std::string> groupDests(const std::string& title) const;

 private:
  friend class ArgumentGroup;
  friend class Subparsers;
  struct Act;
  struct Parse;

  void addToGroup(std::size_t group, ArgSpec spec);
  std::size_t groupIndex(const std::string& title, const std::string& description);
  std::string usageBody(int width) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::vector<Act> actions_;
  std::vector<std::unique_ptr<ArgumentGroup>> groups_;  // [0] positionals, [1] options
  std::map<std::string, std::size_t> optionMap_;        // option string -> action
  std::map<std::string, ArgValue> defaults_;             // setDefault
  std::unique_ptr<Subparsers> subparsers_;
  bool hasNegativeNumberOptions_ = false;
};

}  // namespace ovd::cli
