/*
 * Turns what a server gives back into local file names and paths. splitShareURL cuts a share link
 * into base URL, host, id, query and key fragment. A name comes from a Content-Disposition header
 * or the URL path, is cleaned by sanitizeFileName and is shortened to a byte limit by fitFileName.
 * availablePath then picks a free path in the folder, numbering the name when it is taken.
 * Shortening and numbering both use keptExtension, so they keep the same extension.
 */
#include "download/download_names.h"

#include <algorithm>
#include <stdexcept>

#include "console/i18n.h"
#include "core/text.h"
#include "http/url.h"
#include "util/url.h"

namespace ovd::download {

namespace {

// The extension a shortened or numbered name keeps: from the last dot (not
// a leading one), when it is at most 16 bytes long.
std::string_view keptExtension(std::string_view name) {
  constexpr size_t MAX_KEPT_EXTENSION_BYTES = 16;
  auto dot = name.rfind('.');
  // Examples: "a.tar.gz" keeps ".gz"; ".bashrc" keeps nothing because its dot comes first; an
  // extension of 17 bytes or more, dot included, is dropped.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > MAX_KEPT_EXTENSION_BYTES) return {};
  return name.substr(dot);
}

}  // namespace

ShareURLParts splitShareURL(std::string_view url) {
  ShareURLParts parts;
  std::string_view rest = core::trimmedView(url);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos) throw std::invalid_argument(console::_("not an http(s) URL"));
  std::string scheme = core::asciiLower(rest.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") throw std::invalid_argument(console::_("not an http(s) URL"));
  std::string_view afterScheme = rest.substr(schemeEnd + 3);
  auto pathStart = afterScheme.find('/');
  std::string_view authority = afterScheme.substr(0, pathStart);
  std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : afterScheme.substr(pathStart);
  // User info up to the last '@' is dropped from the host, though baseURL below is built from the
  // authority as written.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) throw std::invalid_argument(console::_("URL without a host"));
  // A bracketed IPv6 host keeps its colons; any other host loses everything from its first ':' on,
  // the port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument(console::_("malformed IPv6 host"));
    parts.host = std::string(authority.substr(1, close - 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (parts.host.empty()) throw std::invalid_argument(console::_("URL without a host"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  parts.baseURL = scheme + "://" + std::string(afterScheme.substr(0, pathStart)) + std::string(path);
  // The uid is the last path segment once trailing slashes are gone; with no path, uid is not set.
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) parts.uid = std::string(path.substr(slash + 1));
  return parts;
}

std::string withoutFragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

std::optional<std::string> fileNameFromContentDisposition(std::string_view header) {
  std::optional<std::string> plain, extended;
  size_t pos = 0;
  while (pos < header.size()) {
    // One parameter: name=value, the value bare or quoted (with \-escapes).
    auto semicolon = header.find(';', pos);
    // The "=" is looked for within this parameter only, so a long run of
    // parameters without one stays linear.
    auto eq = header.substr(0, semicolon).find('=', pos);
    if (eq == std::string_view::npos) {
      if (semicolon == std::string_view::npos) break;
      pos = semicolon + 1;
      continue;
    }
    std::string name = core::asciiLower(core::trimmedView(header.substr(pos, eq - pos)));
    size_t v = eq + 1;
    while (v < header.size() && header[v] == ' ') ++v;
    std::string value;
    // A quoted value ends at the next '"', and a backslash takes the following byte literally;
    // anything after the closing quote up to the next ';' is skipped.
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      pos = header.find(';', v);
    } else {
      // A bare value runs to the next ';' and is trimmed.
      auto end = header.find(';', v);
      auto length = end == std::string_view::npos ? std::string_view::npos : end - v;
      value = std::string(core::trimmedView(header.substr(v, length)));
      pos = end;
    }
    // A non-empty filename* wins over filename, a repeated parameter overwrites an earlier one,
    // and both forms are percent-decoded. Example: filename*=UTF-8''a%20b.txt gives "a b.txt"; any
    // other charset leaves only the plain filename.
    if (name == "filename*") {
      // charset'language'percent-encoded; only UTF-8 (and its ASCII subset) is taken.
      auto first = value.find('\'');
      auto second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
      if (second != std::string::npos) {
        std::string charset = core::asciiLower(value.substr(0, first));
        if (charset == "utf-8" || charset == "us-ascii") extended = http::urlDecode(value.substr(second + 1));
      }
    } else if (name == "filename") {
      plain = http::urlDecode(value);
    }
    // pos is npos after the last parameter; otherwise it sits on a ';' and steps past it.
    if (pos == std::string_view::npos) break;
    ++pos;
  }
  if (extended && !extended->empty()) return extended;
  if (plain && !plain->empty()) return plain;
  return std::nullopt;
}

std::string fileNameFromURLPath(std::string_view url) {
  auto parsed = util::URL::parse(url);
  // Unparseable URLs and paths ending in '/' give "index.html"; a path with no '/' gives rfind's
  // npos, plus one is 0, so the whole path is used.
  if (!parsed) return "index.html";
  std::string_view path = parsed->path;
  std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty()) return "index.html";
  return http::urlDecode(last);
}

std::string sanitizeFileName(std::string_view name) {
  // Only the part after the last '/' or '\' is kept, so the result holds no directory part.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  // Control bytes and DEL are removed; bytes from 0x80 up stay, so UTF-8 names pass through.
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  // Leading dots and spaces are removed, so ".." becomes empty and a hidden name loses its dot; an
  // empty result falls back to "download.bin".
  size_t lead = out.find_first_not_of(". ");
  out = lead == std::string::npos ? std::string() : out.substr(lead);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "download.bin" : fitFileName(out);
}

std::string fitFileName(std::string_view name, size_t maxBytes) {
  // Example with maxBytes 10: "abcdefghijkl.txt" (16 bytes) keeps ".txt", cut is min(12, 6) = 6,
  // and the result is "abcdef.txt".
  if (name.size() <= maxBytes) return std::string(name);
  std::string_view extension = keptExtension(name);
  // An extension at least as long as the limit is dropped, so the stem keeps some room.
  if (extension.size() >= maxBytes) extension = {};
  std::string_view stem = name.substr(0, name.size() - extension.size());
  size_t cut = std::min(stem.size(), maxBytes - extension.size());
  // Never end inside a character: back up to the start of the one cut through.
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  stem = stem.substr(0, cut);
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  // Trailing spaces and dots were trimmed off the cut stem; if nothing is left, "download" takes
  // its place.
  if (stem.empty()) return "download" + std::string(extension);
  return std::string(stem) + std::string(extension);
}

std::filesystem::path availablePath(const std::filesystem::path& folder, const std::string& name,
                                    const std::function<bool(const std::filesystem::path&)>& reuse) {
  // symlink_status does not follow links, so a dangling symlink counts as taken; reuse lets the
  // caller accept an existing path.
  auto usable = [&](const std::filesystem::path& candidate) {
    std::error_code ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) ||
           (reuse && reuse(candidate));
  };
  auto candidate = folder / name;
  if (usable(candidate)) return candidate;
  const std::string ext(keptExtension(name));
  const std::string stem = name.substr(0, name.size() - ext.size());
  // Counts up until a name is free: "a.txt" tries "a (1).txt", then "a (2).txt" and so on. When a
  // numbered name would pass MAX_FILE_NAME_BYTES, the stem is shortened so the suffix and
  // extension still fit.
  for (int n = 1;; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string numbered = stem + suffix + ext;
    if (numbered.size() > MAX_FILE_NAME_BYTES)
      numbered = fitFileName(stem, MAX_FILE_NAME_BYTES - suffix.size() - ext.size()) + suffix + ext;
    candidate = folder / numbered;
    if (usable(candidate)) return candidate;
  }
}

}  // namespace ovd::download
