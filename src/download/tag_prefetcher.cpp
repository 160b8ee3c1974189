#include "download/tag_prefetcher.h"

#include <chrono>

#include "core/logging.h"

namespace ovd::download {

TagPrefetcher::TagPrefetcher(Fetch fetch, uint64_t lowWater) : fetch_(std::move(fetch)), lowWater_(lowWater) {}

TagPrefetcher::~TagPrefetcher() {
  if (pending_.valid()) pending_.wait();
}

void TagPrefetcher::prepare(crypto::e2ee::HTTPStreamDecryptor& decryptor) {
  uint64_t missing = decryptor.firstMissingTag();
  if (pending_.valid()) {
    // Waiting only when the tag at hand is not held; else a finished fetch is taken as it comes.
    bool needed = missing == decryptor.nextChunk();
    if (needed || pending_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        decryptor.addTags(pending_.get());
      } catch (const std::exception& e) {
        static const core::Logger log = core::getLogger("ovd.download.e2ee");
        log.debug("Tags fetched ahead failed: {}", e.what());
      }
      pending_ = {};
      missing = decryptor.firstMissingTag();
    }
  }
  // With the tag at hand missing the decryptor fetches it itself, at once;
  // fetching ahead resumes from the next chunk on.
  const uint64_t held = missing - decryptor.nextChunk();
  if (!pending_.valid() && held > 0 && held < lowWater_)
    pending_ = std::async(std::launch::async, fetch_, missing, crypto::e2ee::TAG_BATCH);
}

}  // namespace ovd::download
