// Handling of the global options: logging, webhook, proxy, --version.
#pragma once

#include <optional>
#include <string>

#include "cli/arg_parser.h"
#include "util/proxy.h"

namespace ovd::cli {

struct GlobalResult {
  std::optional<int> exitCode;  // absent: go on
  std::optional<util::ProxyConfig> proxyConfig;
};

GlobalResult processGlobalArguments(const Namespace& globalArgs);

// A level name or a JSON logging configuration file (--log-level, else
// OVD_LOGGING_LEVEL). Returns the value applied, or absent.
std::optional<std::string> configureLogging(const std::optional<std::string>& logLevel);

// The webhook URL given with --hook, if any (events are forwarded to it once
// the forwarder is running).
const std::optional<std::string>& hookTarget();

}  // namespace ovd::cli
