// Share identifiers: 8 characters drawn uniformly from A-Z, a-z, 0-9 by the
// operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace ovd::core {

class UIDGenerator {
 public:
  static constexpr size_t UID_LEN = 8;
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

  virtual ~UIDGenerator() = default;
  virtual std::string generate() const;
};

// `length` bytes from the kernel's CSPRNG (getrandom); throws on failure.
void secureRandomBytes(void* out, size_t length);

}  // namespace ovd::core
