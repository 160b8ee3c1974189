// Page templates (mustache) with escaping enforced by the data: every value
// is HTML-escaped once before rendering, except the top-level keys a host
// lists as HTML, so "{{x}}" and "{{{x}}}" render the same safe text and a
// template cannot turn escaping off by accident.
//
// Values: strings as they are (escaped), integers and floats as decimal
// text, booleans and null as mustache truth values (they print nothing),
// arrays as lists and objects as nested contexts. Partials "{{> name}}" load
// another template of the same folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/value.h"

namespace ovd::http {

// A template that cannot be found, read or rendered.
class TemplateError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// &, <, >, " and ' as character references.
std::string escapeHTML(std::string_view text);

// The templates of one folder, read on first use and then kept. Shared by
// every host that renders from that folder; thread-safe.
class TemplateEnvironment {
 public:
  explicit TemplateEnvironment(std::filesystem::path directory);
  const std::filesystem::path& directory() const { return directory_; }

  // The text of template `name` (a relative path inside the folder). Throws
  // TemplateError for a name that leaves the folder or a file that cannot be
  // read.
  std::string source(const std::string& name);

  // Renders template `name` with `context` over `globals` (context wins);
  // keys in `htmlKeys` render raw. Throws TemplateError.
  std::string render(const std::string& name, const core::Object& globals, const core::Object& context,
                     const std::set<std::string>& htmlKeys);

 private:
  std::filesystem::path directory_;
  std::mutex mutex_;  // guards sources_
  std::map<std::string, std::string> sources_;
};

// Rendering for a host (a request handler): the host names its folder and,
// optionally, a cache key; hosts with the same key share globals, hosts with
// different keys never see each other's.
class TemplateMixin {
 public:
  virtual ~TemplateMixin() = default;

  // Renders `name` with `context` (and the globals of this host's key) as
  // UTF-8 text. Throws TemplateError.
  std::string renderTemplate(const std::string& name, const core::Object& context = {}) const;
  // Adds values visible to every later rendering under this host's key.
  void updateTemplateGlobals(const core::Object& values) const;
  // The folder's environment when one was built (by a rendering), else null.
  std::shared_ptr<TemplateEnvironment> templateEnvironment() const;

 protected:
  virtual std::filesystem::path templateDirectory() const = 0;
  // Default: the template folder.
  virtual std::string templateCacheKey() const { return templateDirectory().string(); }
  // Top-level keys whose values are HTML by design and render raw.
  virtual std::set<std::string> templateHTMLKeys() const { return {}; }
};

}  // namespace ovd::http
