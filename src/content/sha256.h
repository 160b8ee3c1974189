// SHA-256 for the readers' metadata fingerprints (not a security function:
// it only detects that a file's name, size or time changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovd::content::detail {

class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lower-case hex digits. Ends the hash: call once.
  std::string hexDigest();

 private:
  void block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace ovd::content::detail
