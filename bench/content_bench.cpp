// Hot paths of the content layer: the transfer checksum (BLAKE2b-512 over
// 256 KiB chunks) and the file reader's sequential read path.
//
// The file benchmarks read OVD_BENCH_FILE when it is set (the comparison
// script points it at the file it also gives to b2sum); otherwise they create
// a 256 MiB temporary file under TMPDIR and delete it at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "content/file_source_reader.h"
#include "content/transfer_checksum.h"

namespace {

constexpr size_t CHUNK = 256 * 1024;
constexpr size_t FILE_SIZE = size_t{256} << 20;

std::string makeChunk() {
  std::mt19937_64 rng(42);
  std::string chunk(CHUNK, '\0');
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  return chunk;
}

// The benchmark file: given by OVD_BENCH_FILE, or made once and removed at exit.
class BenchFile {
 public:
  BenchFile() {
    if (const char* given = std::getenv("OVD_BENCH_FILE"); given && *given) {
      path_ = given;
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovd_bench_XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    path_ = pattern;
    owned_ = true;
    const std::string chunk = makeChunk();
    for (size_t written = 0; written < FILE_SIZE; written += CHUNK) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
  }
  ~BenchFile() {
    if (owned_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

const std::string& benchFile() {
  static BenchFile file;
  return file.path();
}

void BM_ChecksumUpdate(benchmark::State& state) {
  const std::string chunk = makeChunk();
  ovd::content::TransferChecksumStore store;
  auto session = store.begin("http");
  for (auto _ : state) session->update(chunk);
  benchmark::DoNotOptimize(session->commit());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(CHUNK));
}
BENCHMARK(BM_ChecksumUpdate);

void BM_FileReaderRead(benchmark::State& state) {
  ovd::content::FileSourceReader reader(benchFile());
  const uint64_t size = reader.size().value_or(0);
  std::string chunk;
  for (auto _ : state) {
    auto stream = reader.iterChunks(CHUNK);
    while (stream->next(chunk)) benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FileReaderRead)->Unit(benchmark::kMillisecond);

// What the share server does for a full download: read and hash every chunk
// (the same work as b2sum on the file).
void BM_ChecksumFile(benchmark::State& state) {
  ovd::content::FileSourceReader reader(benchFile());
  const uint64_t size = reader.size().value_or(0);
  std::string chunk;
  ovd::content::TransferChecksumStore store;
  for (auto _ : state) {
    auto session = store.begin("http");
    auto stream = reader.iterChunks(CHUNK);
    while (stream->next(chunk)) session->update(chunk);
    benchmark::DoNotOptimize(session->commit());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ChecksumFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
