// What the User-Agent of a request tells about the client: whether "/"
// answers the download page or the file, and whether the client is a link
// preview bot (which gets the page, never the content).
#pragma once

#include <optional>
#include <string>

namespace ovd::server {

bool isPreviewBot(const std::string& userAgent);
// "/" answers the page for browsers, in-app browsers and preview bots, the
// file otherwise (no user agent, command-line tools).
bool wantsPage(const std::optional<std::string>& userAgent);

}  // namespace ovd::server
