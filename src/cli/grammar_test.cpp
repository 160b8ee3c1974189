/*
 * Tests the grammar through configureCLIParser and preprocessArguments: the implicit command, the
 * default upload duration, global options after a command, the daemon share configuration, the
 * download request and add-on extension through events. The fixture resets the event service and
 * registers the ovd events before building the parsers, and resets again on teardown, so observers
 * subscribed in one test do not reach another.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include "core/ovd_event.h"

namespace ovd::cli {
namespace {

using Args = std::vector<std::string>;

class GrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::EventService::resetForTests();
    core::registerOvdEvents();
    parsers_ = configureCLIParser();
  }
  void TearDown() override { core::EventService::resetForTests(); }
  // Runs preprocessArguments with the fixture's command names, share parser and globals parser.
  Args pre(const Args& argv) {
    return preprocessArguments(argv, parsers_.commandNames, *parsers_.share, *parsers_.globals);
  }
  CLIParsers parsers_;
};

// Each case checks where the scan over leading global options stops and whether the implicit
// command is inserted there; a failure names the first input token.
TEST_F(GrammarTest, ImplicitCommandAfterLeadingGlobalOptions) {
  struct Case {
    Args in, out;
  };
  const Case cases[] = {
      {{"file.txt"}, {"share", "file.txt"}},
      {{"https://x.test/abc"}, {"download", "https://x.test/abc"}},
      {{"http://x.test/abc"}, {"download", "http://x.test/abc"}},
      {{"--proxy", "127.0.0.1:9050", "https://x.test/a"}, {"--proxy", "127.0.0.1:9050", "download", "https://x.test/a"}},
      {{"--proxy", "127.0.0.1:9050", "notes.txt"}, {"--proxy", "127.0.0.1:9050", "share", "notes.txt"}},
      {{"--log-level=DEBUG", "--cli", "a"}, {"--log-level=DEBUG", "--cli", "share", "a"}},
      {{"share", "a"}, {"share", "a"}},
      {{"--version"}, {"--version"}},
      // A value-taking option followed by an option keeps the latter as an option.
      {{"--hook", "--cli", "a"}, {"--hook", "--cli", "share", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pre(c.in), c.out) << c.in.front();
}

// Builds its own share parser so the --upload const ("6 hours") and choices are fixed;
// preprocessArguments reads both from the parser it is given.
TEST_F(GrammarTest, BareUploadTakesDefaultDuration) {
  ArgumentParser share("ovd share");
  share.addArgument({.flags = {"file"}, .nargs = '*'});
  share.addArgument({.flags = {"--upload"},
                     .nargs = '?',
                     .constValue = "6 hours",
                     .choices = {"3 hours", "6 hours", "3 days"}});
  share.addArgument({.flags = {"--e2ee"}, .action = Action::storeTrue});
  auto run = [&](const Args& a) { return preprocessArguments(a, parsers_.commandNames, share, *parsers_.globals); };
  EXPECT_EQ(run({"share", "--upload", "notes.txt"}), (Args{"share", "--upload", "6 hours", "notes.txt"}));
  EXPECT_EQ(run({"share", "--upload", "3 days", "notes.txt"}), (Args{"share", "--upload", "3 days", "notes.txt"}));
  // A following option is not a path, so nothing is inserted.
  EXPECT_EQ(run({"share", "notes.txt", "--upload", "--e2ee"}), (Args{"share", "notes.txt", "--upload", "--e2ee"}));
  // Parsed directly, a bare --upload before another option takes the const value.
  auto parsed = share.parseArgs({"notes.txt", "--upload", "--e2ee"});
  EXPECT_EQ(parsed.getString("upload"), "6 hours");
}

TEST_F(GrammarTest, GlobalOptionsAfterTheCommandAndExtraPaths) {
  // parseKnownArgs puts tokens it cannot place into unknown instead of failing; --log-level after
  // the command is accepted through the globals parent and upper-cased by the log-level type.
  auto [args, unknown] = parsers_.full->parseKnownArgs({"share", "a.txt", "--log-level", "debug", "b.txt"});
  EXPECT_EQ(args.getString("command"), "share");
  EXPECT_EQ(args.getString("log_level"), "DEBUG");
  // Paths after an option are not captured by the positional; the entry
  // appends these extra paths to the file list.
  EXPECT_EQ(args.getList("file"), Args{"a.txt"});
  EXPECT_EQ(unknown, Args{"b.txt"});
}

TEST_F(GrammarTest, DaemonShareConfigTakesEveryShareOption) {
  // Parsed with the share subparser alone, which still knows --log-level through its parent.
  auto parsed = parsers_.share->parseArgs({"a.txt", "--max-downloads", "3", "--e2ee", "--log-level", "debug"});
  auto config = createDaemonShareConfig(namespaceToObject(parsed), *parsers_.share);
  EXPECT_EQ(config.get("maxDownloads").asInt(), 3);
  EXPECT_TRUE(config.get("e2ee").asBool());
  // stdinCache was not given yet is present, so the parsed namespace holds an entry for this share
  // dest even when unset.
  EXPECT_TRUE(config.contains("stdinCache"));
  EXPECT_FALSE(config.contains("log_level"));  // a global option, not a share option
  EXPECT_EQ(config.get("file").asArray().size(), 1u);
}

TEST_F(GrammarTest, DownloadOptionsBecomeTheDownloadRequest) {
  auto full = [&](const Args& argv) {
    return downloadRequestFromArguments(namespaceToObject(parsers_.full->parseArgs(argv)));
  };
  // Sets every download option, using --watch for follow, then checks the record fields and the
  // credentials built from them.
  auto r = full({"--log-level", "debug", "download", "http://127.0.0.1:9/s/abc#k", "-o", "out.bin", "--resume",
                 "--watch", "--auth-user", "amy", "--auth-password", "pw", "--recipient-auth", "pubkey+pickup",
                 "--pickup-code", "123456", "--recipient-private-key", "me.ovdkey", "--stdout"});
  EXPECT_EQ(r.url, "http://127.0.0.1:9/s/abc#k");
  EXPECT_EQ(r.output, "out.bin");
  EXPECT_TRUE(r.resume);
  EXPECT_TRUE(r.follow);
  EXPECT_TRUE(r.toStdout);
  EXPECT_EQ(r.authUser, "amy");
  EXPECT_EQ(r.authPassword, "pw");
  EXPECT_EQ(r.recipientAuth, "pubkey+pickup");
  EXPECT_EQ(r.pickupCode, "123456");
  EXPECT_EQ(r.recipientPrivateKey, "me.ovdkey");
  auto auth = r.credentials();
  EXPECT_EQ(auth.authorizationHeader(), "Basic YW15OnB3");  // amy:pw
  EXPECT_EQ(auth.pickupCode, "123456");
  EXPECT_EQ(auth.recipientPrivateKey, "me.ovdkey");

  // With only a URL, every optional field stays empty.
  auto plain = full({"download", "http://127.0.0.1:9/s/abc"});
  EXPECT_EQ(plain.url, "http://127.0.0.1:9/s/abc");
  EXPECT_FALSE(plain.output || plain.resume || plain.follow || plain.toStdout || plain.authPassword ||
               plain.pickupCode || plain.recipientPrivateKey || plain.encryptionKey);
  EXPECT_EQ(plain.authUser, "ovd");  // the parser's default; no password, so no authentication
  EXPECT_FALSE(plain.credentials().authorizationHeader());
}

// Observers are subscribed before configureCLIParser so the global-options and commands events
// reach them; the add-on global option then parses after the add-on command because the globals
// parser is every command's parent.
TEST_F(GrammarTest, AddOnsExtendTheGrammarThroughEvents) {
  auto addGlobal = core::makeObserver([](const core::Payload& p) {
    p.get("parser").ref<ArgumentParser>()->addArgument(
        {.flags = {"--enable-reporting"}, .action = Action::storeTrue, .help = "Turn on crash reporting"});
  });
  auto addCommand = core::makeObserver([](const core::Payload& p) {
    p.get("commandRegistry").ref<std::vector<CommandEntry>>()->push_back(
        {"status", "Show the account status", [](ArgumentParser& parser) {
           parser.addArgument({.flags = {"--json"}, .action = Action::storeTrue});
         }});
  });
  core::OvdEvent::cliArgumentsGlobalOptionsRegister.subscribe(addGlobal);
  core::OvdEvent::cliArgumentsCommandsRegister.subscribe(addCommand);
  auto p = configureCLIParser();
  EXPECT_NE(std::find(p.commandNames.begin(), p.commandNames.end(), "status"), p.commandNames.end());
  auto args = p.full->parseArgs({"status", "--json", "--enable-reporting"});
  EXPECT_TRUE(args.getBool("json"));
  EXPECT_TRUE(args.getBool("enable_reporting"));
}

}  // namespace
}  // namespace ovd::cli
