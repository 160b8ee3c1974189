// Streams a folder as the stored ZIP archive a folder share sends, to
// standard output, and reports on standard error, as one JSON line: the
// member count, the archive length, when the length was known (scan and
// index), when the first byte was out, the total time and the peak resident
// memory of the process.
//
//   ovd_zip_bench FOLDER [CHUNK_BYTES] | cat > /dev/null
//
// Used by bench/zip_vs_zip.sh, which runs `zip -0` beside it in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "content/zip_dir_source_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool writeAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [CHUNK_BYTES] > archive.zip\n", argv[0]);
    return 2;
  }
  const size_t chunkSize = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 262144;
  const auto start = Clock::now();
  ovd::content::ZipDirSourceReader reader(argv[1]);
  const double lengthKnown = secondsSince(start);
  auto stream = reader.iterChunks(chunkSize == 0 ? 262144 : chunkSize);
  std::string chunk;
  double firstByte = -1;
  uint64_t bytes = 0;
  while (stream->next(chunk)) {
    if (firstByte < 0) firstByte = secondsSince(start);
    if (!writeAll(chunk)) {
      std::perror("write");
      return 1;
    }
    bytes += chunk.size();
  }
  stream.reset();
  const double total = secondsSince(start);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr,
               "{\"members\": %zu, \"bytes\": %llu, \"announced\": %llu, \"lengthKnownSeconds\": %.6f, "
               "\"firstByteSeconds\": %.6f, \"totalSeconds\": %.6f, \"peakRssKiB\": %ld}\n",
               reader.manifest().size(), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(reader.size().value_or(0)), lengthKnown, firstByte, total,
               usage.ru_maxrss);
  return bytes == reader.size().value_or(0) ? 0 : 1;
}
