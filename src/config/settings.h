// SettingsGetter: how the program runs and what it may use.
//
// Constructed once by the program entry (instance() before that throws
// "Get SettingsGetter before initialized it."). Construction loads every
// enabled add-on. Read from any thread; only the network-policy override
// stacks change afterwards, and those are per thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.h"
#include "config/feature_manager.h"
#include "config/network_policy.h"
#include "core/singleton.h"
#include "core/value.h"

namespace ovd::config {

struct SettingsOptions {
  ExecutionMode exeMode = ExecutionMode::DEVELOPMENT;
  std::filesystem::path baseDir;  // empty = none
  std::string staticRoot{DEFAULT_STATIC_ROOT};
  std::string platform;  // "Linux", "Darwin", "Windows"
  std::filesystem::path exePath;
  std::vector<std::string> arguments;  // the process arguments, for isCLIMode()
};

// Factories an add-on may export under these names.
using FeatureManagerFactory = std::function<std::shared_ptr<FeatureManager>()>;
using APIHandlerFactory = std::function<std::shared_ptr<APIHandler>(const std::optional<std::string>& apiType)>;

class SettingsGetter;

// Handle of an active network-policy override; releasing it (explicitly or
// when it goes out of scope) removes the overrides in reverse order.
class NetworkPolicyOverride {
 public:
  NetworkPolicyOverride(NetworkPolicyOverride&& other) noexcept;
  NetworkPolicyOverride& operator=(NetworkPolicyOverride&&) = delete;
  ~NetworkPolicyOverride();
  // Throws OverrideError "Runtime network policy override is not active" when
  // already released.
  void release();

 private:
  friend class SettingsGetter;
  explicit NetworkPolicyOverride(SettingsGetter* settings) : settings_(settings) {}
  SettingsGetter* settings_;
  bool active_ = true;
  std::vector<std::function<void()>> removers_;  // in push order
};

class SettingsGetter : public core::Singleton<SettingsGetter> {
 public:
  static constexpr bool kLazyConstruction = false;
  static const char* notCreatedError() { return "Get SettingsGetter before initialized it."; }

  ExecutionMode exeMode() const { return options_.exeMode; }
  const std::filesystem::path& baseDir() const { return options_.baseDir; }
  const std::filesystem::path& staticRoot() const { return staticRoot_; }
  const std::filesystem::path& exePath() const { return options_.exePath; }
  const std::string& platform() const { return options_.platform; }

  bool isRunOnExecutable() const { return exeMode() == ExecutionMode::EXECUTABLE; }
  bool isRunOnCosmopolitanLibc() const { return exeMode() == ExecutionMode::COSMOPOLITAN_LIBC; }
  bool isRunOnDevelopment() const { return exeMode() == ExecutionMode::DEVELOPMENT; }
  bool isWindows() const { return platform() == "Windows"; }
  bool isLinux() const { return platform() == "Linux"; }
  bool isDarwin() const { return platform() == "Darwin"; }

  // Full path of an executable on PATH; absent when not found or empty.
  std::optional<std::filesystem::path> which(const std::string& binary) const;

  bool hasSupport(const std::string& addonName) const;
  bool hasGUISupport() const { return hasSupport("GUI"); }
  bool hasUploadSupport() const { return hasSupport("Upload"); }
  bool hasFeaturesSupport() const { return hasSupport("Features"); }
  bool hasTunnelsSupport() const { return hasSupport("Tunnels"); }
  // True with --cli among the arguments, or without the GUI add-on.
  bool isCLIMode() const;

  // Never null: the Features add-on's manager, else the built-in default.
  FeatureManager& getFeatureManager();
  std::shared_ptr<APIHandler> getAPIHandler(const std::optional<std::string>& apiType = std::nullopt);

  std::string getSupportURL() const;
  std::string getInviteURL() const;
  std::string getCopyright() const;
  std::string getDownloadNote() const;  // an HTML block
  std::string getStaticServer() const;

  // Activates a policy for the current thread (and threads handed its context).
  NetworkPolicyOverride overrideNetworkPolicy(const NetworkPolicy& policy);
  bool portMappingEnabled() const;
  std::optional<std::vector<std::string>> directConnectionHosts() const;
  // ICE server maps: an active override, else ice.json, else built-in STUN servers.
  core::Array getICEServerEntries(const std::optional<std::filesystem::path>& configPath = std::nullopt) const;
  std::vector<std::string> getSTUNServerURLs(
      const std::optional<std::filesystem::path>& configPath = std::nullopt) const;

  static const core::Array& builtinICEServers();

 private:
  friend class core::Singleton<SettingsGetter>;
  friend class NetworkPolicyOverride;
  explicit SettingsGetter(SettingsOptions options);

  SettingsOptions options_;
  std::filesystem::path staticRoot_;
  RuntimeSettingOverrideStack<core::Array> iceServerEntries_{"iceServerEntries"};
  RuntimeSettingOverrideStack<bool> portMappingEnabled_{"portMappingEnabled"};
  RuntimeSettingOverrideStack<std::vector<std::string>> directConnectionHosts_{"directConnectionHosts"};

  std::mutex featureMutex_;  // guards featureManager_
  std::shared_ptr<FeatureManager> featureManager_;
};

}  // namespace ovd::config
