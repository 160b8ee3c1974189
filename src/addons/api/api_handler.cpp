/*
 * Sends requests to the service's HTTP API and returns their answers as JSON values. get, post and
 * put each build a Call. handle turns the Call into a URL (base, namespace, sorted query), headers
 * and a timed, size-capped request on an HTTP session, and throws HTTPStatusError on error
 * statuses. GETs with a cache time check APICache first, keyed by the full request URL, and write
 * a fresh answer back only after handle returns. DeviceAPIHandler adds signing headers through the
 * extraHeaders hook and turns 400, 401 and 403 into authentication errors. registerAPIAddon hands
 * out only the default handler through the add-on registry.
 */
#include "addons/api/api_handler.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "config/service_endpoints.h"
#include "config/settings.h"
#include "core/addons_manager.h"
#include "core/json.h"
#include "core/logging.h"
#include "crypto/signing.h"
#include "storage/atomic_file.h"
#include "storage/storage_locator.h"
#include "util/http_session.h"

namespace ovd::addons::api {
namespace {

core::Logger log() { return core::getLogger("ovd.api"); }

// Applies when a call's options give no timeout; handle converts it to whole milliseconds.
constexpr double DEFAULT_TIMEOUT_SECONDS = 30;
// Answers are small JSON documents; anything larger is refused.
constexpr size_t MAX_ANSWER_SIZE = 8 * 1024 * 1024;

std::string stripTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Strings stay as they are, null becomes empty, and booleans become capitalised "True" or "False".
// Numbers, arrays and objects become their compact JSON text.
std::string paramText(const core::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "";
  if (v.isBool()) return v.asBool() ? "True" : "False";
  return core::dumpJSON(v);
}

// Fields are joined in the object's own iteration order, unlike withParams, which sorts them. Both
// key and value are URL-encoded.
std::string encodeForm(const core::Object& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += config::urlEncode(key) + "=" + config::urlEncode(paramText(value));
  }
  return out;
}

// The URL with the parameters appended, in ascending key order.
std::string withParams(const std::string& url, const core::Object& params) {
  // With no parameters the URL comes back unchanged, without a "?".
  if (params.empty()) return url;
  // Sorting makes the result, and so the cache key, independent of the order the caller gave:
  // {b:"2", a:"1 2"} and {a:"1 2", b:"2"} both give "?a=1%202&b=2".
  std::map<std::string, std::string> sorted;
  for (const auto& [key, value] : params) sorted[key] = paramText(value);
  std::string out = url;
  // An endpoint that already carries a query, such as "version?format=json", gets "&" rather than
  // a second "?".
  out.push_back(url.find('?') == std::string::npos ? '?' : '&');
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out.push_back('&');
    first = false;
    out += config::urlEncode(key) + "=" + config::urlEncode(value);
  }
  return out;
}

// Fractional Unix seconds; this is APICache's default clock, compared against each entry's
// "expiresAt".
double wallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps only the "name=value" part before the first ";" of each Set-Cookie header, skips parts
// without "=", and joins the rest with "; ". For example, "sessionid=s3ss; Path=/; HttpOnly"
// yields "sessionid=s3ss".
std::string cookieHeader(const util::HTTPResponse& response) {
  std::string out;
  for (const auto& setCookie : response.headers.getAll("Set-Cookie")) {
    std::string pair = setCookie.substr(0, setCookie.find(';'));
    if (pair.find('=') == std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

}  // namespace

// The message reads like "404 Client Error: {reason} for url: {url}", and statuses from 500 up say
// "Server Error". The raw body is kept so DeviceAPIHandler::handle can parse a "message" from it.
HTTPStatusError::HTTPStatusError(int status, const std::string& reason, const std::string& url, std::string body)
    : core::APIError(std::to_string(status) + (status < 500 ? " Client Error: " : " Server Error: ") + reason +
                         " for url: " + url,
                     status, std::move(body)) {}

// ---------------------------------------------------------------------------

APICache::APICache(std::filesystem::path directory) : clock(wallClock), directory_(std::move(directory)) {}

std::filesystem::path APICache::defaultDirectory() {
  // Cached answers steer the program (the relay list), so the current
  // folder is never consulted for them.
  storage::LookupOptions options;
  options.trustedOnly = true;
  return storage::StorageLocator::instance().findConfig("api_cache.json", options, std::string("cache"));
}

// The key is the whole request URL with its sorted parameters. Hashing it gives a short file name
// without URL characters, and equal keys always map to the same file.
std::string APICache::fileName(const std::string& key) { return crypto::blake2sHex(key, 8) + ".json"; }

// Any failure returns nullopt and is treated as a miss: no file, unparsable text, a non-object, or
// a missing or non-numeric expiry. The caller then asks the service again.
std::optional<core::Value> APICache::lookup(const std::string& key) const {
  std::filesystem::path path = directory_ / fileName(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    core::Value entry = core::parseJSON(text.str());
    if (!entry.isObject()) throw core::JSONError("not an object");
    const core::Value& expires = entry.asObject().get("expiresAt");
    if (!expires.isNumber()) throw core::JSONError("no expiry");
    // An entry is dead at exactly expiresAt: with expiresAt 1300, a clock reading of 1300 already
    // misses. The stale file stays on disk until the next store for the same key replaces it.
    if (clock() >= expires.asDouble()) return std::nullopt;
    return entry.asObject().get("data");
  } catch (const std::exception& e) {
    log().debug("Ignoring unreadable API cache entry {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// Errors are logged and swallowed, so a cache that cannot be written only costs a later request,
// never the answer already in hand.
void APICache::store(const std::string& key, const core::Value& data, double ttlSeconds) const {
  std::filesystem::path path = directory_ / fileName(key);
  try {
    std::filesystem::create_directories(directory_);
    // The expiry is stored as an absolute time (clock 1000 plus TTL 300 gives 1300), so an entry
    // stays valid across restarts that use the same folder.
    core::Object entry{{"data", data}, {"expiresAt", clock() + ttlSeconds}};
    storage::replaceFileAtomically(path, core::dumpJSON(entry));
  } catch (const std::exception& e) {
    log().debug("Cannot write API cache entry {}: {}", path.string(), e.what());
  }
}

std::string cacheKey(const std::string& url, const core::Object& params) { return withParams(url, params); }

// ---------------------------------------------------------------------------

DefaultAPIHandler::DefaultAPIHandler(std::optional<std::string> baseUrl, std::shared_ptr<APICache> cache)
    : baseUrl_(stripTrailingSlash(baseUrl ? *baseUrl : config::serviceEndpoints().apiBaseURL)),
      cache_(std::move(cache)) {}

DefaultAPIHandler::~DefaultAPIHandler() = default;

// Only one leading "/" of the endpoint is dropped, so "//x" becomes "/api//x". An empty namespace
// counts as none. With withBaseURL false, the bare path is what DeviceAPIHandler signs.
std::string DefaultAPIHandler::buildURL(const std::string& endpoint, const std::optional<std::string>& pathNamespace,
                                        bool withBaseURL) const {
  std::string rest = !endpoint.empty() && endpoint.front() == '/' ? endpoint.substr(1) : endpoint;
  std::string path = pathNamespace && !pathNamespace->empty() ? "/" + *pathNamespace + "/" + rest : "/" + rest;
  return withBaseURL ? baseUrl_ + path : path;
}

core::Value DefaultAPIHandler::get(const std::string& endpoint, const core::Object& params,
                                   const config::APIRequestOptions& options) {
  Call call{"GET", endpoint, params, options, std::nullopt, ""};
  // Without a cache time, every call goes to the service, and no cache folder is ever created.
  if (!options.cacheTTL) return handle(call);
  // The default cache is created lazily, on the first cached GET.
  if (!cache_) cache_ = std::make_shared<APICache>(APICache::defaultDirectory());
  // The key uses the same full URL that handle requests, so handlers with different base URLs
  // never share entries.
  std::string key = cacheKey(buildURL(endpoint, options.pathNamespace), params);
  if (auto hit = cache_->lookup(key)) {
    log().debug("API cache hit: {}", endpoint);
    return *hit;
  }
  // If handle throws, the exception propagates and nothing is stored.
  core::Value answer = handle(call);
  cache_->store(key, answer, *options.cacheTTL);
  return answer;
}

core::Value DefaultAPIHandler::post(const std::string& endpoint, const core::Value& body,
                                    const config::APIRequestOptions& options) {
  Call call{"POST", endpoint, {}, options, std::nullopt, ""};
  if (options.form) {
    // A form body that is not an object is sent as an empty form.
    call.body = encodeForm(body.isObject() ? body.asObject() : core::Object{});
    call.contentType = "application/x-www-form-urlencoded";
    // Only form posts fetch a CSRF token; options.csrf without options.form has no effect.
    if (options.csrf) return postWithCSRF(std::move(call));
  } else if (body.isString()) {
    call.body = body.asString();  // JSON text given by the caller, sent as it is
    call.contentType = "application/json";
  } else if (!body.isNull()) {
    call.body = core::dumpJSON(body);
    call.contentType = "application/json";
  }
  return handle(call);
}

core::Value DefaultAPIHandler::put(const std::string& endpoint, const core::Value& body,
                                   const config::APIRequestOptions& options) {
  Call call{"PUT", endpoint, {}, options, std::nullopt, ""};
  if (!body.isNull()) {
    // A string is sent as given, taken to be JSON text already; any other value is serialised.
    call.body = body.isString() ? body.asString() : core::dumpJSON(body);
    call.contentType = "application/json";
  }
  return handle(call);
}

std::map<std::string, std::string> DefaultAPIHandler::extraHeaders(const Call&) const { return {}; }

core::Value DefaultAPIHandler::handle(const Call& call, util::HTTPSession* session) {
  // own keeps a fresh session alive for just this call. postWithCSRF passes in its own session, so
  // the page's cookies and the POST share one connection state.
  std::unique_ptr<util::HTTPSession> own;
  if (!session) {
    own = std::make_unique<util::HTTPSession>();
    session = own.get();
  }
  std::string url = withParams(buildURL(call.endpoint, call.options.pathNamespace), call.params);
  util::RequestOptions request;
  if (call.body) {
    request.body = *call.body;
    request.headers.set("Content-Type", call.contentType);
  }
  // Headers are set in order: the body's type, then extraHeaders, then the caller's option
  // headers, so the caller's headers are applied last.
  for (const auto& [name, value] : extraHeaders(call)) request.headers.set(name, value);
  for (const auto& [name, value] : call.options.headers) request.headers.set(name, value);
  double timeout = call.options.timeout.value_or(DEFAULT_TIMEOUT_SECONDS);
  // Fractions below a millisecond are truncated: 2.5 s becomes 2500 ms, and the default becomes
  // 30000 ms.
  request.totalTimeout = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  request.maxBodySize = MAX_ANSWER_SIZE;
  util::HTTPResponse response = session->request(call.method, url, std::move(request));
  // Every status from 400 up throws with the body attached. Any other answer is parsed as JSON, so
  // an HTML page with status 200 throws a JSON error.
  if (response.status >= 400) throw HTTPStatusError(response.status, response.reason, url, response.body);
  return core::parseJSON(response.body);
}

core::Value DefaultAPIHandler::postWithCSRF(Call call) {
  // The form's page sets the session cookie and holds the token; both go
  // back with the POST on the same session.
  util::HTTPSession session;
  // Form posts carry no query parameters, so the page and the POST share this same URL.
  std::string url = buildURL(call.endpoint, call.options.pathNamespace);
  util::RequestOptions pageRequest;
  pageRequest.totalTimeout =
      std::chrono::milliseconds(static_cast<int64_t>(call.options.timeout.value_or(DEFAULT_TIMEOUT_SECONDS) * 1000));
  pageRequest.maxBodySize = MAX_ANSWER_SIZE;
  // The page's status is not checked; only its body is searched for the token.
  util::HTTPResponse page = session.request("GET", url, std::move(pageRequest));
  // The pattern matches a name attribute equal to csrfmiddlewaretoken, followed within the same
  // tag (no ">") by a value attribute. Either quote style works, and the value is captured up to
  // the next quote. Being static, it is compiled once.
  static const std::regex field(R"re(name=["']csrfmiddlewaretoken["'][^>]*?value=["']([^"']*)["'])re");
  std::smatch match;
  if (!std::regex_search(page.body, match, field)) {
    log().warning("CSRF token not found at {}; posting without it", url);
    // Without a token the form is posted on a fresh session, with no page cookie or Referer.
    return handle(call);
  }
  std::string token = match[1].str();
  // The "&" separator is added only when the form already has fields, so an empty form becomes
  // just "csrfmiddlewaretoken=...".
  if (call.body && !call.body->empty()) call.body->push_back('&');
  *call.body += "csrfmiddlewaretoken=" + config::urlEncode(token);
  call.options.headers.emplace("Referer", url);
  if (std::string cookies = cookieHeader(page); !cookies.empty()) call.options.headers.emplace("Cookie", cookies);
  // Posting on the page's session lets handle reuse it instead of opening a new one.
  return handle(call, &session);
}

// ---------------------------------------------------------------------------

DeviceAPIHandler::DeviceAPIHandler(std::optional<std::string> baseUrl, std::string sessionToken,
                                   std::string deviceId, std::string privateKeyPEM,
                                   std::function<int64_t()> serverTime, std::shared_ptr<APICache> cache)
    : DefaultAPIHandler(std::move(baseUrl), std::move(cache)),
      sessionToken_(std::move(sessionToken)),
      deviceId_(std::move(deviceId)),
      privateKeyPEM_(std::move(privateKeyPEM)),
      serverTime_(std::move(serverTime)) {
  if (sessionToken_.empty() || deviceId_.empty() || privateKeyPEM_.empty())
    throw core::APIError("DeviceAPIHandler initialized with missing credentials - some requests may fail");
  // With no server clock given, whole Unix seconds from this machine are used.
  if (!serverTime_) {
    serverTime_ = [] {
      return static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  }
}

// Bodies up to 256 bytes are digested whole. Longer ones contribute only their first and last 128
// bytes; a 300-byte body gives bytes 0–127 and 172–299. A missing body and an empty body both
// digest "".
std::string DeviceAPIHandler::signedText(const std::string& method, const std::string& path, int64_t timestamp,
                                         const std::optional<std::string>& body) {
  std::string digested;
  if (body) {
    digested = body->size() <= 256 ? *body : body->substr(0, 128) + body->substr(body->size() - 128);
  }
  std::string upper = method;
  // The method is uppercased, so "get" is signed as "GET".
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper + " " + path + "\n" + std::to_string(timestamp) + "\n" + crypto::blake2bHex(digested);
}

std::map<std::string, std::string> DeviceAPIHandler::extraHeaders(const Call& call) const {
  // The timestamp is read once, so the header and the signed text always carry the same value.
  int64_t timestamp = serverTime_();
  // The signed path has no base URL and no query parameters, so query parameters are not covered
  // by the signature.
  std::string path = buildURL(call.endpoint, call.options.pathNamespace, false);
  std::string text = signedText(call.method, path, timestamp, call.body);
  return {{"Authorization", "Bearer " + sessionToken_},
          {"X-OVD-Timestamp", std::to_string(timestamp)},
          {"X-OVD-Signature", crypto::base64Encode(crypto::ecdsaSignSHA256(privateKeyPEM_, text))},
          {"Content-Type", "application/json"}};
}

core::Value DeviceAPIHandler::handle(const Call& call, util::HTTPSession* session) {
  try {
    return DefaultAPIHandler::handle(call, session);
  } catch (const HTTPStatusError& e) {
    int status = e.statusCode().value_or(0);
    // Only 400, 401 and 403 are converted. Any other status is rethrown as HTTPStatusError, as is
    // a missing status, which counts as 0.
    if (status != 400 && status != 401 && status != 403) throw;
    std::string message;
    try {
      core::Value answer = core::parseJSON(e.response());
      // A JSON answer without a string "message" yields "Request failed". A body that is not JSON
      // yields "HTTP {status} error", for example "HTTP 401 error".
      const core::Value& m = answer.isObject() ? answer.asObject().get("message") : core::Value();
      message = m.isString() ? m.asString() : "Request failed";
    } catch (const std::exception&) {
      message = "HTTP " + std::to_string(status) + " error";
    }
    // 403 becomes UnauthorizedError; 400 and 401 become UnauthenticatedError, which keeps the
    // status.
    if (status == 403) throw core::UnauthorizedError(message, e.response());
    throw core::UnauthenticatedError(message, e.response(), status);
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<config::APIHandler> createAPIHandler(const std::optional<std::string>& handlerType,
                                                     std::optional<std::string> baseUrl,
                                                     const std::optional<DeviceCredentials>& credentials) {
  std::string type = handlerType.value_or("default");
  if (type == "default") return std::make_shared<DefaultAPIHandler>(std::move(baseUrl));
  if (type == "device") {
    // Absent credentials become empty strings, so the DeviceAPIHandler constructor throws
    // core::APIError.
    DeviceCredentials c = credentials.value_or(DeviceCredentials{});
    return std::make_shared<DeviceAPIHandler>(std::move(baseUrl), c.sessionToken, c.deviceId, c.privateKeyPEM);
  }
  throw std::invalid_argument("Unknown API handler type: " + type);
}

void registerAPIAddon() {
  // Returns early when an "API" add-on is already registered, so repeated calls are harmless.
  if (core::AddonRegistry::find("API")) return;
  core::AddonModule module;
  module.name = "API";
  module.load = [] {};
  // Device handlers need the stored login, which the Features add-on owns;
  // through the settings only the default handler is handed out here.
  module.objects["createAPIHandler"] = config::APIHandlerFactory(
      [](const std::optional<std::string>& apiType) { return createAPIHandler(apiType); });
  core::AddonRegistry::add(std::move(module));
}

}  // namespace ovd::addons::api
