/*
 * Renders Mustache templates from a folder with the kainjow engine, converting core JSON values
 * into engine data. TemplateEnvironment reads template sources by name, keeps them confined to its
 * folder and caches them. Its render builds one data tree from the globals and then the context,
 * loads referenced partials as string values, and renders with engine escaping turned off, because
 * strings are escaped during conversion unless their key is in htmlKeys. TemplateMixin shares one
 * environment per folder and one set of globals per cache key through a process-wide registry
 * guarded by a single mutex.
 */
#include "http/template_mixin.h"

#include <kainjow/mustache.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace ovd::http {

namespace fs = std::filesystem;
namespace mstch = kainjow::mustache;

namespace {

// Partials nested deeper than this many levels are not loaded.
constexpr int MAX_PARTIAL_DEPTH = 8;

// One overlay per cache key: its environment and its globals.
struct Overlay {
  std::shared_ptr<TemplateEnvironment> environment;
  core::Object globals;
};

struct Registry {
  std::mutex mutex;                                                          // guards both maps
  std::map<std::string, std::shared_ptr<TemplateEnvironment>> environments;  // by folder
  std::map<std::string, Overlay> overlays;                                   // by cache key
};

// A function-local static, created once on the first call.
Registry& registry() {
  static Registry r;
  return r;
}

std::string numberText(const core::Value& v) {
  // Integers are written in decimal; other numbers use their JSON text.
  if (v.isInt()) return std::to_string(v.asInt());
  return core::dumpJSON(v);
}

// With raw set, strings are not escaped, and the flag carries into nested arrays and objects, so
// every string under an HTML key stays raw. Null becomes false, which makes a section skip.
mstch::data toData(const core::Value& v, bool raw) {
  if (v.isNull()) return mstch::data(false);
  if (v.isBool()) return mstch::data(v.asBool());
  if (v.isNumber()) return mstch::data(numberText(v));
  if (v.isString()) return mstch::data(raw ? v.asString() : escapeHTML(v.asString()));
  if (v.isArray()) {
    mstch::data list{mstch::data::type::list};
    for (const auto& item : v.asArray()) list.push_back(toData(item, raw));
    return list;
  }
  if (v.isObject()) {
    mstch::data object{mstch::data::type::object};
    for (const auto& [key, value] : v.asObject()) object.set(key, toData(value, raw));
    return object;
  }
  return mstch::data(false);  // opaque references render as nothing
}

// The names of the partials a template text refers to ("{{> name}}").
std::set<std::string> partialNames(const std::string& text) {
  std::set<std::string> names;
  size_t pos = 0;
  while ((pos = text.find("{{>", pos)) != std::string::npos) {
    size_t end = text.find("}}", pos + 3);
    if (end == std::string::npos) break;
    std::string name = text.substr(pos + 3, end - pos - 3);
    size_t first = name.find_first_not_of(" \t");
    size_t last = name.find_last_not_of(" \t");
    if (first != std::string::npos) names.insert(name.substr(first, last - first + 1));
    pos = end + 2;
  }
  return names;
}

}  // namespace

std::string escapeHTML(std::string_view text) {
  std::string out;
  // Reserves an eighth more than the input as room for entity growth.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

TemplateEnvironment::TemplateEnvironment(fs::path directory) : directory_(std::move(directory)) {}

// The cache is checked under the lock, but the file is read outside it so a slow read does not
// block other names.
std::string TemplateEnvironment::source(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(name);
    if (it != sources_.end()) return it->second;
  }
  fs::path relative(name);
  // Refuses empty or absolute names, NUL, backslash, and any "." or ".." component.
  bool safe = !name.empty() && relative.is_relative() && name.find('\0') == std::string::npos &&
              name.find('\\') == std::string::npos;
  for (const auto& part : relative) {
    if (part == ".." || part == ".") safe = false;
  }
  if (!safe) throw TemplateError("Invalid template name: " + name);
  // The real path must stay inside the real folder (links resolved).
  char* realDir = ::realpath(directory_.c_str(), nullptr);
  char* realFile = ::realpath((directory_ / relative).c_str(), nullptr);
  // A path that cannot be resolved becomes empty and fails the check below as not found.
  std::string dirText = realDir ? realDir : "";
  std::string fileText = realFile ? realFile : "";
  std::free(realDir);
  std::free(realFile);
  // The same confinement rule as static lookup: the file must lie strictly below the folder,
  // followed by a '/'.
  if (dirText.empty() || fileText.size() <= dirText.size() ||
      fileText.compare(0, dirText.size(), dirText) != 0 || fileText[dirText.size()] != '/') {
    throw TemplateError("Template not found: " + name);
  }
  // Read in binary so the bytes reach the engine unchanged.
  std::ifstream in(fileText, std::ios::binary);
  if (!in) throw TemplateError("Template not found: " + name);
  std::ostringstream text;
  text << in.rdbuf();
  // Two threads may read the same file at once; the last one wins, harmlessly.
  std::lock_guard lock(mutex_);
  return sources_[name] = text.str();
}

std::string TemplateEnvironment::render(const std::string& name, const core::Object& globals,
                                        const core::Object& context, const std::set<std::string>& htmlKeys) {
  std::string text = source(name);
  mstch::data root{mstch::data::type::object};
  // Globals are set first and the context second, so a context key overwrites a global of the same
  // name.
  for (const auto* layer : {&globals, &context}) {
    for (const auto& [key, value] : *layer) root.set(key, toData(value, htmlKeys.count(key) > 0));
  }
  // Partials, breadth first, as strings under their own names (context keys
  // of the same name win).
  std::set<std::string> pending = partialNames(text);
  std::set<std::string> loaded;
  for (int depth = 0; depth < MAX_PARTIAL_DEPTH && !pending.empty(); ++depth) {
    std::set<std::string> next;
    for (const auto& partial : pending) {
      // A partial name that a context or global key provides is not loaded from a file. Names
      // already loaded are skipped, which also ends cycles.
      if (loaded.count(partial) || context.contains(partial) || globals.contains(partial)) continue;
      // Throws TemplateError when the partial file is missing or its name is invalid.
      std::string partialText = source(partial);
      root.set(partial, mstch::data(partialText));
      loaded.insert(partial);
      for (auto& n : partialNames(partialText)) next.insert(n);
    }
    pending.swap(next);
  }

  mstch::mustache tmpl{text};
  // Values arrive escaped already (see toData); the engine must not do it twice.
  tmpl.set_custom_escape([](const std::string& s) { return s; });
  // Checked both after parsing and after rendering, since either step can mark the template
  // invalid.
  if (!tmpl.is_valid()) throw TemplateError("Template " + name + ": " + tmpl.error_message());
  std::string out = tmpl.render(root);
  if (!tmpl.is_valid()) throw TemplateError("Template " + name + ": " + tmpl.error_message());
  return out;
}

std::string TemplateMixin::renderTemplate(const std::string& name, const core::Object& context) const {
  const fs::path directory = templateDirectory();
  const std::string key = templateCacheKey();
  std::shared_ptr<TemplateEnvironment> environment;
  core::Object globals;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& env = r.environments[directory.string()];
    // One environment per folder path, created on first use and shared by every cache key that
    // uses that folder.
    if (!env) env = std::make_shared<TemplateEnvironment>(directory);
    Overlay& overlay = r.overlays[key];
    overlay.environment = env;
    environment = env;
    // The globals are copied, so a later update does not change a render already under way.
    globals = overlay.globals;
  }
  return environment->render(name, globals, context, templateHTMLKeys());
}

void TemplateMixin::updateTemplateGlobals(const core::Object& values) const {
  const std::string key = templateCacheKey();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Creates the overlay if it is absent and merges the values in, overwriting keys that repeat.
  Overlay& overlay = r.overlays[key];
  for (const auto& [key, value] : values) overlay.globals.set(key, value);
}

std::shared_ptr<TemplateEnvironment> TemplateMixin::templateEnvironment() const {
  const std::string key = templateCacheKey();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.overlays.find(key);
  // Null until renderTemplate has run for this key; an overlay created only by
  // updateTemplateGlobals has no environment.
  return it == r.overlays.end() ? nullptr : it->second.environment;
}

}  // namespace ovd::http
