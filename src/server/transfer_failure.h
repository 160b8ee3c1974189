// What a failed transfer was, for the sender's console, the session's last
// error (shown by the page) and the downloadFailed event.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace ovd::server {

struct TransferFailure {
  std::string reason;              // "folder-changed", "content-changed", "connection-lost", ...
  std::string error;               // the event's error text
  std::vector<std::string> lines;  // console lines for the sender (none: logged at debug level)
  std::optional<std::string> filePath = std::nullopt;  // folder changes: the file that changed
};

TransferFailure classifyTransferFailure(std::exception_ptr error);

}  // namespace ovd::server
