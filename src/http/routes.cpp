// Compiles and runs route patterns with PCRE2 and keeps per-method route tables. A RoutePattern
// compiles once and keeps its named-group table, so each match only reads the captured ranges of
// those groups. RouteTable::resolve tries exact paths before patterns, and PathResolverMixin sends
// each of its five methods to its own table and records named routes. buildRouteURL turns a
// pattern's source back into a URL by filling in its simple named groups.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "http/routes.h"

#include <pcre2.h>

#include <atomic>
#include <cctype>
#include <stdexcept>

namespace ovd::http {

// The counter only has to hand out distinct numbers, so relaxed ordering is enough; fetch_add
// returns the old value, so the first identity is "f:1".
std::string RouteHandler::freshIdentity() {
  static std::atomic<uint64_t> counter{0};
  return "f:" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

RoutePattern::RoutePattern(std::string source) : source_(std::move(source)) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // PCRE2_MATCH_INVALID_UTF lets paths that are not valid UTF-8 be matched instead of rejected as
  // a whole.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw std::invalid_argument("Invalid route pattern " + source_ + " at offset " +
                                std::to_string(errorOffset) + ": " + reinterpret_cast<const char*>(message));
  }
  // The shared_ptr<void> with a pcre2_code_free deleter lets copies of the pattern share the
  // compiled code and frees it with the last copy.
  code_ = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });

  uint32_t count = 0;
  uint32_t entrySize = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entrySize);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  // In the 8-bit library each name-table entry is a two-byte big-endian group number followed by
  // the NUL-terminated name, padded to entrySize. For example, bytes 0x00 0x03 "id" map group 3 to
  // "id".
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + i * entrySize;
    int group = (entry[0] << 8) | entry[1];
    names_.emplace_back(group, std::string(reinterpret_cast<const char*>(entry + 2)));
  }
}

std::optional<RouteParams> RoutePattern::matchPrefix(std::string_view path) const {
  auto* code = static_cast<pcre2_code*>(code_.get());
  // The match data is made per call, so concurrent matches on one shared pattern never share
  // state.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(path.data()), path.size(), 0, PCRE2_ANCHORED,
                       data.get(), nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a match error (treated alike)
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  RouteParams params;
  for (const auto& [group, name] : names_) {
    // Groups the ovector cannot hold and groups left unset by this match are skipped, so params
    // only holds groups that took part.
    if (static_cast<uint32_t>(group) >= pairs) continue;
    PCRE2_SIZE begin = ovector[2 * group];
    PCRE2_SIZE end = ovector[2 * group + 1];
    if (begin == PCRE2_UNSET || end == PCRE2_UNSET) continue;
    // Of duplicate names ("(?J)"), the first group that took part wins.
    params.emplace(name, std::string(path.substr(begin, end - begin)));
  }
  return params;
}

// This is a linear scan using RouteKey equality, so the exact path "/a" and a pattern with source
// "/a" count as different keys.
const RouteHandler* RouteTable::find(const RouteKey& key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return &entry.handler;
  }
  return nullptr;
}

bool RouteTable::add(std::string_view method, RouteKey key, RouteHandler handler) {
  if (const RouteHandler* existing = find(key)) {
    if (existing->sameAs(handler)) return false;
    throw RouteConflictError("Route conflict: " + key.text() + " is already mapped for " +
                             std::string(method));
  }
  entries_.push_back({std::move(key), std::move(handler)});
  return true;
}

// Exact keys get their own pass first, so the path "/api" reaches an exact "/api" entry even when
// a pattern matching "/api" was added earlier.
std::optional<RouteMatch> RouteTable::resolve(std::string_view path) const {
  for (const auto& entry : entries_) {
    if (!entry.key.isPattern() && entry.key.text() == path)
      return RouteMatch{entry.handler, {}, entry.key.text()};
  }
  for (const auto& entry : entries_) {
    if (!entry.key.isPattern()) continue;
    if (auto params = entry.key.pattern()->matchPrefix(path)) {
      return RouteMatch{entry.handler, std::move(*params), entry.key.text()};
    }
  }
  return std::nullopt;
}

// The const overload does the lookup. This object was reached through a non-const this, so casting
// away const from the returned table is valid.
RouteTable& PathResolverMixin::routes(std::string_view method) {
  return const_cast<RouteTable&>(static_cast<const PathResolverMixin*>(this)->routes(method));
}

const RouteTable& PathResolverMixin::routes(std::string_view method) const {
  if (method == "GET") return get_;
  if (method == "HEAD") return head_;
  if (method == "POST") return post_;
  if (method == "DELETE") return delete_;
  if (method == "PUT") return put_;
  throw std::invalid_argument("No route table for method " + std::string(method));
}

void PathResolverMixin::mapRoute(std::string_view method, RouteKey key, RouteHandler handler,
                                 std::optional<std::string> name) {
  // The text is copied before `key` is moved into the table. If add() throws, no name is recorded;
  // if it returns false for an identical mapping, the name is still set.
  std::string text = key.text();
  routes(method).add(method, std::move(key), std::move(handler));
  if (name) reversePaths_[*name] = std::move(text);
}

void PathResolverMixin::mapGETRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name) {
  mapRoute("GET", std::move(key), std::move(handler), std::move(name));
}
void PathResolverMixin::mapHEADRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name) {
  mapRoute("HEAD", std::move(key), std::move(handler), std::move(name));
}
void PathResolverMixin::mapPOSTRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name) {
  mapRoute("POST", std::move(key), std::move(handler), std::move(name));
}
void PathResolverMixin::mapDELETERoute(RouteKey key, RouteHandler handler, std::optional<std::string> name) {
  mapRoute("DELETE", std::move(key), std::move(handler), std::move(name));
}
void PathResolverMixin::mapPUTRoute(RouteKey key, RouteHandler handler, std::optional<std::string> name) {
  mapRoute("PUT", std::move(key), std::move(handler), std::move(name));
}

std::optional<RouteMatch> PathResolverMixin::resolveHandler(std::string_view method,
                                                            std::string_view path) const {
  // The method is checked here so that other methods give an absent result instead of the
  // exception routes() would throw.
  if (method != "GET" && method != "HEAD" && method != "POST" && method != "DELETE" && method != "PUT") {
    return std::nullopt;
  }
  return routes(method).resolve(path);
}

std::string buildRouteURL(std::string_view patternSource, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < patternSource.size()) {
    size_t open = patternSource.find("(?P<", pos);
    if (open == std::string_view::npos) break;
    // `close` is the first parenthesis after the name. The group counts as simple only when that
    // is ")" (no nesting) and the name is letters, digits or underscores.
    size_t nameEnd = patternSource.find('>', open + 4);
    size_t close =
        nameEnd == std::string_view::npos ? nameEnd : patternSource.find_first_of("()", nameEnd + 1);
    std::string_view name = nameEnd == std::string_view::npos
                                ? std::string_view{}
                                : patternSource.substr(open + 4, nameEnd - open - 4);
    bool simple = !name.empty() && close != std::string_view::npos && patternSource[close] == ')';
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) simple = false;
    }
    if (!simple) {
      // Not a group this function replaces: keep it as written.
      out.append(patternSource.substr(pos, open + 4 - pos));
      pos = open + 4;
      continue;
    }
    auto it = values.find(std::string(name));
    if (it == values.end()) throw std::invalid_argument("No value for route parameter " + std::string(name));
    // For example, "^/user/(?P<id>\d+)$" with id "42" gives "^/user/42$". Values are inserted as
    // given, without escaping.
    out.append(patternSource.substr(pos, open - pos));
    out.append(it->second);
    pos = close + 1;
  }
  // After the tail is copied, trailing "$" characters are stripped, so the example above ends as
  // "^/user/42". A leading "^" is kept.
  out.append(patternSource.substr(pos));
  while (!out.empty() && out.back() == '$') out.pop_back();
  return out;
}

}  // namespace ovd::http
