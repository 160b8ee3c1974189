// Which downloads a share with a download limit lets in.
//
// A logical download is what one recipient fetches once: every request that
// carries the same "dl" identifier belongs to it (resumes, a browser's retries,
// parallel ranges), and a request without one is a logical download of its
// own. Under a limit of N, at most N logical downloads are ever admitted:
// those under way or paused, plus those counted as done. A request of an
// admitted logical download is always let in; any other waits for a place.
//
// A logical download leaves the admitted set when it is counted: an open
// range reached the end, or its requests together sent at least the whole
// content and none is under way (bounded ranges under one identifier); when
// a request without an identifier ends; or when an identified one has had no
// request for RESERVATION_IDLE. Bytes that uncounted requests without an
// identifier served add up, and every whole copy of the content they make
// counts as one download. So neither bounded ranges nor a shared identifier
// can fetch the content more often than the limit allows.
//
// Thread-safe: one lock, held for each whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ovd::share {

class DownloadAdmissionStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes RESERVATION_IDLE{10};

  // A request let in; hand it back to finish().
  struct Ticket {
    std::string key;
    bool identified = false;  // carried a "dl" identifier
  };

  // Lets a request in, or absent when `maxDownloads` (> 0) logical downloads
  // are admitted already and the request belongs to none of them.
  // `requestId` names a request without an identifier. maxDownloads <= 0:
  // everything is let in and nothing is tracked.
  std::optional<Ticket> admit(const std::optional<std::string>& logicalDl, const std::string& requestId,
                              int64_t maxDownloads);

  // The request ended after sending `bytes` of content; `completed` when it
  // finished its logical download (which the caller counts itself). Returns
  // how many further downloads this makes up (0 almost always): an
  // identified download whose pieces add up to the content, or bytes of
  // requests without an identifier adding up to copies. The caller counts
  // those as well.
  int finish(const Ticket& ticket, uint64_t bytes, bool completed, std::optional<uint64_t> contentSize);

  // Logical downloads admitted now (not counting those counted as done).
  size_t admittedCount() const;

  // Injected by tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Entry {
    int inFlight = 0;
    Clock::time_point lastActivity;
    uint64_t bytes = 0;  // sent by its requests that ended unfinished
  };
  void dropIdleLocked(Clock::time_point t);

  mutable std::mutex mutex_;
  bool limited_ = false;             // a limit was ever applied (then entries are kept)
  std::map<std::string, Entry> admitted_;
  int64_t counted_ = 0;              // logical downloads counted as done
  uint64_t looseBytes_ = 0;          // served by uncounted requests without an identifier
};

}  // namespace ovd::share
