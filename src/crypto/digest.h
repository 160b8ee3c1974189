// Digests and random bytes for the rest of the program.
#pragma once

#include <string>
#include <string_view>

namespace ovd::crypto {

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::string_view data);
// Lower-case hexadecimal of bytes.
std::string toHex(std::string_view bytes);
inline std::string toHex(const unsigned char* data, size_t length) {
  return toHex(std::string_view(reinterpret_cast<const char*>(data), length));
}
// A random (version 4) UUID in its usual 36-character text form.
std::string newUUID4();
// Raw 32-byte SHA-256 of `data`.
std::string sha256(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`, and its lower-case hex form.
std::string hmacSha256(std::string_view key, std::string_view data);
inline std::string hmacSha256Hex(std::string_view key, std::string_view data) { return toHex(hmacSha256(key, data)); }
// `length` random bytes from OpenSSL's CSPRNG; throws on failure.
std::string randomBytes(size_t length);
// URL-safe base64 without padding.
std::string base64UrlEncode(std::string_view data);
// Constant-time comparison of two byte strings (false when lengths differ).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace ovd::crypto
