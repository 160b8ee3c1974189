// The one entry to cryptography: CryptoInterface forwards every operation to
// a CryptoBackend; the only backend is built on OpenSSL. Keys travel as
// base64 text of DER structures, PEM text, raw bytes or backend key objects,
// as each operation states. Nothing here holds mutable state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace ovd::crypto {

// A failure of the crypto library: bad key encodings, invalid signatures.
class CryptoError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};
// AES-GCM found the key, nonce, data or tag wrong.
class AuthenticationError : public CryptoError {
 public:
  using CryptoError::CryptoError;
};
class UnsupportedOperationError : public CryptoError {
 public:
  using CryptoError::CryptoError;
};
// Malformed key input.
class InvalidKeyError : public CryptoError {
 public:
  using CryptoError::CryptoError;
};

// A key held by the backend (RSA public or private). Copies share the key.
class KeyObject {
 public:
  KeyObject() = default;
  explicit KeyObject(std::shared_ptr<void> key) : key_(std::move(key)) {}
  void* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<void> key_;
};

// AES-256-GCM with its key set up once, for many chunk operations. Used by
// one thread at a time.
class AESGCMCipher {
 public:
  explicit AESGCMCipher(std::string key);
  ~AESGCMCipher();
  AESGCMCipher(const AESGCMCipher&) = delete;
  AESGCMCipher& operator=(const AESGCMCipher&) = delete;
  // Ciphertext followed by the 16-byte tag.
  std::string encrypt(std::string_view nonce, std::string_view plaintext, std::string_view aad = {});
  // Throws AuthenticationError when the tag does not match.
  std::string decrypt(std::string_view nonce, std::string_view ciphertextAndTag, std::string_view aad = {});

  // The same without allocating: `length` bytes at `in` become `length`
  // bytes at `out`, which may be `in` itself (in place) but must not overlap
  // it otherwise. `length` is at most INT_MAX (CryptoError beyond).
  // Seals and writes the 16-byte tag to `tag`.
  void encryptInto(std::string_view nonce, const char* in, size_t length, char* out, char* tag,
                   std::string_view aad = {});
  // Opens with the 16-byte `tag`; throws AuthenticationError when it does not
  // match, and `out` then holds unauthenticated bytes that must not be used.
  void decryptInto(std::string_view nonce, const char* in, size_t length, std::string_view tag, char* out,
                   std::string_view aad = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct SealedData {
  std::string nonce;
  std::string ciphertext;  // with the 16-byte tag appended
};

class CryptoBackend {
 public:
  virtual ~CryptoBackend() = default;
  bool canIssueCertificates() const { return canIssueCertificates_; }

  // (certificate PEM, private key PEM): ECDSA P-256, subject = issuer = the
  // common name, valid from 5 minutes ago for 365 days.
  virtual std::pair<std::string, std::string> generateSelfSignedCertificate(const std::string& commonName);
  virtual std::string getName() const = 0;
  // (private key base64 DER PKCS#8, public key base64 DER SubjectPublicKeyInfo), P-384.
  virtual std::pair<std::string, std::string> generateKeyPair() = 0;
  // ECDSA-SHA-256 over the UTF-8 message, DER signature in base64.
  virtual std::string signMessage(const std::string& message, const std::string& privateKeyBase64) = 0;
  // Verifies the voucher as ECDSA-SHA-256 over SHA-256(token ‖ serverPublicKey);
  // true, or CryptoError for an invalid signature.
  virtual bool verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                             const std::string& voucherBase64, const std::string& endorsementKeyBase64) = 0;
  // ECIES to a P-384 public key (base64 DER): ephemeral key DER ‖ nonce ‖ ciphertext+tag, base64.
  virtual std::string encryptWithPublicKey(std::string_view data, const std::string& recipientKeyBase64) = 0;
  // HKDF-SHA-256; an absent salt is the all-zero default.
  virtual std::string deriveKey(std::string_view material, size_t length = 32, std::string_view info = {},
                                const std::optional<std::string>& salt = std::nullopt) = 0;
  // Without a nonce, 12 random bytes.
  virtual SealedData encryptAESGCM(std::string_view key, std::string_view plaintext,
                                   const std::optional<std::string>& nonce = std::nullopt,
                                   std::string_view aad = {}) = 0;
  virtual std::string decryptAESGCM(std::string_view key, std::string_view nonce, std::string_view ciphertextAndTag,
                                    std::string_view aad = {}) = 0;
  virtual std::string derivePublicKeyFromPrivate(const std::string& privateKeyBase64) = 0;
  virtual KeyObject loadRSAPublicKeyFromPEM(std::string_view pem) = 0;
  // RSA-OAEP, SHA-256 and MGF1-SHA-256, no label.
  virtual std::string encryptRSAOAEP(const KeyObject& publicKey, std::string_view plaintext) = 0;
  virtual std::unique_ptr<AESGCMCipher> createAESGCM(std::string key) = 0;
  // (private, public), exponent 65537.
  virtual std::pair<KeyObject, KeyObject> generateRSAKeyPair(int bits = 2048) = 0;
  virtual std::string serializeRSAPublicKey(const KeyObject& key) = 0;
  virtual std::string decryptRSAOAEP(const KeyObject& privateKey, std::string_view ciphertext) = 0;
  // The private key given as unencrypted PEM text.
  virtual std::string decryptRSAOAEP(std::string_view privateKeyPEM, std::string_view ciphertext) = 0;
  virtual std::string serializeRSAPrivateKeyPKCS8(const KeyObject& key) = 0;

 protected:
  bool canIssueCertificates_ = false;
};

class OpenSSLBackend : public CryptoBackend {
 public:
  static constexpr int CERTIFICATE_CLOCK_SKEW_SECONDS = 5 * 60;
  static constexpr int CERTIFICATE_VALIDITY_DAYS = 365;
  OpenSSLBackend() { canIssueCertificates_ = true; }

  std::pair<std::string, std::string> generateSelfSignedCertificate(const std::string& commonName) override;
  std::string getName() const override { return "OpenSSL"; }
  std::pair<std::string, std::string> generateKeyPair() override;
  std::string signMessage(const std::string& message, const std::string& privateKeyBase64) override;
  bool verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                     const std::string& voucherBase64, const std::string& endorsementKeyBase64) override;
  std::string encryptWithPublicKey(std::string_view data, const std::string& recipientKeyBase64) override;
  std::string deriveKey(std::string_view material, size_t length = 32, std::string_view info = {},
                        const std::optional<std::string>& salt = std::nullopt) override;
  SealedData encryptAESGCM(std::string_view key, std::string_view plaintext,
                           const std::optional<std::string>& nonce = std::nullopt,
                           std::string_view aad = {}) override;
  std::string decryptAESGCM(std::string_view key, std::string_view nonce, std::string_view ciphertextAndTag,
                            std::string_view aad = {}) override;
  std::string derivePublicKeyFromPrivate(const std::string& privateKeyBase64) override;
  KeyObject loadRSAPublicKeyFromPEM(std::string_view pem) override;
  std::string encryptRSAOAEP(const KeyObject& publicKey, std::string_view plaintext) override;
  std::unique_ptr<AESGCMCipher> createAESGCM(std::string key) override;
  std::pair<KeyObject, KeyObject> generateRSAKeyPair(int bits = 2048) override;
  std::string serializeRSAPublicKey(const KeyObject& key) override;
  std::string decryptRSAOAEP(const KeyObject& privateKey, std::string_view ciphertext) override;
  std::string decryptRSAOAEP(std::string_view privateKeyPEM, std::string_view ciphertext) override;
  std::string serializeRSAPrivateKeyPKCS8(const KeyObject& key) override;
};

// The facade: the first backend that loads (OpenSSL); every call forwarded.
class CryptoInterface {
 public:
  CryptoInterface();
  std::string getBackendName() const { return backend_->getName(); }
  CryptoBackend& backend() const { return *backend_; }
  CryptoBackend* operator->() const { return backend_.get(); }

 private:
  std::shared_ptr<CryptoBackend> backend_;
};

// Standard base64 with padding, and its decoding (CryptoError on bad input).
std::string base64Decode(std::string_view text);

}  // namespace ovd::crypto
