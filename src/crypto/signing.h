// Device signatures and short keyed-free digests for the service API client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovd::crypto {

// BLAKE2s computed with an output length of `digestLength` bytes (1..32) as a
// parameter of the hash (not a truncated 32-byte digest), in lower-case hex.
std::string blake2sHex(std::string_view data, size_t digestLength);
// Lower-case hexadecimal BLAKE2b-512 of `data`.
std::string blake2bHex(std::string_view data);

// Standard base64 with padding.
std::string base64Encode(std::string_view data);

// An ECDSA signature (SHA-256, DER-encoded) of `data` with the EC private key
// in `privateKeyPEM` (PKCS#8 or traditional PEM). Throws core::OvdError when
// the key cannot be read or is not an EC key.
std::string ecdsaSignSHA256(const std::string& privateKeyPEM, std::string_view data);

// A new P-384 key pair as PEM texts (PKCS#8 private key, SubjectPublicKeyInfo public key).
struct ECKeyPair {
  std::string privateKeyPEM;
  std::string publicKeyPEM;
};
ECKeyPair generateP384KeyPair();

}  // namespace ovd::crypto
