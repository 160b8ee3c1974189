/*
 * Generates an RSA key pair with OpenSSL and returns both halves as PEM text. The key is written
 * into two memory BIOs, one private and one public, and each BIO's bytes are copied into a string
 * before the BIOs are freed.
 */
#include "crypto/rsa_keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace ovd::crypto {
namespace {

// Appends the reason for OpenSSL's first queued error, so the thrown text carries the library's
// cause.
[[noreturn]] void fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + ": " + buf);
}

// The pointer from BIO_get_mem_data stays owned by the BIO, so the bytes are copied out before the
// BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

RSAKeyPair generateRSAKeyPair(int bits) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free);
  if (!key) fail("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  if (!priv || !pub) fail("out of memory");
  // PEM_write_bio_PrivateKey writes PKCS#8 in OpenSSL 3.
  if (!PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    fail("cannot encode the private key");
  if (!PEM_write_bio_PUBKEY(pub.get(), key.get())) fail("cannot encode the public key");
  return {drain(priv.get()), drain(pub.get())};
}

}  // namespace ovd::crypto
