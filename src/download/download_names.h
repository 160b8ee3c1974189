// What the download command takes from links and servers to name its files:
// share links split into their parts, names from Content-Disposition or the
// URL path, and the rules that keep a server-chosen name inside the chosen
// folder and away from existing files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovd::download {

// A link split the way shares are addressed: "{scheme}://{host}/.../{uid}".
struct ShareURLParts {
  std::string baseURL;  // scheme, host and path without a trailing "/"
  std::string uid;      // the last non-empty path segment; empty without a path
  std::string query;    // after "?", without it
  std::string fragment; // after "#", without it
  std::string host;     // host name or address, without port and brackets
};

// Splits `url`; throws std::invalid_argument when it is not an http(s) URL
// with a host.
ShareURLParts splitShareURL(std::string_view url);

// The URL without its "#fragment" (fragments carry keys and never reach logs).
std::string withoutFragment(std::string_view url);

// The file name a Content-Disposition value names: the UTF-8 `filename*`
// (RFC 5987, percent-decoded), else `filename` (quoted or bare, percent-
// decoded); absent when it names none.
std::optional<std::string> fileNameFromContentDisposition(std::string_view header);

// The percent-decoded last path segment of a URL; "index.html" without one.
std::string fileNameFromURLPath(std::string_view url);

// A name that is safe to create in a folder: its last path component (both
// separators count), control characters removed, leading dots and blanks
// dropped, "." and ".." refused; "download.bin" when nothing is left.
std::string sanitizeFileName(std::string_view name);

// `name` in `folder` when no such entry exists, else the first free
// "stem (n).ext" (n from 1).
std::filesystem::path availablePath(const std::filesystem::path& folder, const std::string& name);

}  // namespace ovd::download
