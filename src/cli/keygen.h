// `ovd keygen`: an RSA-2048 key pair for public-key recipient verification.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/value.h"

namespace ovd::cli {

inline constexpr const char* PUBKEY_PRIVATE_EXT = ".ovdkey";
inline constexpr const char* PUBKEY_PUBLIC_EXT = ".ovdpub";

struct KeygenResult {
  std::optional<int> exitCode;     // absent: go on and share the private key
  std::string privateKeyPath;      // absolute
  std::string publicKeyPath;       // absolute
};

// Writes "{name}.ovdkey" (PKCS#8 PEM, mode 0600, replacing the target name
// without following a link there) and "{name}.ovdpub", and prints what was
// written. With `share` the caller shares the private key next.
KeygenResult keygen(const std::string& name, bool share, const std::function<void(const std::string&)>& print);

}  // namespace ovd::cli
