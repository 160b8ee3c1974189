/*
 * Exercises DirectTLSIdentity through a real HTTP server whose wrapTransport hook calls accept().
 * The first test serves TLS and plain HTTP on one port and checks the published fingerprint,
 * common name and curve with a Python probe. The second drops a silent connection after a short
 * probe time-out and shows that later clients are still served. The third covers the environment
 * parsing of the time-out and the handshake-byte check.
 */
#include "server/direct_tls_identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/env.h"
#include "crypto/crypto_interface.h"
#include "http/http_test_support.h"
#include "http/server.h"

namespace ovd::server {
namespace {

using namespace std::chrono_literals;
namespace ht = ovd::http::testing;

// An HTTP server whose connections go through the identity first.
std::unique_ptr<ht::RunningServer> serveWith(std::shared_ptr<DirectTLSIdentity> identity, std::string body) {
  http::ServerOptions options;
  // The lambda holds the shared_ptr by value, which keeps the identity alive for as long as the
  // server holds the hook. A nullptr from accept leaves the connection plain.
  options.wrapTransport = [identity](http::SocketTransport& plain) { return identity->accept(plain); };
  return std::make_unique<ht::RunningServer>(options,
                                             [body = std::move(body)](http::Request&, http::Response& rs) {
                                               rs.sendBytes(body, "application/octet-stream");
                                             });
}

// Python's ssl module fetches the certificate; cryptography reads it.
const char* CERTIFICATE_PROBE = R"PY(
import hashlib, ssl, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(("127.0.0.1", int(sys.argv[1]))))
cert = x509.load_der_x509_certificate(der)
print(hashlib.sha256(der).hexdigest(), cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
      cert.public_key().curve.name, sep="|")
)PY";

TEST(DirectTLSIdentity, ServesTLSAndPlainHTTPOnOnePortWithThePublishedFingerprint) {
  auto identity = DirectTLSIdentity::create();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(std::regex_match(identity->sha256Fingerprint(), std::regex("[0-9a-f]{64}")));
  // An odd size over 2 MiB spreads the body over many TLS records and ends it off any round
  // boundary, so both the TLS and plain paths must deliver every byte.
  const std::string body = ht::randomBytes(2 * 1024 * 1024 + 7, 3);
  auto srv = serveWith(identity, body);
  const std::string port = std::to_string(srv->port());

  auto probe = ht::python(CERTIFICATE_PROBE, {port});
  ASSERT_EQ(probe.exitCode, 0);
  // The probe prints fingerprint, common name and curve joined by "|". The curve check ties the
  // key to P-256.
  EXPECT_EQ(probe.out, identity->sha256Fingerprint() + "|Ovidrop direct|secp256r1\n");

  // -k skips verification of the self-signed certificate; the pinned fingerprint was already
  // checked by the probe above.
  auto tls = ht::curl({"-k", "https://127.0.0.1:" + port + "/file"});
  EXPECT_EQ(tls.exitCode, 0);
  EXPECT_TRUE(tls.out == body) << tls.out.size();
  auto plain = ht::curl({"http://127.0.0.1:" + port + "/file"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_TRUE(plain.out == body) << plain.out.size();
}

TEST(DirectTLSIdentity, DropsASilentConnectionAfterTheProbeTimeOut) {
  crypto::CryptoInterface crypto;
  auto [cert, key] = crypto->generateSelfSignedCertificate(std::string(DirectTLSIdentity::COMMON_NAME));
  // Building the identity directly allows a 300 ms probe time-out instead of the default 10 s.
  auto identity = std::make_shared<DirectTLSIdentity>(cert, key, 300ms);
  EXPECT_TRUE(key.empty());  // the caller's copy of the key is wiped
  auto srv = serveWith(identity, "ok");

  ht::RawClient silent(srv->port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.waitClosed(5s));
  // The 250 ms lower bound leaves slack under the 300 ms time-out for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // A new client served after the drop shows that the time-out closed only the silent connection.
  ht::RawClient client(srv->port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readResponse().body, "ok");
}

TEST(DirectTLSIdentity, ProbeTimeOutComesFromTheEnvironmentWithinBounds) {
  // Unset, zero, negative and non-numeric values all give the default 10, and a huge value is
  // capped at 3600.
  const std::pair<const char*, int64_t> cases[] = {{nullptr, 10}, {"3", 3},     {"0", 10},
                                                   {"-5", 10},    {"soon", 10}, {"99999999", 3600}};
  for (const auto& [value, seconds] : cases) {
    if (value) {
      ::setenv("DIRECT_TLS_PROBE_TIMEOUT_SECONDS", value, 1);
    } else {
      ::unsetenv("DIRECT_TLS_PROBE_TIMEOUT_SECONDS");
    }
    EXPECT_EQ(DirectTLSIdentity::probeTimeoutFromEnv().count(), seconds) << (value ? value : "unset");
  }
  ::unsetenv("DIRECT_TLS_PROBE_TIMEOUT_SECONDS");
  EXPECT_TRUE(DirectTLSIdentity::isHandshake(0x16));
  EXPECT_FALSE(DirectTLSIdentity::isHandshake('G'));
}

}  // namespace
}  // namespace ovd::server
