/*
 * Wraps an OpenSSL EVP digest context: the constructor picks the algorithm, update feeds bytes,
 * and hexDigest finalises once and hex-encodes the result.
 */
#include "crypto/hasher.h"

#include "crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ovd::crypto {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// If initialisation throws, state_ is already built, so ~State still frees the context.
Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Any value other than SHA256 selects BLAKE2b-512.
  const EVP_MD* md = algorithm == HashAlgorithm::SHA256 ? EVP_sha256() : EVP_blake2b512();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1)
    throw std::runtime_error("digest initialisation failed");
}

// Defined here, where State is complete, as unique_ptr's deleter needs.
Hasher::~Hasher() = default;

void Hasher::update(const void* data, size_t length) {
  // Empty updates are skipped, so a null pointer with length zero never reaches OpenSSL.
  if (length > 0 && EVP_DigestUpdate(state_->ctx, data, length) != 1) throw std::runtime_error("digest update failed");
}

std::string Hasher::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1) throw std::runtime_error("digest finalisation failed");
  return toHex(md, len);
}

}  // namespace ovd::crypto
