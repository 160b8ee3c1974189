/*
 * Provides the OpenSSL crypto backend: key generation and encoding as base64 DER or PEM, SHA-256
 * signing and voucher checks, encryption to an EC public key, HKDF, AES-256-GCM and RSA-OAEP.
 * OpenSSL objects live in unique_ptrs with their matching free functions. Keys handed out as
 * KeyObject are type-erased shared_ptr<void>, which raw() casts back. A failing OpenSSL call ends
 * in fail(), which turns the queued error into a CryptoError, while a tag mismatch throws
 * AuthenticationError instead. AESGCMCipher keeps its key and two prepared contexts, so one object
 * can seal or open many messages.
 */
#include "crypto/crypto_interface.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/digest.h"
#include "crypto/signing.h"

namespace ovd::crypto {
namespace {

// Lets unique_ptr release an OpenSSL object through that type's own free function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// AES-GCM sizes: 12-byte random nonces and full 16-byte tags.
constexpr size_t GCM_NONCE = 12;
constexpr size_t GCM_TAG = 16;

// ERR_get_error takes the earliest queued error for the message, and the rest of the queue is
// cleared so a later check does not see a stale error. The CryptoError reads "what: reason", or
// only what when nothing was queued.
[[noreturn]] void fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "";
  if (code) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw CryptoError(what + (code ? std::string(": ") + reason : std::string()));
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Hands ownership to a type-erased shared_ptr whose deleter frees the object as an EVP_PKEY; raw()
// casts it back.
std::shared_ptr<void> share(Key key) {
  return std::shared_ptr<void>(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

EVP_PKEY* raw(const KeyObject& key) {
  // An empty KeyObject is rejected before any OpenSSL call can receive a null key.
  if (!key) throw InvalidKeyError("No key");
  return static_cast<EVP_PKEY*>(key.get());
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the text is copied out before the BIO is freed.
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// Reads base64 DER of a private key, and d2i_AutoPrivateKey works out its algorithm. Bad base64
// throws from base64Decode before any parsing.
Key privateFromDER(const std::string& base64) {
  std::string der = base64Decode(base64);
  const unsigned char* p = bytes(der);
  Key key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  if (!key) fail("Invalid private key");
  return key;
}

Key publicFromDER(const std::string& base64) {
  std::string der = base64Decode(base64);
  const unsigned char* p = bytes(der);
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) fail("Invalid public key");
  return key;
}

std::string publicDER(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // i2d_PUBKEY allocates the buffer, which is freed with OPENSSL_free once copied.
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) fail("Cannot encode the public key");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Encodes the key as an unencrypted PKCS#8 PrivateKeyInfo, the form privateFromDER reads back.
std::string privateDER(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
      EVP_PKEY2PKCS8(key));
  if (!info) fail("Cannot encode the private key");
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (n <= 0) fail("Cannot encode the private key");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

Key generateEC(const char* curve) {
  Key key(EVP_EC_gen(curve));
  if (!key) fail("EC key generation failed");
  return key;
}

// ECDH between our private key and the peer's public key. The first EVP_PKEY_derive call, with a
// null buffer, reports the size and the second fills it; resize keeps the length actually written.
std::string derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
    fail("ECDH failed");
  std::string secret(length, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1) fail("ECDH failed");
  secret.resize(length);
  return secret;
}

// Returns false for a signature that does not match or cannot be parsed, clearing the error queue
// this leaves; only a failed set-up throws.
bool verifySHA256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) fail("Cannot verify");
  int rc = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
  ERR_clear_error();
  return rc == 1;
}

// RSA-OAEP with SHA-256 for both the OAEP digest and MGF1. The run lambda picks encryption or
// decryption so both share one sizing pattern: a call with a null buffer for the maximum length,
// the real call, then resize.
std::string rsaOAEP(EVP_PKEY* key, std::string_view input, bool encrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
    fail("RSA-OAEP set-up failed");
  size_t length = 0;
  auto run = [&](unsigned char* out, size_t* outLength) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, outLength, bytes(input), input.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, outLength, bytes(input), input.size());
  };
  if (run(nullptr, &length) != 1) fail(encrypt ? "RSA-OAEP encryption failed" : "RSA-OAEP decryption failed");
  std::string out(length, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
    fail(encrypt ? "RSA-OAEP encryption failed" : "RSA-OAEP decryption failed");
  out.resize(length);
  return out;
}

}  // namespace

// Line breaks, carriage returns and spaces are dropped first so that wrapped PEM-style text
// decodes; any other character must be base64.
std::string base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4 != 0) throw CryptoError("Invalid base64 text");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(clean), static_cast<int>(clean.size()));
  if (n < 0) throw CryptoError("Invalid base64 text");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are subtracted: "QQ==" gives n =
  // 3, padding 2, one byte. Empty text gives an empty result.
  size_t padding = 0;
  if (!clean.empty() && clean.back() == '=') ++padding;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// ---- AES-GCM ----

struct AESGCMCipher::State {
  // Kept for the cipher's whole life because every message keys its context again; wiped in the
  // destructor.
  std::string key;
  CipherCtx encryptCtx{EVP_CIPHER_CTX_new()};
  CipherCtx decryptCtx{EVP_CIPHER_CTX_new()};
};

// Both contexts are bound to AES-256-GCM here with no key or nonce; each call supplies those, so
// one object serves many messages.
AESGCMCipher::AESGCMCipher(std::string key) : state_(std::make_unique<State>()) {
  if (key.size() != 32) throw InvalidKeyError("AES-256-GCM needs a 32-byte key");
  state_->key = std::move(key);
  if (!state_->encryptCtx || !state_->decryptCtx ||
      EVP_EncryptInit_ex(state_->encryptCtx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(state_->decryptCtx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    fail("AES-GCM set-up failed");
}

// Overwrites the key bytes before the string's memory is released.
AESGCMCipher::~AESGCMCipher() { OPENSSL_cleanse(state_->key.data(), state_->key.size()); }

std::string AESGCMCipher::encrypt(std::string_view nonce, std::string_view plaintext, std::string_view aad) {
  // The output is the ciphertext followed by the 16-byte tag, the layout decrypt() splits again.
  std::string out(plaintext.size() + GCM_TAG, '\0');
  encryptInto(nonce, plaintext.data(), plaintext.size(), out.data(), out.data() + plaintext.size(), aad);
  return out;
}

std::string AESGCMCipher::decrypt(std::string_view nonce, std::string_view data, std::string_view aad) {
  // For example, 100 bytes of input give 84 bytes of plaintext and a 16-byte tag.
  if (data.size() < GCM_TAG) throw AuthenticationError("Ciphertext shorter than its tag");
  const size_t length = data.size() - GCM_TAG;
  std::string out(length, '\0');
  decryptInto(nonce, data.data(), length, data.substr(length), out.data(), aad);
  return out;
}

void AESGCMCipher::encryptInto(std::string_view nonce, const char* in, size_t length, char* out, char* tag,
                               std::string_view aad) {
  // OpenSSL takes int lengths, so inputs beyond INT_MAX are refused before the cast could cut them
  // short.
  if (length > static_cast<size_t>(INT_MAX)) throw CryptoError("AES-GCM input too large");
  EVP_CIPHER_CTX* ctx = state_->encryptCtx.get();
  auto* o = reinterpret_cast<unsigned char*>(out);
  int n = 0, written = 0;
  // The order is required: the nonce length is set before the nonce, AAD enters through an update
  // with a null output before the data, and the tag exists only after the final call. GCM writes
  // nothing at the final step, so the ciphertext is exactly as long as the plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, bytes(state_->key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, o, &written, reinterpret_cast<const unsigned char*>(in), static_cast<int>(length)) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + written, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG, tag) != 1)
    fail("AES-GCM encryption failed");
}

void AESGCMCipher::decryptInto(std::string_view nonce, const char* in, size_t length, std::string_view tag, char* out,
                               std::string_view aad) {
  // Only a full 16-byte tag is accepted.
  if (tag.size() != GCM_TAG) throw AuthenticationError("AES-GCM tag must be 16 bytes");
  if (length > static_cast<size_t>(INT_MAX)) throw CryptoError("AES-GCM input too large");
  EVP_CIPHER_CTX* ctx = state_->decryptCtx.get();
  auto* o = reinterpret_cast<unsigned char*>(out);
  int n = 0, written = 0;
  // The tag is set before the final call, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, bytes(state_->key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, o, &written, reinterpret_cast<const unsigned char*>(in), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG, const_cast<char*>(tag.data())) != 1)
    fail("AES-GCM decryption failed");
  // A tag mismatch throws AuthenticationError rather than going through fail(), so callers can
  // tell tampered data from set-up errors. out already holds the decrypted bytes at this point,
  // and after this error they must not be used.
  if (EVP_DecryptFinal_ex(ctx, o + written, &n) != 1) {
    ERR_clear_error();
    throw AuthenticationError("AES-GCM authentication failed");
  }
}

// ---- the backend ----

std::pair<std::string, std::string> CryptoBackend::generateSelfSignedCertificate(const std::string&) {
  // A backend that does not override this cannot issue certificates; the error names that backend.
  throw UnsupportedOperationError(getName() + " cannot issue certificates");
}

// Self-signs a P-256 certificate for commonName, with issuer equal to subject. Returns the
// certificate and then its unencrypted private key, both as PEM.
std::pair<std::string, std::string> OpenSSLBackend::generateSelfSignedCertificate(const std::string& commonName) {
  Key key = generateEC("P-256");
  Cert cert(X509_new());
  // Version value 2 means X.509 v3.
  if (!cert || X509_set_version(cert.get(), 2) != 1) fail("Cannot create a certificate");
  std::string serial = randomBytes(16);
  // Clearing the top bit keeps the 128-bit random serial positive, so its DER integer needs no
  // extra leading zero byte.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(
      BN_bin2bn(bytes(serial), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("Cannot set the serial");
  // Valid from CERTIFICATE_CLOCK_SKEW_SECONDS in the past, so peers whose clocks run slightly
  // behind accept it, until CERTIFICATE_VALIDITY_DAYS days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -CERTIFICATE_CLOCK_SKEW_SECONDS);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(CERTIFICATE_VALIDITY_DAYS) * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes(commonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    fail("Cannot sign the certificate");
  Bio certOut(BIO_new(BIO_s_mem()));
  Bio keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("Cannot write the certificate");
  return {bioText(certOut.get()), bioText(keyOut.get())};
}

// Returns base64 DER, private key (PKCS#8) first and public key (SubjectPublicKeyInfo) second.
// These are the forms that signMessage, encryptWithPublicKey and derivePublicKeyFromPrivate read.
std::pair<std::string, std::string> OpenSSLBackend::generateKeyPair() {
  Key key = generateEC("P-384");
  return {base64Encode(privateDER(key.get())), base64Encode(publicDER(key.get()))};
}

std::string OpenSSLBackend::signMessage(const std::string& message, const std::string& privateKeyBase64) {
  Key key = privateFromDER(privateKeyBase64);
  MdCtx ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // Uses the same two-call sizing as derive(): the first call gives the maximum signature length,
  // and resize trims to the length written, since ECDSA signatures vary in size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, bytes(message), message.size()) != 1)
    fail("Signing failed");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                     message.size()) != 1)
    fail("Signing failed");
  signature.resize(length);
  return base64Encode(signature);
}

// Succeeds only when the endorsement key signed the SHA-256 digest of sessionToken followed by
// serverPublicKey; EVP_DigestVerify hashes that 32-byte digest again with SHA-256 before checking.
// A bad signature throws, so the result is true whenever the call returns.
bool OpenSSLBackend::verifyVoucher(const std::string& sessionToken, const std::string& serverPublicKey,
                                   const std::string& voucherBase64, const std::string& endorsementKeyBase64) {
  Key key = publicFromDER(endorsementKeyBase64);
  std::string digest = sha256(sessionToken + serverPublicKey);
  if (!verifySHA256(key.get(), digest, base64Decode(voucherBase64))) throw CryptoError("Invalid voucher signature");
  return true;
}

// Uses a fresh P-384 key pair per call. ECDH with the recipient's key feeds HKDF-SHA256 with info
// "ecies-encryption", which gives a 32-byte AES-256-GCM key. The output is base64 of the ephemeral
// public key's DER, the 12-byte nonce and the ciphertext with its tag, in that order, so the
// recipient can repeat the agreement.
std::string OpenSSLBackend::encryptWithPublicKey(std::string_view data, const std::string& recipientKeyBase64) {
  Key recipient = publicFromDER(recipientKeyBase64);
  Key ephemeral = generateEC("P-384");
  std::string aesKey = deriveKey(derive(ephemeral.get(), recipient.get()), 32, "ecies-encryption");
  SealedData sealed = encryptAESGCM(aesKey, data);
  // The derived key is wiped once the data is sealed.
  OPENSSL_cleanse(aesKey.data(), aesKey.size());
  return base64Encode(publicDER(ephemeral.get()) + sealed.nonce + sealed.ciphertext);
}

std::string OpenSSLBackend::deriveKey(std::string_view material, size_t length, std::string_view info,
                                      const std::optional<std::string>& salt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // With no salt given, 32 zero bytes are used as the salt.
  std::string zeroSalt(32, '\0');
  std::string_view s = salt ? std::string_view(*salt) : std::string_view(zeroSalt);
  // Info is added only when it is non-empty.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(s), static_cast<int>(s.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(material), static_cast<int>(material.size())) != 1 ||
      (!info.empty() && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) != 1))
    fail("HKDF set-up failed");
  // HKDF fills exactly length bytes, so no resize follows.
  std::string out(length, '\0');
  size_t outLength = length;
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength) != 1) fail("HKDF failed");
  return out;
}

SealedData OpenSSLBackend::encryptAESGCM(std::string_view key, std::string_view plaintext,
                                         const std::optional<std::string>& nonce, std::string_view aad) {
  // A given nonce is used as it is, otherwise 12 random bytes. The nonce is returned beside the
  // ciphertext because decryptAESGCM needs it.
  std::string n = nonce ? *nonce : randomBytes(GCM_NONCE);
  AESGCMCipher cipher{std::string(key)};
  return {n, cipher.encrypt(n, plaintext, aad)};
}

std::string OpenSSLBackend::decryptAESGCM(std::string_view key, std::string_view nonce,
                                          std::string_view ciphertextAndTag, std::string_view aad) {
  // A fresh cipher per call, whose key copy is wiped when it goes out of scope.
  AESGCMCipher cipher{std::string(key)};
  return cipher.decrypt(nonce, ciphertextAndTag, aad);
}

// Goes from the base64 DER private key to its public half as base64 SubjectPublicKeyInfo DER.
std::string OpenSSLBackend::derivePublicKeyFromPrivate(const std::string& privateKeyBase64) {
  Key key = privateFromDER(privateKeyBase64);
  return base64Encode(publicDER(key.get()));
}

KeyObject OpenSSLBackend::loadRSAPublicKeyFromPEM(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A key of any type other than RSA is rejected just like unreadable text.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    throw InvalidKeyError("Invalid RSA public key");
  }
  return KeyObject(share(std::move(key)));
}

std::string OpenSSLBackend::encryptRSAOAEP(const KeyObject& publicKey, std::string_view plaintext) {
  return rsaOAEP(raw(publicKey), plaintext, true);
}

std::unique_ptr<AESGCMCipher> OpenSSLBackend::createAESGCM(std::string key) {
  return std::make_unique<AESGCMCipher>(std::move(key));
}

std::pair<KeyObject, KeyObject> OpenSSLBackend::generateRSAKeyPair(int bits) {
  // The public half is then encoded and parsed back, so the second KeyObject holds no private
  // part.
  Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) fail("RSA key generation failed");
  // The public half as a key of its own.
  std::string der = publicDER(key.get());
  const unsigned char* p = bytes(der);
  Key pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pub) fail("RSA key generation failed");
  // Private key first, public key second; each KeyObject frees its own EVP_PKEY.
  return {KeyObject(share(std::move(key))), KeyObject(share(std::move(pub)))};
}

std::string OpenSSLBackend::serializeRSAPublicKey(const KeyObject& key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), raw(key)) != 1) fail("Cannot write the public key");
  return bioText(out.get());
}

std::string OpenSSLBackend::decryptRSAOAEP(const KeyObject& privateKey, std::string_view ciphertext) {
  return rsaOAEP(raw(privateKey), ciphertext, false);
}

// Reads a PEM private key of any type; a non-RSA key fails later as an RSA-OAEP set-up error.
std::string OpenSSLBackend::decryptRSAOAEP(std::string_view privateKeyPEM, std::string_view ciphertext) {
  Bio bio(BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    throw InvalidKeyError("Invalid RSA private key");
  }
  return rsaOAEP(key.get(), ciphertext, false);
}

// Writes the key as unencrypted PKCS#8 PEM.
std::string OpenSSLBackend::serializeRSAPrivateKeyPKCS8(const KeyObject& key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PKCS8PrivateKey(out.get(), raw(key), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("Cannot write the private key");
  return bioText(out.get());
}

// Every CryptoInterface starts with the OpenSSL backend.
CryptoInterface::CryptoInterface() : backend_(std::make_shared<OpenSSLBackend>()) {}

}  // namespace ovd::crypto
