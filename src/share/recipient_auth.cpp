#include "share/recipient_auth.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "console/i18n.h"
#include "crypto/crypto_interface.h"
#include "crypto/digest.h"

namespace ovd::share {

namespace {

std::string trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

std::optional<std::string> stringField(const core::Object& config, std::string_view key) {
  const core::Value* v = config.find(key);
  if (!v || !v->isString() || v->asString().empty()) return std::nullopt;
  return v->asString();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RecipientAuthError(console::_f("Cannot read the public key file: {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string_view recipientAuthModeValue(RecipientAuthMode mode) {
  switch (mode) {
    case RecipientAuthMode::PICKUP: return "pickup";
    case RecipientAuthMode::PUBKEY: return "pubkey";
    case RecipientAuthMode::PUBKEY_PICKUP: return "pubkey+pickup";
    case RecipientAuthMode::EMAIL: return "email";
    case RecipientAuthMode::NONE: break;
  }
  return "none";
}

std::optional<RecipientAuthMode> parseRecipientAuthMode(std::string_view value) {
  for (auto mode : {RecipientAuthMode::NONE, RecipientAuthMode::PICKUP, RecipientAuthMode::PUBKEY,
                    RecipientAuthMode::PUBKEY_PICKUP, RecipientAuthMode::EMAIL})
    if (recipientAuthModeValue(mode) == value) return mode;
  return std::nullopt;
}

std::shared_ptr<RecipientAuth> RecipientAuth::create(const std::optional<std::string>& mode,
                                                     const std::optional<std::string>& publicKeyPath,
                                                     const std::optional<std::string>& pickupCode,
                                                     const std::optional<std::string>& recipientEmail,
                                                     const std::optional<std::string>& otpRequestUrl,
                                                     const std::optional<std::string>& otpVerifyUrl) {
  auto auth = std::make_shared<RecipientAuth>();
  auto parsed = mode ? parseRecipientAuthMode(*mode) : std::nullopt;
  auth->mode_ = parsed.value_or(RecipientAuthMode::NONE);
  switch (auth->mode_) {
    case RecipientAuthMode::EMAIL:
      auth->recipientEmails_ = parseRecipientValues(recipientEmail, [](const std::string& e) { return normalizeEmail(e); });
      auth->otpRequestUrl_ = otpRequestUrl;
      auth->otpVerifyUrl_ = otpVerifyUrl;
      break;
    case RecipientAuthMode::PUBKEY:
    case RecipientAuthMode::PUBKEY_PICKUP: {
      crypto::CryptoInterface crypto;
      for (const auto& path : parseRecipientValues(publicKeyPath)) {
        std::string pem = readFile(path);
        crypto::KeyObject key;
        try {
          key = crypto->loadRSAPublicKeyFromPEM(pem);
        } catch (const crypto::CryptoError& e) {
          throw RecipientAuthError(console::_f("Cannot load the public key {}: {}", path, e.what()));
        }
        // Challenges are issued while recipients wait: a key that cannot carry
        // one is refused now, not at the first request.
        try {
          crypto->encryptRSAOAEP(key, std::string(KEY_CHALLENGE_SIZE, '\0'));
        } catch (const crypto::CryptoError&) {
          throw RecipientAuthError(fmt::format(
              fmt::runtime(
                  console::_("The public key {} is too small to verify recipients; use a key of 2048 "
                             "bits or more.")),
              path));
        }
        auth->publicKeys_.push_back(std::move(key));
        auth->publicKeyPems_.push_back(std::move(pem));
      }
      if (auth->mode_ == RecipientAuthMode::PUBKEY_PICKUP) auth->pickupCode_ = pickupCode ? *pickupCode : generatePickupCode();
      break;
    }
    case RecipientAuthMode::PICKUP:
      auth->pickupCode_ = pickupCode ? *pickupCode : generatePickupCode();
      break;
    case RecipientAuthMode::NONE:
      break;
  }
  return auth;
}

std::shared_ptr<RecipientAuth> RecipientAuth::createFromArgs(const core::Object& config) {
  std::optional<std::string> requestUrl, verifyUrl;
  if (auto base = stringField(config, "recipientOTPAPIBase")) {
    std::string b = *base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    requestUrl = b + "/otp/email/request/";
    verifyUrl = b + "/otp/email/verify/";
  }
  return create(stringField(config, "recipientAuth"), stringField(config, "recipientPublicKey"),
                stringField(config, "pickupCode"), stringField(config, "recipientEmail"), requestUrl, verifyUrl);
}

bool RecipientAuth::requiresPickup() const {
  return mode_ == RecipientAuthMode::PICKUP || mode_ == RecipientAuthMode::PUBKEY_PICKUP;
}

bool RecipientAuth::requiresPubkey() const {
  return mode_ == RecipientAuthMode::PUBKEY || mode_ == RecipientAuthMode::PUBKEY_PICKUP;
}

std::optional<std::string> RecipientAuth::getPrimaryRecipientEmail() const {
  if (recipientEmails_.empty()) return std::nullopt;
  return recipientEmails_.front();
}

std::optional<std::string> RecipientAuth::getRecipientEmailPayload() const {
  if (recipientEmails_.empty()) return std::nullopt;
  return serializeRecipientValues(recipientEmails_);
}

std::optional<std::string> RecipientAuth::getPublicKeyPayload() const {
  if (publicKeyPems_.empty()) return std::nullopt;
  return serializeRecipientValues(publicKeyPems_);
}

bool RecipientAuth::isAllowedEmail(std::string_view email) const {
  if (!requiresEmail()) return true;
  std::string normal = normalizeEmail(email);
  if (normal.empty()) return false;
  for (const auto& allowed : recipientEmails_)
    if (allowed == normal) return true;
  return false;
}

bool RecipientAuth::verify(const std::optional<std::string>& code, const std::optional<std::string>& proof) const {
  if (!isEnabled()) return true;
  return verifyCode(code) && verifyProof(proof);
}

bool RecipientAuth::verifyCode(const std::optional<std::string>& code) const {
  if (!requiresPickup()) return true;
  if (!code || !pickupCode_) return false;
  // Digests of equal length: the time taken says nothing about the code.
  return crypto::constantTimeEquals(crypto::sha256(*code), crypto::sha256(*pickupCode_));
}

std::vector<std::string> RecipientAuth::issueChallenges(std::string_view shareLink) const {
  std::vector<std::string> ciphertexts;
  if (!requiresPubkey()) return ciphertexts;
  const std::string linkDigest = shareLinkDigest(shareLink);
  crypto::CryptoInterface crypto;
  for (const auto& key : publicKeys_) {
    std::string challenge = newKeyChallenge(linkDigest);
    ciphertexts.push_back(crypto->encryptRSAOAEP(key, challenge));
    issued_.remember(challenge);
  }
  return ciphertexts;
}

bool RecipientAuth::verifyProof(const std::optional<std::string>& proof) const {
  if (!requiresPubkey()) return true;
  if (!proof || publicKeys_.empty()) return false;
  std::string decoded;
  try {
    decoded = crypto::base64Decode(trim(*proof));
  } catch (const std::exception&) {
    return false;
  }
  return issued_.accept(decoded);
}

std::string RecipientAuth::generatePickupCode() {
  // Rejection sampling over 32-bit values keeps the code uniform.
  constexpr uint32_t LIMIT = 1000000;
  constexpr uint32_t BOUND = UINT32_MAX - UINT32_MAX % LIMIT;
  for (;;) {
    std::string bytes = crypto::randomBytes(4);
    uint32_t value = 0;
    for (unsigned char c : bytes) value = value << 8 | c;
    if (value >= BOUND) continue;
    std::string code = std::to_string(value % LIMIT);
    return std::string(PICKUP_CODE_LENGTH - code.size(), '0') + code;
  }
}

std::vector<std::string> RecipientAuth::parseRecipientValues(
    const std::optional<std::string>& raw, const std::function<std::string(const std::string&)>& normalizer) {
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest = *raw;
  while (true) {
    auto comma = rest.find(',');
    std::string value = trim(rest.substr(0, comma));
    if (normalizer) value = normalizer(value);
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string RecipientAuth::normalizeEmail(std::string_view email) {
  std::string out = trim(email);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string RecipientAuth::serializeRecipientValues(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

}  // namespace ovd::share
