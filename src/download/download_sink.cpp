#include "download/download_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "console/i18n.h"
#include "download/downloader.h"

namespace ovd::download {

void DownloadOutput::openStdout() { fd_ = STDOUT_FILENO, owned_ = false; }

void DownloadOutput::openFile(const std::filesystem::path& path, bool append, bool exclusive, bool noFollow) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC) | (exclusive ? O_EXCL : 0) |
              (noFollow ? O_NOFOLLOW : 0);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0)
    throw std::system_error(errno, std::generic_category(), console::_f("Cannot open {}", path.string()));
  owned_ = true;
}

std::pair<uint64_t, uint64_t> DownloadOutput::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot inspect the output");
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void DownloadOutput::write(std::string_view data) {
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
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DownloadSink::DownloadSink(DownloadOutput& output, size_t capacity) : output_(output), capacity_(capacity) {
  own_.resize(capacity);
}

void DownloadSink::startChecksum(content::ChecksumPipeline* pipeline) {
  pipeline_ = pipeline;
  buffer_ = pipeline_ ? &pipeline_->buffer() : &own_;
  if (buffer_->size() < capacity_) buffer_->resize(capacity_);
}

void DownloadSink::stopChecksum() {
  if (!pipeline_) return;
  own_.assign(buffer_->data(), fill_);
  own_.resize(capacity_);
  pipeline_ = nullptr;
  buffer_ = &own_;
}

void DownloadSink::feed(std::string_view data) {
  bool excess = false;
  if (end_ >= 0 && rawPos_ + static_cast<int64_t>(data.size()) > end_) {
    data = data.substr(0, static_cast<size_t>(std::max<int64_t>(0, end_ - rawPos_)));
    excess = true;
  }
  rawPos_ += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    size_t take = std::min(capacity_ - fill_, data.size());
    std::memcpy(buffer_->data() + fill_, data.data(), take);
    fill_ += take;
    data.remove_prefix(take);
    if (fill_ == capacity_) drain();
  }
  if (excess) {
    finish();
    throw DownloadError(fmt::format(
        fmt::runtime(
            console::_("The server sent more than the {} bytes it announced; the download stopped at "
                       "that size")),
        end_));
  }
}

void DownloadSink::drain() {
  if (fill_ == 0) return;
  std::string_view raw(buffer_->data(), fill_);
  if (decryptor_)
    emit(decryptor_->processChunk(raw));
  else
    emit(raw);
  if (pipeline_) {
    pipeline_->submit(0, fill_);
    buffer_ = &pipeline_->buffer();
    if (buffer_->size() < capacity_) buffer_->resize(capacity_);
  }
  fill_ = 0;
}

void DownloadSink::finish() {
  drain();
  if (decryptor_) emit(decryptor_->flush());
}

void DownloadSink::emit(std::string_view plain) {
  if (plain.empty()) return;
  output_.write(plain);
  written += static_cast<int64_t>(plain.size());
  if (onWrite) onWrite();
}

}  // namespace ovd::download
