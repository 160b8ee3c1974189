// Recipient verification of a share: who may download the content. A
// 6-digit pickup code, a proof of holding the private key of one of the
// given public keys (the recipient decrypts a challenge bound to this share's
// link, see share/key_challenge.h), both, or a one-time code mailed by an
// outside service to an allowed address. Challenges are issued fresh for each
// request that shows them; only their ciphertexts leave the sender.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/value.h"
#include "crypto/crypto_interface.h"
#include "share/key_challenge.h"

namespace ovd::share {

enum class RecipientAuthMode { NONE, PICKUP, PUBKEY, PUBKEY_PICKUP, EMAIL };

// "none", "pickup", "pubkey", "pubkey+pickup", "email".
std::string_view recipientAuthModeValue(RecipientAuthMode mode);
// The mode of a value; absent for an unknown one.
std::optional<RecipientAuthMode> parseRecipientAuthMode(std::string_view value);

inline constexpr size_t PICKUP_CODE_LENGTH = 6;
inline constexpr std::string_view PUBKEY_PUBLIC_EXT = ".ovdpub";
inline constexpr std::string_view PUBKEY_PRIVATE_EXT = ".ovdkey";
inline constexpr std::string_view REALM = "Ovidrop Protected Resource";

// A public key file that cannot be read or loaded, or a key too small to
// carry a key challenge.
class RecipientAuthError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

class RecipientAuth {
 public:
  // Builds the verification of `mode` ("pickup", "pubkey", "pubkey+pickup",
  // "email"; anything else is NONE). Public keys are comma-separated PEM file
  // paths of RSA keys (challenges are issued under them later). A pickup mode
  // without a code gets a generated one. Throws RecipientAuthError for a key
  // file that cannot be read or loaded, or whose key cannot encrypt a
  // KEY_CHALLENGE_SIZE-byte challenge with RSA-OAEP.
  static std::shared_ptr<RecipientAuth> create(const std::optional<std::string>& mode,
                                               const std::optional<std::string>& publicKeyPath = std::nullopt,
                                               const std::optional<std::string>& pickupCode = std::nullopt,
                                               const std::optional<std::string>& recipientEmail = std::nullopt,
                                               const std::optional<std::string>& otpRequestUrl = std::nullopt,
                                               const std::optional<std::string>& otpVerifyUrl = std::nullopt);
  // From a share request's map: "recipientAuth", "recipientPublicKey",
  // "pickupCode", "recipientEmail" and "recipientOTPAPIBase" (whose
  // "/otp/email/request/" and "/otp/email/verify/" become the service calls).
  static std::shared_ptr<RecipientAuth> createFromArgs(const core::Object& config);

  RecipientAuthMode mode() const { return mode_; }
  bool isEnabled() const { return mode_ != RecipientAuthMode::NONE; }
  bool requiresPickup() const;
  bool requiresPubkey() const;
  bool requiresEmail() const { return mode_ == RecipientAuthMode::EMAIL; }
  bool hasMultipleRecipientEmails() const { return recipientEmails_.size() > 1; }
  std::optional<std::string> getPrimaryRecipientEmail() const;
  // The values joined by ","; absent when there are none.
  std::optional<std::string> getRecipientEmailPayload() const;
  std::optional<std::string> getPublicKeyPayload() const;
  // One fresh challenge per public key, bound to `shareLink` (the share's
  // link as recipients open it), encrypted with RSA-OAEP under its key; the
  // ciphertexts in key order. The plaintexts are remembered for verifyProof.
  // Empty when no proof is required. Throws std::invalid_argument for a link
  // canonicalShareLink refuses. Thread-safe.
  std::vector<std::string> issueChallenges(std::string_view shareLink) const;
  const std::vector<std::string>& recipientEmails() const { return recipientEmails_; }
  const std::optional<std::string>& pickupCode() const { return pickupCode_; }
  const std::optional<std::string>& otpRequestUrl() const { return otpRequestUrl_; }
  const std::optional<std::string>& otpVerifyUrl() const { return otpVerifyUrl_; }
  bool isAllowedEmail(std::string_view email) const;

  // Not enabled → true; a required pickup code must match and a required
  // proof must be valid. Secrets are compared in constant time.
  bool verify(const std::optional<std::string>& code, const std::optional<std::string>& proof) const;
  bool verifyCode(const std::optional<std::string>& code) const;
  // The base64 of a challenge plaintext issueChallenges made recently
  // (KeyChallengeLedger); never throws on bad input. Thread-safe.
  bool verifyProof(const std::optional<std::string>& proof) const;

  // Six decimal digits, uniformly random from a secure source.
  static std::string generatePickupCode();
  // Split at ",", trimmed, normalised (when given), empty ones and repeats dropped.
  static std::vector<std::string> parseRecipientValues(
      const std::optional<std::string>& raw,
      const std::function<std::string(const std::string&)>& normalizer = nullptr);
  static std::string normalizeEmail(std::string_view email);
  static std::string serializeRecipientValues(const std::vector<std::string>& values);

 private:
  RecipientAuthMode mode_ = RecipientAuthMode::NONE;
  std::optional<std::string> pickupCode_;
  std::vector<std::string> publicKeyPems_;
  std::vector<crypto::KeyObject> publicKeys_;  // loaded from publicKeyPems_, same order
  // What issueChallenges handed out; the only state that changes after
  // create(), thread-safe on its own.
  mutable KeyChallengeLedger issued_;
  std::vector<std::string> recipientEmails_;
  std::optional<std::string> otpRequestUrl_;
  std::optional<std::string> otpVerifyUrl_;
};

}  // namespace ovd::share
