/*
 * Defines how a share request is read, offered on the command line and written back as arguments.
 * A fixed field table maps the request to and from maps, and extraOptions is flattened into
 * top-level keys on output. A static option list gives each field's flags, kind, help text and
 * choices. Upload durations come from an OptionContext built from settings when an instance
 * exists, else from the built-in retention times. serializeShareRequest walks that option list in
 * order and compares each value with a default-constructed request. It emits only the options that
 * differ and moves the two secret fields into name/value pairs instead of arguments.
 */
#include "share/share_request.h"

#include <algorithm>

#include "config/constants.h"
#include "config/settings.h"
#include "console/i18n.h"

namespace ovd::share {

using util::field;

OptionContext OptionContext::fromSettings() {
  OptionContext c;
  std::vector<config::RetentionTime> times;
  // tryInstance can yield null when no settings exist, and then the built-in retention list is
  // used.
  if (auto* settings = config::SettingsGetter::tryInstance()) {
    times = settings->getFeatureManager().getUploadRetentionTimes();
  } else {
    times = config::retentionTimes();
  }
  for (const auto& t : times) c.uploadChoices.push_back(t.label);
  // With no labels, the only choice and the bare --upload value are both "unavailable", so the
  // option still parses but can select nothing else.
  if (c.uploadChoices.empty()) {
    c.uploadChoices = {"unavailable"};
    c.uploadConst = "unavailable";
  } else {
    c.uploadConst = std::string(config::DEFAULT_UPLOAD_DURATION);
  }
  return c;
}

// These names are the keys for fromDict and toDict. extraOptions is listed as a field, but toDict
// in this file removes it and spreads its entries instead.
const util::FieldTable<ShareRequest>& ShareRequest::recordFields() {
  using R = ShareRequest;
  static const util::FieldTable<ShareRequest> table{
      field("file", &R::file),
      field("fileName", &R::fileName),
      field("exclude", &R::exclude),
      field("watch", &R::watch),
      field("watchSettle", &R::watchSettle),
      field("json", &R::json),
      field("upload", &R::upload),
      field("resume", &R::resume),
      field("pause", &R::pause),
      field("legacyLink", &R::legacyLink),
      field("maxDownloads", &R::maxDownloads),
      field("timeout", &R::timeout),
      field("port", &R::port),
      field("authUser", &R::authUser),
      field("authPassword", &R::authPassword),
      field("recipientAuth", &R::recipientAuth),
      field("pickupCode", &R::pickupCode),
      field("recipientPublicKey", &R::recipientPublicKey),
      field("recipientEmail", &R::recipientEmail),
      field("recipientOTPAPIBase", &R::recipientOTPAPIBase),
      field("forceRelay", &R::forceRelay),
      field("e2ee", &R::e2ee),
      field("invite", &R::invite),
      field("qr", &R::qr),
      field("disableClipboard", &R::disableClipboard),
      field("vfs", &R::vfs),
      field("stdinCache", &R::stdinCache),
      field("background", &R::background),
      field("foreground", &R::foreground),
      field("extraOptions", &R::extraOptions),
  };
  return table;
}

const std::vector<CLIOption>& ShareRequest::cliOptions() {
  using K = CLIOption::Kind;
  // Both helpers run only inside the static initialiser below. That is why they may be captured by
  // reference there.
  auto value = [](std::string f, std::vector<std::string> flags, std::string metavar, std::string help,
                  std::string validator = "") {
    CLIOption o;
    o.field = std::move(f);
    o.kind = K::Value;
    o.flags = std::move(flags);
    o.metavar = std::move(metavar);
    o.help = std::move(help);
    o.validator = std::move(validator);
    return o;
  };
  auto flag = [](std::string f, std::vector<std::string> flags, std::string help) {
    CLIOption o;
    o.field = std::move(f);
    o.kind = K::Flag;
    o.flags = std::move(flags);
    o.help = std::move(help);
    return o;
  };
  // Built on the first call and returned unchanged afterwards. This order is also the order in
  // which serializeShareRequest emits arguments, with the positional paths first.
  static const std::vector<CLIOption> options = [&] {
    std::vector<CLIOption> v;
    CLIOption file;
    file.field = "file";
    file.kind = K::Positional;
    file.flags = {"file"};
    file.metavar = "FILE";
    // '*' accepts zero or more paths.
    file.nargs = '*';
    file.help =
        console::N_("Files or folders to share; - reads standard input; @list.txt reads paths from a file");
    v.push_back(file);
    v.push_back(
        value("fileName", {"--name", "-n"}, "NAME", console::N_("Download name shown to the recipient")));
    v.push_back(
        value("exclude", {"--exclude"}, "PATTERNS",
              console::N_("Comma-separated name patterns to leave out of folders; prefix re: for a regular "
                          "expression")));
    v.push_back(flag("watch", {"--watch"},
                     console::N_("Publish each new child folder of the watched folder as a delivery")));
    v.push_back(value("watchSettle", {"--watch-settle"}, "SECONDS",
                      console::N_("How long a new delivery folder must stay unchanged (default: 5)"), "int"));
    v.push_back(
        value("json", {"--json"}, "JSON_FILE", console::N_("Write the share result as JSON to this file")));
    CLIOption upload =
        value("upload", {"--upload"}, "DURATION",
              console::N_("Upload to the service and keep it for this long (default: 6 hours)"));
    // '?' lets --upload appear without a value; the context's uploadConst then supplies it, and
    // choices limits values to the context's labels.
    upload.nargs = '?';
    upload.constValue = [](const OptionContext& c) { return core::Value(c.uploadConst); };
    upload.choices = [](const OptionContext& c) { return c.uploadChoices; };
    v.push_back(upload);
    v.push_back(flag("resume", {"--resume"}, console::N_("Resume an interrupted upload")));
    v.push_back(value("pause", {"--pause"}, "PERCENT",
                      console::N_("Pause the upload at this percentage (1-99)"), "int"));
    v.push_back(value("legacyLink", {"--legacy-link"}, "URL",
                      console::N_("An older peer-to-peer link to recover after this upload completes")));
    v.push_back(value("maxDownloads", {"--max-downloads"}, "COUNT",
                      console::N_("End the share after this many completed downloads (0 = unlimited)"),
                      "maxDownloads"));
    v.push_back(value("timeout", {"--timeout"}, "SECONDS",
                      console::N_("End the share after this long (0 = never)"), "timeout"));
    v.push_back(
        value("port", {"--port"}, "PORT", console::N_("Local server port (default: any free port)"), "port"));
    v.push_back(value("authUser", {"--auth-user"}, "USERNAME",
                      console::N_("User name for HTTP basic authentication (default: ovd)")));
    v.push_back(value("authPassword", {"--auth-password"}, "PASSWORD",
                      console::N_("Password for HTTP basic authentication; enables authentication")));
    CLIOption recipientAuth =
        value("recipientAuth", {"--recipient-auth"}, "MODE", console::N_("Recipient verification mode"));
    // A fixed set of four modes, independent of the context.
    recipientAuth.choices = [](const OptionContext&) {
      return std::vector<std::string>{"pickup", "pubkey", "pubkey+pickup", "email"};
    };
    v.push_back(recipientAuth);
    v.push_back(value("pickupCode", {"--pickup-code"}, "CODE",
                      console::N_("A 6-digit pickup code the recipient must enter")));
    v.push_back(value("recipientPublicKey", {"--recipient-public-key"}, "FILE",
                      console::N_("Recipient public key files (.ovdpub), comma-separated")));
    v.push_back(
        value("recipientEmail", {"--recipient-email"}, "EMAILS",
              console::N_("Recipient e-mail addresses allowed by e-mail verification, comma-separated")));
    v.push_back(value("recipientOTPAPIBase", {"--recipient-otp-api-base"}, "URL",
                      console::N_("Base address of the one-time-code e-mail service")));
    v.push_back(
        flag("forceRelay", {"--force-relay"}, console::N_("Relayed transfer only: no direct WebRTC or P2P")));
    v.push_back(flag("e2ee", {"--e2ee"}, console::N_("End-to-end encryption")));
    v.push_back(flag("invite", {"--invite"}, console::N_("Open the invite page with the link")));
    CLIOption qr = value("qr", {"--qr"}, "IMAGE_FILE",
                         console::N_("Show a QR code of the link, or save it to an image file (.png)"));
    // A bare --qr yields true (show the code), while a value names the image file to save.
    qr.nargs = '?';
    qr.constValue = [](const OptionContext&) { return core::Value(true); };
    v.push_back(qr);
    v.push_back(flag("disableClipboard", {"--disable-clipboard"},
                     console::N_("Do not copy the link to the clipboard")));
    v.push_back(flag("vfs", {"--vfs"}, console::N_("Serve a remote file system instead of a download link")));
    CLIOption stdinCache =
        value("stdinCache", {"--stdin-cache"}, "MODE",
              console::N_("Keep standard input so it can be read a second time (default: on)"));
    stdinCache.choices = [](const OptionContext&) { return std::vector<std::string>{"on", "off"}; };
    v.push_back(stdinCache);
    v.push_back(flag("background", {"--background"}, console::N_("Hand the share to the background daemon")));
    v.push_back(flag("foreground", {"--foreground"}, console::N_("Run here even when a daemon runs")));
    return v;
  }();
  return options;
}

// A string gives one path. An array gives its string entries and drops the rest, so ["a", 3, "b"]
// gives a and b. Any other value gives an empty list.
std::vector<std::string> ShareRequest::paths() const {
  if (file.isString()) return {file.asString()};
  std::vector<std::string> out;
  if (file.isArray()) {
    for (const auto& p : file.asArray()) {
      if (p.isString()) out.push_back(p.asString());
    }
  }
  return out;
}

std::optional<core::Value> ShareRequest::extra(const std::string& name) const {
  // Returns a copy of the stored value; nullopt means the name is absent.
  if (const core::Value* v = extraOptions.find(name)) return *v;
  return std::nullopt;
}

ShareRequest ShareRequest::fromDict(const core::Object& data, const core::Object& overrides) {
  return util::fromDict<ShareRequest>(data, std::string("extraOptions"), overrides);
}

core::Object ShareRequest::toDict(bool snakeKeys) const {
  // The extraOptions entry is removed as a nested map and its entries become top-level keys. Keys
  // are snake-cased when snakeKeys is set, and an entry named like a field replaces that field's
  // value.
  core::Object out = util::toDict(*this, snakeKeys);
  out.erase(snakeKeys ? "extra_options" : "extraOptions");
  for (const auto& [k, v] : extraOptions) out.set(snakeKeys ? util::snakeCase(k) : k, v);
  return out;
}

ShareRequest createShareRequest(const core::Object& source, const core::Object& overrides) {
  return ShareRequest::fromDict(source, overrides);
}

SerializedRequest serializeShareRequest(const ShareRequest& request) {
  SerializedRequest out;
  // A default-constructed request is the baseline: an option whose value equals the default
  // produces no argument.
  const ShareRequest defaults;
  const core::Object values = util::toDict(request);
  const core::Object defaultValues = util::toDict(defaults);
  const OptionContext context = OptionContext::fromSettings();
  for (const auto& option : ShareRequest::cliOptions()) {
    const core::Value& v = values.get(option.field);
    // The positional option emits every path from paths(), so non-string array entries never reach
    // the arguments.
    if (option.kind == CLIOption::Kind::Positional) {
      for (const auto& p : request.paths()) out.arguments.push_back(p);
      continue;
    }
    // Secrets never enter the argument list. Only a string value is moved to its environment name,
    // e.g. a set pickup code becomes an OVD_PICKUP_CODE pair.
    if (option.field == "authPassword" || option.field == "pickupCode") {
      const char* name = option.field == "authPassword" ? "OVD_AUTH_PASSWORD" : "OVD_PICKUP_CODE";
      if (v.isString()) out.secrets.emplace_back(name, v.asString());
      continue;
    }
    // A flag appears only when its value is true. False and non-bool values emit nothing.
    if (option.kind == CLIOption::Kind::Flag) {
      if (v.isBool() && v.asBool()) out.arguments.push_back(option.flags.front());
      continue;
    }
    // Null and default values are skipped, so a request left at its defaults serialises to just
    // its paths.
    if (v.isNull() || v == defaultValues.get(option.field)) continue;
    // A value equal to the option's const value is written as the bare flag, which parses back to
    // the same value. For example, qr true gives just "--qr", and an upload equal to uploadConst
    // gives just "--upload".
    if (option.constValue && v == option.constValue(context)) {
      out.arguments.push_back(option.flags.front());
      continue;
    }
    // Uses the first listed flag, the long form, plus the value as a string. For example,
    // maxDownloads 3 gives "--max-downloads" and "3".
    out.arguments.push_back(option.flags.front());
    out.arguments.push_back(v.isString() ? v.asString() : v.toString());
  }
  return out;
}

}  // namespace ovd::share
