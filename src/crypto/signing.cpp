/*
 * Implements signing and digest helpers on OpenSSL and the reference BLAKE2 library. BLAKE2s calls
 * blake2s directly, BLAKE2b-512 goes through Hasher, base64 uses EVP_EncodeBlock, ECDSA over
 * SHA-256 reads a PEM private key, and P-384 pairs come from EVP_EC_gen. OpenSSL objects sit in
 * unique_ptrs with the deleters below, so every early throw releases them.
 */
#include "crypto/signing.h"

#include <blake2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/errors.h"
#include "crypto/digest.h"
#include "crypto/hasher.h"

namespace ovd::crypto {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Copies the memory BIO's contents, which the BIO owns, into a string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::string blake2sHex(std::string_view data, size_t digestLength) {
  // The length is checked first because it sets both the hash's output length and how much of the
  // 32-byte buffer is hex-encoded; a null key of length 0 makes the hash unkeyed.
  if (digestLength == 0 || digestLength > BLAKE2S_OUTBYTES) throw core::OvdError("BLAKE2s digest length out of range");
  unsigned char out[BLAKE2S_OUTBYTES];
  if (blake2s(out, data.data(), nullptr, digestLength, data.size(), 0) != 0) throw core::OvdError("BLAKE2s failed");
  return toHex(out, digestLength);
}

std::string blake2bHex(std::string_view data) {
  Hasher hasher(HashAlgorithm::BLAKE2B_512);
  hasher.update(data);
  return hasher.hexDigest();
}

std::string base64Encode(std::string_view data) {
  // Four characters per started 3-byte group, plus one for the terminator EVP_EncodeBlock writes.
  // Example: 5 bytes give a 9-byte buffer, which is resized to the 8 characters returned.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ecdsaSignSHA256(const std::string& privateKeyPEM, std::string_view data) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The key is read with no password callback, and any key that is not EC is refused before
  // signing.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) throw core::OvdError("The device key is not a usable EC private key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign with a null buffer only reports the largest signature size; a DER
  // signature can be shorter, so the string is cut to the length the second call returns.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw core::OvdError("ECDSA signing failed");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    throw core::OvdError("ECDSA signing failed");
  signature.resize(length);
  return signature;
}

ECKeyPair generateP384KeyPair() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-384"));
  if (!key) throw core::OvdError("EC key generation failed");
  std::unique_ptr<BIO, BioFree> priv(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub || PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    throw core::OvdError("EC key export failed");
  return {bioText(priv.get()), bioText(pub.get())};
}

}  // namespace ovd::crypto
