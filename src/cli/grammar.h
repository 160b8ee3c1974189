// The `ovd` command line: global options, the command slot and the commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/arg_parser.h"
#include "core/value.h"
#include "download/download_request.h"
#include "share/share_request.h"
#include "util/report.h"

namespace ovd::cli {

inline constexpr const char* PROGRAM_DESCRIPTION =
    util::N_("Ovidrop makes file sharing fast, simple, and secure.");

// An add-on command: its name, help and a function that sets up its parser.
struct CommandEntry {
  std::string name;
  std::string help;
  std::function<void(ArgumentParser&)> setup;
};

struct CLIParsers {
  std::unique_ptr<ArgumentParser> full;
  std::unique_ptr<ArgumentParser> globals;  // the global options alone, without -h
  std::vector<std::string> commandNames;
  const ArgumentParser* share = nullptr;
};

// Builds every parser, triggering the grammar events so add-ons can extend it.
CLIParsers configureCLIParser();

// The "share" option group generated from the share request's fields.
ArgumentGroup& addShareArguments(ArgumentParser& parser, const share::OptionContext& context);
// The five recipient-verification options of the share command.
void addRecipientAuthArguments(ArgumentParser& parser);
// The values of every option of the "share" group (built-in and add-on
// options alike) that the parsed options hold: the daemon's share
// configuration.
core::Object createDaemonShareConfig(const core::Object& args, const ArgumentParser& shareParser);

// Parsed options as a map (dest -> value), e.g. to build a ShareRequest.
core::Object namespaceToObject(const Namespace& ns);

// The download request of the parsed `download` options. Each record field
// is read from the option whose dest is the field's snake_case name ("URL"
// for `url`); other entries (the global options) are left out.
download::DownloadRequest downloadRequestFromArguments(const core::Object& args);

// Adds the global options (--version, --cli, --log-level, --proxy, --hook).
void addGlobalOptions(ArgumentParser& parser);

// Inserts the implicit command (`download` before an http(s) address,
// otherwise `share`) after the leading global options, and the default
// duration after a bare `--upload` that is followed by a path.
std::vector<std::string> preprocessArguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& commandNames,
                                             const ArgumentParser& share, const ArgumentParser& globals);

}  // namespace ovd::cli
