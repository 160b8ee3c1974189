/*
 * Drains a walk into a vector and implements BufferedByteStream. The stream serves reads from one
 * block of the inner stream and records where that block sits, so tell() and cheap seeks need no
 * inner call.
 */
#include "content/file_system.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "content/errors.h"

namespace ovd::content {

std::vector<WalkEntry> collectWalk(WalkStream& walk) {
  std::vector<WalkEntry> entries;
  while (auto entry = walk.next()) entries.push_back(std::move(*entry));
  return entries;
}

BufferedByteStream::BufferedByteStream(std::unique_ptr<ByteStream> inner, size_t bufferSize)
    : inner_(std::move(inner)), buffer_(std::max<size_t>(bufferSize, 1)) {
  // The buffer starts from the inner stream's current position, so a stream handed over mid-file
  // keeps its offset.
  bufferStart_ = inner_->tell();
}

size_t BufferedByteStream::read(char* buffer, size_t length) {
  if (length == 0) return 0;
  if (begin_ == end_) {
    // The buffer is used up, so its start advances past all end_ bytes before the buffer is
    // refilled.
    bufferStart_ += end_;
    begin_ = end_ = 0;
    // With a 4096-byte buffer, a 10000-byte read goes straight into the caller's buffer.
    if (length >= buffer_.size()) {  // large read: bypass the buffer
      size_t n = inner_->read(buffer, length);
      bufferStart_ += n;
      return n;
    }
    end_ = inner_->read(buffer_.data(), buffer_.size());
    if (end_ == 0) return 0;
  }
  size_t n = std::min(length, end_ - begin_);
  std::memcpy(buffer, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

uint64_t BufferedByteStream::tell() const { return bufferStart_ + begin_; }

uint64_t BufferedByteStream::seek(int64_t offset, Whence whence) {
  int64_t target = offset;
  if (whence == Whence::CURRENT) {
    target = static_cast<int64_t>(tell()) + offset;
  } else if (whence == Whence::END) {
    // The inner stream knows the end; drop the buffer and let it resolve.
    begin_ = end_ = 0;
    bufferStart_ = inner_->seek(offset, Whence::END);
    return bufferStart_;
  }
  if (target < 0) target = 0;
  const auto pos = static_cast<uint64_t>(target);
  // A target inside the held block, including its end, only moves begin_. Any other target resets
  // the buffer and seeks the inner stream.
  if (pos >= bufferStart_ && pos <= bufferStart_ + end_) {
    begin_ = static_cast<size_t>(pos - bufferStart_);
    return pos;
  }
  begin_ = end_ = 0;
  bufferStart_ = inner_->seek(target, Whence::START);
  return bufferStart_;
}

}  // namespace ovd::content
