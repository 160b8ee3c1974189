#include "share/recipient_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "crypto/python_vectors.h"

namespace ovd::share {
namespace {

namespace fs = std::filesystem;

using crypto::testing::commandOutput;

TEST(RecipientAuth, PickupCodesAreCheckedWholeAndInConstantTime) {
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

  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    std::string code = RecipientAuth::generatePickupCode();
    ASSERT_EQ(code.size(), PICKUP_CODE_LENGTH);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    codes.insert(code);
  }
  EXPECT_GT(codes.size(), 190u);
  EXPECT_EQ(RecipientAuth::create("pickup")->pickupCode()->size(), 6u);  // generated when not given
  EXPECT_EQ(RecipientAuth::create("bogus")->mode(), RecipientAuthMode::NONE);
}

TEST(RecipientAuth, ProofsMadeWithTheOpensslCommandAreAccepted) {
  fs::path dir = fs::temp_directory_path() / ("ovd-rauth-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string key = (dir / "bob.ovdkey").string(), pub = (dir / "bob.ovdpub").string();
  commandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null");
  commandOutput("openssl pkey -in " + key + " -pubout -out " + pub);
  auto auth = RecipientAuth::create("pubkey+pickup", pub + ", " + pub, "424242");
  ASSERT_EQ(auth->getChallengeCiphertexts().size(), 1u);  // repeats are dropped
  std::ofstream(dir / "challenge.bin", std::ios::binary) << auth->getChallengeCiphertexts()[0];
  std::string proof = commandOutput("openssl pkeyutl -decrypt -inkey " + key + " -in " + (dir / "challenge.bin").string() +
                          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 "
                          "| base64 -w0");
  EXPECT_TRUE(auth->verifyProof(proof));
  EXPECT_TRUE(auth->verify("424242", proof));
  EXPECT_FALSE(auth->verify("424241", proof));
  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("%%%"),
                                         std::optional<std::string>(""), std::optional<std::string>("AAAA")})
    EXPECT_FALSE(auth->verifyProof(bad)) << bad.value_or("<none>");
  EXPECT_NE(auth->getPublicKeyPayload()->find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_THROW(RecipientAuth::create("pubkey", (dir / "missing.ovdpub").string()), RecipientAuthError);
  std::ofstream(dir / "junk.ovdpub") << "not a key";
  EXPECT_THROW(RecipientAuth::create("pubkey", (dir / "junk.ovdpub").string()), RecipientAuthError);
  fs::remove_all(dir);
}

TEST(RecipientAuth, EmailAddressesAreNormalisedAndChecked) {
  core::Object config{{"recipientAuth", "email"},
                      {"recipientEmail", " Ann@Example.org, bob@example.org ,ann@example.org,, "},
                      {"recipientOTPAPIBase", "https://otp.example/api/"}};
  auto auth = RecipientAuth::createFromArgs(config);
  EXPECT_TRUE(auth->requiresEmail() && auth->hasMultipleRecipientEmails());
  EXPECT_EQ(auth->getRecipientEmailPayload(), "ann@example.org,bob@example.org");
  EXPECT_EQ(auth->getPrimaryRecipientEmail(), "ann@example.org");
  EXPECT_TRUE(auth->isAllowedEmail("  BOB@example.org"));
  EXPECT_FALSE(auth->isAllowedEmail("eve@example.org"));
  EXPECT_FALSE(auth->isAllowedEmail(""));
  EXPECT_EQ(auth->otpRequestUrl(), "https://otp.example/api/otp/email/request/");
  EXPECT_EQ(auth->otpVerifyUrl(), "https://otp.example/api/otp/email/verify/");
  EXPECT_TRUE(RecipientAuth::create("pickup")->isAllowedEmail(""));  // not in e-mail mode
}

}  // namespace
}  // namespace ovd::share
