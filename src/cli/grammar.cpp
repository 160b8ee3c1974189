/*
 * Builds the `ovd` argument grammar and the helpers that work on its results. configureCLIParser
 * first finishes a globals-only parser, copies its options into the full parser, and passes it as
 * parent to every subcommand, so global options are accepted before or after a command. Grammar
 * events fired along the way let add-ons add global options, commands, share options and shares
 * actions. The share command's options are generated from ShareRequest::cliOptions, with defaults
 * taken from a default-constructed ShareRequest. preprocessArguments rewrites argv before parsing,
 * and the conversion helpers turn parsed values into core::Object maps, the daemon's share
 * configuration and a DownloadRequest.
 */
#include "cli/grammar.h"

#include <algorithm>
#include <filesystem>

#include "config/constants.h"
#include "console/i18n.h"
#include "core/ovd_event.h"
#include "util/record.h"

namespace ovd::cli {
namespace {

// Accepts either an existing path, returned unchanged as a logging configuration file, or a level
// name matched case-insensitively and returned upper-cased, e.g. "debug" gives "DEBUG". The path
// test runs first, so a file named like a level is taken as a file; the error_code makes
// filesystem errors count as not existing instead of throwing.
ValueType logLevelType() {
  return {"log level", [](const std::string& value) -> ArgValue {
            std::error_code ec;
            if (std::filesystem::exists(value, ec)) return value;
            std::string upper = value;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
              if (upper == level) return upper;
            }
            throw ArgumentTypeError(console::_f(
                "Invalid log level '{}'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL", value));
          }};
}

// Reuses the generic integer conversion; its exceptions reach the validators below, which replace
// them with their own messages.
int64_t parseInteger(const std::string& text) {
  ArgValue v = ValueType::integer().convert(text);
  return v.asInt();
}

// The validators named by share options, with their messages.
ValueType validator(const std::string& name) {
  // Maps a validator name from a CLI option to a ValueType; "int" is the plain integer conversion,
  // and any name not matched here yields a default-constructed ValueType.
  if (name == "int") return ValueType::integer();
  if (name == "port") {
    return {"port", [](const std::string& text) -> ArgValue {
              int64_t port = 0;
              try {
                port = parseInteger(text);
              } catch (const std::exception&) {
                throw ArgumentTypeError(console::_f("Invalid port number: {}", text));
              }
              // Ports below 1024 are rejected as well as those above 65535: "80" and "70000" both
              // fail this range check, while "abc" already failed parsing and was reported as an
              // invalid port number.
              if (port < 1024 || port > 65535)
                throw ArgumentTypeError(console::_f("Port {} is out of valid range (1024-65535)", port));
              return port;
            }};
  }
  if (name == "timeout" || name == "maxDownloads") {
    // timeout and maxDownloads share one converter; the captured flag only picks the message text.
    // Zero passes and negatives fail, e.g. "-1" gives "cannot be negative".
    const bool timeout = name == "timeout";
    return {name, [timeout](const std::string& text) -> ArgValue {
              int64_t value = 0;
              try {
                value = parseInteger(text);
              } catch (const std::exception&) {
                throw ArgumentTypeError(timeout ? console::_f("Invalid timeout value: {}", text)
                                                : console::_f("Invalid max downloads value: {}", text));
              }
              if (value < 0)
                throw ArgumentTypeError(timeout ? console::_f("Timeout {} cannot be negative", value)
                                                : console::_f("Max downloads {} cannot be negative", value));
              return value;
            }};
  }
  return {};
}

// Converts a record value to an ArgValue for defaults and constants; bool is tested before int,
// and null or any other kind becomes an empty ArgValue.
ArgValue toArgValue(const core::Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isInt()) return v.asInt();
  if (v.isString()) return v.asString();
  return {};
}

}  // namespace

// Turns each ShareRequest CLI option into an argument of the "share" group. Defaults come from
// serialising a default-constructed ShareRequest, so the parser's defaults follow the record's own
// field initialisers; constants and choices are computed from the given context.
ArgumentGroup& addShareArguments(ArgumentParser& parser, const share::OptionContext& context) {
  auto& group = parser.addArgumentGroup("share");
  const share::ShareRequest defaults;
  const core::Object defaultValues = util::toDict(defaults);
  for (const auto& option : share::ShareRequest::cliOptions()) {
    ArgSpec spec;
    spec.flags = option.flags;
    spec.metavar = option.metavar;
    spec.help = option.help;
    spec.hidden = option.hidden;
    using K = share::CLIOption::Kind;
    // Positionals take zero or more values and get no dest here.
    if (option.kind == K::Positional) {
      spec.nargs = Nargs('*');
    } else {
      spec.dest = option.field;
      if (option.kind == K::Flag) {
        // A flag whose default is absent (not false) keeps "not given" visible.
        const core::Value& d = defaultValues.get(option.field);
        // A flag whose record default is null uses storeConst with true, so leaving it out keeps
        // null and "not given" stays distinguishable from false; a flag with a real default uses
        // storeTrue. The metavar is cleared because a flag takes no value.
        spec.action = d.isNull() ? Action::storeConst : Action::storeTrue;
        spec.constValue = true;
        spec.metavar.clear();
      } else {
        if (option.nargs) spec.nargs = Nargs(option.nargs);
        if (option.constValue) spec.constValue = toArgValue(option.constValue(context));
        if (option.choices) spec.choices = option.choices(context);
        spec.type = validator(option.validator);
        // Unlike flags, valued options get their parser default from the record value, converted
        // through toArgValue.
        spec.defaultValue = toArgValue(defaultValues.get(option.field));
      }
    }
    group.addArgument(std::move(spec));
  }
  // The group is returned so the caller can hand it to the share-options event, letting add-ons
  // add options to the same group.
  return group;
}

// Adds only the five recipient-verification options, found by field name in
// ShareRequest::cliOptions, to another command's parser. They carry flags, dest, metavar, help and
// choices, but none of the type, default, nargs, const or hidden settings that addShareArguments
// applies.
void addRecipientAuthArguments(ArgumentParser& parser) {
  static const char* fields[] = {"recipientAuth", "pickupCode", "recipientPublicKey", "recipientEmail",
                                 "recipientOTPAPIBase"};
  // Choices come from the current settings rather than from a caller-supplied context.
  const auto context = share::OptionContext::fromSettings();
  for (const auto& option : share::ShareRequest::cliOptions()) {
    if (std::find(std::begin(fields), std::end(fields), option.field) == std::end(fields)) continue;
    ArgSpec spec;
    spec.flags = option.flags;
    spec.dest = option.field;
    spec.metavar = option.metavar;
    spec.help = option.help;
    if (option.choices) spec.choices = option.choices(context);
    parser.addArgument(std::move(spec));
  }
}

// Copies the value of each dest registered in the "share" group that args holds; dests missing
// from args are skipped, and options outside the group, such as the global log_level, never enter
// the result. Options that add-ons put into the group through the share-options event are included
// as well.
core::Object createDaemonShareConfig(const core::Object& args, const ArgumentParser& shareParser) {
  core::Object config;
  for (const auto& dest : shareParser.groupDests("share")) {
    if (const core::Value* v = args.find(dest)) config.set(dest, *v);
  }
  return config;
}

// Converts each parsed entry by the ArgValue alternative it holds: scalars keep their type, string
// and integer lists become core::Array, and any other alternative becomes a null Value.
core::Object namespaceToObject(const Namespace& ns) {
  core::Object out;
  for (const auto& [dest, value] : ns) {
    const auto& v = value.variant();
    if (std::holds_alternative<bool>(v)) {
      out.set(dest, value.asBool());
    } else if (std::holds_alternative<std::int64_t>(v)) {
      out.set(dest, value.asInt());
    } else if (std::holds_alternative<std::string>(v)) {
      out.set(dest, value.asString());
    } else if (std::holds_alternative<std::vector<std::string>>(v)) {
      core::Array a;
      for (const auto& e : value.asList()) a.push_back(e);
      out.set(dest, a);
    } else if (std::holds_alternative<std::vector<std::int64_t>>(v)) {
      core::Array a;
      for (auto e : value.asIntList()) a.push_back(e);
      out.set(dest, a);
    } else {
      out.set(dest, core::Value());
    }
  }
  return out;
}

// For each record field, reads the parsed option whose dest is the field's snake_case name, or
// "URL" for url. Null entries are skipped so the record keeps its own default, and entries
// matching no field are never read. E.g. without -o the output field stays unset, while auth_user
// carries the parser's default.
download::DownloadRequest downloadRequestFromArguments(const core::Object& args) {
  core::Object fields;
  for (const auto& f : download::DownloadRequest::recordFields().fields()) {
    const std::string dest = f.name == "url" ? "URL" : util::snakeCase(f.name);
    if (const core::Value* v = args.find(dest); v && !v->isNull()) fields.set(f.name, *v);
  }
  return util::fromDict<download::DownloadRequest>(fields);
}

void addGlobalOptions(ArgumentParser& parser) {
  parser.addArgument({.flags = {"--version"},
                      .action = Action::storeTrue,
                      .help = console::N_("Show version information and enabled addons")});
  parser.addArgument(
      {.flags = {"--cli"},
       .action = Action::storeTrue,
       .help = console::N_("Run in command-line mode even when the desktop window is available")});
  parser.addArgument(
      {.flags = {"--log-level"},
       .type = logLevelType(),
       .metavar = "LEVEL_OR_FILE",
       .help = console::N_("Logging level (DEBUG, INFO, WARNING, ERROR, CRITICAL) or the path of a JSON "
                           "logging configuration file (default: WARNING)")});
  parser.addArgument(
      {.flags = {"--proxy"},
       .metavar = "PROXY",
       .help = console::N_("Proxy for every outbound connection: [user:pass@]host:port (SOCKS5), "
                           "socks5[h]://..., http[s]://... (default: HTTPS_PROXY/ALL_PROXY)")});
  parser.addArgument(
      {.flags = {"--hook"},
       .metavar = "WEBHOOK_URL",
       .help =
           console::N_("Send the program's events to this webhook: http://[user:password@]host:port/path")});
}

// Order matters: the globals parser is completed, including add-on options from the global-options
// event, before its options are copied into the full parser and before it becomes every
// subcommand's parent, so an add-on global option works both before and after any command.
CLIParsers configureCLIParser() {
  CLIParsers p;
  // The false argument builds this parser without -h, since its options are copied into the full
  // parser and reused as parents.
  p.globals = std::make_unique<ArgumentParser>("ovd", "", false);
  addGlobalOptions(*p.globals);
  core::OvdEvent::cliArgumentsGlobalOptionsRegister.trigger({{"parser", core::Value::reference(p.globals.get())}});

  p.full = std::make_unique<ArgumentParser>("ovd", PROGRAM_DESCRIPTION);
  p.full->addArgumentsFrom(*p.globals);
  // Add-on commands collected here become subparsers only at the end, after every built-in
  // command.
  std::vector<CommandEntry> registry;
  core::OvdEvent::cliArgumentsCommandsRegister.trigger(
      {{"parser", core::Value::reference(p.full.get())}, {"commandRegistry", core::Value::reference(&registry)}});

  auto& commands = p.full->addSubparsers({.dest = "command", .help = console::N_("Available commands")});
  // Every subcommand, the nested shares actions included, takes the globals parser as parent.
  std::vector<const ArgumentParser*> parents{p.globals.get()};

  auto& share = commands.addParser("share", console::N_("Share a file (default command)"), parents);
  auto& shareGroup = addShareArguments(share, share::OptionContext::fromSettings());
  core::OvdEvent::cliArgumentsShareOptionsRegister.trigger({{"parser", core::Value::reference(&shareGroup)}});
  // p.share keeps a raw pointer to a parser reached through p.full's subparsers.
  p.share = &share;

  auto& download = commands.addParser("download", console::N_("Download a file from Ovidrop URL"), parents);
  // The positional's dest "URL" is the name downloadRequestFromArguments maps to the url field.
  download.addArgument({.flags = {"URL"}, .help = console::N_("The share link")});
  download.addArgument(
      {.flags = {"--output", "-o"}, .metavar = "PATH", .help = console::N_("Where to save the file")});
  download.addArgument({.flags = {"--resume"},
                        .action = Action::storeTrue,
                        .help = console::N_("Resume a partial download at the bytes already written")});
  // Both spellings store into dest "follow", the name read for the request's follow field.
  download.addArgument({.flags = {"--follow", "--watch"},
                        .dest = "follow",
                        .action = Action::storeTrue,
                        .help = console::N_("Keep following a collection and download each new delivery")});
  // The default user name is set even when no password is given.
  download.addArgument({.flags = {"--auth-user"},
                        .defaultValue = std::string(config::DEFAULT_AUTH_USER_NAME),
                        .metavar = "USERNAME",
                        .help = console::N_("User name for a password-protected share (default: ovd)")});
  download.addArgument({.flags = {"--auth-password"},
                        .metavar = "PASSWORD",
                        .help = console::N_("Password for a password-protected share")});
  download.addArgument({.flags = {"--recipient-auth"},
                        .choices = {"pickup", "pubkey", "pubkey+pickup"},
                        .metavar = "MODE",
                        .help = console::N_("Recipient verification the share asks for")});
  download.addArgument(
      {.flags = {"--pickup-code"}, .metavar = "CODE", .help = console::N_("The 6-digit pickup code")});
  download.addArgument({.flags = {"--recipient-private-key"},
                        .metavar = "FILE",
                        .help = console::N_("Your private key file (.ovdkey) for public-key verification")});
  download.addArgument({.flags = {"--stdout"},
                        .action = Action::storeTrue,
                        .help = console::N_("Write the file to standard output")});

  auto& upgrade =
      commands.addParser("upgrade", console::N_("Upgrade to latest version or specified version"), parents);
  // upgrade takes up to two optional positionals: a binary path or version first, then a version
  // for that binary.
  upgrade.addArgument(
      {.flags = {"target"},
       .nargs = '?',
       .help = console::N_("A binary path to upgrade, or a version such as v3.7.5 (default: latest)")});
  upgrade.addArgument(
      {.flags = {"version"}, .nargs = '?', .help = console::N_("The version to install into the binary")});

  auto& keygen = commands.addParser(
      "keygen", console::N_("Generate an RSA-2048 keypair for --recipient-auth pubkey"), parents);
  keygen.addArgument({.flags = {"--name"},
                      .defaultValue = "recipient",
                      .metavar = "NAME",
                      .help = console::N_("Base name of the key files (default: recipient)")});
  keygen.addArgument({.flags = {"--share"},
                      .action = Action::storeTrue,
                      .help = console::N_("Share the private key once, then delete it")});
  keygen.addArgument({.flags = {"--json"},
                      .metavar = "JSON_FILE",
                      .help = console::N_("With --share: write the share result as JSON to this file")});
  // keygen reuses the five recipient-verification options of the share command.
  addRecipientAuthArguments(keygen);

  auto& daemon = commands.addParser(
      "daemon", console::N_("Manage background daemon for multi-session sharing"), parents);
  daemon.addArgument(
      {.flags = {"--stop"}, .action = Action::storeTrue, .help = console::N_("Stop the daemon")});
  daemon.addArgument(
      {.flags = {"--status"}, .action = Action::storeTrue, .help = console::N_("Show the daemon's status")});
  daemon.addArgument({.flags = {"--force"},
                      .action = Action::storeTrue,
                      .help = console::N_("With --stop: stop even when shares are running")});
  daemon.addArgument({.flags = {"--start"}, .action = Action::storeTrue, .hidden = true});

  auto& shares = commands.addParser("shares", console::N_("Manage daemon-managed shares"), parents);
  // The chosen shares action is stored under dest "shares_action".
  auto& actions = shares.addSubparsers({.dest = "shares_action", .help = console::N_("Share actions")});
  actions.addParser("list", console::N_("List shares"), parents);
  auto& stop = actions.addParser("stop", console::N_("Stop a share, or all shares"), parents);
  stop.addArgument({.flags = {"ID"}, .nargs = '?', .help = console::N_("The share identifier")});
  stop.addArgument(
      {.flags = {"--all"}, .action = Action::storeTrue, .help = console::N_("Stop every share")});
  auto& open = actions.addParser("open", console::N_("Open a share's link in the browser"), parents);
  open.addArgument({.flags = {"ID"}, .help = console::N_("The share identifier")});
  auto& qr = actions.addParser("qr", console::N_("Show a share's link as a QR code"), parents);
  qr.addArgument({.flags = {"ID"}, .help = console::N_("The share identifier")});
  // The event receives the shares parser, its subparsers and the globals parser, so add-on actions
  // can be created with the same parent as the built-in ones.
  core::OvdEvent::cliArgumentsSharesActionsRegister.trigger(
      {{"parser", core::Value::reference(&shares)},
       {"subparsers", core::Value::reference(&actions)},
       {"globalsParent", core::Value::reference(p.globals.get())}});

  // Each registered add-on command gets a parser with the globals parent; setup is called only
  // when set.
  for (const auto& entry : registry) {
    auto& parser = commands.addParser(entry.name, entry.help, parents);
    if (entry.setup) entry.setup(parser);
  }
  // commandNames is read once every command, built-in and add-on, exists; preprocessArguments uses
  // it to tell a command from a path.
  p.commandNames = commands.names();
  return p;
}

// Rewrites argv without parsing it: first the implicit command, then the default --upload
// duration. The input is copied and returned changed.
std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const ArgumentParser& share, const ArgumentParser& globals) {
  std::vector<std::string> out = argv;
  auto globalFlags = globals.optionStrings();
  auto isGlobal = [&](const std::string& a) {
    return std::find(globalFlags.begin(), globalFlags.end(), a) != globalFlags.end();
  };
  // Skips leading global options: a "--name=value" form takes one slot, a value-taking global also
  // takes the next slot unless it starts with '-', and the first non-global token stops the scan.
  // E.g. {"--hook","--cli","a"}: --hook takes nothing because "--cli" starts with '-', --cli is a
  // switch, and the scan stops at "a" with i = 2.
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
    // Only the first exact "--upload" token anywhere in argv is looked at; a "--upload=..." form
    // is not matched.
    auto it = std::find(out.begin(), out.end(), "--upload");
    if (it != out.end() && it + 1 != out.end()) {
      const std::string& next = *(it + 1);
      bool isChoice = std::find(upload->choices.begin(), upload->choices.end(), next) != upload->choices.end();
      // The default goes in only when the next token is neither one of the option's choices nor
      // starts with '-': {"share","--upload","notes.txt"} gains a duration before the path, while
      // a following "3 days" or "--e2ee" is left alone.
      if (!isChoice && next.rfind("-", 0) != 0) {
        // The inserted value is the option's const when it is a string, else
        // DEFAULT_UPLOAD_DURATION.
        std::string constant =
            upload->constValue.isString() ? upload->constValue.asString() : std::string(config::DEFAULT_UPLOAD_DURATION);
        out.insert(it + 1, constant);
      }
    }
  }
  return out;
}

}  // namespace ovd::cli
