// Where the bytes of an HTTP download go: DownloadOutput is the file (or
// standard output) being written; DownloadSink turns the raw response body
// into plaintext on that output, feeding the checksum on the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "content/checksum_pipeline.h"
#include "crypto/e2ee.h"

namespace ovd::download {

// The output: a file written with write(2), or standard output. Not thread-safe.
class DownloadOutput {
 public:
  DownloadOutput() = default;
  DownloadOutput(const DownloadOutput&) = delete;
  DownloadOutput& operator=(const DownloadOutput&) = delete;
  ~DownloadOutput() { close(); }

  // Writes to standard output (never closed here).
  void openStdout();
  // Opens `path` for appending or afresh (truncated); `exclusive` fails on an
  // existing file; `noFollow`: a symbolic link at `path` fails the open
  // instead of being followed. Throws std::system_error.
  void openFile(const std::filesystem::path& path, bool append, bool exclusive, bool noFollow);
  // Device and inode of the open file. Throws std::system_error.
  std::pair<uint64_t, uint64_t> identity() const;
  // Writes all of `data`. Throws std::system_error.
  void write(std::string_view data);
  // Closes an opened file; idempotent.
  void close();

 private:
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close (not standard output)
};

// Raw bytes of the response in, plaintext to the output: buffers the stream
// into pieces of the transfer chunk size, decrypts when the share is
// encrypted, and hands the raw pieces to the checksum pipeline. The output,
// pipeline and decryptor must outlive their use here. Not thread-safe.
class DownloadSink {
 public:
  DownloadSink(DownloadOutput& output, size_t capacity);

  // Hands every raw piece to `pipeline` (null: no checksum).
  void startChecksum(content::ChecksumPipeline* pipeline);
  // Drops the checksum (a resumed stream); buffered bytes stay.
  void stopChecksum();
  // Decrypts through `decryptor` (null: the bytes are plaintext).
  void setDecryptor(crypto::e2ee::HTTPStreamDecryptor* decryptor) { decryptor_ = decryptor; }

  // The response body starts at raw offset `start`; bytes beyond offset
  // `end` (< 0: no end) are refused.
  void limitTo(int64_t start, int64_t end) {
    rawPos_ = start;
    end_ = end;
  }

  // Takes raw bytes of the body. Bytes beyond the end are never written: what
  // fits is written (decrypted when encrypted) and DownloadError is thrown.
  void feed(std::string_view data);
  // Writes (or decrypts and writes) what is buffered.
  void drain();
  // drain(), then the decryptor's last plaintext.
  void finish();
  // Drops buffered raw bytes that were not written (before a retry).
  void discard() { fill_ = 0; }

  int64_t written = 0;  // plaintext bytes written in total
  std::function<void()> onWrite;

 private:
  void emit(std::string_view plain);

  DownloadOutput& output_;
  size_t capacity_;
  std::string own_;
  std::string* buffer_ = &own_;
  size_t fill_ = 0;
  int64_t rawPos_ = 0;  // offset of the next raw byte in the whole content
  int64_t end_ = -1;    // offset no raw byte may reach; < 0: none
  content::ChecksumPipeline* pipeline_ = nullptr;
  crypto::e2ee::HTTPStreamDecryptor* decryptor_ = nullptr;
};

}  // namespace ovd::download
