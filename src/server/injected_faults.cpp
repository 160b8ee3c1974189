#include "server/injected_faults.h"

#include "http/url.h"

namespace ovd::server {

InjectedFaults InjectedFaults::fromQuery(const http::QueryParams& query, bool ranged) {
  InjectedFaults faults;
  faults.stallAfter = http::parsePositiveDebugIntArg(query, "stall-after");
  if (!ranged) faults.disconnectAfter = http::parsePositiveDebugIntArg(query, "disconnect-after");
  return faults;
}

FaultInjectingStream::FaultInjectingStream(std::unique_ptr<content::ChunkStream> inner, InjectedFaults faults,
                                           Hooks hooks)
    : inner_(std::move(inner)), faults_(faults), hooks_(std::move(hooks)) {}

bool FaultInjectingStream::next(std::string& chunk) {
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
    uint64_t room = static_cast<uint64_t>(*faults_.stallAfter) - delivered_;
    if (chunk.size() > room) chunk.resize(room);
  }
  delivered_ += chunk.size();
  return true;
}

LimitedStream::LimitedStream(std::unique_ptr<content::ChunkStream> inner, uint64_t limit)
    : inner_(std::move(inner)), left_(limit) {}

bool LimitedStream::next(std::string& chunk) {
  if (left_ == 0 || !inner_->next(chunk)) return false;
  if (chunk.size() > left_) chunk.resize(left_);
  left_ -= chunk.size();
  return true;
}

}  // namespace ovd::server
