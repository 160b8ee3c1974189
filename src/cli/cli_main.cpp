/*
 * Runs the ovd command line and returns its exit status. Global options are parsed first with a
 * known-args pass and applied, which sets logging and the proxy and may end early with a status.
 * The preprocessed arguments are then parsed against the whole grammar, and leftover dash-words
 * are rejected. "download" is dispatched directly; other commands go through Commands, which
 * handles keygen, commands not yet available and share validation. The share then runs with a
 * session, a reporter and a single-share runtime. Help requests print to standard output with
 * status 0, and parse errors print to standard error with ParseError::exitCode.
 */
#include "cli/cli_main.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/global_args.h"
#include "cli/grammar.h"
#include "cli/keygen.h"
#include "cli/share_validation.h"
#include "config/settings.h"
#include "console/i18n.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "download/process_download.h"
#include "runtime/single_share_runtime.h"
#include "share/process_sharing.h"
#include "share/server_session.h"
#include "share/share_request.h"
#include "util/report.h"
#include "util/versions.h"

namespace ovd::cli {
namespace {

void printHelp(const ArgumentParser& parser) {
  std::string help = parser.formatHelp();
  if (!help.empty() && help.back() == '\n') help.pop_back();
  util::flushPrint(help);
}

// Commands that parse completely but whose machinery is not part of this
// build yet fail with one clear line (`line`, translated) instead of
// pretending to succeed.
int notAvailable(const std::string& line) {
  // Status 1 separates "not available" from parse errors, which return 2.
  util::flushPrintErr(line);
  return 1;
}

// Holds references to the parsers, arguments and proxy owned by runCLIMain, so it must not outlive
// that call. shareKeyInstead can replace the referenced args wholesale.
struct Commands {
  const CLIParsers& parsers;
  core::Object& args;
  const std::optional<util::ProxyConfig>& proxy;
  // The validated share, built once from `args`; present after
  // processArgumentsAndCommands() returned absent for the `share` command.
  std::optional<share::ShareRequest> request;

  std::string command() const {
    const core::Value& c = args.get("command");
    // An absent or non-string command reads as empty, and the share path treats empty like
    // "share".
    return c.isString() ? c.asString() : "";
  }

  // Runs every command but `share` (and `download`, handled before). Returns
  // an exit status, or absent to go on with sharing.
  std::optional<int> processArgumentsAndCommands() {
    const std::string cmd = command();
    if (cmd == "keygen") {
      auto result = keygen(args.get("name").asString(), args.get("share").isBool() && args.get("share").asBool(),
                           util::flushPrint);
      if (result.exitCode) return result.exitCode;
      return shareKeyInstead(result);
    }
    if (cmd == "upgrade")
      return notAvailable(console::_("Error: 'ovd upgrade' is not available in this version of ovd yet."));

    core::Object policy;
    // Subscribers get references to the live arguments and to an empty policy object. Anything
    // they write into "exitCode" is read back right after the trigger returns.
    core::OvdEvent::cliArgumentsStore.trigger({{"args", core::Value::reference(&args)},
                                               {"argPolicy", core::Value::reference(&policy)},
                                               {"proxyConfig", core::Value::reference(&proxy)},
                                               {"shareSubparser", core::Value::reference(parsers.share)}});
    // Only an integer exitCode stops processing; any other value is ignored.
    if (const core::Value* code = policy.find("exitCode"); code && code->isInt()) return static_cast<int>(code->asInt());

    if (cmd == "daemon")
      return notAvailable(
          console::_("Error: The background daemon is not available in this version of ovd yet."));
    if (cmd == "shares")
      return notAvailable(console::_("Error: 'ovd shares' is not available in this version of ovd yet."));
    if (cmd == "share" || cmd.empty()) {
      bool windowMode = !config::SettingsGetter::instance().isCLIMode();
      // Sets request before validating, so it is present whenever this returns absent for the
      // share command.
      request = share::createShareRequest(args);
      return validateShareArguments(*request, windowMode, util::flushPrint);
    }
    // Commands with no branch here return absent. runCLIMain then exits 0 after the server check,
    // because the command is not "share".
    return std::nullopt;
  }

  // keygen --share: the options become those of a share of the private key alone.
  std::optional<int> shareKeyInstead(const KeygenResult& keys) {
    // Parsing only the key path fills every share option with its default. The recipient options
    // are then copied over from the keygen arguments when they are present and not null.
    core::Object shareArgs = namespaceToObject(parsers.share->parseArgs({keys.privateKeyPath}));
    shareArgs.set("command", "share");
    shareArgs.set("maxDownloads", 1);
    for (const char* key : {"json", "recipientAuth", "pickupCode", "recipientPublicKey", "recipientEmail",
                            "recipientOTPAPIBase"}) {
      if (const core::Value* v = args.find(key); v && !v->isNull()) shareArgs.set(key, *v);
    }
    bool windowMode = !config::SettingsGetter::instance().isCLIMode();
    share::ShareRequest keyRequest = share::createShareRequest(shareArgs);
    // A validation failure returns before args or request change, so the caller sees the original
    // keygen arguments.
    if (auto status = validateShareArguments(keyRequest, windowMode, util::flushPrint)) return status;
    // After this, command() reports "share", and runCLIMain goes on to share the key with request
    // set.
    args = shareArgs;
    request = std::move(keyRequest);
    // The key is shared once: after the first completed transfer it is deleted.
    static core::Observer deleteKey;
    deleteKey = core::makeObserver([path = keys.privateKeyPath](const core::Payload&) {
      std::error_code ec;
      // If the file is already gone, remove returns false with no error code, and nothing is
      // printed or logged.
      if (std::filesystem::remove(path, ec)) {
        util::flushPrint(console::_f("Private key deleted: {}", path));
      } else if (ec) {
        core::getLogger("ovd.cli").warning("Failed to delete private key {}: {}", path, ec.message());
      }
    });
    core::OvdEvent::transferCompleted.subscribe(deleteKey);
    util::flushPrint(console::_("Sharing private key (download once, then auto-deleted)."));
    if (!request->recipientAuth) {
      util::flushPrint(console::_(
          "Tip: use --recipient-auth pickup or --recipient-auth pubkey to restrict who can download."));
    }
    util::flushPrint("");
    return std::nullopt;
  }
};

}  // namespace

int runCLIMain(const std::vector<std::string>& arguments) {
  CLIParsers parsers = configureCLIParser();
  const ArgumentParser& full = *parsers.full;

  // A lone "--cli" counts as no arguments and shows the full help.
  if (arguments.empty() || (arguments.size() == 1 && arguments[0] == "--cli")) {
    printHelp(full);
    return 0;
  }

  try {
    // Phase one: the global options alone.
    auto [globals, rest] = parsers.globals->parseKnownArgs(arguments);
    GlobalResult global = processGlobalArguments(globals);
    if (global.exitCode) return *global.exitCode;
    if (rest.empty()) {
      printHelp(full);
      return 0;
    }

    // Phase two: the whole grammar.
    auto argv = preprocessArguments(arguments, parsers.commandNames, *parsers.share, *parsers.globals);
    auto [parsed, unknown] = full.parseKnownArgs(argv);
    std::vector<std::string> flags, extraPaths;
    // Leftovers that start with "-" are errors; the others are taken as extra files. "share a -o
    // out b" leaves "b" over, and it joins file to give a and b.
    for (const auto& u : unknown) (u.rfind("-", 0) == 0 ? flags : extraPaths).push_back(u);
    if (!flags.empty()) {
      std::string joined;
      for (const auto& f : flags) joined += (joined.empty() ? "" : " ") + f;
      // Reported against the top-level prog and usage, as the full parser reports them.
      throw ParseError(console::_f("unrecognized arguments: {}", joined), full.prog(), full.formatUsage());
    }
    core::Object args = namespaceToObject(parsed);

    if (parsed.isAbsent("command")) {
      printHelp(full);
      return 0;
    }
    const std::string command = parsed.getString("command");
    if (command == "download")
      return download::processDownload(downloadRequestFromArguments(args), global.proxyConfig);
    if (command == "share") {
      core::Array files;
      for (const auto& f : parsed.getList("file")) files.push_back(f);
      for (const auto& f : extraPaths) files.push_back(f);
      if (files.empty()) {
        printHelp(full);
        return 0;
      }
      args.set("file", files);
    }

    Commands commands{parsers, args, global.proxyConfig, std::nullopt};
    if (auto status = commands.processArgumentsAndCommands()) return *status;
    // This check runs for every command that reaches it, even those that then just return 0.
    if (!util::validateCompatibleWithServer(util::flushPrint)) return 1;
    if (commands.command() != "share") return 0;

    // Present here because command is "share" and the Commands step returned absent, which happens
    // only after request is set.
    share::ShareRequest request = std::move(*commands.request);
    // These checks run before the "not available" exits below, so a wrong use of --watch is still
    // reported as a parse error with the share usage and status 2.
    if (request.watch) {
      auto usage = parsers.share->formatUsage();
      auto paths = request.paths();
      if (paths.size() != 1)
        throw ParseError(console::_("--watch requires exactly one folder"), parsers.share->prog(), usage);
      std::error_code ec;
      // If the status check fails, ec is set and is_directory returns false, so a missing path
      // gets the "only a folder" error.
      if (!std::filesystem::is_directory(paths[0], ec))
        throw ParseError(console::_("--watch can only be used with a folder"), parsers.share->prog(), usage);
      if (request.upload)
        throw ParseError(
            console::_("--watch does not support --upload; each delivery is a normal immutable share"),
            parsers.share->prog(), usage);
    }
    if (request.background)
      return notAvailable(console::_(
          "Error: Sharing through the background daemon is not available in this version of ovd yet."));
    if (request.watch)
      return notAvailable(
          console::_("Error: Watching a folder for deliveries is not available in this version of ovd yet."));
    auto session = share::createSession(request);
    share::ShareReporter reporter(util::flushPrint, [](std::exception_ptr error, const std::string& message,
                                                      const std::optional<std::string>& action,
                                                      const std::optional<std::string>& prefix) {
      util::sendException(core::getLogger("ovd.main"), error, message, action, prefix);
    });
    share::ShareExecutionContext context(std::move(reporter), session);
    context.proxyConfig = global.proxyConfig;
    context.runtime = std::make_shared<runtime::SingleShareRuntime>();
    return share::processSharing(request, context);
  } catch (const HelpRequested& help) {
    std::string text = help.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    util::flushPrint(text);
    return 0;
  } catch (const ParseError& e) {
    std::fputs(e.formatted().c_str(), stderr);
    std::fflush(stderr);
    // The same status the header documents for parse errors, 2.
    return ParseError::exitCode;
  }
}

}  // namespace ovd::cli
