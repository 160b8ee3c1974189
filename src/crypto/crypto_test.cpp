#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "crypto/hasher.h"
#include "crypto/rsa_keys.h"

namespace ovd::crypto {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64UrlEncode(""), "");
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlEncode("abcd"), "YWJjZA");
  EXPECT_EQ(base64UrlEncode(randomBytes(32)).size(), 43u);
  EXPECT_TRUE(constantTimeEquals("same", "same"));
  EXPECT_FALSE(constantTimeEquals("same", "sane"));
  EXPECT_FALSE(constantTimeEquals("a", "ab"));
  EXPECT_EQ(toHex(std::string("\x00\x9f\xff", 3)), "009fff");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::string uuid = newUUID4();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, newUUID4());
}

TEST(Hasher, Blake2b512KnownValue) {
  Hasher h(HashAlgorithm::BLAKE2B_512);
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexDigest(),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(RSAKeys, PemForms) {
  auto keys = generateRSAKeyPair(2048);
  EXPECT_EQ(keys.privateKeyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(keys.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

}  // namespace
}  // namespace ovd::crypto
