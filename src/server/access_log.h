// The share server's logs of requests: the access line printed for every
// answered request, and the JSON-lines request log appended to a private file.
#pragma once

#include <ctime>
#include <string>

namespace ovd::http {
struct AccessRecord;
}

namespace ovd::server {

// The common access-log line: client, "-", "-", local time, request line,
// status and body bytes ("-" for none).
std::string accessLine(const http::AccessRecord& record, std::time_t when);

// Appends `line` to the file at `path` (created with mode 0600), in one
// write under a process-wide lock, so that lines of concurrent requests never
// interleave. Throws std::system_error when the file cannot be written.
void appendLogLine(const std::string& path, const std::string& line);

// The local time as "YYYY-MM-DD HH:MM:SS" (the server's Date and event stamps).
std::string localTimestamp();

}  // namespace ovd::server
