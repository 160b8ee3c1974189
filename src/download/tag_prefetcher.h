// Keeps the tags of an encrypted HTTP download ahead of the chunks being
// opened, so that opening a chunk does not wait for a round trip to the
// sender: when few tags past the next chunk are held, the next batch is
// fetched on a thread of its own while the chunks at hand are decrypted.
#pragma once

#include <cstdint>
#include <functional>
#include <future>

#include "core/value.h"
#include "crypto/e2ee.h"

namespace ovd::download {

class TagPrefetcher {
 public:
  using Fetch = std::function<core::Array(uint64_t start, uint64_t count)>;

  // `fetch` (thread-safe; it runs on another thread) must outlive the
  // prefetcher. A new batch is asked for once fewer than `lowWater` tags
  // past the next chunk are held.
  TagPrefetcher(Fetch fetch, uint64_t lowWater);
  // Waits for a fetch under way.
  ~TagPrefetcher();
  TagPrefetcher(const TagPrefetcher&) = delete;
  TagPrefetcher& operator=(const TagPrefetcher&) = delete;

  // Call before opening the next chunk, on the thread that opens chunks:
  // hands a finished fetch to `decryptor` (waiting for it when the next
  // chunk's tag is not held yet) and starts the next one when the next
  // chunk's tag is held but fewer than `lowWater` are. A fetch that fails is only logged: the decryptor's own fetch
  // reports the failure if the tag is still missing when its chunk is opened.
  void prepare(crypto::e2ee::HTTPStreamDecryptor& decryptor);

 private:
  Fetch fetch_;
  uint64_t lowWater_;
  std::future<core::Array> pending_;
};

}  // namespace ovd::download
