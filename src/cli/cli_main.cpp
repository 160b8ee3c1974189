#include "cli/cli_main.h"

#include <cstdio>

#include "cli/global_args.h"
#include "cli/grammar.h"
#include "config/settings.h"
#include "core/logging.h"
#include "util/report.h"
#include "util/versions.h"

namespace ovd::cli {
namespace {

void printHelp(const ArgumentParser& parser) {
  std::string help = parser.formatHelp();
  if (!help.empty() && help.back() == '\n') help.pop_back();
  util::flushPrint(help);
}

int parseFailure(const std::string& formatted) {
  std::fputs(formatted.c_str(), stderr);
  std::fflush(stderr);
  return ParseError::exitCode;
}

// Commands that parse completely but whose machinery is not part of this
// build yet fail with one clear line instead of pretending to succeed.
int notAvailable(const std::string& command) {
  util::flushPrintErr("Error: the '" + command + "' command is not available in this version of ovd yet.");
  return 1;
}

}  // namespace

int runCLIMain(const std::vector<std::string>& arguments) {
  CLIParsers parsers = configureCLIParser();
  const ArgumentParser& full = *parsers.full;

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
    auto [args, unknown] = full.parseKnownArgs(argv);
    std::vector<std::string> flags, extraPaths;
    for (const auto& u : unknown) (u.rfind("-", 0) == 0 ? flags : extraPaths).push_back(u);
    if (!flags.empty()) {
      std::string joined;
      for (const auto& f : flags) joined += (joined.empty() ? "" : " ") + f;
      throw ParseError("unrecognized arguments: " + joined, full.prog(), full.formatUsage());
    }

    if (args.isAbsent("command")) {
      printHelp(full);
      return 0;
    }
    const std::string command = args.getString("command");
    if (command == "download") return notAvailable(command);
    if (command == "share") {
      auto files = args.getList("file");
      files.insert(files.end(), extraPaths.begin(), extraPaths.end());
      if (files.empty()) {
        printHelp(full);
        return 0;
      }
    }
    if (!util::validateCompatibleWithServer(util::flushPrint)) return 1;
    return notAvailable(command);
  } catch (const HelpRequested& help) {
    std::string text = help.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    util::flushPrint(text);
    return 0;
  } catch (const ParseError& e) {
    return parseFailure(e.formatted());
  }
}

}  // namespace ovd::cli
