// Faults a download request may ask for to test recipients' recovery, with
// the debug query arguments "stall-after=N" (send N bytes, then hold the
// connection without sending) and "disconnect-after=N" (send at least N
// bytes, then drop the connection; ignored for a ranged request). They are
// applied as a wrapper of the content stream, so the send loop carries no
// branch for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "content/source_reader.h"
#include "http/url.h"

namespace ovd::server {

struct InjectedFaults {
  std::optional<int64_t> stallAfter;
  std::optional<int64_t> disconnectAfter;

  static InjectedFaults fromQuery(const http::QueryParams& query, bool ranged);
  bool any() const { return stallAfter || disconnectAfter; }
};

// Delivers the inner stream's pieces, cut so that no more than `stallAfter`
// bytes are delivered. Once that many were delivered, the next call runs
// `stall` (which blocks, then throws to end the transfer); once at least
// `disconnectAfter` were delivered, the next call runs `disconnect` (which
// throws). Both receive the bytes delivered so far. The inner stream's file
// spans are passed on, cut by the same rule; a span of length 0 sends the
// caller to next(), where the hooks run.
class FaultInjectingStream : public content::ChunkStream {
 public:
  struct Hooks {
    std::function<void(uint64_t delivered)> stall;
    std::function<void(uint64_t delivered)> disconnect;
  };
  FaultInjectingStream(std::unique_ptr<content::ChunkStream> inner, InjectedFaults faults, Hooks hooks);
  bool next(std::string& chunk) override;
  std::optional<content::FileSpan> fileSpan() override;
  void consume(uint64_t length) override;

 private:
  std::unique_ptr<content::ChunkStream> inner_;
  InjectedFaults faults_;
  Hooks hooks_;
  uint64_t delivered_ = 0;
};

// Ends after `limit` bytes of the inner stream (the last piece cut short);
// its file spans are the inner stream's, cut at the limit.
class LimitedStream : public content::ChunkStream {
 public:
  LimitedStream(std::unique_ptr<content::ChunkStream> inner, uint64_t limit);
  bool next(std::string& chunk) override;
  std::optional<content::FileSpan> fileSpan() override;
  void consume(uint64_t length) override;

 private:
  std::unique_ptr<content::ChunkStream> inner_;
  uint64_t left_;
};

}  // namespace ovd::server
