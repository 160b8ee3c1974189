/*
 * Supplies the base behaviour shared by every SourceReader: the stored path and type, a size kept
 * in an atomic with a reserved value for unknown, resolution of the content name, and default
 * refusals for file access. ChunkStream::consume throws by default, so only streams that offer
 * fileSpan need to override it.
 */
#include "content/source_reader.h"

#include <stdexcept>

#include "content/errors.h"

namespace ovd::content {

void ChunkStream::consume(uint64_t) { throw std::logic_error("consume() on a stream without file spans"); }

std::string readAll(ChunkStream& stream) {
  std::string all, chunk;
  while (stream.next(chunk)) all += chunk;
  return all;
}

SourceReader::SourceReader(std::string path, std::string contentType, bool supportsRange,
                           bool supportsUploadResume)
    : path_(std::move(path)),
      contentType_(std::move(contentType)),
      supportsRange_(supportsRange),
      supportsUploadResume_(supportsUploadResume) {}

void SourceReader::resolveContentName(const DownloadName& name,
                                      const std::function<std::string()>& defaultName) {
  // A text wins. A non-empty callable is called once, here. An empty callable or no name at all
  // falls back to defaultName.
  if (const auto* text = std::get_if<std::string>(&name)) {
    contentName_ = *text;
  } else if (const auto* fn = std::get_if<std::function<std::string()>>(&name); fn && *fn) {
    contentName_ = (*fn)();
  } else {
    contentName_ = defaultName();
  }
}

std::optional<uint64_t> SourceReader::size() const {
  uint64_t s = size_.load(std::memory_order_acquire);
  // The maximum uint64_t value stands for unknown and reads back as absent. Acquire pairs with the
  // release in setSize, so a size set on one thread is seen by others.
  if (s == UNKNOWN_SIZE) return std::nullopt;
  return s;
}

void SourceReader::setSize(std::optional<uint64_t> size) {
  size_.store(size.value_or(UNKNOWN_SIZE), std::memory_order_release);
}

// Example: with range support, starts 0 and 100 pass and -1 fails; without it, every start fails.
bool SourceReader::canResumeFrom(int64_t start) const { return supportsRange_ && start >= 0; }

ManifestEntry SourceReader::getManifestEntry(const std::string&) const {
  throw UnsupportedOperationError(std::string(className()) + " does not support file access");
}

std::unique_ptr<ChunkStream> SourceReader::iterFileChunks(const std::string&, size_t, uint64_t, uint64_t) {
  throw UnsupportedOperationError(std::string(className()) + " does not support file access");
}

}  // namespace ovd::content
