// Route tables: per HTTP method, an ordered map from a route key (an exact
// path or a regular expression) to a handler, with named routes for
// building URLs back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace ovd::http {

class Request;
class Response;

// The named groups of a matching pattern route that took part in the match.
using RouteParams = std::map<std::string, std::string>;
using RouteFunction = std::function<void(Request&, Response&, const RouteParams&)>;

// Mapping a key that is already mapped to a different handler.
class RouteConflictError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// A compiled PCRE2 pattern (UTF mode; Python-style named groups
// "(?P<name>...)" work). Copies share the compiled code; matching is
// thread-safe.
class RoutePattern {
 public:
  // Throws std::invalid_argument with PCRE2's message for a bad pattern.
  explicit RoutePattern(std::string source);
  const std::string& source() const { return source_; }
  // Matches anchored at the start of `path` (a pattern that must cover the
  // whole path ends with "$"). Returns the named groups, absent when there is
  // no match (a path that is not valid UTF-8 matches where its valid parts do).
  std::optional<RouteParams> matchPrefix(std::string_view path) const;

 private:
  std::string source_;
  std::shared_ptr<void> code_;                      // pcre2_code_8
  std::vector<std::pair<int, std::string>> names_;  // group number, name
};

// A route key: an exact path text, or a pattern. Two keys are the same when
// both are texts or both are patterns with equal text (path or source).
class RouteKey {
 public:
  RouteKey(std::string path) : text_(std::move(path)) {}
  RouteKey(const char* path) : text_(path) {}
  RouteKey(RoutePattern pattern)
      : text_(pattern.source()), pattern_(std::make_shared<RoutePattern>(std::move(pattern))) {}
  bool isPattern() const { return pattern_ != nullptr; }
  // The path, or the pattern's source.
  const std::string& text() const { return text_; }
  const RoutePattern* pattern() const { return pattern_.get(); }
  friend bool operator==(const RouteKey& a, const RouteKey& b) {
    return a.isPattern() == b.isPattern() && a.text_ == b.text_;
  }

 private:
  std::string text_;
  std::shared_ptr<const RoutePattern> pattern_;
};

// A callable with an identity, so that mapping "the same handler" twice can
// be told from mapping a different one. A handler built from a function
// object is only the same as its own copies; one built with method() is the
// same as every other built from the same object and member function.
class RouteHandler {
 public:
  RouteHandler() = default;
  template <class F,
            class = std::enable_if_t<std::is_invocable_v<F&, Request&, Response&, const RouteParams&> &&
                                     !std::is_same_v<std::decay_t<F>, RouteHandler>>>
  RouteHandler(F&& fn) : fn_(std::forward<F>(fn)), identity_(freshIdentity()) {}

  template <class Host>
  static RouteHandler method(Host* host, void (Host::*member)(Request&, Response&, const RouteParams&)) {
    RouteHandler h;
    h.fn_ = [host, member](Request& rq, Response& rs, const RouteParams& p) { (host->*member)(rq, rs, p); };
    h.identity_ = "m:" + std::string(typeid(Host).name()) + ":" +
                  std::string(reinterpret_cast<const char*>(&host), sizeof host) +
                  std::string(reinterpret_cast<const char*>(&member), sizeof member);
    return h;
  }

  void operator()(Request& request, Response& response, const RouteParams& params) const {
    fn_(request, response, params);
  }
  bool sameAs(const RouteHandler& other) const { return identity_ == other.identity_; }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  static std::string freshIdentity();
  RouteFunction fn_;
  std::string identity_;
};

// A resolved route: the handler and the named groups of its pattern.
struct RouteMatch {
  RouteHandler handler;
  RouteParams params;
  std::string key;  // the matched path or pattern source
};

// One method's routes in insertion order. Not thread-safe: a table belongs
// to one handler instance.
class RouteTable {
 public:
  struct Entry {
    RouteKey key;
    RouteHandler handler;
  };

  // Adds `key` -> `handler`. The same key with the same handler again does
  // nothing (returns false); with a different handler it throws
  // RouteConflictError "Route conflict: {path} is already mapped for {method}".
  bool add(std::string_view method, RouteKey key, RouteHandler handler);
  bool contains(const RouteKey& key) const { return find(key) != nullptr; }
  const RouteHandler* find(const RouteKey& key) const;
  // Exact keys first (equal to the path), in insertion order; then pattern
  // keys in insertion order, matched at the start of the path.
  std::optional<RouteMatch> resolve(std::string_view path) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The route tables of one request handler: GET, HEAD, POST, DELETE and PUT,
// each empty at first, and the names of named routes.
class PathResolverMixin {
 public:
  virtual ~PathResolverMixin() = default;

  // Each maps `key` for its method (see RouteTable::add); with a name,
  // reversePaths()[name] becomes the path text or the pattern's source.
  void mapGETRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name = std::nullopt);
  void mapHEADRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name = std::nullopt);
  void mapPOSTRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name = std::nullopt);
  void mapDELETERoute(RouteKey key, RouteHandler handler, std::optional<std::string> name = std::nullopt);
  void mapPUTRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name = std::nullopt);
  // `method` is one of the five above (std::invalid_argument otherwise).
  void mapRoute(std::string_view method, RouteKey key, RouteHandler handler,
                std::optional<std::string> name = std::nullopt);

  std::optional<RouteMatch> resolveGETHandler(std::string_view path) const { return get_.resolve(path); }
  std::optional<RouteMatch> resolveHEADHandler(std::string_view path) const { return head_.resolve(path); }
  std::optional<RouteMatch> resolvePOSTHandler(std::string_view path) const { return post_.resolve(path); }
  std::optional<RouteMatch> resolveDELETEHandler(std::string_view path) const {
    return delete_.resolve(path);
  }
  std::optional<RouteMatch> resolvePUTHandler(std::string_view path) const { return put_.resolve(path); }
  // Absent for a method without a table as well as for an unmapped path.
  std::optional<RouteMatch> resolveHandler(std::string_view method, std::string_view path) const;

  // The table of a method; std::invalid_argument for other methods.
  RouteTable& routes(std::string_view method);
  const RouteTable& routes(std::string_view method) const;
  const std::map<std::string, std::string>& reversePaths() const { return reversePaths_; }

 private:
  RouteTable get_, head_, post_, delete_, put_;
  std::map<std::string, std::string> reversePaths_;
};

// Replaces every named group "(?P<name>...)" (without nested parentheses)
// of `patternSource` by values[name] and removes trailing "$" characters;
// a plain path comes back unchanged. Throws std::invalid_argument when a
// group has no value.
std::string buildRouteURL(std::string_view patternSource,
                          const std::map<std::string, std::string>& values = {});

}  // namespace ovd::http
