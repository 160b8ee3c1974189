/*
 * Computes a download's TransferPlan from its Range header and content facts: the range is parsed
 * and resolved against the size, widened to whole chunks for encrypted content, and then turned
 * into status, span, length and framing headers.
 */
#include "server/transfer_plan.h"

#include <algorithm>

#include "crypto/e2ee.h"
#include "http/range_resolver.h"

namespace ovd::server {

TransferPlan planTransfer(const std::optional<std::string>& rangeHeaderIn, const ContentFacts& facts) {
  TransferPlan plan;
  std::optional<std::string> rangeHeader = rangeHeaderIn;
  // Single-use readers treat "bytes=0-" as the initial request, so standard input answers it with
  // 200 and a hashed transfer that completes the download.
  if (rangeHeader && *rangeHeader == "bytes=0-" && facts.acceptsInitialRange) rangeHeader.reset();
  auto parsed = http::RangeResolver::parse(rangeHeader);
  int64_t start = parsed ? parsed->start : 0;
  // A missing canResumeFrom counts as not resumable.
  const bool canResume = facts.canResumeFrom && facts.canResumeFrom(start);
  const auto size = facts.size;
  plan.ranged = rangeHeader.has_value();
  // A range with no end still completes the logical download; bytes=100-199 does not.
  plan.completesLogical = !rangeHeader || (parsed && !parsed->end);
  plan.hashed = !rangeHeader && start == 0;

  auto unsatisfiable = [&] {
    plan.status = 416;
    plan.completesLogical = false;
    plan.hashed = false;
    plan.headers = {{"Content-Range", "bytes */" + (size ? std::to_string(*size) : std::string("*"))}};
    return plan;
  };
  std::optional<int64_t> end;
  if (rangeHeader) {
    // Content that cannot seek is ranged only where it can resume: standard input resumable at
    // 4096 refuses bytes=10-.
    if (!parsed || (!facts.supportsRange && !canResume)) return unsatisfiable();
    if (size) {
      auto resolved = http::RangeResolver::resolve(parsed, static_cast<int64_t>(*size));
      // Resolving clamps the end to the size, so bytes=900-5000 of 1000 bytes becomes 900-999, and
      // refuses bytes=1000- of 1000 bytes.
      if (!resolved.satisfiable) return unsatisfiable();
      end = resolved.end;
    } else {
      end = parsed->end;
    }
  } else if (size) {
    // Zero-byte content gives end -1 and so a length of 0.
    end = static_cast<int64_t>(*size) - 1;
  }
  // An encrypted share answers whole chunks, so a chunk index always carries
  // the same plaintext (and so the same nonce input).
  if (facts.encryptionChunkSize && rangeHeader) {
    auto aligned = crypto::e2ee::alignRange(static_cast<uint64_t>(start),
                                            end ? std::optional<uint64_t>(static_cast<uint64_t>(*end)) : std::nullopt,
                                            *facts.encryptionChunkSize);
    start = static_cast<int64_t>(aligned.start);
    if (aligned.end) {
      end = static_cast<int64_t>(*aligned.end);
      // Widening can pass the last byte: bytes=600- of 1000 bytes with 256-byte chunks starts at
      // 512, and the last chunk's span is clamped to 999.
      if (size) end = std::min<int64_t>(*end, static_cast<int64_t>(*size) - 1);
    }
  }
  plan.start = start;
  plan.end = end;
  if (size && end) plan.length = static_cast<uint64_t>(*end - start + 1);
  if (rangeHeader) {
    plan.status = 206;
    if (size) {
      plan.headers.emplace_back("Content-Length", std::to_string(*end - start + 1));
      plan.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(*end) +
                                                     "/" + std::to_string(*size));
    }
    // Non-seekable content resumed at its hand-off point tells the client where the stream
    // restarts; with unknown size no Content-Length or Content-Range is sent.
    if (canResume && !facts.supportsRange) {
      plan.headers.emplace_back("OVD-Resume-Mode", "handoff");
      plan.headers.emplace_back("OVD-Resume-Start", std::to_string(start));
    }
  } else {
    plan.status = 200;
    if (size) plan.headers.emplace_back("Content-Length", std::to_string(*size));
  }
  return plan;
}

}  // namespace ovd::server
