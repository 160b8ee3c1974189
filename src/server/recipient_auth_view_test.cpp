/*
 * Tests the recipient verification controller over real share sessions. They cover the pickup
 * guard and its lockout, the single download session a full exchange creates and its cookie,
 * e-mail codes checked by a stub verifier, key challenges bound to each session's link, and a
 * session without verification. Each test builds its session with sessionWith, which sets the
 * RecipientAuth and creates the stores the controller relies on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/crypto_interface.h"
#include "crypto/signing.h"
#include "server/recipient_auth_view.h"
#include "share/key_challenge.h"
#include "share/recipient_auth.h"

namespace ovd::server {
namespace {

std::shared_ptr<share::ServerSession> sessionWith(std::shared_ptr<share::RecipientAuth> auth) {
  auto session = std::make_shared<share::ServerSession>();
  session->config.recipientAuth = std::move(auth);
  // createStores provides the download-session store and rate limiter that the controller
  // dereferences.
  session->createStores();
  return session;
}

// Returns the first header with the name, or "" when none, so a check can expect "" for an absent
// header.
std::string header(const HTTPResult& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(RecipientAuthView, PickupGuardAndLockout) {
  auto session = sessionWith(share::RecipientAuth::create("pickup", std::nullopt, "123456"));
  RecipientAuthController controller(session);
  auto refused = controller.guard({});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "Invalid or missing credentials.");
  EXPECT_EQ(refused->contentType, "text/plain; charset=utf-8");
  RecipientCredentials right;
  right.pickupCode = "123456";
  EXPECT_FALSE(controller.guard(right));  // twice: a header credential is not used up
  EXPECT_FALSE(controller.guard(right));
  RecipientCredentials wrong;
  wrong.pickupCode = "000000";
  // Five wrong codes in a row lock the check: the sixth call, even with the right code, gets 429
  // with Retry-After 300.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(controller.guard(wrong)->status, 401);
  auto lockedOut = controller.guard(right);
  ASSERT_TRUE(lockedOut);
  EXPECT_EQ(lockedOut->status, 429);
  EXPECT_EQ(lockedOut->body, "Too many failed attempts. Try again in 5 minutes.");
  EXPECT_EQ(header(*lockedOut, "Retry-After"), "300");
}

TEST(RecipientAuthView, ExchangeCreatesOneDownloadSession) {
  auto session = sessionWith(share::RecipientAuth::create("pickup", std::nullopt, "123456"));
  RecipientAuthController controller(session);
  RecipientCredentials c;
  c.pickupCode = "123456";
  EXPECT_EQ(controller.exchange("code", c).status, 204);  // the single-factor check makes no session
  EXPECT_EQ(controller.exchange("code", RecipientCredentials{}).body, "Invalid pickup code.");
  auto first = controller.exchange(std::nullopt, c);
  ASSERT_EQ(first.status, 204);
  std::string cookie = header(first, "Set-Cookie");
  ASSERT_EQ(cookie.rfind("ovd_dlk=", 0), 0u);
  EXPECT_NE(cookie.find("; HttpOnly; Secure; SameSite=Strict; Max-Age=600; Path=/"), std::string::npos);
  // The token sits between "ovd_dlk=" (8 characters) and the first ';'.
  std::string token = cookie.substr(8, cookie.find(';') - 8);

  util::HTTPHeaders headers;
  // The neighbouring cookies and the spaces around name and value exercise the parser's splitting
  // and trimming.
  headers.add("Cookie", "theme=dark; ovd_dlk = " + token + " ;x=1");
  auto withCookie = RecipientCredentials::fromHeaders(headers);
  EXPECT_EQ(withCookie.cookie, token);
  EXPECT_FALSE(controller.guard(withCookie));                       // the cookie alone opens the content
  EXPECT_EQ(header(controller.exchange(std::nullopt, withCookie), "Set-Cookie"), "");  // idempotent retry
  // A second full exchange without the cookie fails, since a share gives out one download session.
  auto second = controller.exchange(std::nullopt, c);
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body, "Pickup already claimed.");
  EXPECT_EQ(controller.exchange(std::nullopt, RecipientCredentials{}).body, "Invalid credentials.");
}

TEST(RecipientAuthView, EmailCodesGoToTheServiceOnlyForAllowedAddresses) {
  auto session = sessionWith(share::RecipientAuth::create("email", std::nullopt, std::nullopt,
                                                          "ann@example.org,bob@example.org", "https://otp/req/",
                                                          "https://otp/verify/"));
  std::vector<std::string> calls;
  // The stub records each call and accepts only "777777".
  RecipientAuthController controller(session, [&](const std::string& url, const std::string& email,
                                                  const std::string& otp, const std::string& link) {
    calls.push_back(url + " " + email + " " + otp + " " + link);
    return otp == "777777";
  });
  RecipientCredentials c;
  c.emailOTP = "777777";
  c.emailAddress = "Bob@Example.org";
  c.emailLink = "https://x/u";
  EXPECT_FALSE(controller.guard(c));
  c.emailAddress = "eve@example.org";
  // A disallowed address fails before the verifier runs, so only two calls are recorded.
  EXPECT_EQ(controller.guard(c)->status, 401);
  c.emailAddress.reset();  // the primary address
  c.emailOTP = "111111";
  EXPECT_EQ(controller.exchange(std::nullopt, c).body, "Invalid or expired email OTP.");
  EXPECT_EQ(calls, (std::vector<std::string>{"https://otp/verify/ bob@example.org 777777 https://x/u",
                                             "https://otp/verify/ ann@example.org 111111 https://x/u"}));
  auto context = controller.getTemplateContext();
  EXPECT_TRUE(context.get("emailRequired").asBool());
  EXPECT_EQ(context.get("recipientEmails").asArray().size(), 2u);
}

TEST(RecipientAuthView, KeyChallengesAreIssuedForTheSessionLinkAndProofsStayWithTheirShare) {
  crypto::CryptoInterface crypto;
  auto [privateKey, publicKey] = crypto->generateRSAKeyPair(2048);
  // The process id in the file name keeps concurrent test processes from sharing a key file.
  auto pub = std::filesystem::temp_directory_path() / ("ovd-view-" + std::to_string(::getpid()) + ".ovdpub");
  std::ofstream(pub) << crypto->serializeRSAPublicKey(publicKey);
  auto a = sessionWith(share::RecipientAuth::create("pubkey", pub.string()));
  auto b = sessionWith(share::RecipientAuth::create("pubkey", pub.string()));  // the same key
  // Removing the file right after create() relies on the key having been read there.
  std::filesystem::remove(pub);
  RecipientAuthController atA(a), atB(b);
  // Until the session knows its link there is nothing to bind a challenge to.
  EXPECT_TRUE(atA.issueKeyChallenges().empty());
  EXPECT_TRUE(atA.getTemplateContext().get("pubkeyChallenges").asArray().empty());

  a->link = "http://127.0.0.1:8080/AbCd1234";
  // Both sessions use the same key and path and differ only in the link's port.
  b->link = "http://127.0.0.1:8081/AbCd1234";
  core::Array inPage = atA.getTemplateContext().get("pubkeyChallenges").asArray();
  core::Array fromChecksum = atA.issueKeyChallenges();
  ASSERT_EQ(inPage.size(), 1u);
  ASSERT_EQ(fromChecksum.size(), 1u);
  // Each issue yields a new challenge, even within one session.
  EXPECT_NE(inPage[0].asString(), fromChecksum[0].asString());  // fresh for each answer
  // Decrypting with the private key recovers a challenge bound to the digest of A's link.
  std::string plain = crypto->decryptRSAOAEP(privateKey, crypto::base64Decode(inPage[0].asString()));
  EXPECT_TRUE(share::isKeyChallengeFor(plain, share::shareLinkDigest(*a->link)));

  RecipientCredentials proof;
  proof.proof = crypto::base64Encode(plain);
  EXPECT_FALSE(atA.guard(proof));
  EXPECT_EQ(atA.exchange("proof", proof).status, 204);
  // B issues its own challenge, yet A's proof stays refused there because it is bound to A.
  atB.issueKeyChallenges();
  auto refused = atB.guard(proof);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(atB.exchange("proof", proof).body, "Invalid pubkey proof.");
}

TEST(RecipientAuthView, WithoutVerificationEverythingPasses) {
  // A null RecipientAuth means no verification is configured.
  RecipientAuthController controller(sessionWith(nullptr));
  EXPECT_FALSE(controller.guard({}));
  EXPECT_EQ(controller.exchange(std::nullopt, {}).status, 204);
  EXPECT_FALSE(controller.getTemplateContext().get("pickupRequired").asBool());
}

}  // namespace
}  // namespace ovd::server
