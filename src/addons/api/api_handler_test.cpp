/*
 * Exercises the API client against a local HTTP server (FakeService) that records each request and
 * answers through a replaceable handler. The tests cover URL building, cache file names and keys,
 * the disk cache across a handler restart and past expiry, error statuses, CSRF form posts, and
 * device request signing. Python computes the BLAKE2s digests and verifies the ECDSA signatures
 * independently, so these tests need a Python with hashlib and the cryptography package.
 */
#include "addons/api/api_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/json.h"
#include "crypto/signing.h"
#include "http/http_test_support.h"
#include "http/request.h"
#include "http/response.h"

namespace ovd::addons::api {
namespace {

namespace ht = ovd::http::testing;

// A stand-in service that records what it was asked.
struct FakeService {
  struct Seen {
    std::string method, target, body;
    util::HTTPHeaders headers;
  };
  // Requests may be handled on a different thread than the test body, so seen is touched only
  // under the mutex. last() returns a copy of the newest request.
  std::mutex mutex;
  std::vector<Seen> seen;
  std::function<void(http::Request&, http::Response&)> answer = [](http::Request&, http::Response& response) {
    response.sendJSON(200, core::Object{{"ok", true}});
  };
  // Each request is recorded before answer runs, so requests whose answers fail are counted too.
  ht::RunningServer server{[this](http::Request& request, http::Response& response) {
    Seen s{request.method(), request.target(), request.hasBody() ? request.readRequestBody() : "", request.headers()};
    {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    }
    answer(request, response);
  }};
  // The server's root URL with no path, used as the handler's base URL.
  std::string base() const { return server.url(""); }
  size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  Seen last() {
    std::lock_guard lock(mutex);
    return seen.back();
  }
};

TEST(APIHandler, BuildsURLsUnderBothNamespaces) {
  DefaultAPIHandler api("https://svc.example/");
  struct Case {
    std::string endpoint;
    std::optional<std::string> ns;
    bool withBase;
    std::string url;
  } cases[] = {
      {"tunnels", "api", true, "https://svc.example/api/tunnels"},
      {"/tunnels", "api", true, "https://svc.example/api/tunnels"},
      {"version?format=json", std::nullopt, true, "https://svc.example/version?format=json"},
      {"user/login", std::nullopt, false, "/user/login"},
      {"//x", "api", false, "/api//x"},  // only one leading "/" is removed
  };
  for (const auto& c : cases) EXPECT_EQ(api.buildURL(c.endpoint, c.ns, c.withBase), c.url) << c.endpoint;
  // The trailing "/" given to the constructor is gone from the server URL.
  EXPECT_EQ(api.getServerURL(), "https://svc.example");
}

TEST(APICache, FileNamesAreEightByteBlake2sDigests) {
  std::string key = "http://127.0.0.1:8000/api/tunnels?size=0&types=bore";
  // The digest length is a BLAKE2s parameter: Python's hashlib computes it independently.
  auto py = ht::python("import hashlib,sys; print(hashlib.blake2s(sys.argv[1].encode(), digest_size=8).hexdigest())",
                       {key});
  ASSERT_EQ(py.exitCode, 0);
  // substr(0, 16) keeps the 16 hex digits and drops the newline that print adds.
  EXPECT_EQ(APICache::fileName(key), py.out.substr(0, 16) + ".json");
  // Parameters come out sorted, and the space is encoded as %20.
  EXPECT_EQ(cacheKey("http://h/api/x", {{"b", "2"}, {"a", "1 2"}}), "http://h/api/x?a=1%202&b=2");
  // A URL that already has a query gets "&" rather than "?".
  EXPECT_EQ(cacheKey("http://h/api/x?z=0", {{"a", "1"}}), "http://h/api/x?z=0&a=1");
}

TEST(APICache, CachedGetsSurviveRestartsUntilTheyExpire) {
  ht::TempDir dir;
  // The fake clock starts at 1000 and the TTL is 300, so cached entries expire at 1300.
  double now = 1000;
  auto cache = std::make_shared<APICache>(dir.path() / "cache");
  cache->clock = [&] { return now; };
  config::APIRequestOptions cached;
  cached.cacheTTL = 300;
  std::string base;
  {
    FakeService service;
    base = service.base();
    DefaultAPIHandler api(base, cache);
    auto first = api.get("tunnels", {{"size", "0"}, {"types", "bore,web"}}, cached);
    EXPECT_TRUE(first.asObject().get("ok").asBool());
    // The comma in "bore,web" reaches the server encoded as %2C.
    EXPECT_EQ(service.last().target, "/api/tunnels?size=0&types=bore%2Cweb");
    // The same parameters in another order share the entry: no new request.
    api.get("tunnels", {{"types", "bore,web"}, {"size", "0"}}, cached);
    EXPECT_EQ(service.count(), 1u);
    // Without a cache time every call asks the service.
    api.get("tunnels", {{"size", "0"}, {"types", "bore,web"}});
    EXPECT_EQ(service.count(), 2u);
    // A failing request stores nothing.
    service.answer = [](http::Request&, http::Response& r) { r.sendJSON(503, core::Object{{"message", "busy"}}); };
    // The failed 503 request stores nothing.
    EXPECT_THROW(api.get("version?format=json", {}, cached), HTTPStatusError);
  }
  // The service is gone: a fresh handler still answers from the disk cache...
  DefaultAPIHandler restarted(base, cache);
  EXPECT_TRUE(restarted.get("tunnels", {{"size", "0"}, {"types", "bore,web"}}, cached).asObject().get("ok").asBool());
  // ...until the entry expires, and an unreadable entry is a miss.
  now += 301;
  EXPECT_THROW(restarted.get("tunnels", {{"size", "0"}, {"types", "bore,web"}}, cached), core::ConnectionError);
  // The file name comes from the key's digest, so lookup reads this garbage and must treat it as a
  // miss.
  ht::writeFile(dir.path() / "cache" / APICache::fileName(base + "/api/x"), "{not json");
  EXPECT_FALSE(cache->lookup(base + "/api/x").has_value());
}

TEST(APIHandler, ErrorStatusesAndBodiesThatAreNotJSON) {
  FakeService service;
  DefaultAPIHandler api(service.base());
  service.answer = [](http::Request&, http::Response& r) { r.sendText(404, "", "nope"); };
  try {
    api.get("missing");
    FAIL() << "no error";
  } catch (const HTTPStatusError& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.response(), "nope");
    EXPECT_NE(std::string(e.what()).find("404 Client Error"), std::string::npos);
  }
  service.answer = [](http::Request&, http::Response& r) { r.sendText(200, "", "<html>"); };
  // A 200 answer that is not JSON throws a JSON error, not an HTTP error.
  EXPECT_THROW(api.get("page"), core::JSONError);
}

TEST(APIHandler, FormPostCarriesTheCSRFTokenAndCookieOfItsPage) {
  FakeService service;
  // A GET serves a form page carrying a cookie and a token; a POST answers with JSON.
  service.answer = [](http::Request& request, http::Response& response) {
    if (request.method() == "GET") {
      response.setStatus(200);
      response.addHeader("Set-Cookie", "sessionid=s3ss; Path=/; HttpOnly");
      response.addHeader("Content-Type", "text/html");
      response.send(R"(<form><input type="hidden" name="csrfmiddlewaretoken" value="tok/en+1"></form>)");
      return;
    }
    response.sendJSON(200, core::Object{{"posted", true}});
  };
  DefaultAPIHandler api(service.base());
  config::APIRequestOptions form;
  // With no namespace the form is posted to "/user/login", not under "/api".
  form.pathNamespace.reset();
  form.form = true;
  form.csrf = true;
  auto answer = api.post("user/login", core::Object{{"email", "a@b.c"}}, form);
  EXPECT_TRUE(answer.asObject().get("posted").asBool());
  auto post = service.last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/user/login");
  // The token goes after the form's own fields, with "/" and "+" URL-encoded.
  EXPECT_EQ(post.body, "email=a%40b.c&csrfmiddlewaretoken=tok%2Fen%2B1");
  // The cookie's Path and HttpOnly attributes are dropped.
  EXPECT_EQ(post.headers.get("Cookie"), "sessionid=s3ss");
  EXPECT_EQ(post.headers.get("Referer"), service.base() + "/user/login");
  EXPECT_EQ(post.headers.get("Content-Type"), "application/x-www-form-urlencoded");
}

// Checks a device request's signature with Python's cryptography package,
// rebuilding the signed text there from the request as received.
void expectValidSignature(const crypto::ECKeyPair& keys, const FakeService::Seen& request, const std::string& path) {
  ht::TempDir dir;
  ht::writeFile(dir.path() / "pub.pem", keys.publicKeyPEM);
  ht::writeFile(dir.path() / "body", request.body);
  // Rebuilds the signed text as signedText does, including the 128-byte head and tail cut. verify
  // raises on a bad signature, so the expected output is never printed. Printing the curve name
  // also checks that a P-384 key was used.
  const char* script = R"(
import base64, hashlib, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
key = serialization.load_pem_public_key(open(sys.argv[1], "rb").read())
body = open(sys.argv[2], "rb").read()
digested = body if len(body) <= 256 else body[:128] + body[-128:]
text = "%s %s\n%s\n%s" % (sys.argv[3], sys.argv[4], sys.argv[5], hashlib.blake2b(digested).hexdigest())
key.verify(base64.b64decode(sys.argv[6]), text.encode(), ec.ECDSA(hashes.SHA256()))
print("valid", key.curve.name)
)";
  auto r = ht::python(script, {(dir.path() / "pub.pem").string(), (dir.path() / "body").string(), request.method,
                               path, *request.headers.get("X-OVD-Timestamp"),
                               *request.headers.get("X-OVD-Signature")});
  EXPECT_EQ(r.out, "valid secp384r1\n");
}

TEST(DeviceAPIHandler, SignsRequestsAsAnIndependentVerifierExpects) {
  FakeService service;
  auto keys = crypto::generateP384KeyPair();
  // A fixed server time makes the timestamp header predictable.
  DeviceAPIHandler api(service.base(), "sess-token", "dev-1", keys.privateKeyPEM, [] { return int64_t{1700000000}; });

  api.get("upload", {{"id", "7"}});  // query parameters are not signed
  auto get = service.last();
  EXPECT_EQ(get.headers.get("Authorization"), "Bearer sess-token");
  EXPECT_EQ(get.headers.get("X-OVD-Timestamp"), "1700000000");
  // The path is checked without "?id=7", because the signature leaves query parameters out.
  expectValidSignature(keys, get, "/api/upload");

  std::string long300(300, 'x');
  // Cycling letters make the body's head and tail differ. Its JSON text exceeds 256 bytes, which
  // exercises the head-and-tail digest.
  for (size_t i = 0; i < long300.size(); ++i) long300[i] = static_cast<char>('a' + i % 26);
  api.post("upload/end", core::Object{{"blob", long300}});
  auto post = service.last();
  EXPECT_GT(post.body.size(), 256u);
  expectValidSignature(keys, post, "/api/upload/end");
  // A lowercase method and no body give "GET" and the digest of empty text.
  EXPECT_EQ(DeviceAPIHandler::signedText("get", "/api/x", 5, std::nullopt),
            "GET /api/x\n5\n" + crypto::blake2bHex(""));
}

TEST(DeviceAPIHandler, MapsRefusalsToAuthenticationErrors) {
  FakeService service;
  auto keys = crypto::generateP384KeyPair();
  DeviceAPIHandler api(service.base(), "t", "d", keys.privateKeyPEM);
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {{400, R"({"message":"bad session"})", "bad session"},
               {401, "not json", "HTTP 401 error"},
               {403, R"({"detail":"x"})", "Request failed"}};
  for (const auto& c : cases) {
    service.answer = [&](http::Request&, http::Response& r) {
      r.setStatus(c.status);
      r.send(c.body);
    };
    try {
      api.get("upload");
      FAIL() << c.status;
    } catch (const core::UnauthorizedError& e) {
      EXPECT_EQ(c.status, 403);
      EXPECT_EQ(e.what(), c.message);
    } catch (const core::UnauthenticatedError& e) {
      EXPECT_EQ(e.statusCode(), c.status);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A 500 is not converted and stays an HTTPStatusError.
  service.answer = [](http::Request&, http::Response& r) { r.sendJSON(500, core::Object{}); };
  EXPECT_THROW(api.get("upload"), HTTPStatusError);
  // An empty session token makes the constructor throw.
  EXPECT_THROW(DeviceAPIHandler(service.base(), "", "d", keys.privateKeyPEM), core::APIError);
  EXPECT_THROW(createAPIHandler(std::string("other")), std::invalid_argument);
}

}  // namespace
}  // namespace ovd::addons::api
