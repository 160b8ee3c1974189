/*
 * Parses a download request's debug fault arguments and wraps a content stream so that it stops at
 * a byte count. At that point it either runs a fault hook or simply ends. FaultInjectingStream
 * counts the bytes delivered through both next() and consume(), and trims its file spans to the
 * same limits. As a result, pieces read through memory and spans sent straight from the file reach
 * a fault at the same byte count. LimitedStream applies a plain byte limit in the same two ways.
 */
#include "server/injected_faults.h"

#include <algorithm>
#include <stdexcept>

#include "http/url.h"

namespace ovd::server {

InjectedFaults InjectedFaults::fromQuery(const http::QueryParams& query, bool ranged) {
  InjectedFaults faults;
  faults.stallAfter = http::parsePositiveDebugIntArg(query, "stall-after");
  // disconnect-after is left unset for a ranged request, so only stall-after can apply there.
  if (!ranged) faults.disconnectAfter = http::parsePositiveDebugIntArg(query, "disconnect-after");
  return faults;
}

FaultInjectingStream::FaultInjectingStream(std::unique_ptr<content::ChunkStream> inner, InjectedFaults faults,
                                           Hooks hooks)
    : inner_(std::move(inner)), faults_(faults), hooks_(std::move(hooks)) {}

bool FaultInjectingStream::next(std::string& chunk) {
  // Limits are checked before reading, so a hook runs on the call after the limit is reached. When
  // both limits are due, stall is checked first.
  if (faults_.stallAfter && delivered_ >= static_cast<uint64_t>(*faults_.stallAfter)) {
    hooks_.stall(delivered_);
    return false;
  }
  if (faults_.disconnectAfter && delivered_ >= static_cast<uint64_t>(*faults_.disconnectAfter)) {
    hooks_.disconnect(delivered_);
    return false;
  }
  if (!inner_->next(chunk)) return false;
  if (faults_.stallAfter) {
    // Cutting the piece to the bytes left before stallAfter makes the stall fall exactly at N. For
    // example, stallAfter 25 with 20 delivered cuts a 10-byte piece to 5.
    uint64_t room = static_cast<uint64_t>(*faults_.stallAfter) - delivered_;
    if (chunk.size() > room) chunk.resize(room);
  }
  delivered_ += chunk.size();
  return true;
}

std::optional<content::FileSpan> FaultInjectingStream::fileSpan() {
  auto span = inner_->fileSpan();
  if (!span) return span;
  // A span ends at either fault's byte count; next() then runs the fault.
  for (const auto& after : {faults_.stallAfter, faults_.disconnectAfter}) {
    if (!after) continue;
    const auto limit = static_cast<uint64_t>(*after);
    span->length = delivered_ >= limit ? 0 : std::min(span->length, limit - delivered_);
  }
  return span;
}

void FaultInjectingStream::consume(uint64_t length) {
  inner_->consume(length);
  // Bytes sent as spans count toward both limits just like bytes returned by next().
  delivered_ += length;
}

LimitedStream::LimitedStream(std::unique_ptr<content::ChunkStream> inner, uint64_t limit)
    : inner_(std::move(inner)), left_(limit) {}

bool LimitedStream::next(std::string& chunk) {
  if (left_ == 0 || !inner_->next(chunk)) return false;
  // The last piece is cut to what is left, so the total never exceeds the limit given to the
  // constructor.
  if (chunk.size() > left_) chunk.resize(left_);
  left_ -= chunk.size();
  return true;
}

std::optional<content::FileSpan> LimitedStream::fileSpan() {
  // At the limit the stream has ended: next() says so without touching the inner stream.
  if (left_ == 0) return std::nullopt;
  auto span = inner_->fileSpan();
  if (span) span->length = std::min(span->length, left_);
  return span;
}

void LimitedStream::consume(uint64_t length) {
  // Consuming past the limit throws before the inner stream is touched, so the inner stream and
  // left_ stay in step.
  if (length > left_) throw std::logic_error("consume() beyond the limit");
  inner_->consume(length);
  left_ -= length;
}

}  // namespace ovd::server
