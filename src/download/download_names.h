// What the download command takes from links and servers to name its files:
// share links split into their parts, names from Content-Disposition or the
// URL path, and the rules that keep a server-chosen name inside the chosen
// folder and away from existing files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

// The percent-decoded last path segment of a URL; "index.html" without one
// or for a text that is not a URL.
std::string fileNameFromURLPath(std::string_view url);

// The longest file name most file systems accept, in bytes.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255;

// A name that is safe to create in a folder: its last path component (both
// separators count), control characters removed, leading dots and blanks
// dropped, "." and ".." refused, and at most MAX_FILE_NAME_BYTES long (see
// fitFileName); "download.bin" when nothing is left.
std::string sanitizeFileName(std::string_view name);

// `name` cut to at most `maxBytes` bytes: the end of its stem goes, on a
// UTF-8 character boundary, while a short extension (up to 16 bytes with its
// dot) is kept; blanks and dots left at the end of the cut stem go too. A
// name that fits is returned unchanged. `maxBytes` must leave room for the
// extension and one more byte.
std::string fitFileName(std::string_view name, size_t maxBytes = MAX_FILE_NAME_BYTES);

// The first of `name`, "stem (1).ext", "stem (2).ext", ... in `folder` that
// is free (no entry of that name, not even a dangling link) or that `reuse`
// accepts; a numbered name is cut (fitFileName) so that it stays within
// MAX_FILE_NAME_BYTES.
std::filesystem::path availablePath(const std::filesystem::path& folder, const std::string& name,
                                    const std::function<bool(const std::filesystem::path&)>& reuse = {});

}  // namespace ovd::download
