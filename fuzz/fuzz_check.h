// What the fuzz targets share: an invariant check that stops the run with a
// message (libFuzzer then saves the input as a crash artifact), and the
// splitting of one input into pieces the way a network delivers it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

// Aborts with the failed condition and its place when `condition` is false.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

namespace ovd::fuzz {

// Cuts `bytes` into consecutive pieces of 1 to `maxPiece` bytes each, their
// lengths drawn from `seed` (so that a fuzzer controls them with a few bytes
// however long the stream); together they are exactly `bytes`.
inline std::vector<std::string_view> splitIntoPieces(std::string_view bytes, uint64_t seed, size_t maxPiece = 64) {
  std::vector<std::string_view> pieces;
  while (!bytes.empty()) {
    // splitmix64
    seed += 0x9e3779b97f4a7c15ull;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    size_t n = std::min<size_t>(1 + z % maxPiece, bytes.size());
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

}  // namespace ovd::fuzz
