/*
 * Fills buffers from getrandom and maps the bytes onto the 62-character alphabet to build share
 * identifiers.
 */
#include "core/uid_generator.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ovd::core {

void secureRandomBytes(void* out, size_t length) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked, or be interrupted by a signal; the loop resumes
  // where it stopped until length reaches 0.
  while (length > 0) {
    ssize_t n = ::getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
}

std::string UIDGenerator::generate() const {
  // Rejection sampling: bytes >= 248 (= 4 * 62) are dropped so every
  // character of the alphabet is equally likely.
  constexpr unsigned LIMIT = 256 - 256 % ALPHABET.size();
  std::string uid;
  uid.reserve(UID_LEN);
  unsigned char buf[32];
  // When rejections leave the identifier short, another 32 bytes are drawn. Each accepted byte b
  // maps to ALPHABET[b % 62], so 61 gives '9' and 62 gives 'A'.
  while (uid.size() < UID_LEN) {
    secureRandomBytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= LIMIT) continue;
      uid.push_back(ALPHABET[b % ALPHABET.size()]);
      if (uid.size() == UID_LEN) break;
    }
  }
  return uid;
}

}  // namespace ovd::core
