// Static files (page scripts, styles, images) served from one root folder,
// and the service-worker script route that may proxy a remote static server.
//
// A URL path is decoded once and refused when it holds "..", ".", NUL or a
// backslash (403); dot files, folders (no listings), missing files and
// anything whose real path (symbolic links resolved) lies outside the root
// are not found (404).
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_session.h"

namespace ovd::http {

class Response;

// The content type for a file name by its extension (case-insensitive);
// "application/octet-stream" for unknown ones.
std::string guessContentType(std::string_view fileName);

// Whether `path` ends with "ServiceWorker.js" or "sw.js", in any case.
bool isServiceWorkerScript(std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::time_t time);
// An HTTP date in the IMF-fixdate form above (the one clients send); absent
// for any other text.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

class StaticFiles {
 public:
  // What a URL path resolves to: 200 with the file, or 403/404.
  struct Lookup {
    int status = 404;
    std::filesystem::path file;  // the real path, for 200
    int64_t size = 0;
    std::time_t modified = 0;
  };

  // Serves the files below `root` for URL paths starting with `urlPrefix`
  // ("/static/js/a.js" is root/js/a.js). Scripts are proxied from
  // `remoteServer` when it starts with "http" (absent: the settings' static
  // server, read at each call). A missing root makes every lookup 404.
  explicit StaticFiles(std::filesystem::path root, std::string urlPrefix = "/static/",
                       std::optional<std::string> remoteServer = std::nullopt);

  const std::filesystem::path& root() const { return root_; }
  const std::string& urlPrefix() const { return urlPrefix_; }

  // Resolves a URL path (without query) as described at the top of this file.
  Lookup lookup(std::string_view urlPath) const;

  // Answers GET or HEAD for `urlPath`: 200 (or 206/416 for a Range) with
  // Content-Type, Accept-Ranges, Content-Length, Last-Modified and then
  // `extraHeaders`; 304 for a matching If-Modified-Since; else 403/404.
  void handleStatic(Response& response, std::string_view urlPath,
                    const util::HTTPHeaders& extraHeaders = {}) const;
  // The static-file answer for HEAD (headers only): the same call.
  void handleDefaultHead(Response& response, std::string_view urlPath,
                         const util::HTTPHeaders& extraHeaders = {}) const {
    handleStatic(response, urlPath, extraHeaders);
  }

  // Serves a script locally; a service-worker script also gets
  // Service-Worker-Allowed "/" and Cache-Control "no-cache" unless
  // `requestHeaders` sets them. `requestHeaders` are added to the answer.
  void serveLocalStaticScript(Response& response, std::string_view scriptPath,
                              const util::HTTPHeaders& requestHeaders = {}) const;
  // GETs the remote server's address followed by `scriptPath` with
  // `requestHeaders`, Accept-Encoding "identity" and, for a service worker,
  // "Service-Worker: script" (10 s time-out), and answers 200 with the remote
  // Content-Type (default "application/javascript"), Content-Length and the
  // remote Service-Worker-Allowed and Cache-Control when present. When the
  // fetch fails: with `fallbackToLocal` a warning and the local script,
  // otherwise 502 "Failed to fetch from remote server: {error}".
  void proxyStaticScript(Response& response, std::string_view scriptPath,
                         const util::HTTPHeaders& requestHeaders = {}, bool fallbackToLocal = false) const;
  // Proxies when the remote server starts with "http", else serves locally.
  void handleStaticScript(Response& response, std::string_view scriptPath,
                          const util::HTTPHeaders& requestHeaders = {}, bool fallbackToLocal = false) const;

 private:
  std::string remoteServer() const;

  std::filesystem::path root_;
  std::filesystem::path realRoot_;  // empty when the root does not exist
  std::string urlPrefix_;
  std::optional<std::string> remoteServer_;
};

}  // namespace ovd::http
