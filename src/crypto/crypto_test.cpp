#include <gtest/gtest.h>

#include "crypto/digest.h"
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
}

TEST(RSAKeys, PemForms) {
  auto keys = generateRSAKeyPair(2048);
  EXPECT_EQ(keys.privateKeyPem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(keys.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

}  // namespace
}  // namespace ovd::crypto
