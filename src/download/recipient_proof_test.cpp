/*
 * Checks proveRecipientKey against a mix of challenges, bound to the opened link or to others and
 * encrypted for the recipient's key or another. Also checks that a missing key file raises
 * DownloadError.
 */
#include "download/recipient_proof.h"

#include <gtest/gtest.h>

#include "crypto/crypto_interface.h"
#include "crypto/digest.h"
#include "crypto/signing.h"
#include "download/downloader.h"
#include "share/key_challenge.h"

namespace ovd::download {
namespace {

// A recipient key pair and challenges encrypted for it (or for another key).
class RecipientProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [privateKey, publicKey] = crypto_->generateRSAKeyPair(2048);
    pem_ = crypto_->serializeRSAPrivateKeyPKCS8(privateKey);
    publicKey_ = publicKey;
    // Only the public half of a second pair is kept, so challenges encrypted for it can never be
    // decrypted with pem_.
    otherKey_ = crypto_->generateRSAKeyPair(2048).second;
  }
  // Binds a fresh challenge to the digest of link and stores its plaintext in plain when given.
  // Returns it RSA-OAEP encrypted and base64 encoded, for otherKey_ when otherKey is set.
  std::string challengeFor(const std::string& link, std::string* plain = nullptr, bool otherKey = false) {
    std::string challenge = share::newKeyChallenge(share::shareLinkDigest(link));
    if (plain) *plain = challenge;
    return crypto::base64Encode(crypto_->encryptRSAOAEP(otherKey ? otherKey_ : publicKey_, challenge));
  }

  crypto::CryptoInterface crypto_;
  std::string pem_;
  crypto::KeyObject publicKey_, otherKey_;
};

TEST_F(RecipientProofTest, AnswersOnlyTheChallengeBoundToTheLinkOpened) {
  const std::string link = "http://127.0.0.1:8080/AbCd1234";
  std::string plain;
  // Each entry takes one path through the loop. The first decrypts but is bound to another port,
  // the text is no ciphertext, 7 is not a string and the fourth is for another key; only the last
  // is answered.
  core::Array challenges{challengeFor("http://127.0.0.1:9999/AbCd1234"), "%%% not base64", 7,
                         challengeFor(link, nullptr, true), challengeFor(link, &plain)};
  // The link as the recipient typed it: another case, a trailing slash.
  for (const char* opened : {"http://127.0.0.1:8080/AbCd1234", "HTTP://127.0.0.1:8080/AbCd1234/"})
    EXPECT_EQ(proveRecipientKey(pem_, challenges, opened), crypto::base64Encode(plain)) << opened;
  core::Array relay{challengeFor("https://relay.example/AbCd1234", &plain)};
  // The test expects host case and the https default port 443 not to change the link's digest.
  EXPECT_EQ(proveRecipientKey(pem_, relay, "https://Relay.example:443/AbCd1234"),
            crypto::base64Encode(plain));
}

TEST_F(RecipientProofTest, RefusesChallengesBoundElsewhereAndStaysSilentForOtherKeys) {
  const std::string link = "http://127.0.0.1:8080/AbCd1234";
  for (const std::string& elsewhere :
       {std::string("http://127.0.0.1:8081/AbCd1234"), std::string("http://127.0.0.1:8080/XbCd1234"),
        std::string("https://127.0.0.1:8080/AbCd1234")}) {
    core::Array relayed{challengeFor(elsewhere)};
    try {
      proveRecipientKey(pem_, relayed, link);
      ADD_FAILURE() << "answered a challenge bound to " << elsewhere;
    } catch (const DownloadError& e) {
      EXPECT_STREQ(e.what(),
                   "The share's key challenge is bound to another link; refusing to prove the key.");
    }
  }
  // A challenge of the old, unbound kind is not answered either.
  core::Array unbound{crypto::base64Encode(crypto_->encryptRSAOAEP(publicKey_, crypto::randomBytes(32)))};
  EXPECT_THROW(proveRecipientKey(pem_, unbound, link), DownloadError);
  // Challenges for keys we do not hold: no proof, the share decides.
  EXPECT_EQ(proveRecipientKey(pem_, core::Array{challengeFor(link, nullptr, true)}, link), std::nullopt);
  EXPECT_THROW(readRecipientPrivateKey("/nonexistent/bob.ovdkey"), DownloadError);
}

}  // namespace
}  // namespace ovd::download
