/*
 * DownloadOutput holds one file descriptor, either its own or standard output, and writes to it in
 * full. DownloadSink copies the raw body into fixed-size pieces of a pipeline. Each piece goes
 * first through the hash stage and then through the write stage, which decrypts it chunk by chunk
 * when a decryptor is set. feed enforces the raw end limit. drain and discard hand over the
 * partial piece and wait. report calls onWrite on the feeding thread only when the written count
 * moved.
 */
#include "download/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "console/i18n.h"
#include "download/downloader.h"

namespace ovd::download {

// owned_ stays false so that close() never closes standard output.
void DownloadOutput::openStdout() { fd_ = STDOUT_FILENO, owned_ = false; }

void DownloadOutput::openFile(const std::filesystem::path& path, bool append, bool exclusive, bool noFollow) {
  // O_APPEND continues a resumed file, while O_TRUNC starts afresh. O_EXCL with O_CREAT fails when
  // the file exists. O_NOFOLLOW fails on a symbolic link as the last component. O_CLOEXEC keeps
  // the descriptor out of child processes.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (exclusive ? O_EXCL : 0) |
              (noFollow ? O_NOFOLLOW : 0);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), console::_f("Cannot open {}", path.string()));
  owned_ = true;
}

// The device and inode pair identifies the opened file itself, whatever its path names later.
std::pair<uint64_t, uint64_t> DownloadOutput::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot inspect the output");
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void DownloadOutput::write(std::string_view data) {
  // write(2) may take fewer bytes than asked. For example, 10 bytes written as 6 leaves 4 for the
  // next pass, and an interrupted call is simply retried.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), console::_("Cannot write the output"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void DownloadOutput::close() {
  // fd_ becomes -1 afterwards, so a second close() or the destructor does nothing.
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Stage order is hash first, then write, so the checksum sees each piece before it is consumed.
DownloadSink::DownloadSink(DownloadOutput& output, size_t pieceSize, size_t depth)
    : output_(output),
      pieceSize_(pieceSize),
      pipeline_(pieceSize, depth,
                {[this](util::PiecePipeline::Piece& piece) { hashStage(piece); },
                 [this](util::PiecePipeline::Piece& piece) { writeStage(piece); }}) {}

DownloadSink::~DownloadSink() { abandon(); }

void DownloadSink::hashStage(util::PiecePipeline::Piece& piece) {
  // The checksum covers the raw bytes as received (ciphertext when encrypted), not the plaintext.
  if (checksum_) checksum_->update(piece.data, piece.length);
}

void DownloadSink::writeStage(util::PiecePipeline::Piece& piece) {
  if (!decryptor_) {
    write(std::string_view(piece.data, piece.length));
    return;
  }
  // Chunks are opened in place one after the other, so their plaintext stays
  // contiguous; what was authenticated is written even when a later chunk fails.
  const char* begin = nullptr;
  const char* end = nullptr;
  try {
    // For a 2000-byte piece with 1000-byte chunks, openChunk is called at offsets 0 and 1000. A
    // final 500-byte piece gives one call of min(1000, 500) = 500 bytes.
    for (size_t offset = 0; offset < piece.length; offset += chunkSize_) {
      if (prefetcher_) prefetcher_->prepare(*decryptor_);
      std::string_view plain = decryptor_->openChunk(piece.data + offset, std::min(chunkSize_, piece.length - offset));
      if (!begin) begin = plain.data();
      end = plain.data() + plain.size();
    }
  } catch (...) {
    // Plaintext of the chunks that were already opened is written before the error goes on. With
    // chunk 3 of a 2000-byte piece failing, chunk 2 is still written, for 3000 bytes in all.
    if (begin) write(std::string_view(begin, static_cast<size_t>(end - begin)));
    throw;
  }
  if (begin) write(std::string_view(begin, static_cast<size_t>(end - begin)));
}

void DownloadSink::write(std::string_view plain) {
  if (plain.empty()) return;
  output_.write(plain);
  // Relaxed order is enough, as written_ is only a counter read back by the feeder.
  written_.fetch_add(static_cast<int64_t>(plain.size()), std::memory_order_relaxed);
}

void DownloadSink::report() {
  int64_t now = written_.load(std::memory_order_relaxed);
  if (now == reported_) return;
  reported_ = now;
  if (onWrite) onWrite();
}

void DownloadSink::startChecksum(content::TransferChecksumSession* session) {
  // Waiting first makes the pieces already handed over use the previous session.
  pipeline_.wait();
  checksum_ = session;
}

void DownloadSink::setDecryptor(std::unique_ptr<crypto::e2ee::HTTPStreamDecryptor> decryptor, size_t chunkSize,
                                std::unique_ptr<TagPrefetcher> prefetcher) {
  pipeline_.wait();
  prefetcher_ = std::move(prefetcher);
  decryptor_ = std::move(decryptor);
  chunkSize_ = chunkSize;
  // The check follows the assignment. A 2000-byte piece with 1000-byte chunks passes, while a
  // chunk size of 0 or 1500 throws.
  if (decryptor_ && (chunkSize == 0 || pieceSize_ % chunkSize != 0))
    throw std::invalid_argument("The piece size must be a multiple of the chunk size");
}

void DownloadSink::feed(std::string_view data) {
  bool excess = false;
  // For example, with end_ 3000, rawPos_ 0 and 4500 bytes fed, data is cut to 3000. Once rawPos_
  // has already passed end_, max clamps the cut to 0.
  if (end_ >= 0 && rawPos_ + static_cast<int64_t>(data.size()) > end_) {
    data = data.substr(0, static_cast<size_t>(std::max<int64_t>(0, end_ - rawPos_)));
    excess = true;
  }
  rawPos_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    auto& piece = pipeline_.next();
    size_t take = std::min(piece.capacity - piece.length, data.size());
    std::memcpy(piece.data + piece.length, data.data(), take);
    piece.length += take;
    data.remove_prefix(take);
    // A full piece is handed to the stages, while a partial one stays current for the next feed.
    if (piece.length == piece.capacity) pipeline_.submit();
  }
  report();
  if (excess) {
    // finish() writes the bytes that fitted before the error is thrown.
    finish();
    throw DownloadError(fmt::format(
        fmt::runtime(
            console::_("The server sent more than the {} bytes it announced; the download stopped at "
                       "that size")),
        end_));
  }
}

void DownloadSink::drain() {
  pipeline_.submit();
  pipeline_.wait();
  report();
}

void DownloadSink::discard() {
  auto& piece = pipeline_.next();
  // Only whole chunks are kept. Fed 3600 bytes with 2000-byte pieces, the current piece holds
  // 1600, of which 1000 stay, for 3000 written in total.
  if (decryptor_) piece.length -= piece.length % chunkSize_;
  pipeline_.submit();
  pipeline_.wait();
  report();
}

// Pieces not yet processed are dropped rather than written.
void DownloadSink::abandon() { pipeline_.drop(); }

}  // namespace ovd::download
