// The client of the service's HTTP API.
//
// Every call goes to the service's base URL (config::serviceEndpoints()) under
// one of two path namespaces: "api" (the default) or none. GETs given a cache
// time are kept on disk in the folder "cache" beside "api_cache.json", one
// file per request URL, so slow-changing answers survive restarts. A logged-in
// device signs its requests (DeviceAPIHandler).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/feature_manager.h"
#include "core/errors.h"

namespace ovd::util {
class HTTPSession;
}

namespace ovd::addons::api {

// The service answered with an error status (4xx, 5xx). Carries the status
// and the raw answer.
class HTTPStatusError : public core::APIError {
 public:
  HTTPStatusError(int status, const std::string& reason, const std::string& url, std::string body);
};

// The on-disk answer cache: {"data": answer, "expiresAt": Unix seconds}.
// Each key maps to its own file, written to a temporary name and renamed.
class APICache {
 public:
  explicit APICache(std::filesystem::path directory);
  // The cache folder beside "api_cache.json", created when missing.
  static std::filesystem::path defaultDirectory();

  // "{16 hex digits of an 8-byte BLAKE2s of the key}.json".
  static std::string fileName(const std::string& key);
  // The stored answer while it has not expired; absent on a miss (a missing,
  // unreadable, malformed or expired entry).
  std::optional<core::Value> lookup(const std::string& key) const;
  // Stores `data` valid for `ttlSeconds` from now; a failure is logged at debug level.
  void store(const std::string& key, const core::Value& data, double ttlSeconds) const;

  // Injected by tests: the wall clock in Unix seconds.
  std::function<double()> clock;

 private:
  std::filesystem::path directory_;
};

// The cache key of a request: the URL, then "?" (or "&" when the URL already
// has a query) and the parameters URL-encoded in ascending key order.
std::string cacheKey(const std::string& url, const core::Object& params);

class DefaultAPIHandler : public config::APIHandler {
 public:
  // Without `baseUrl`, the service's base URL from the settings.
  explicit DefaultAPIHandler(std::optional<std::string> baseUrl = std::nullopt,
                             std::shared_ptr<APICache> cache = nullptr);
  ~DefaultAPIHandler() override;

  std::string getServerURL() override { return baseUrl_; }
  // With options.cacheTTL: answers from the cache while an entry is valid and
  // stores a fresh answer otherwise; a failing request stores nothing.
  core::Value get(const std::string& endpoint, const core::Object& params = {},
                  const config::APIRequestOptions& options = {}) override;
  // A JSON body (compact form), or with options.form an URL-encoded form of
  // the object's fields; options.csrf first fetches the page for its token.
  core::Value post(const std::string& endpoint, const core::Value& body = {},
                   const config::APIRequestOptions& options = {}) override;
  core::Value put(const std::string& endpoint, const core::Value& body = {},
                  const config::APIRequestOptions& options = {}) override;

  // "/api/{endpoint}" or "/{endpoint}" (one leading "/" of the endpoint
  // removed), after the base URL when `withBaseURL`.
  std::string buildURL(const std::string& endpoint, const std::optional<std::string>& pathNamespace = "api",
                       bool withBaseURL = true) const;

 protected:
  struct Call {
    std::string method;
    std::string endpoint;
    core::Object params;
    config::APIRequestOptions options;
    std::optional<std::string> body;  // the exact bytes sent
    std::string contentType;          // of the body
  };
  // Headers added to a call (the device signature); none by default.
  virtual std::map<std::string, std::string> extraHeaders(const Call& call) const;
  // Performs the call on `session` (a fresh one when null); an error status
  // throws HTTPStatusError, an answer that is not JSON core::JSONError.
  virtual core::Value handle(const Call& call, util::HTTPSession* session = nullptr);

 private:
  core::Value postWithCSRF(Call call);

  std::string baseUrl_;
  std::shared_ptr<APICache> cache_;
};

// A logged-in device: every request carries the session token, a timestamp
// and an ECDSA signature over "METHOD /path\ntimestamp\nbody digest". Error
// statuses become UnauthenticatedError (400, 401), UnauthorizedError (403)
// with the answer's "message".
class DeviceAPIHandler : public DefaultAPIHandler {
 public:
  // `serverTime`: Unix seconds as the service counts them (default: this
  // machine's clock). Throws core::APIError "DeviceAPIHandler initialized with
  // missing credentials - some requests may fail" when a credential is empty.
  DeviceAPIHandler(std::optional<std::string> baseUrl, std::string sessionToken, std::string deviceId,
                   std::string privateKeyPEM, std::function<int64_t()> serverTime = nullptr,
                   std::shared_ptr<APICache> cache = nullptr);

  // The text a request signs.
  static std::string signedText(const std::string& method, const std::string& path, int64_t timestamp,
                                const std::optional<std::string>& body);

 protected:
  std::map<std::string, std::string> extraHeaders(const Call& call) const override;
  core::Value handle(const Call& call, util::HTTPSession* session = nullptr) override;

 private:
  std::string sessionToken_;
  std::string deviceId_;
  std::string privateKeyPEM_;
  std::function<int64_t()> serverTime_;
};

// "default" (or absent): DefaultAPIHandler; "device": DeviceAPIHandler from
// the credentials; anything else throws std::invalid_argument.
struct DeviceCredentials {
  std::string sessionToken;
  std::string deviceId;
  std::string privateKeyPEM;
};
std::shared_ptr<config::APIHandler> createAPIHandler(const std::optional<std::string>& handlerType,
                                                     std::optional<std::string> baseUrl = std::nullopt,
                                                     const std::optional<DeviceCredentials>& credentials = std::nullopt);

// Registers the "API" add-on, whose object "createAPIHandler" the settings
// hand out. Called once by the program's start-up.
void registerAPIAddon();

}  // namespace ovd::addons::api
