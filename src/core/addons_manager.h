// Add-ons: optional parts of the program, compiled in and enabled by name.
//
// Every add-on is an AddonModule registered in the AddonRegistry by the
// program's start-up code (nothing is loaded from disk). The built-in list,
// the `addons.json` configuration (`disabled`, `extra_addons`,
// `addon_folders`) and DISABLE_ADDONS decide which are enabled; loadAllAddons
// loads them in list order, loading required add-ons first. Used from the main
// thread during start-up only.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/singleton.h"
#include "core/value.h"

namespace ovd::core {

struct AddonModule {
  std::string name;
  std::vector<std::string> requiredAddons;  // add-ons that must be enabled and loaded first
  std::function<void()> load;             // subscribes observers, attaches operations
  std::map<std::string, std::any> objects;  // factories and constants handed out by name
};

// The compiled-in modules, by name.
class AddonRegistry {
 public:
  static void add(AddonModule module);
  static const AddonModule* find(const std::string& name);
  static void remove(const std::string& name);  // tests only
};

struct AddonFailure {
  std::string name;
  std::string message;
  std::optional<std::string> errorKind;  // absent for a missing requirement
};

inline constexpr const char* MODULE_NOT_FOUND = "ModuleNotFoundError";

class AddonsManager : public Singleton<AddonsManager> {
 public:
  static const std::vector<std::string>& builtinAddons();

  // Where `addons.json` is (or would be); set by the settings before loading.
  // Without a locator no configuration file is used.
  void setConfigLocator(std::function<std::filesystem::path()> locator);

  std::vector<std::string> getEnabledAddons();
  bool loadAddon(const std::string& name);
  void loadAllAddons();
  std::vector<std::string> getLoadedAddons() const { return loaded_; }
  std::vector<AddonFailure> getFailedAddons() const { return failed_; }
  bool isAddonLoaded(const std::string& name) const;
  // Folders named by `addon_folders` (and `addons` beside the file) that exist.
  const std::vector<std::filesystem::path>& addonFolders() const { return folders_; }

  // A named object exported by a loaded add-on, or nullptr.
  template <class T>
  const T* getAddonObject(const std::string& name, const std::string& objectName) const {
    const std::any* a = findObject(name, objectName);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  bool reloadAddon(const std::string& name);
  void reset();

 private:
  friend class Singleton<AddonsManager>;
  AddonsManager() = default;

  struct Config {
    bool found = false;
    std::vector<std::string> disabled, extraAddons, addonFolders;
    std::filesystem::path path;
  };
  const Config& config();
  const std::any* findObject(const std::string& name, const std::string& objectName) const;
  bool loadAddon(const std::string& name, std::vector<std::string>& loading);

  std::function<std::filesystem::path()> locator_;
  std::optional<Config> config_;  // read once
  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> loaded_;
  std::vector<AddonFailure> failed_;
};

}  // namespace ovd::core
