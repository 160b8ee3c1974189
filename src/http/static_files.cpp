/*
 * Maps URL paths below a prefix to regular files under one root folder and answers with them, and
 * serves service-worker scripts either from that folder or by fetching them from a remote static
 * server. lookup does every path check and returns a Lookup. handleStatic turns that Lookup into
 * 403 or 404, a 304 for a matching If-Modified-Since, or a file streamed through streamFile.
 * handleStaticScript picks proxyStaticScript when the remote address starts with "http" and
 * serveLocalStaticScript otherwise; the proxy falls back to the local route on failure only when
 * asked. The date helpers write Last-Modified and read If-Modified-Since in the same fixed form.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <vector>

#include "config/constants.h"
#include "core/logging.h"
#include "http/errors.h"
#include "http/file_stream.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace ovd::http {

namespace fs = std::filesystem;

namespace {

// Built on first use as a function-local static, so its initialization runs once even when several
// threads call this at the same time.
const core::Logger& logger() {
  static const core::Logger log = core::getLogger("ovd.http");
  return log;
}

// Each byte goes through unsigned char first, because std::tolower with a negative char value is
// undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size test comes first so the substr start cannot wrap. For example "/SW.JS" against "sw.js"
// compares "sw.js" with "sw.js" and matches.
bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && lower(text.substr(text.size() - suffix.size())) == lower(suffix);
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); formatHTTPDate and parseHTTPDate
// both use these tables.
constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// With a null buffer, realpath allocates the result with malloc, so it is copied and then freed
// here. The result is absent when the path does not exist or cannot be resolved. Symbolic links
// and "." or ".." parts are resolved.
std::optional<std::string> realPath(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Never destroyed: connection threads may still use it while the process
// exits.
util::HTTPSession& proxySession() {
  // One heap object, created on the first call and shared by every StaticFiles instance.
  static util::HTTPSession* session = new util::HTTPSession();
  return *session;
}

}  // namespace

std::string guessContentType(std::string_view fileName) {
  static const std::map<std::string, std::string> TYPES = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/x-wav"},
  };
  // Only the last path segment counts, so in "a.b/noext" the dot in the folder name is ignored and
  // the answer is octet-stream.
  size_t slash = fileName.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  // A name with no dot, or one ending in a dot such as "file.", has no extension and gets the
  // default type.
  if (dot == std::string_view::npos || dot + 1 == base.size()) return "application/octet-stream";
  // The extension is lowercased before the lookup, so "Photo.JPG" becomes "jpg" and maps to
  // image/jpeg.
  auto it = TYPES.find(lower(base.substr(dot + 1)));
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

bool isServiceWorkerScript(std::string_view path) {
  // This is a plain suffix test, so "/static/js/sw.js.map" does not match while "/SW.JS" does.
  return endsWithNoCase(path, "ServiceWorker.js") || endsWithNoCase(path, "sw.js");
}

std::string formatHTTPDate(std::time_t time) {
  // gmtime_r breaks the time down in UTC, which HTTP dates require.
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  // The formatted date is 29 characters, well inside 40. The % 7 and % 12 keep the table indices
  // in range.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  // Returns -1 on any non-digit, and the range check below rejects that value.
  auto number = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  tm.tm_mday = number(5, 2);
  // -1 stays the value unless the three letters at offset 8 match a month name exactly, with case
  // taken into account.
  tm.tm_mon = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == MONTHS[m]) tm.tm_mon = m;
  }
  int year = number(12, 4);
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  // The separators at offsets 7, 11, 16, 19 and 22 are checked here. The weekday letters are not
  // compared. A seconds value of 60 is accepted, and years before 1970 are refused.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || year < 1970 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60 ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[7] != ' ' || text[11] != ' ') {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // timegm reads tm as UTC. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
  return ::timegm(&tm);
}

StaticFiles::StaticFiles(fs::path root, std::string urlPrefix, std::optional<std::string> remoteServer)
    : root_(std::move(root)), urlPrefix_(std::move(urlPrefix)), remoteServer_(std::move(remoteServer)) {
  // realRoot_ stays empty when the root cannot be resolved, and lookup then answers 404 for
  // everything.
  if (auto real = realPath(root_)) realRoot_ = *real;
}

std::string StaticFiles::remoteServer() const {
  // Without a configured remote, the settings value is read again on every call.
  return remoteServer_ ? *remoteServer_ : config::staticServer();
}

StaticFiles::Lookup StaticFiles::lookup(std::string_view urlPath) const {
  Lookup notFound{404, {}, 0, 0};
  Lookup forbidden{403, {}, 0, 0};
  // A plain prefix comparison: "/other/index.html" with prefix "/static/" is 404.
  if (urlPath.substr(0, urlPrefix_.size()) != urlPrefix_) return notFound;
  // Decoded exactly once: "%252e" stays the literal name "%2e".
  std::string decoded = urlDecode(urlPath.substr(urlPrefix_.size()));
  // "%00" and "%5c" decode to NUL and backslash, so the encoded forms are refused here as well.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return forbidden;

  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  // Splits on '/' and skips empty segments, so "/static//js/app.js" resolves like
  // "/static/js/app.js".
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty()) continue;
    if (segment == "." || segment == "..") return forbidden;
    if (segment.front() == '.') return notFound;  // dot files and dot folders
    segments.push_back(segment);
  }
  // A trailing slash names a folder and gets no listing. "/static/" leaves no segments at all;
  // both cases are 404.
  if (segments.empty() || decoded.back() == '/' || realRoot_.empty()) return notFound;

  fs::path candidate = realRoot_;
  for (auto segment : segments) candidate /= fs::path(std::string(segment));
  // Resolves symbolic links. A missing file, or a missing link target, is 404.
  auto real = realPath(candidate);
  if (!real) return notFound;
  // Confinement: the real path (links resolved) must lie below the real root,
  // and no part of it below the root may be a dot name.
  const std::string rootText = realRoot_.string();
  // The '/' test stops a sibling such as "/srv/static2" from passing for root "/srv/static". The
  // length test requires at least one character after that slash.
  if (real->size() <= rootText.size() + 1 || real->compare(0, rootText.size(), rootText) != 0 ||
      (*real)[rootText.size()] != '/') {
    return notFound;
  }
  std::string_view relative = std::string_view(*real).substr(rootText.size() + 1);
  // Checks again after resolution: the link visible.txt points at ".secret", and its real path
  // fails here.
  if (relative.front() == '.' || relative.find("/.") != std::string_view::npos) return notFound;

  struct stat st {};
  // stat follows links; folders and any other non-regular file are 404.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound;
  // Size and modification time feed Content-Length and Last-Modified.
  return Lookup{200, *real, static_cast<int64_t>(st.st_size), st.st_mtime};
}

void StaticFiles::handleStatic(Response& response, std::string_view urlPath,
                               const util::HTTPHeaders& extraHeaders) const {
  Lookup found = lookup(urlPath);
  // Only lookup's 403 stays 403; every other non-200 status becomes 404.
  if (found.status == 403) {
    response.sendError(403, "Forbidden path");
    return;
  }
  if (found.status != 200) {
    response.sendError(404, "File not found");
    return;
  }
  const Request& request = response.request();
  std::string lastModified = formatHTTPDate(found.modified);
  auto since = request.header("If-Modified-Since");
  // When If-None-Match is present, If-Modified-Since is ignored and the full answer is sent.
  if (since && !request.header("If-None-Match")) {
    auto sinceTime = parseHTTPDate(*since);
    // Compared in whole seconds, and an equal time counts as not modified. A date that does not
    // parse falls through to a full answer.
    if (sinceTime && found.modified <= *sinceTime) {
      response.setStatus(304);
      response.addHeader("Last-Modified", lastModified);
      // extraHeaders go on the 304 as well, the same as on a full answer.
      for (const auto& [name, value] : extraHeaders.items()) response.addHeader(name, value);
      response.end();
      return;
    }
  }
  StreamOptions options;
  // Uses the real path, so a link takes its target's extension: inside.js resolves to app.js and
  // becomes application/javascript.
  options.contentType = guessContentType(found.file.string());
  options.extraHeaders.add("Last-Modified", lastModified);
  for (const auto& [name, value] : extraHeaders.items()) options.extraHeaders.add(name, value);
  // The raw Range header goes to streamFile, which picks 206 or 416.
  auto range = request.header("Range");
  try {
    streamFile(response, found.file, found.size,
               range ? std::optional<std::string_view>(*range) : std::nullopt, options);
  } catch (const std::system_error& e) {
    // Vanished or unreadable between the lookup and the open.
    if (response.headersSent()) throw;
    logger().debug("Static file {} not served: {}", found.file.string(), e.what());
    response.sendError(404, "File not found");
  }
}

void StaticFiles::serveLocalStaticScript(Response& response, std::string_view scriptPath,
                                         const util::HTTPHeaders& requestHeaders) const {
  // A copy, so the defaults added below never change the caller's headers.
  util::HTTPHeaders headers = requestHeaders;
  if (isServiceWorkerScript(scriptPath)) {
    // A value the caller already set wins over these defaults.
    if (!headers.contains("Service-Worker-Allowed")) headers.add("Service-Worker-Allowed", "/");
    if (!headers.contains("Cache-Control")) headers.add("Cache-Control", "no-cache");
  }
  handleStatic(response, scriptPath, headers);
}

void StaticFiles::proxyStaticScript(Response& response, std::string_view scriptPath,
                                    const util::HTTPHeaders& requestHeaders, bool fallbackToLocal) const {
  const bool serviceWorker = isServiceWorkerScript(scriptPath);
  std::string base = remoteServer();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + std::string(scriptPath);

  util::HTTPResponse fetched;
  try {
    util::RequestOptions options;
    options.headers = requestHeaders;
    // The body is forwarded unchanged with a Content-Length computed from it, and Content-Encoding
    // is not copied, so an uncompressed body is requested.
    options.headers.set("Accept-Encoding", "identity");
    if (serviceWorker) options.headers.set("Service-Worker", "script");
    options.connectTimeout = std::chrono::seconds(10);
    options.totalTimeout = std::chrono::seconds(10);
    options.interruptible = false;
    // Caps the fetched body at 16 MiB.
    options.maxBodySize = 16 * 1024 * 1024;
    fetched = proxySession().get(url, std::move(options));
    // A non-2xx answer is turned into an exception so it takes the same fallback or 502 path as a
    // network error.
    if (fetched.status < 200 || fetched.status >= 300) {
      throw util::HTTPError("HTTP " + std::to_string(fetched.status) + " from " + url);
    }
  } catch (const std::exception& e) {
    if (fallbackToLocal) {
      logger().warning("Fetching {} failed ({}); serving the local script", url, e.what());
      // The fallback gets the caller's original headers, not the proxy request headers built
      // above.
      serveLocalStaticScript(response, scriptPath, requestHeaders);
      return;
    }
    logger().error("Fetching {} failed: {}", url, e.what());
    response.sendError(502, std::string("Failed to fetch from remote server: ") + e.what());
    return;
  }
  response.setStatus(200);
  // Only Content-Type, Service-Worker-Allowed and Cache-Control are copied from the remote answer.
  response.addHeader("Content-Type", fetched.headers.get("Content-Type").value_or("application/javascript"));
  response.addHeader("Content-Length", std::to_string(fetched.body.size()));
  if (auto allowed = fetched.headers.get("Service-Worker-Allowed"))
    response.addHeader("Service-Worker-Allowed", *allowed);
  if (auto cache = fetched.headers.get("Cache-Control")) response.addHeader("Cache-Control", *cache);
  response.send(fetched.body);
}

void StaticFiles::handleStaticScript(Response& response, std::string_view scriptPath,
                                     const util::HTTPHeaders& requestHeaders, bool fallbackToLocal) const {
  // A prefix test that covers both "http" and "https". A value such as "." serves locally.
  if (remoteServer().rfind("http", 0) == 0) {
    proxyStaticScript(response, scriptPath, requestHeaders, fallbackToLocal);
  } else {
    serveLocalStaticScript(response, scriptPath, requestHeaders);
  }
}

}  // namespace ovd::http
