/*
 * Runs a real MultiShareServer on loopback and checks its encrypted-share routes from outside: an
 * independent Python client performs the key exchange, fetches tags and decrypts, and curl probes
 * the error answers. Each test calls start(), which builds one session under the identifier
 * "Abc123xy" and serves it on a separate thread. TearDown calls shutdown() before joining that
 * thread, because serveForever returns only after shutdown().
 */
#include "server/share_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/settings.h"
#include "content/source_reader_factory.h"
#include "http/http_test_support.h"

namespace ovd::server {
namespace {

namespace ht = ovd::http::testing;

// A share server on loopback with one session, created directly.
class ShareServerTest : public ::testing::Test {
 protected:
  void start(const std::string& content, bool e2ee) {
    // The settings singleton is created once per process; later start() calls, including the
    // second one in a single test, reuse it.
    if (!config::SettingsGetter::tryInstance()) config::SettingsGetter::create(config::SettingsOptions{});
    ht::writeFile(dir.path() / "report.bin", content);
    auto session = std::make_shared<share::ServerSession>();
    session->id = "Abc123xy";
    session->reader = content::build((dir.path() / "report.bin").string());
    session->config.e2eeEnabled = e2ee;
    session->config.defaultWebRTC = false;
    ShareServerOptions options;
    // Auto-shutdown is off so the server keeps serving whatever happens to its sessions, and
    // console lines are swallowed to keep test output quiet.
    options.autoShutdown = false;
    options.staticRoot = (dir.path() / "static").string();
    options.output = [](const std::string&) {};
    server = MultiShareServer::create(session, options);
    // create() has already bound the port, so base() and requests can be used as soon as this
    // thread is launched.
    thread = std::thread([this] { server->serveForever(); });
  }
  void TearDown() override {
    if (server) server->shutdown();
    if (thread.joinable()) thread.join();
  }
  // Every content route lives under the session identifier, so each request path starts from this
  // base.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/Abc123xy"; }

  ht::TempDir dir;
  std::shared_ptr<MultiShareServer> server;
  std::thread thread;
};

// An independent client (Python's cryptography) runs the whole key exchange,
// fetches tags in batches and decrypts.
const char* E2EE_CLIENT = R"PY(
import base64, hmac, json, struct, sys, urllib.request
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

base, original = sys.argv[1], open(sys.argv[2], "rb").read()
def get(path, headers={}):
    r = urllib.request.urlopen(urllib.request.Request(base + path, headers=headers), timeout=20)
    return r.status, dict(r.headers), r.read()
def init():
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)
    req = urllib.request.Request(base + "/e2ee/init", data=json.dumps({"publicKey": pem.decode()}).encode(),
                                 headers={"Content-Type": "application/json"})
    reply = json.loads(urllib.request.urlopen(req, timeout=20).read())
    pad = padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None)
    return (key.decrypt(base64.b64decode(reply["wrappedContentKey"]), pad),
            key.decrypt(base64.b64decode(reply["nonceBase"]), pad), reply)

manifest = json.loads(get("/e2ee/manifest")[2])
ck, nb, reply = init()
ck2, nb2, _ = init()
C, size, name = manifest["chunkSize"], manifest["fileSize"], manifest["fileName"]
hkey = HKDF(hashes.SHA256(), 32, b"ovd-e2ee-v2", b"ovd-key-commitmnt").derive(ck)
mac = hmac.new(hkey, b"AES-256-GCM-CHUNK" + struct.pack(">Q", C) + struct.pack(">q", size) + name.encode(),
               "sha256").digest()
committed = hmac.compare_digest(mac, base64.b64decode(reply["commitment"]))

status, headers, cipher = get("/download")
tags = {}
start = 0
while start * C < len(cipher):
    batch = json.loads(get("/e2ee/tags?start=%d&count=2" % start)[2])["tags"]
    for t in batch:
        tags[t["chunkIndex"]] = base64.b64decode(t["tag"])
    start += 2
aes = AESGCM(ck)
plain = b""
for i in range(0, (len(cipher) + C - 1) // C):
    nonce = nb[:8] + struct.pack(">I", i)
    aad = name.encode() + struct.pack(">q", size) + struct.pack(">I", i)
    plain += aes.decrypt(nonce, cipher[i * C:(i + 1) * C] + tags[i], aad)
rstatus, rheaders, rbody = get("/download", {"Range": "bytes=300000-310000"})
print(json.dumps({"manifest": manifest, "committed": committed, "sameKey": ck == ck2 and nb == nb2,
                  "decrypted": plain == original, "cipherDiffers": cipher != original, "length": len(cipher),
                  "rangeStatus": rstatus, "contentRange": rheaders.get("Content-Range"),
                  "rangeBody": rbody == cipher[262144:524288], "tagCount": len(tags)}))
)PY";

// 600000 bytes with the 262144-byte chunk size make three chunks (262144, 262144 and 75712 bytes),
// so the client fetches tags in batches of two starting at 0 and 2 and must end with tagCount 3;
// the range 300000-310000 lies inside chunk 1 and widens to 262144-524287.
TEST_F(ShareServerTest, EncryptedShareInteroperatesWithAnIndependentClient) {
  const std::string original = ht::randomBytes(600000, 7);
  start(original, true);
  ht::writeFile(dir.path() / "client.py", E2EE_CLIENT);
  // Dropping the first argv entry leaves client.py as argv[0], the share base as argv[1] and the
  // original file as argv[2], as the script expects.
  auto run = ht::python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                        {(dir.path() / "client.py").string(), base(), (dir.path() / "report.bin").string()});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find(R"("manifest": {"e2eeEnabled": true, "version": 2, "fileName": "report.bin", )"
                         R"("fileSize": 600000, "chunkSize": 262144})"),
            std::string::npos)
      << run.out;
  // A length of 600000 shows the ciphertext stream is as long as the plaintext, with tags fetched
  // apart; sameKey shows that two key exchanges return the same content key and nonce base.
  for (const char* expected : {R"("committed": true)", R"("sameKey": true)", R"("decrypted": true)",
                               R"("cipherDiffers": true)", R"("length": 600000)", R"("rangeStatus": 206)",
                               R"("contentRange": "bytes 262144-524287/600000")", R"("rangeBody": true)",
                               R"("tagCount": 3)"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

TEST_F(ShareServerTest, KeyExchangeAndTagRoutesRefuseBadInputAndPlainShares) {
  start("plain", false);
  // With encryption off, the manifest, tag and init routes answer 404 rather than an error body.
  for (const char* path : {"/e2ee/manifest", "/e2ee/tags?start=0&count=1"}) {
    EXPECT_EQ(ht::curl({"-o", "/dev/null", "-w", "%{http_code}", base() + path}).out, "404") << path;
  }
  EXPECT_EQ(ht::curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-d", "{}", base() + "/e2ee/init"}).out,
            "404");
  // The plain server is stopped and its thread joined before start() reassigns both; assigning to
  // a joinable std::thread would call std::terminate.
  server->shutdown();
  thread.join();

  // The encrypted share is written over the same report.bin; TearDown stops this second server.
  start("secret", true);
  // Each case pairs curl arguments, URL last, with the exact JSON body expected. A count too large
  // for a 64-bit integer gets the same message as a non-numeric start, while count 0 has its own;
  // with no download made yet, a valid tag request expects an empty list.
  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", base() + "/e2ee/init"},
       R"({"error":"Missing publicKey"})"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"publicKey":"nope"})", base() + "/e2ee/init"},
       R"({"error":"Invalid publicKey"})"},
      {{base() + "/e2ee/tags?start=x&count=1"}, R"({"error":"Invalid start/count parameter"})"},
      {{base() + "/e2ee/tags?start=0&count=0"}, R"({"error":"Invalid count parameter: 0"})"},
      {{base() + "/e2ee/tags?start=0&count=99999999999999999999"}, R"({"error":"Invalid start/count parameter"})"},
      {{base() + "/e2ee/tags?start=0&count=5"}, R"({"tags":[]})"},
  };
  for (auto& c : cases) {
    auto got = ht::curl(c.args);
    EXPECT_EQ(got.out, c.body) << c.args.back();
  }
}

}  // namespace
}  // namespace ovd::server
