// Where the bytes of an HTTP download go: DownloadOutput is the file (or
// standard output) being written; DownloadSink turns the raw response body
// into plaintext on that output, feeding the checksum on the way.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "content/transfer_checksum.h"
#include "crypto/e2ee.h"
#include "download/tag_prefetcher.h"
#include "util/piece_pipeline.h"

namespace ovd::download {

// The output: a file written with write(2), or standard output. Not
// thread-safe: one thread at a time.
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

// Raw bytes of the response in, plaintext to the output, in a pipeline: the
// feeding thread only copies the body into pieces of a fixed size; one
// thread hashes each raw piece into the checksum, another opens it (when the
// share is encrypted: a piece holds whole chunks, each decrypted in place,
// and only authenticated plaintext is written) and writes it. Pieces go through in
// order; at most `depth` exist, so memory stays flat and a slow stage holds
// the feeder back.
//
// Every call comes from one thread (the feeder); onWrite is called there
// too. A failure in a stage (a write error, a tag that does not match) is
// rethrown from the next call other than written() and abandon(). The
// output, checksum session and tag fetcher must outlive their use here.
class DownloadSink {
 public:
  DownloadSink(DownloadOutput& output, size_t pieceSize, size_t depth);
  // abandon(); then the stage threads end.
  ~DownloadSink();
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Hashes every raw piece into `session` (null: no checksum). Waits until
  // the pieces handed over are through.
  void startChecksum(content::TransferChecksumSession* session);
  // No more hashing (a resumed stream); waits as above, buffered bytes stay.
  void stopChecksum() { startChecksum(nullptr); }
  // Opens pieces with `decryptor` (null: the bytes are plaintext), its tags
  // fetched ahead by `prefetcher` when given. The stream must start at a
  // chunk boundary and the piece size must be a multiple of `chunkSize`, the
  // decryptor's chunk size (std::invalid_argument otherwise). Waits until the
  // pieces handed over are through; the sink keeps both until replaced.
  void setDecryptor(std::unique_ptr<crypto::e2ee::HTTPStreamDecryptor> decryptor, size_t chunkSize,
                    std::unique_ptr<TagPrefetcher> prefetcher = nullptr);

  // The response body starts at raw offset `start`; bytes beyond offset
  // `end` (< 0: no end) are refused.
  void limitTo(int64_t start, int64_t end) {
    rawPos_ = start;
    end_ = end;
  }

  // Takes raw bytes of the body. Bytes beyond the end are never written: what
  // fits is written (decrypted when encrypted) and DownloadError is thrown.
  void feed(std::string_view data);
  // Hands over the piece being filled and waits until everything is written.
  void drain();
  // drain(): the last, shorter piece is the final chunk.
  void finish() { drain(); }
  // Writes the whole chunks received and drops the incomplete one, which is
  // fetched again after a retry.
  void discard();
  // Stops at once: drops what is not being processed, waits for the stages.
  // Never throws; written() is then final.
  void abandon();

  // Plaintext bytes written in total (counting from setWritten()).
  int64_t written() const { return written_; }
  void setWritten(int64_t bytes) { written_ = bytes, reported_ = bytes; }
  // Called on the feeding thread when written() moved.
  std::function<void()> onWrite;

 private:
  void hashStage(util::PiecePipeline::Piece& piece);
  void writeStage(util::PiecePipeline::Piece& piece);
  void write(std::string_view plain);
  void report();

  DownloadOutput& output_;
  const size_t pieceSize_;
  int64_t rawPos_ = 0;  // offset of the next raw byte in the whole content
  int64_t end_ = -1;    // offset no raw byte may reach; < 0: none
  std::atomic<int64_t> written_{0};
  int64_t reported_ = 0;  // written() when onWrite was last called
  // Changed by the feeder only while no piece is in the stages.
  content::TransferChecksumSession* checksum_ = nullptr;
  std::unique_ptr<crypto::e2ee::HTTPStreamDecryptor> decryptor_;
  size_t chunkSize_ = 0;  // of decryptor_
  std::unique_ptr<TagPrefetcher> prefetcher_;
  // Last: its threads stop before the members they use go.
  util::PiecePipeline pipeline_;
};

}  // namespace ovd::download
