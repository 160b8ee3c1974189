// Expected values and texts were checked against Python 3.11's argparse with an
// equivalent parser (allow_abbrev=False).
#include "cli/arg_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace ovd::cli {
namespace {

// Builds the converter for --max-downloads by reusing the integer converter, so its input rules
// are the same. Its std::invalid_argument is rethrown as ArgumentTypeError with its own wording,
// and negative counts are rejected. The parser prefixes the option, which gives "argument
// --max-downloads: invalid download count: 'abc'" or "...: must be 0 or more, not -1".
ValueType downloadsType() {
  return {"downloads", [](const std::string& s) -> ArgValue {
            std::int64_t n = 0;
            try {
              n = ValueType::integer().convert(s).asInt();
            } catch (const std::invalid_argument&) {
              throw ArgumentTypeError("invalid download count: '" + s + "'");
            }
            // Only explicit values reach this check. The declared default -1 is not a string, so
            // it skips the converter and parses unchanged as -1.
            if (n < 0) throw ArgumentTypeError("must be 0 or more, not " + std::to_string(n));
            return n;
          }};
}

// ovd-like command line: global options copied into every command via parents.
struct Ovd {
  // Every command parser gets this object's address as its parent, so it is a member and lives as
  // long as the parsers built from it.
  ArgumentParser globals{"globals", "", false};
  std::unique_ptr<ArgumentParser> parser;

  Ovd() {
    globals.addArgument({.flags = {"--log-level"}, .metavar = "LEVEL_OR_FILE",
                         .help = "log level (DEBUG, INFO, ...) or a JSON logging configuration file"});
    // "%(prog)s" in the description is expanded when help is formatted; the expected help text
    // reads "see ovd share -h".
    parser = std::make_unique<ArgumentParser>(
        "ovd", "Share files as web links. Links expire after a while; see %(prog)s share -h.");
    auto& p = *parser;
    // The copied --log-level appears in the top-level usage and help, and a value given before the
    // command is parsed here.
    p.addArgumentsFrom(globals);
    p.addArgument({.flags = {"--version"}, .action = Action::storeTrue, .help = "show the version and exit"});
    // With no help and hidden set, the option still parses (debug_server becomes 's') but is left
    // out of both usage and help.
    p.addArgument({.flags = {"--debug-server"}, .hidden = true});
    // With no command given, dest "command" is stored as None and no error is raised, because this
    // level is not marked required.
    auto& commands = p.addSubparsers({.dest = "command", .help = "what to do"});

    // The command's copy of the global options has its own default of None. That default
    // overwrites a --log-level given before "share", which is why "--log-level DEBUG share a"
    // yields None.
    auto& share = commands.addParser("share", "share files as a link", {&globals}, "Share one or more files.");
    share.addArgument({.flags = {"file"}, .nargs = '+', .help = "files to share"});
    share.addArgument({.flags = {"--output", "-o"}, .metavar = "PATH",
                       .help = "write the link to PATH instead of standard output"});
    // Usage shows MAX_DOWNLOADS, the dest in upper case, because no metavar is set. "%(default)s"
    // renders as -1 in the help.
    share.addArgument({.flags = {"--max-downloads"}, .defaultValue = -1, .type = downloadsType(),
                       .help = "stop after N downloads (default: %(default)s)"});
    // This option has three outcomes: absent gives None, a bare flag gives the const '1 day', and
    // a following word gives that word. "--upload a" therefore eats the only file, and the
    // required positional is reported missing.
    share.addArgument({.flags = {"--upload"}, .nargs = '?', .constValue = "1 day",
                       .help = "also accept uploads for a duration"});
    share.addArgument({.flags = {"-v", "--verbose"}, .action = Action::count, .defaultValue = 0, .help = "more output"});
    share.addArgument({.flags = {"--tag"}, .action = Action::append, .help = "a tag"});
    share.addArgument({.flags = {"--mode"}, .defaultValue = "private", .choices = {"public", "private"},
                       .help = "who can see it"});
    share.addArgument({.flags = {"--follow", "--watch"}, .action = Action::storeTrue,
                       .help = "keep the share in sync with the file as it changes on disk and never stop"});
    // With storeFalse and dest "open", the value is True unless --no-open is given.
    share.addArgument({.flags = {"--no-open"}, .dest = "open", .action = Action::storeFalse,
                       .help = "do not open a browser"});
    share.addArgument({.flags = {"--secret"}, .hidden = true});
    // The group's options print last, under the title and its description, and groupDests("share")
    // returns their dests in the order they were added.
    auto& group = share.addArgumentGroup("share", "Settings of the share itself.");
    group.addArgument({.flags = {"--expire"}, .defaultValue = "7d", .metavar = "DURATION", .help = "expiry"});
    group.addArgument({.flags = {"-p", "--password"}});
    // Two words are each converted to integers, giving [1, 2]. The metavar repeats in usage as "N
    // N", and a single word fails with "expected 2 arguments".
    group.addArgument({.flags = {"--compress-level"}, .nargs = 2, .type = ValueType::integer(), .metavar = "N"});

    auto& download = commands.addParser("download", "download a link", {&globals});
    download.addArgument({.flags = {"URL"}, .help = "the link"});
    // An optional positional falls back to "." when only the URL is given.
    download.addArgument({.flags = {"dir"}, .nargs = '?', .defaultValue = ".", .help = "where to save"});
    // The string default "30" goes through the integer type, so the parse yields the number 30,
    // not '30'.
    download.addArgument({.flags = {"--timeout"}, .defaultValue = "30", .type = ValueType::integer()});
    download.addArgument({.flags = {"-x"}, .action = Action::storeTrue});
    download.addArgument({.flags = {"-y"}, .action = Action::storeTrue});

    auto& shares = commands.addParser("shares", "manage shares", {&globals});
    // Because this level is required, "shares" alone fails with "the following arguments are
    // required: shares_command".
    auto& sharesCommands = shares.addSubparsers({.dest = "shares_command", .required = true});
    auto& stop = sharesCommands.addParser("stop", "stop a share");
    stop.addArgument({.flags = {"ID"}, .nargs = '?'});
    stop.addArgument({.flags = {"--all"}, .action = Action::storeTrue});
    sharesCommands.addParser("list", "list shares");
    // A command added without help is still a valid choice and appears inside the braces, but gets
    // no line in the list of commands.
    commands.addParser("hidden-cmd");  // no help: accepted, not listed
  }
};

class ArgParserTest : public ::testing::Test {
 protected:
  // Formatting reads COLUMNS, so a fixed width of 80 keeps the expected wrapping stable. TearDown
  // removes it, which also undoes the width changes made inside tests.
  void SetUp() override { setenv("COLUMNS", "80", 1); }
  void TearDown() override { unsetenv("COLUMNS"); }
  // Each test gets a freshly built parser tree, so defaults set or changed in one test never leak
  // into another.
  Ovd ovd;
};

using Expect = std::vector<std::pair<std::string, std::string>>;  // dest -> repr

// Only the dests listed in values are checked. extras must match the leftovers exactly and
// defaults to none.
struct ParseCase {
  std::vector<std::string> argv;
  Expect values;
  std::vector<std::string> extras = {};
};

TEST_F(ArgParserTest, ParsesLikeArgparse) {
  // Expected values use Python-style reprs: None, True and False, quoted strings, and bracketed
  // lists.
  const std::vector<ParseCase> cases = {
      {{}, {{"command", "None"}, {"version", "False"}, {"log_level", "None"}}},
      {{"share", "a"},
       {{"command", "'share'"}, {"file", "['a']"}, {"output", "None"}, {"max_downloads", "-1"}, {"upload", "None"},
        {"verbose", "0"}, {"tag", "None"}, {"mode", "'private'"}, {"follow", "False"}, {"open", "True"},
        {"expire", "'7d'"}, {"compress_level", "None"}, {"secret", "None"}}},
      // interleaving, --opt=value, -oVALUE
      {{"share", "-o", "out", "a", "b"}, {{"file", "['a', 'b']"}, {"output", "'out'"}}},
      {{"share", "a", "b", "--output=out"}, {{"file", "['a', 'b']"}, {"output", "'out'"}}},
      {{"share", "a", "-oout"}, {{"output", "'out'"}}},
      {{"share", "a", "-o", "-"}, {{"output", "'-'"}}},
      // a positional '+' is matched once: what follows an option is left over
      {{"share", "a", "-o", "out", "b"}, {{"file", "['a']"}, {"output", "'out'"}}, {"b"}},
      // nargs '?' with const, count, append, store_true/false, aliases, choices
      {{"share", "a", "--upload"}, {{"upload", "'1 day'"}}},
      {{"share", "a", "--upload", "3 days"}, {{"upload", "'3 days'"}}},
      {{"share", "a", "--upload", "--tag", "t"}, {{"upload", "'1 day'"}, {"tag", "['t']"}}},
      {{"share", "a", "-vvv", "--verbose"}, {{"verbose", "4"}}},
      {{"share", "a", "--tag", "x", "--tag=y"}, {{"tag", "['x', 'y']"}}},
      {{"share", "a", "--watch", "--no-open"}, {{"follow", "True"}, {"open", "False"}}},
      {{"share", "a", "--mode", "public"}, {{"mode", "'public'"}}},
      {{"share", "a", "--compress-level", "1", "2"}, {{"compress_level", "[1, 2]"}}},
      {{"share", "a", "--secret", "s"}, {{"secret", "'s'"}}},
      // negative-number-looking values are consumed
      {{"share", "a", "--tag", "-5", "--tag", "-.5"}, {{"tag", "['-5', '-.5']"}}},
      {{"download", "--timeout", "-1", "u"}, {{"timeout", "-1"}, {"URL", "'u'"}}},
      {{"download", "-x", "-1"}, {{"x", "True"}, {"URL", "'-1'"}}},
      // "--" ends options
      {{"share", "--", "-weird", "--tag"}, {{"file", "['-weird', '--tag']"}, {"tag", "None"}}},
      {{"share", "a", "--", "b", "--", "c"}, {{"file", "['a', 'b', '--', 'c']"}}},
      // string defaults go through the type; '?' positional default
      {{"download", "u"}, {{"URL", "'u'"}, {"dir", "'.'"}, {"timeout", "30"}}},
      {{"download", "-xy", "u", "d"}, {{"x", "True"}, {"y", "True"}, {"dir", "'d'"}}},
      // unknown options and extra positionals are returned, also from commands
      {{"--vers"}, {{"version", "False"}}, {"--vers"}},
      {{"--bogus", "share", "a", "--bogus2", "x"}, {{"file", "['a']"}}, {"--bogus", "--bogus2", "x"}},
      {{"download", "u", "d", "e1", "e2"}, {{"dir", "'d'"}}, {"e1", "e2"}},
      {{"share", "a", "--vers"}, {{"version", "False"}}, {"--vers"}},
      // the global options through parents; argparse lets the command's default win
      {{"share", "a", "--log-level", "DEBUG"}, {{"log_level", "'DEBUG'"}}},
      {{"--log-level", "DEBUG", "share", "a"}, {{"log_level", "None"}}},
      {{"--log-level", "DEBUG", "--debug-server", "s"}, {{"log_level", "'DEBUG'"}, {"debug_server", "'s'"}}},
      // nested commands
      {{"shares", "stop", "ID1", "--all"},
       {{"command", "'shares'"}, {"shares_command", "'stop'"}, {"ID", "'ID1'"}, {"all", "True"}}},
      {{"shares", "stop"}, {{"ID", "None"}, {"all", "False"}}},
      {{"shares", "list", "--all"}, {{"shares_command", "'list'"}}, {"--all"}},
      {{"hidden-cmd"}, {{"command", "'hidden-cmd'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // parseKnownArgs returns leftovers instead of failing, so unknown options and extra
    // positionals can be compared as extras.
    auto [ns, extras] = ovd.parser->parseKnownArgs(c.argv);
    for (const auto& [dest, repr] : c.values) {
      // An ASSERT inside the loop ends the whole test at the first missing dest, not just the
      // current case.
      ASSERT_TRUE(ns.has(dest)) << dest;
      EXPECT_EQ(ns.get(dest).repr(), repr) << dest;
    }
    EXPECT_EQ(extras, c.extras);
  }
}

// Each error names the parser that failed, and that parser's prog is checked. Leftover arguments
// are the exception: they are raised by the top level, so the prog is "ovd", not "ovd share".
TEST_F(ArgParserTest, ReportsErrorsLikeArgparse) {
  struct ErrorCase {
    std::vector<std::string> argv;
    std::string prog, message;
  };
  // "--tag -5x" fails because "-5x" does not look like a number, so it counts as an option and
  // --tag gets no value. In "-xz", z is an explicit argument that the store-true -x cannot take.
  const std::vector<ErrorCase> cases = {
      {{"share"}, "ovd share", "the following arguments are required: file"},
      {{"share", "--upload", "a"}, "ovd share", "the following arguments are required: file"},
      {{"download"}, "ovd download", "the following arguments are required: URL"},
      {{"shares"}, "ovd shares", "the following arguments are required: shares_command"},
      {{"share", "a", "-o"}, "ovd share", "argument --output/-o: expected one argument"},
      {{"share", "a", "-o", "--tag"}, "ovd share", "argument --output/-o: expected one argument"},
      {{"share", "a", "--tag", "-5x"}, "ovd share", "argument --tag: expected one argument"},
      {{"share", "a", "--compress-level", "1"}, "ovd share", "argument --compress-level: expected 2 arguments"},
      {{"share", "a", "--compress-level", "1", "x"}, "ovd share", "argument --compress-level: invalid int value: 'x'"},
      {{"share", "a", "--max-downloads", "-1"}, "ovd share", "argument --max-downloads: must be 0 or more, not -1"},
      {{"share", "a", "--max-downloads", "abc"}, "ovd share",
       "argument --max-downloads: invalid download count: 'abc'"},
      {{"download", "u", "--timeout", "abc"}, "ovd download", "argument --timeout: invalid int value: 'abc'"},
      {{"share", "a", "--mode", "secret"}, "ovd share",
       "argument --mode: invalid choice: 'secret' (choose from 'public', 'private')"},
      {{"share", "a", "--follow=yes"}, "ovd share", "argument --follow/--watch: ignored explicit argument 'yes'"},
      {{"download", "-xz", "u"}, "ovd download", "argument -x: ignored explicit argument 'z'"},
      {{"bogus"}, "ovd", "argument command: invalid choice: 'bogus' (choose from 'share', 'download', 'shares', 'hidden-cmd')"},
      {{"shares", "bogus"}, "ovd shares", "argument shares_command: invalid choice: 'bogus' (choose from 'stop', 'list')"},
      // unrecognized arguments are reported by the top-level parser, as argparse does
      {{"share", "a", "--bogus", "b"}, "ovd", "unrecognized arguments: --bogus b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    try {
      ovd.parser->parseArgs(c.argv);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.prog(), c.prog);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.usage().starts_with("usage: " + c.prog + " [-h]")) << e.usage();
    }
  }
}

// formatted() joins the usage and "prog: error: message", each ending in a newline.
TEST_F(ArgParserTest, FormattedErrorIsUsageThenProgError) {
  ArgumentParser p("ovd");
  p.addArgument({.flags = {"URL"}});
  try {
    p.parseArgs({});
    FAIL() << "no error";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.formatted(), "usage: ovd [-h] URL\novd: error: the following arguments are required: URL\n");
    EXPECT_EQ(ParseError::exitCode, 2);
  }
}

// Help is thrown as HelpRequested so the caller decides where to print it. "-h" wins even when an
// unknown option follows it, and nested commands report their full prog.
TEST_F(ArgParserTest, HelpIsReportedNotPrinted) {
  for (const auto& [argv, prog] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-h"}, "ovd"}, {{"share", "-h", "--bogus"}, "ovd share"}, {{"shares", "stop", "--help"}, "ovd shares stop"}}) {
    try {
      ovd.parser->parseArgs(argv);
      ADD_FAILURE() << "no help for " << prog;
    } catch (const HelpRequested& h) {
      EXPECT_EQ(h.prog(), prog);
      EXPECT_TRUE(h.text().starts_with("usage: " + prog + " [-h]")) << h.text();
    }
  }
}

// The expected text shows four formatting rules. The wrapped usage is indented to the column after
// "usage: ovd ". The hidden command and hidden option are left out. A long invocation puts its
// help on the next line at column 24. Help text wraps at the 80 columns set in SetUp.
TEST_F(ArgParserTest, FormatsHelpLikeArgparse) {
  EXPECT_EQ(ovd.parser->formatHelp(),
            "usage: ovd [-h] [--log-level LEVEL_OR_FILE] [--version]\n"
            "           {share,download,shares,hidden-cmd} ...\n"
            "\n"
            "Share files as web links. Links expire after a while; see ovd share -h.\n"
            "\n"
            "positional arguments:\n"
            "  {share,download,shares,hidden-cmd}\n"
            "                        what to do\n"
            "    share               share files as a link\n"
            "    download            download a link\n"
            "    shares              manage shares\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --log-level LEVEL_OR_FILE\n"
            "                        log level (DEBUG, INFO, ...) or a JSON logging\n"
            "                        configuration file\n"
            "  --version             show the version and exit\n");
  // subcommand() returns a pointer to the command's parser; "nope" gives nullptr in Introspection.
  const std::string share = ovd.parser->subcommand("share")->formatHelp();
  EXPECT_NE(share.find("\n  --max-downloads MAX_DOWNLOADS\n"
                       "                        stop after N downloads (default: -1)\n"),
            std::string::npos)
      << share;
  EXPECT_NE(share.find("\n  --follow, --watch     keep the share in sync with the file as it changes on\n"
                       "                        disk and never stop\n"),
            std::string::npos)
      << share;
  // An option without help, such as -p, prints only its invocation, "-p PASSWORD, --password
  // PASSWORD".
  EXPECT_TRUE(share.ends_with("\n\nshare:\n"
                              "  Settings of the share itself.\n"
                              "\n"
                              "  --expire DURATION     expiry\n"
                              "  -p PASSWORD, --password PASSWORD\n"
                              "  --compress-level N N\n"))
      << share;
  // The hidden --secret and its dest appear nowhere in the share help.
  EXPECT_EQ(share.find("secret"), std::string::npos);
}

TEST_F(ArgParserTest, WrapsUsageToColumns) {
  // Changing COLUMNS after the parsers are built still changes the wrapping, so the width is read
  // each time usage is formatted. Positionals go on the last line.
  setenv("COLUMNS", "60", 1);
  EXPECT_EQ(ovd.parser->subcommand("share")->formatUsage(),
            "usage: ovd share [-h] [--log-level LEVEL_OR_FILE]\n"
            "                 [--output PATH]\n"
            "                 [--max-downloads MAX_DOWNLOADS]\n"
            "                 [--upload [UPLOAD]] [-v] [--tag TAG]\n"
            "                 [--mode {public,private}] [--follow]\n"
            "                 [--no-open] [--expire DURATION]\n"
            "                 [-p PASSWORD] [--compress-level N N]\n"
            "                 file [file ...]\n");
  // A prog too long for the line goes on a line of its own.
  setenv("COLUMNS", "30", 1);
  ArgumentParser p("a-very-long-program-name");
  p.addArgument({.flags = {"--name", "-n"}, .required = true});
  p.addArgument({.flags = {"files"}, .nargs = '*'});
  // At a width of 30, "usage: a-very-long-program-name" leaves no room, so every option line is
  // indented by the 7 characters of "usage: ".
  EXPECT_EQ(p.formatUsage(),
            "usage: a-very-long-program-name\n"
            "       [-h] --name NAME\n"
            "       [files ...]\n");
}

TEST_F(ArgParserTest, PositionalStarWaitsForArgumentsAfterOptions) {
  // As in newer argparse releases (not 3.11): an empty "*" match before an option is deferred.
  ArgumentParser p("t");
  // "u" fills url. Without deferral, files would take an empty match before --opt, and f1 and f2
  // would be left over.
  p.addArgument({.flags = {"url"}});
  p.addArgument({.flags = {"files"}, .nargs = '*'});
  p.addArgument({.flags = {"--opt"}});
  const Namespace ns = p.parseArgs({"u", "--opt", "v", "f1", "f2"});
  EXPECT_EQ(ns.getList("files"), (std::vector<std::string>{"f1", "f2"}));
  // When nothing is left for it, the '*' positional gives an empty list, not None.
  EXPECT_EQ(p.parseArgs({"u"}).getList("files"), std::vector<std::string>{});
}

TEST_F(ArgParserTest, Introspection) {
  const ArgumentParser& share = *ovd.parser->subcommand("share");
  // The automatic -h and --help come first, then options in the order they were added, including
  // the hidden --debug-server.
  EXPECT_EQ(ovd.parser->optionStrings(),
            (std::vector<std::string>{"-h", "--help", "--log-level", "--version", "--debug-server"}));
  EXPECT_TRUE(ovd.parser->takesValue("--log-level"));
  EXPECT_FALSE(ovd.parser->takesValue("--version"));
  // takesValue is false both for flags that take no value and for unknown options.
  EXPECT_FALSE(ovd.parser->takesValue("--nope"));
  EXPECT_TRUE(share.takesValue("--upload"));
  ASSERT_NE(share.findOption("-o"), nullptr);
  EXPECT_EQ(share.findOption("-o")->dest, "output");
  EXPECT_EQ(ovd.parser->subcommandNames(),
            (std::vector<std::string>{"share", "download", "shares", "hidden-cmd"}));
  EXPECT_EQ(ovd.parser->subcommand("shares")->subcommandNames(), (std::vector<std::string>{"stop", "list"}));
  EXPECT_EQ(ovd.parser->subcommand("nope"), nullptr);
  EXPECT_EQ(share.getDefault("max_downloads"), ArgValue(-1));
  EXPECT_EQ(share.getDefault("follow"), ArgValue(false));
  // Declaring no default gives an absent value, not a null or empty one.
  EXPECT_TRUE(share.getDefault("output").isAbsent());
  EXPECT_EQ(share.groupDests("share"), (std::vector<std::string>{"expire", "password", "compress_level"}));
  // Positionals belong to the built-in group "positional arguments".
  EXPECT_EQ(share.groupDests("positional arguments"), std::vector<std::string>{"file"});
  EXPECT_EQ(share.prog(), "ovd share");
}

TEST_F(ArgParserTest, NamespaceAccessors) {
  const Namespace ns = ovd.parser->parseArgs({"share", "a", "--tag", "t", "-o", "out", "--compress-level", "1", "2"});
  EXPECT_EQ(ns.getString("output"), "out");
  EXPECT_EQ(ns.getInt("max_downloads"), -1);
  EXPECT_TRUE(ns.getBool("open"));
  EXPECT_EQ(ns.getList("tag"), std::vector<std::string>{"t"});
  EXPECT_EQ(ns.getIntList("compress_level"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(ns.isAbsent("upload"));
  // isAbsent is true for a dest that was never declared, while getString on that dest throws
  // std::out_of_range.
  EXPECT_TRUE(ns.isAbsent("no_such_dest"));
  // The help option stores nothing, so "help" is not a key.
  EXPECT_FALSE(ns.has("help"));
  EXPECT_THROW(ns.getString("no_such_dest"), std::out_of_range);
  // Reading a string dest as an int throws std::logic_error instead of converting.
  EXPECT_THROW(ns.getInt("output"), std::logic_error);
  std::size_t n = 0;
  // Iterating yields only named entries; the count of non-empty keys equals size(), so no entry
  // has an empty key.
  for (const auto& entry : ns) n += !entry.first.empty();
  EXPECT_EQ(n, ns.size());
}

TEST_F(ArgParserTest, StoreConstCustomActionAndDefaults) {
  ArgumentParser p("t");
  // storeConst has no default here, so without --fast the speed dest stays absent.
  p.addArgument({.flags = {"--fast"}, .dest = "speed", .action = Action::storeConst, .constValue = 9});
  p.addArgument({.flags = {"--kv"}, .action = Action::custom, .nargs = 2,
                 .callback = [](Namespace& ns, const std::string& dest, const ArgValue& v, const std::string& opt) {
                   // An ArgumentTypeError thrown by the callback becomes a ParseError prefixed
                   // with "argument --kv: ".
                   if (v.asList()[0].empty()) throw ArgumentTypeError("empty key");
                   ns.set(dest, opt + ":" + v.asList()[0] + "=" + v.asList()[1]);
                 }});
  // setDefault adds a dest that no argument declares, and it shows up in every parse result.
  p.setDefault("handler", "run");
  Namespace ns = p.parseArgs({"--fast", "--kv", "k", "v"});
  EXPECT_EQ(ns.getInt("speed"), 9);
  EXPECT_EQ(ns.getString("kv"), "--kv:k=v");
  EXPECT_EQ(ns.getString("handler"), "run");
  EXPECT_TRUE(p.parseArgs({}).isAbsent("speed"));
  try {
    p.parseArgs({"--kv", "", "v"});
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "argument --kv: empty key");
  }
}

TEST_F(ArgParserTest, RejectsBadSpecs) {
  ArgumentParser p("t");
  // The rejected specs are, in order: no flags; a flag that clashes with the automatic help; a mix
  // of option and positional names; nargs given with a flag that takes no value; and nargs 0 on a
  // storing option.
  EXPECT_THROW(p.addArgument({}), std::invalid_argument);
  EXPECT_THROW(p.addArgument({.flags = {"-h"}}), std::invalid_argument);  // conflicts with help
  EXPECT_THROW(p.addArgument({.flags = {"--x", "y"}}), std::invalid_argument);
  EXPECT_THROW(p.addArgument({.flags = {"--x"}, .action = Action::storeTrue, .nargs = 1}), std::invalid_argument);
  EXPECT_THROW(p.addArgument({.flags = {"--x"}, .nargs = 0}), std::invalid_argument);
  EXPECT_THROW(Nargs('x'), std::invalid_argument);
  p.addSubparsers();
  // A parser accepts only one set of subcommands.
  EXPECT_THROW(p.addSubparsers(), std::invalid_argument);
}

TEST_F(ArgParserTest, IntegerType) {
  const auto toInt = ValueType::integer().convert;
  // Surrounding whitespace is trimmed and one leading sign is allowed.
  EXPECT_EQ(toInt(" 42 ").asInt(), 42);
  EXPECT_EQ(toInt("+7").asInt(), 7);
  EXPECT_EQ(toInt("-3").asInt(), -3);
  // Empty input, decimals, a double sign and trailing characters are rejected. So is a 20-digit
  // value beyond the 64-bit range, which throws instead of wrapping.
  for (const char* bad : {"", " ", "1.5", "abc", "+-1", "12x", "99999999999999999999"})
    EXPECT_THROW(toInt(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace ovd::cli
