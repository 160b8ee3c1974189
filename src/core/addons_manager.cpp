/*
 * Decides which add-ons are enabled and loads them from a process-wide registry of compiled-in
 * AddonModule entries. Configuration is read lazily from the path the locator returns, cached
 * until setConfigLocator or reset, and also fixes the list of existing add-on folders.
 * getEnabledAddons merges built-ins, extras and disabled names; loadAddon resolves requirements
 * depth-first, keeping a stack of names in progress to stop cycles, and records each outcome in
 * loaded_ or failed_. A failed name is not retried until reloadAddon or reset clears it.
 */
#include "core/addons_manager.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"

namespace ovd::core {
namespace {

Logger log() { return getLogger("ovd.addons"); }

// Function-local statics give one map and one mutex per process, created on first use.
std::map<std::string, AddonModule>& registry() {
  static std::map<std::string, AddonModule> r;
  return r;
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// An all-whitespace string becomes empty, which callers treat as no name.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

std::string typeName(const Value& v) {
  if (v.isNull()) return "null";
  if (v.isBool()) return "bool";
  if (v.isNumber()) return v.isInt() ? "int" : "float";
  if (v.isString()) return "str";
  if (v.isObject()) return "dict";
  return "list";
}

// A missing field gives an empty list; a non-array is logged and also gives empty; non-string and
// blank elements are skipped.
std::vector<std::string> nameList(const Object& o, const char* key) {
  std::vector<std::string> out;
  const Value* v = o.find(key);
  if (!v) return out;
  if (!v->isArray()) {
    log().warning("addons.json '{}' field should be an array, got: {}", key, typeName(*v));
    return out;
  }
  for (const auto& e : v->asArray()) {
    if (!e.isString()) continue;
    std::string t = trim(e.asString());
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Only a leading ~ is replaced by HOME (empty if unset), so "~/addons" becomes HOME + "/addons".
std::filesystem::path expandHome(const std::string& p) {
  if (!p.empty() && p[0] == '~') {
    std::string home = getEnv("HOME", "");
    return std::filesystem::path(home + p.substr(1));
  }
  return p;
}

}  // namespace

void AddonRegistry::add(AddonModule module) {
  std::lock_guard lock(registryMutex());
  std::string name = module.name;
  registry()[name] = std::move(module);
}

// The pointer refers to the map node, which std::map keeps in place until that name is removed;
// the lock covers only the lookup.
const AddonModule* AddonRegistry::find(const std::string& name) {
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

void AddonRegistry::remove(const std::string& name) {
  std::lock_guard lock(registryMutex());
  registry().erase(name);
}

const std::vector<std::string>& AddonsManager::builtinAddons() {
  static const std::vector<std::string> list{"API",   "Features", "Brand", "Upload", "Tunnels",
                                             "ShellIntegration", "Database", "GUI", "Preview"};
  return list;
}

void AddonsManager::setConfigLocator(std::function<std::filesystem::path()> locator) {
  locator_ = std::move(locator);
  config_.reset();
}

// A file is read only if a locator is set and names an existing regular file; JSON errors leave
// found false and log at debug level, other exceptions at warning.
const AddonsManager::Config& AddonsManager::config() {
  if (config_) return *config_;
  Config c;
  if (locator_) {
    c.path = locator_();
    std::error_code ec;
    if (!c.path.empty() && std::filesystem::is_regular_file(c.path, ec)) {
      try {
        std::ifstream in(c.path, std::ios::binary);
        if (!in) throw JSONError("cannot open " + c.path.string());
        std::stringstream ss;
        ss << in.rdbuf();
        Value v = parseJSON(ss.str());
        if (v.isObject()) {
          c.found = true;
          c.disabled = nameList(v.asObject(), "disabled");
          c.extraAddons = nameList(v.asObject(), "extra_addons");
          c.addonFolders = nameList(v.asObject(), "addon_folders");
        } else {
          log().debug("Could not read addons.json config: top level is not an object");
        }
      } catch (const JSONError& e) {
        log().debug("Could not read addons.json config: {}", e.what());
      } catch (const std::exception& e) {
        log().warning("Unexpected error reading addons.json config: {}", e.what());
      }
    }
  }
  // Search folders are kept for add-on assets; no code is ever loaded from them.
  folders_.clear();
  // Candidates are the addon_folders entries in order, made absolute, then the addons folder
  // beside the configuration path even if the file was absent; only existing directories are kept,
  // once each.
  std::vector<std::filesystem::path> candidates;
  for (const auto& f : c.addonFolders) candidates.push_back(std::filesystem::absolute(expandHome(f)));
  if (!c.path.empty()) candidates.push_back(c.path.parent_path() / "addons");
  for (const auto& f : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(f, ec) &&
        std::find(folders_.begin(), folders_.end(), f) == folders_.end())
      folders_.push_back(f);
  }
  // Cached even when nothing was found, so the file is not read again until setConfigLocator or
  // reset.
  config_ = std::move(c);
  return *config_;
}

std::vector<std::string> AddonsManager::getEnabledAddons() {
  const Config& c = config();
  std::vector<std::string> names = builtinAddons();
  // Extras are appended after the built-ins; e.g. extras ["Foo", "GUI"] add only Foo.
  for (const auto& extra : c.extraAddons) {
    if (std::find(names.begin(), names.end(), extra) == names.end()) names.push_back(extra);
  }
  std::vector<std::string> disabled = c.disabled;
  // DISABLE_ADDONS counts only when no configuration object was read; " GUI, ,Preview" disables
  // GUI and Preview, skipping the blank item.
  if (!c.found) {
    std::string env = getEnv("DISABLE_ADDONS", "");
    std::stringstream ss(env);
    for (std::string item; std::getline(ss, item, ',');) {
      item = trim(item);
      if (!item.empty()) disabled.push_back(item);
    }
  }
  std::vector<std::string> enabled;
  std::vector<std::string> removed;
  for (const auto& n : names) {
    if (std::find(disabled.begin(), disabled.end(), n) != disabled.end()) {
      removed.push_back(n);
    } else {
      enabled.push_back(n);
    }
  }
  if (!removed.empty()) {
    // Sorting affects only the log line; the result keeps built-in order, then extras.
    std::sort(removed.begin(), removed.end());
    log().info("Disabled addons: {}", joined(removed));
  }
  return enabled;
}

bool AddonsManager::isAddonLoaded(const std::string& name) const {
  return std::find(loaded_.begin(), loaded_.end(), name) != loaded_.end();
}

bool AddonsManager::loadAddon(const std::string& name) {
  std::vector<std::string> loading;
  return loadAddon(name, loading);
}

// `loading` holds the names whose requirements are being resolved, outermost first.
bool AddonsManager::loadAddon(const std::string& name, std::vector<std::string>& loading) {
  if (isAddonLoaded(name)) return true;
  // An earlier failure is returned as false again without retrying.
  for (const auto& f : failed_) {
    if (f.name == name) return false;
  }
  const AddonModule* module = AddonRegistry::find(name);
  if (!module) {
    std::string message = "No module named 'addons." + name + "'";
    failed_.push_back({name, message, MODULE_NOT_FOUND});
    log().debug("Failed to load addon {}: {}", name, message);
    return false;
  }
  // A requirement cycle counts as a missing requirement rather than recursing forever.
  if (std::find(loading.begin(), loading.end(), name) != loading.end()) return false;
  loading.push_back(name);

  if (!module->requiredAddons.empty()) {
    std::vector<std::string> enabled = getEnabledAddons();
    std::vector<std::string> missing;
    for (const auto& req : module->requiredAddons) {
      bool isEnabled = std::find(enabled.begin(), enabled.end(), req) != enabled.end();
      // A disabled requirement counts as missing without any load attempt.
      if (!isEnabled || (!isAddonLoaded(req) && !loadAddon(req, loading))) missing.push_back(req);
    }
    if (!missing.empty()) {
      std::string message = "Addon " + name + " requires unavailable addons: " + joined(missing) +
                            ". Required: " + joined(module->requiredAddons);
      log().warning("{}", message);
      failed_.push_back({name, message, std::nullopt});
      // Every exit after the push pops the name so the stack matches the call depth.
      loading.pop_back();
      return false;
    }
  }

  try {
    if (module->load) module->load();
  } catch (const std::exception& e) {
    log().exception("Failed to load addon " + name, e);
    failed_.push_back({name, e.what(), "Exception"});
    loading.pop_back();
    // The failure is already recorded when the exception is rethrown, which happens only for
    // RAISE_EXCEPTION exactly "True".
    if (getEnv("RAISE_EXCEPTION", "") == "True") throw;
    return false;
  }
  loading.pop_back();
  // Appended on completion, so requirements precede the add-ons that need them.
  loaded_.push_back(name);
  log().info("Successfully loaded addon: {}", name);
  return true;
}

void AddonsManager::loadAllAddons() {
  for (const auto& name : getEnabledAddons()) loadAddon(name);
  if (!failed_.empty()) {
    std::vector<std::string> names;
    for (const auto& f : failed_) names.push_back(f.name);
    log().debug("Failed addons: {}", joined(names));
  }
}

// Objects are handed out only for add-ons this manager has loaded, even when the module is
// registered.
const std::any* AddonsManager::findObject(const std::string& name, const std::string& objectName) const {
  if (!isAddonLoaded(name)) return nullptr;
  const AddonModule* module = AddonRegistry::find(name);
  if (!module) return nullptr;
  auto it = module->objects.find(objectName);
  return it == module->objects.end() ? nullptr : &it->second;
}

// Clears only this name's loaded and failed state, then runs its load function again; rethrown
// load exceptions are caught and logged here.
bool AddonsManager::reloadAddon(const std::string& name) {
  try {
    std::erase(loaded_, name);
    std::erase_if(failed_, [&](const AddonFailure& f) { return f.name == name; });
    return loadAddon(name);
  } catch (const std::exception& e) {
    log().error("Failed to reload addon {}: {}", name, e.what());
    return false;
  }
}

// The locator is kept, so the next config() call rereads the file.
void AddonsManager::reset() {
  loaded_.clear();
  failed_.clear();
  config_.reset();
  folders_.clear();
}

}  // namespace ovd::core
