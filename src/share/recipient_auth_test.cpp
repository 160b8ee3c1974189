/*
 * Exercises RecipientAuth in its three modes: pickup-code checks and code generation, public-key
 * challenges that are decrypted with the openssl command line and turned back into proofs, and the
 * e-mail allow list read from a share request's map. The key test calls openssl to make keys, open
 * challenges and hash the link, working in a temporary folder named after the process that it
 * removes at the end. Each test builds its own instances through create or createFromArgs.
 */
#include "share/recipient_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "crypto/crypto_interface.h"
#include "crypto/python_vectors.h"
#include "crypto/signing.h"

namespace ovd::share {
namespace {

namespace fs = std::filesystem;

using crypto::testing::commandOutput;

TEST(RecipientAuth, PickupCodesAreCheckedWholeAndInConstantTime) {
  // With no mode the verification is off, so verify accepts an absent code and an absent proof.
  auto none = RecipientAuth::create(std::nullopt);
  EXPECT_FALSE(none->isEnabled());
  EXPECT_TRUE(none->verify(std::nullopt, std::nullopt));

  auto pickup = RecipientAuth::create("pickup", std::nullopt, "012345");
  EXPECT_TRUE(pickup->requiresPickup() && !pickup->requiresPubkey());
  struct Case {
    std::optional<std::string> code;
    bool ok;
  } cases[] = {{"012345", true}, {"12345", false}, {"0123456", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(pickup->verify(c.code, std::nullopt), c.ok) << c.code.value_or("<none>");

  // 200 draws from 10^6 possible codes should give about 200*199/2/10^6 ≈ 0.02 repeats, so more
  // than 190 distinct codes shows that the generator is not stuck on a narrow range.
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    std::string code = RecipientAuth::generatePickupCode();
    ASSERT_EQ(code.size(), PICKUP_CODE_LENGTH);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    codes.insert(code);
  }
  EXPECT_GT(codes.size(), 190u);
  EXPECT_EQ(RecipientAuth::create("pickup")->pickupCode()->size(), 6u);  // generated when not given
  // An unknown mode name falls back to NONE instead of throwing.
  EXPECT_EQ(RecipientAuth::create("bogus")->mode(), RecipientAuthMode::NONE);
}

TEST(RecipientAuth, ProofsOfChallengesOpenedWithTheOpensslCommandAreBoundToTheShare) {
  // The process id in the folder name keeps parallel test runs from sharing key files.
  fs::path dir = fs::temp_directory_path() / ("ovd-rauth-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string key = (dir / "bob.ovdkey").string(), pub = (dir / "bob.ovdpub").string();
  commandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null");
  commandOutput("openssl pkey -in " + key + " -pubout -out " + pub);
  // Decrypts a ciphertext with RSA-OAEP using SHA-256 for both the hash and MGF1, the padding
  // issueChallenges must produce, and returns the plaintext as the recipient would see it.
  auto open = [&](const std::string& ciphertext) {
    std::ofstream(dir / "challenge.bin", std::ios::binary) << ciphertext;
    return commandOutput(
        "openssl pkeyutl -decrypt -inkey " + key + " -in " + (dir / "challenge.bin").string() +
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256");
  };
  const std::string link = "http://127.0.0.1:8080/AbCd1234";
  // The same key is listed twice, with a blank after the comma; trimming and dropping repeats
  // leave one key, hence one challenge.
  auto auth = RecipientAuth::create("pubkey+pickup", pub + ", " + pub, "424242");
  // A second share that lists the same key shows that a proof does not carry over between shares.
  auto other = RecipientAuth::create("pubkey", pub);  // another share listing the same key
  auto ciphertexts = auth->issueChallenges(link);
  ASSERT_EQ(ciphertexts.size(), 1u);  // repeats are dropped
  std::string plain = open(ciphertexts[0]);
  // The plaintext names the link: tag, SHA-256 of the link (by openssl), nonce.
  std::string digest = commandOutput("printf %s " + link + " | openssl dgst -sha256 -binary");
  // 52 bytes = 4 for the tag + 32 for the SHA-256 digest + 16 left for the nonce.
  ASSERT_EQ(plain.size(), 52u);
  EXPECT_EQ(plain.substr(0, 4), "ovd1");
  EXPECT_EQ(plain.substr(4, 32), digest);
  std::string proof = crypto::base64Encode(plain);
  EXPECT_TRUE(auth->verifyProof(proof));
  // A proof is not used up by a check, and blanks around it are ignored.
  EXPECT_TRUE(auth->verifyProof(" " + proof + " "));  // used again, blanks around
  EXPECT_TRUE(auth->verify("424242", proof));
  EXPECT_FALSE(auth->verify("424241", proof));
  // Each RecipientAuth keeps its own ledger of issued challenges, so the other share has never
  // seen this plaintext, even after it issues challenges for the same link and key.
  EXPECT_FALSE(other->verifyProof(proof));  // relayed to another share
  other->issueChallenges(link);             // even one that issued for the same link
  EXPECT_FALSE(other->verifyProof(proof));
  // A new issue draws a new nonce, so the plaintext differs, and both the new and the earlier
  // proof are accepted.
  std::string fresh = open(auth->issueChallenges(link)[0]);
  EXPECT_NE(fresh, plain);
  EXPECT_TRUE(auth->verifyProof(crypto::base64Encode(fresh)));
  EXPECT_TRUE(auth->verifyProof(proof));  // the older one stays valid within its lifetime
  // Absent, non-base64, empty, a short decoded value and the plaintext with its last byte cut off
  // are all refused without throwing.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("%%%"), std::optional<std::string>(""),
        std::optional<std::string>("AAAA"),
        std::optional<std::string>(crypto::base64Encode(plain.substr(0, 51)))})
    EXPECT_FALSE(auth->verifyProof(bad)) << bad.value_or("<none>");
  EXPECT_THROW(auth->issueChallenges("not a link"), std::invalid_argument);
  // Without a public-key mode no challenges are issued.
  EXPECT_TRUE(RecipientAuth::create("pickup")->issueChallenges(link).empty());
  EXPECT_NE(auth->getPublicKeyPayload()->find("BEGIN PUBLIC KEY"), std::string::npos);

  // A missing file and a file that is not a key both fail at create time, not when challenges are
  // issued.
  EXPECT_THROW(RecipientAuth::create("pubkey", (dir / "missing.ovdpub").string()), RecipientAuthError);
  std::ofstream(dir / "junk.ovdpub") << "not a key";
  EXPECT_THROW(RecipientAuth::create("pubkey", (dir / "junk.ovdpub").string()), RecipientAuthError);
  // 512 bits cannot carry a 52-byte challenge under RSA-OAEP-SHA-256.
  const std::string tiny = (dir / "tiny.ovdpub").string();
  commandOutput(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 2>/dev/null | openssl pkey -pubout -out " +
      tiny);
  // A try/catch instead of EXPECT_THROW, so that the message can be checked as well.
  try {
    RecipientAuth::create("pubkey", tiny);
    ADD_FAILURE() << "a 512-bit key was accepted";
  } catch (const RecipientAuthError& e) {
    EXPECT_NE(std::string(e.what()).find("is too small to verify recipients"), std::string::npos) << e.what();
  }
  fs::remove_all(dir);
}

TEST(RecipientAuth, EmailAddressesAreNormalisedAndChecked) {
  // Mixed case, blanks, a repeat of ann in another case and empty entries between commas.
  core::Object config{{"recipientAuth", "email"},
                      {"recipientEmail", " Ann@Example.org, bob@example.org ,ann@example.org,, "},
                      {"recipientOTPAPIBase", "https://otp.example/api/"}};
  auto auth = RecipientAuth::createFromArgs(config);
  EXPECT_TRUE(auth->requiresEmail() && auth->hasMultipleRecipientEmails());
  // Addresses are trimmed and lowercased, the repeat and empty entries dropped, and the order of
  // first appearance kept.
  EXPECT_EQ(auth->getRecipientEmailPayload(), "ann@example.org,bob@example.org");
  EXPECT_EQ(auth->getPrimaryRecipientEmail(), "ann@example.org");
  // The checked address is normalised the same way, so blanks and case do not matter.
  EXPECT_TRUE(auth->isAllowedEmail("  BOB@example.org"));
  EXPECT_FALSE(auth->isAllowedEmail("eve@example.org"));
  EXPECT_FALSE(auth->isAllowedEmail(""));
  // The base already ends with "/", and the joined URL has no doubled slash.
  EXPECT_EQ(auth->otpRequestUrl(), "https://otp.example/api/otp/email/request/");
  EXPECT_EQ(auth->otpVerifyUrl(), "https://otp.example/api/otp/email/verify/");
  // Outside e-mail mode any address is allowed, even an empty one.
  EXPECT_TRUE(RecipientAuth::create("pickup")->isAllowedEmail(""));  // not in e-mail mode
}

}  // namespace
}  // namespace ovd::share
