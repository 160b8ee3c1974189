/*
 * Implements the process-wide settings object: execution mode and platform queries, add-on
 * services with built-in fallbacks, and per-thread network-policy overrides. The constructor
 * resolves the static root and calls loadAllAddons, so hasSupport and the factory lookups reflect
 * the add-ons loaded then. overrideNetworkPolicy pushes one record per field present in the policy
 * onto that field's override stack and keeps a matching remover in the returned handle. The
 * readers consult the top of each stack first. ICE entries otherwise come from ice.json, checked
 * entry by entry, with a fixed STUN list as the last fallback.
 */
#include "config/settings.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/service_endpoints.h"
#include "core/addons_manager.h"
#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"
#include "storage/storage_locator.h"

namespace ovd::config {
namespace {

core::Logger log() { return core::getLogger("ovd.settings"); }

}  // namespace

// Takes the removers and marks the source inactive, so only the new handle runs them and the
// source's destructor does nothing.
NetworkPolicyOverride::NetworkPolicyOverride(NetworkPolicyOverride&& other) noexcept
    : settings_(other.settings_), active_(other.active_), removers_(std::move(other.removers_)) {
  other.active_ = false;
}

NetworkPolicyOverride::~NetworkPolicyOverride() {
  // A released or moved-from handle skips release(), which would throw.
  if (!active_) return;
  try {
    release();
  } catch (...) {
    // A handle destroyed on another thread than its own cannot remove its
    // records there; they die with their thread.
  }
}

void NetworkPolicyOverride::release() {
  if (!active_) throw OverrideError("Runtime network policy override is not active");
  // Cleared before the removers run, so if one throws the handle still counts as released and the
  // destructor does not run them again.
  active_ = false;
  // Reverse order undoes the last-pushed override first.
  for (auto it = removers_.rbegin(); it != removers_.rend(); ++it) (*it)();
}

SettingsGetter::SettingsGetter(SettingsOptions options) : options_(std::move(options)) {
  // A relative staticRoot is resolved under baseDir when one is set, else under the current
  // directory; an absolute staticRoot replaces baseDir in the path join.
  staticRoot_ = options_.baseDir.empty() ? std::filesystem::absolute(options_.staticRoot)
                                         : std::filesystem::absolute(options_.baseDir / options_.staticRoot);
  auto& addons = core::AddonsManager::instance();
  // Set before loadAllAddons so the load can find addons.json, searched only in trusted locations.
  addons.setConfigLocator([] {
    return storage::StorageLocator::instance().findConfig("addons.json", {.strict = true, .trustedOnly = true});
  });
  addons.loadAllAddons();
}

std::optional<std::filesystem::path> SettingsGetter::which(const std::string& binary) const {
  if (binary.empty()) return std::nullopt;
  std::string name = binary;
  // Only under the Cosmopolitan libc build on Windows, and only for names shorter than four
  // characters: "sh" becomes "sh.exe".
  if (isRunOnCosmopolitanLibc() && isWindows() && name.size() < 4) name += ".exe";
  // A name containing a slash is checked as a path on its own and never searched on PATH.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::absolute(name);
    return std::nullopt;
  }
  // A fixed PATH is used when the variable is unset; the first executable regular file in PATH
  // order wins.
  std::stringstream path(core::getEnv("PATH", "/usr/local/bin:/usr/bin:/bin"));
  for (std::string dir; std::getline(path, dir, ':');) {
    // An empty PATH element stands for the current directory.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

bool SettingsGetter::hasSupport(const std::string& addonName) const {
  return core::AddonsManager::instance().isAddonLoaded(addonName);
}

bool SettingsGetter::isCLIMode() const {
  const auto& args = options_.arguments;
  return std::find(args.begin(), args.end(), "--cli") != args.end() || !hasGUISupport();
}

FeatureManager& SettingsGetter::getFeatureManager() {
  std::lock_guard lock(featureMutex_);
  // The first call decides the manager and caches it under the lock; later calls return that same
  // object, so a failed factory is never retried.
  if (featureManager_) return *featureManager_;
  if (hasFeaturesSupport()) {
    if (auto* factory = core::AddonsManager::instance().getAddonObject<FeatureManagerFactory>(
            "Features", "createFeatureManager")) {
      // A factory that returns null logs a warning and falls through to the default; a missing
      // factory falls through silently.
      if (auto manager = (*factory)()) {
        featureManager_ = manager;
        return *featureManager_;
      }
      log().warning("Error creating FeatureManager");
    }
  }
  // Not owned: the default manager is a process-wide instance.
  featureManager_ = std::shared_ptr<FeatureManager>(&DefaultFeatureManager::instance(), [](FeatureManager*) {});
  return *featureManager_;
}

std::shared_ptr<APIHandler> SettingsGetter::getAPIHandler(const std::optional<std::string>& apiType) {
  // Nothing is cached: each call asks the factory again, and a missing API add-on or a null
  // handler gives a fresh StandbyAPIHandler.
  if (auto* factory = core::AddonsManager::instance().getAddonObject<APIHandlerFactory>("API", "createAPIHandler")) {
    if (auto handler = (*factory)(apiType)) return handler;
  }
  return std::make_shared<StandbyAPIHandler>();
}

std::string SettingsGetter::getSupportURL() const { return serviceEndpoints().supportURL; }
std::string SettingsGetter::getInviteURL() const { return serviceEndpoints().inviteURL; }
std::string SettingsGetter::getCopyright() const { return serviceEndpoints().copyright; }
std::string SettingsGetter::getStaticServer() const { return staticServer(); }

std::string SettingsGetter::getDownloadNote() const {
  return "<div class=\"border-button\"><p class=\"downloadPagePrimaryText\" "
         "style=\"font-size: 14px; margin-top: 10px; line-height: 1.2;\">"
         "<span data-i18n=\"Download:downloadFooter.message\">PS: Wishing you a great day! Download your free "
         "file sharing app at</span> <a href=\"" +
         serviceEndpoints().releasePageURL + "\" target=\"_blank\" rel=\"noopener\">" +
         serviceEndpoints().releasePageURL + "</a><span data-i18n=\"Common:period\">.</span></p></div>";
}

// Only fields set in the policy are pushed, in the order ICE, port mapping, hosts; an empty policy
// gives a handle with no removers. Each remover captures this, so the SettingsGetter must outlive
// the handle.
NetworkPolicyOverride SettingsGetter::overrideNetworkPolicy(const NetworkPolicy& policy) {
  NetworkPolicyOverride handle(this);
  if (policy.iceServerEntries) {
    auto record = iceServerEntries_.override(*policy.iceServerEntries);
    // The record names this push; removal goes back through the same stack, which throws when
    // called from a context that did not push it.
    handle.removers_.push_back([this, record] { iceServerEntries_.remove(record); });
  }
  if (policy.portMappingEnabled) {
    auto record = portMappingEnabled_.override(*policy.portMappingEnabled);
    handle.removers_.push_back([this, record] { portMappingEnabled_.remove(record); });
  }
  if (policy.directConnectionHosts) {
    auto record = directConnectionHosts_.override(*policy.directConnectionHosts);
    handle.removers_.push_back([this, record] { directConnectionHosts_.remove(record); });
  }
  return handle;
}

// Without an override, port mapping defaults to on.
bool SettingsGetter::portMappingEnabled() const { return portMappingEnabled_.resolve(true); }

std::optional<std::vector<std::string>> SettingsGetter::directConnectionHosts() const {
  // Returns a copy of the top override; absent means no override is active, which differs from an
  // empty host list.
  if (const auto* hosts = directConnectionHosts_.top()) return *hosts;
  return std::nullopt;
}

const core::Array& SettingsGetter::builtinICEServers() {
  static const core::Array servers{
      core::Object{{"urls", "stun:stun.l.google.com:19302"}},
      core::Object{{"urls", "stun:stun1.l.google.com:19302"}},
      core::Object{{"urls", "stun:stun.cloudflare.com:3478"}},
      core::Object{{"urls", "stun:global.stun.twilio.com:3478"}},
  };
  return servers;
}

core::Array SettingsGetter::getICEServerEntries(const std::optional<std::filesystem::path>& configPath) const {
  // An override is returned as it is, even when empty, and is not checked entry by entry.
  if (const auto* entries = iceServerEntries_.top()) return *entries;
  std::filesystem::path path =
      configPath ? *configPath
                 : storage::StorageLocator::instance().findConfig("ice.json", {.prefer = storage::Location::CURRENT});
  core::Value servers;
  std::error_code ec;
  // A missing file skips reading; read and parse errors are logged. In both cases servers stays
  // null and the built-in list is returned.
  if (std::filesystem::exists(path, ec)) {
    try {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot open file");
      std::stringstream ss;
      ss << in.rdbuf();
      core::Value doc = core::parseJSON(ss.str());
      if (!doc.isObject()) throw std::runtime_error("top level is not an object");
      servers = doc.asObject().get("ice_servers");
    } catch (const std::exception& e) {
      log().warning("Failed to load WebRTC config from {}, using built-in defaults: {}", path.string(), e.what());
    }
  }
  // Also covers an ice_servers key that is absent or not an array, e.g. {"ice_servers": "stun:x"}.
  if (!servers.isArray()) return builtinICEServers();
  core::Array usable;
  for (const auto& entry : servers.asArray()) {
    bool ok = false;
    if (entry.isObject()) {
      const core::Value& urls = entry.asObject().get("urls");
      // Kept when urls is a non-empty string or a non-empty array; the elements of an array are
      // not checked here, and other keys such as credentials pass through unchanged.
      ok = (urls.isString() && !urls.asString().empty()) || (urls.isArray() && !urls.asArray().empty());
    }
    if (ok) {
      usable.push_back(entry);
    } else {
      log().warning("Skipping invalid ICE server entry {} in {}", entry.toString(), path.string());
    }
  }
  // If every entry was rejected, e.g. [{"urls": ""}, 5], the built-in list is returned instead of
  // an empty one.
  if (usable.empty()) {
    log().warning("No usable ice_servers in {}, using built-in defaults", path.string());
    return builtinICEServers();
  }
  return usable;
}

std::vector<std::string> SettingsGetter::getSTUNServerURLs(
    const std::optional<std::filesystem::path>& configPath) const {
  std::vector<std::string> out;
  for (const auto& entry : getICEServerEntries(configPath)) {
    const core::Value& urls = entry.asObject().get("urls");
    core::Array list;
    if (urls.isString()) {
      list.push_back(urls);
    } else if (urls.isArray()) {
      list = urls.asArray();
    } else {
      log().warning("Skipping ICE server with invalid URLs {}", urls.toString());
      continue;
    }
    for (const auto& u : list) {
      if (!u.isString()) continue;
      // The prefix is compared case-insensitively, so "STUN:a.test:1" counts; TURN URLs and
      // non-string elements are dropped.
      std::string lower = u.asString().substr(0, 5);
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower == "stun:") out.push_back(u.asString());
    }
  }
  return out;
}

}  // namespace ovd::config
