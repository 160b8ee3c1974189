// What the user asked to share.
//
// ShareRequest is a record (see util/record.h) whose field table also
// describes each field's command-line option; the `share` command's options
// are generated from that description, so the record, the command line and
// the re-serialisation of a request into arguments never disagree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "util/record.h"

namespace ovd::share {

// What an option's description depends on: the retention labels the feature
// manager offers for uploads.
struct OptionContext {
  std::vector<std::string> uploadChoices;  // all labels, or {"unavailable"}
  std::string uploadConst;                 // "6 hours", or "unavailable"
  static OptionContext fromSettings();
};

// A field's command-line option. Flag-only options (store true) have no value.
struct CLIOption {
  enum class Kind { Positional, Value, Flag };
  std::string field;
  Kind kind = Kind::Value;
  std::vector<std::string> flags;  // option strings, or the positional's name
  std::string metavar;
  std::string help;
  char nargs = 0;  // 0: exactly one value; '?', '*', '+'
  std::function<core::Value(const OptionContext&)> constValue;   // for nargs '?'
  std::function<std::vector<std::string>(const OptionContext&)> choices;
  std::string validator;  // "", "int", "port", "timeout", "maxDownloads"
  bool hidden = false;
};

struct ShareRequest {
  core::Value file;  // null, one path (text) or a list of paths
  std::optional<std::string> fileName;
  std::optional<std::string> exclude;
  bool watch = false;
  int64_t watchSettle = 5;
  std::optional<std::string> json;
  std::optional<std::string> upload;
  bool resume = false;
  std::optional<int64_t> pause;
  std::optional<std::string> legacyLink;
  int64_t maxDownloads = 0;
  int64_t timeout = 0;
  std::optional<int64_t> port;
  std::string authUser = "ovd";
  std::optional<std::string> authPassword;
  std::optional<std::string> recipientAuth;
  std::optional<std::string> pickupCode;
  std::optional<std::string> recipientPublicKey;
  std::optional<std::string> recipientEmail;
  std::optional<std::string> recipientOTPAPIBase;
  bool forceRelay = false;
  bool e2ee = false;
  bool invite = false;
  core::Value qr = false;  // false, true, or an image file path
  std::optional<bool> disableClipboard;
  bool vfs = false;
  std::string stdinCache = "on";
  bool background = false;
  bool foreground = false;
  core::Object extraOptions;  // options that are not fields (added by add-ons)

  static const util::FieldTable<ShareRequest>& recordFields();
  // Every field's option, in field order.
  static const std::vector<CLIOption>& cliOptions();

  // The paths of `file` as a list (empty when absent).
  std::vector<std::string> paths() const;
  // An entry of extraOptions, or absent.
  std::optional<core::Value> extra(const std::string& name) const;

  // From a map: every non-field entry goes into extraOptions.
  static ShareRequest fromDict(const core::Object& data, const core::Object& overrides = {});
  // The fields, then the extraOptions entries at the top level.
  core::Object toDict(bool snakeKeys = false) const;
};

// Builds the request from parsed options or any map (the feature manager may
// substitute a request type in a later version; the default keeps this one).
ShareRequest createShareRequest(const core::Object& source, const core::Object& overrides = {});

// The argument list that reproduces a request (to start another process
// with the same share). Secrets (the password) are never placed on a command
// line: they come back in `secrets` for the caller to pass through the
// child's environment.
struct SerializedRequest {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> secrets;  // environment name, value
};
SerializedRequest serializeShareRequest(const ShareRequest& request);

}  // namespace ovd::share
