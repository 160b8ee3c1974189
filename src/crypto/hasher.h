// Streaming message digests (OpenSSL EVP): SHA-256 and BLAKE2b-512.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ovd::crypto {

enum class HashAlgorithm { SHA256, BLAKE2B_512 };

class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Lower-case hexadecimal digest. Ends the hash: call once.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovd::crypto
