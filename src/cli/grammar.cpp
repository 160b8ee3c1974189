#include "cli/grammar.h"

#include <algorithm>
#include <filesystem>

#include "config/constants.h"
#include "core/ovd_event.h"

namespace ovd::cli {
namespace {

ValueType logLevelType() {
  return {"log level", [](const std::string& value) -> ArgValue {
            std::error_code ec;
            if (std::filesystem::exists(value, ec)) return value;
            std::string upper = value;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
              if (upper == level) return upper;
            }
            throw ArgumentTypeError("Invalid log level '" + value +
                                    "'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL");
          }};
}

}  // namespace

void addGlobalOptions(ArgumentParser& parser) {
  parser.addArgument({.flags = {"--version"},
                      .action = Action::storeTrue,
                      .help = "Show version information and enabled addons"});
  parser.addArgument({.flags = {"--cli"},
                      .action = Action::storeTrue,
                      .help = "Run in command-line mode even when the desktop window is available"});
  parser.addArgument({.flags = {"--log-level"},
                      .type = logLevelType(),
                      .metavar = "LEVEL_OR_FILE",
                      .help = "Logging level (DEBUG, INFO, WARNING, ERROR, CRITICAL) or the path of a JSON "
                              "logging configuration file (default: WARNING)"});
  parser.addArgument({.flags = {"--proxy"},
                      .metavar = "PROXY",
                      .help = "Proxy for every outbound connection: [user:pass@]host:port (SOCKS5), "
                              "socks5[h]://..., http[s]://... (default: HTTPS_PROXY/ALL_PROXY)"});
  parser.addArgument({.flags = {"--hook"},
                      .metavar = "WEBHOOK_URL",
                      .help = "Send the program's events to this webhook: http://[user:password@]host:port/path"});
}

CLIParsers configureCLIParser() {
  CLIParsers p;
  p.globals = std::make_unique<ArgumentParser>("ovd", "", false);
  addGlobalOptions(*p.globals);
  core::OvdEvent::cliArgumentsGlobalOptionsRegister.trigger({{"parser", core::Value::reference(p.globals.get())}});

  p.full = std::make_unique<ArgumentParser>("ovd", PROGRAM_DESCRIPTION);
  p.full->addArgumentsFrom(*p.globals);
  std::vector<CommandEntry> registry;
  core::OvdEvent::cliArgumentsCommandsRegister.trigger(
      {{"parser", core::Value::reference(p.full.get())}, {"commandRegistry", core::Value::reference(&registry)}});

  auto& commands = p.full->addSubparsers({.dest = "command", .help = "Available commands"});
  std::vector<const ArgumentParser*> parents{p.globals.get()};

  auto& share = commands.addParser("share", "Share a file (default command)", parents);
  auto& shareGroup = share.addArgumentGroup("share");
  shareGroup.addArgument({.flags = {"file"},
                          .nargs = '*',
                          .metavar = "FILE",
                          .help = "Files or folders to share; - for standard input"});
  core::OvdEvent::cliArgumentsShareOptionsRegister.trigger({{"parser", core::Value::reference(&shareGroup)}});
  p.share = &share;

  auto& download = commands.addParser("download", "Download a file from Ovidrop URL", parents);
  download.addArgument({.flags = {"URL"}, .help = "The share link"});
  download.addArgument({.flags = {"--output", "-o"}, .metavar = "PATH", .help = "Where to save the file"});

  auto& upgrade = commands.addParser("upgrade", "Upgrade to latest version or specified version", parents);
  upgrade.addArgument({.flags = {"target"}, .nargs = '?', .help = "A binary path or a version such as v3.7.5"});
  upgrade.addArgument({.flags = {"version"}, .nargs = '?', .help = "The version to install"});

  auto& keygen = commands.addParser("keygen", "Generate an RSA-2048 keypair for --recipient-auth pubkey", parents);
  keygen.addArgument({.flags = {"--name"}, .defaultValue = "recipient", .help = "Base name of the key files"});

  auto& daemon = commands.addParser("daemon", "Manage background daemon for multi-session sharing", parents);
  daemon.addArgument({.flags = {"--stop"}, .action = Action::storeTrue, .help = "Stop the daemon"});
  daemon.addArgument({.flags = {"--status"}, .action = Action::storeTrue, .help = "Show the daemon's status"});

  auto& shares = commands.addParser("shares", "Manage daemon-managed shares", parents);
  auto& actions = shares.addSubparsers({.dest = "shares_action", .help = "Share actions"});
  actions.addParser("list", "List shares", parents);
  core::OvdEvent::cliArgumentsSharesActionsRegister.trigger({{"parser", core::Value::reference(&shares)},
                                                             {"subparsers", core::Value::reference(&actions)},
                                                             {"globalsParent", core::Value::reference(p.globals.get())}});

  for (const auto& entry : registry) {
    auto& parser = commands.addParser(entry.name, entry.help, parents);
    if (entry.setup) entry.setup(parser);
  }
  p.commandNames = commands.names();
  return p;
}

std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const ArgumentParser& share, const ArgumentParser& globals) {
  std::vector<std::string> out = argv;
  auto globalFlags = globals.optionStrings();
  auto isGlobal = [&](const std::string& a) {
    return std::find(globalFlags.begin(), globalFlags.end(), a) != globalFlags.end();
  };
  size_t i = 0;
  while (i < out.size()) {
    const std::string& a = out[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos && isGlobal(a.substr(0, eq))) {
      ++i;
    } else if (isGlobal(a)) {
      bool takes = globals.takesValue(a);
      ++i;
      if (takes && i < out.size() && out[i].rfind("-", 0) != 0) ++i;
    } else {
      break;
    }
  }
  if (i < out.size() &&
      std::find(commandNames.begin(), commandNames.end(), out[i]) == commandNames.end()) {
    const std::string& first = out[i];
    bool isURL = first.rfind("https://", 0) == 0 || first.rfind("http://", 0) == 0;
    out.insert(out.begin() + static_cast<long>(i), isURL ? "download" : "share");
  }
  // A bare --upload followed by a path takes the default duration.
  if (const ArgSpec* upload = share.findOption("--upload")) {
    auto it = std::find(out.begin(), out.end(), "--upload");
    if (it != out.end() && it + 1 != out.end()) {
      const std::string& next = *(it + 1);
      bool isChoice = std::find(upload->choices.begin(), upload->choices.end(), next) != upload->choices.end();
      if (!isChoice && next.rfind("-", 0) != 0) {
        std::string constant =
            upload->constValue.isString() ? upload->constValue.asString() : std::string(config::DEFAULT_UPLOAD_DURATION);
        out.insert(it + 1, constant);
      }
    }
  }
  return out;
}

}  // namespace ovd::cli
