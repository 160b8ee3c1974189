// The feature manager and the service API client as the core sees them.
//
// The real ones come from the Features and API add-ons; without them the
// core uses the built-in defaults below, which never touch the network.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.h"
#include "core/singleton.h"
#include "core/value.h"

namespace ovd::config {

struct Compatibility {
  bool compatible = true;
  std::string serviceVersion;
  std::string minimumVersion;
};

class FeatureManager {
 public:
  virtual ~FeatureManager() = default;
  virtual Compatibility checkCompatibility() = 0;
  // The current user's record (the default user when nobody is logged in).
  virtual core::Value user() = 0;
  virtual std::vector<RetentionTime> getUploadRetentionTimes() = 0;
  // Opens the invite page with `link` and the extra parameters as query.
  virtual void invite(const std::string& link, const std::map<std::string, std::string>& params = {}) = 0;
};

// Used whenever the Features add-on is not loaded: always compatible, the
// default user, the built-in retention times.
class DefaultFeatureManager : public FeatureManager, public core::Singleton<DefaultFeatureManager> {
 public:
  Compatibility checkCompatibility() override;
  core::Value user() override;
  std::vector<RetentionTime> getUploadRetentionTimes() override;
  void invite(const std::string& link, const std::map<std::string, std::string>& params = {}) override;

 private:
  friend class core::Singleton<DefaultFeatureManager>;
  DefaultFeatureManager() = default;
};

// Options of one service API call. Everything not set keeps the handler's default.
struct APIRequestOptions {
  // The path namespace: "api" puts the endpoint under "/api/", absent under "/".
  std::optional<std::string> pathNamespace = std::string("api");
  // GET only: answer from the on-disk cache while an entry is younger than
  // this many seconds, and store fresh answers with it.
  std::optional<double> cacheTTL;
  std::optional<double> timeout;  // seconds for the whole request
  // Extra request headers; they win over the handler's own.
  std::map<std::string, std::string> headers;
  // POST: send `body` as a form (an object of texts) instead of JSON.
  bool form = false;
  // POST form: fetch the page first and send its CSRF token back.
  bool csrf = false;
};

// The service's HTTP API. Calls return the decoded JSON answer and throw on
// transport errors, error statuses and answers that are not JSON.
// Implementations are safe to use from several threads.
class APIHandler {
 public:
  virtual ~APIHandler() = default;
  // The service's base URL (an origin, no trailing "/").
  virtual std::string getServerURL() = 0;
  // `endpoint` may carry its own query; `params` are added to it.
  virtual core::Value get(const std::string& endpoint, const core::Object& params = {},
                          const APIRequestOptions& options = {}) = 0;
  virtual core::Value post(const std::string& endpoint, const core::Value& body = {},
                           const APIRequestOptions& options = {}) = 0;
  virtual core::Value put(const std::string& endpoint, const core::Value& body = {},
                          const APIRequestOptions& options = {}) = 0;
};

// Stands in while the API add-on is not loaded: makes no request, and every
// call answers {"success": false, "message": ...}.
class StandbyAPIHandler : public APIHandler {
 public:
  std::string getServerURL() override { return "http://127.0.0.1"; }
  core::Value get(const std::string& endpoint, const core::Object& params = {},
                  const APIRequestOptions& options = {}) override;
  core::Value post(const std::string& endpoint, const core::Value& body = {},
                   const APIRequestOptions& options = {}) override;
  core::Value put(const std::string& endpoint, const core::Value& body = {},
                  const APIRequestOptions& options = {}) override;

 private:
  static core::Value dummy();
};

// Percent-encodes a query component (RFC 3986 unreserved characters kept).
std::string urlEncode(const std::string& text);

}  // namespace ovd::config
