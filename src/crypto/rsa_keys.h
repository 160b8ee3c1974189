// RSA key pairs for recipient verification by public key.
#pragma once

#include <string>

namespace ovd::crypto {

struct RSAKeyPair {
  std::string privateKeyPem;  // PKCS#8 ("BEGIN PRIVATE KEY")
  std::string publicKeyPem;   // SubjectPublicKeyInfo ("BEGIN PUBLIC KEY")
};

// A fresh key pair from OpenSSL's CSPRNG. Throws std::runtime_error with
// OpenSSL's reason on failure.
RSAKeyPair generateRSAKeyPair(int bits = 2048);

}  // namespace ovd::crypto
