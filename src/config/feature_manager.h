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

class APIHandler {
 public:
  virtual ~APIHandler() = default;
  virtual std::string getServerURL() = 0;
  virtual core::Value get(const std::string& path, const core::Object& params = {}) = 0;
  virtual core::Value post(const std::string& path, const core::Value& body = {}) = 0;
  virtual core::Value put(const std::string& path, const core::Value& body = {}) = 0;
};

// Makes no requests: every call answers {"success": false, "message": ...}.
class DefaultAPIHandler : public APIHandler {
 public:
  std::string getServerURL() override { return "http://127.0.0.1"; }
  core::Value get(const std::string& path, const core::Object& params = {}) override;
  core::Value post(const std::string& path, const core::Value& body = {}) override;
  core::Value put(const std::string& path, const core::Value& body = {}) override;

 private:
  static core::Value dummy();
};

// Percent-encodes a query component (RFC 3986 unreserved characters kept).
std::string urlEncode(const std::string& text);

}  // namespace ovd::config
