/*
 * Keeps the admission bookkeeping under one lock. `admit` reserves an entry, or joins one, keyed
 * by the "dl" identifier or by the request id. `finish` releases the entry and decides whether it
 * now counts as a completed download. Identified entries left idle are dropped lazily, only during
 * `admit`.
 */
#include "share/download_admission.h"

namespace ovd::share {
namespace {
// Keys of identified downloads and of single requests never collide.
std::string keyOf(const std::optional<std::string>& logicalDl, const std::string& requestId) {
  // Example: dl "abc" gives "dl:abc"; request "r1" without a dl gives "req:r1".
  return logicalDl ? "dl:" + *logicalDl : "req:" + requestId;
}
}  // namespace

std::optional<DownloadAdmissionStore::Ticket> DownloadAdmissionStore::admit(
    const std::optional<std::string>& logicalDl, const std::string& requestId, int64_t maxDownloads) {
  // Built before the limit check, so unlimited requests still get a ticket to hand back.
  Ticket ticket{keyOf(logicalDl, requestId), logicalDl.has_value()};
  // Returns before setting `limited_`, so while no limit was ever applied, `finish` tracks nothing
  // and returns 0.
  if (maxDownloads <= 0) return ticket;
  std::lock_guard lock(mutex_);
  limited_ = true;
  auto t = now();
  dropIdleLocked(t);
  auto it = admitted_.find(ticket.key);
  if (it == admitted_.end()) {
    // A new key is refused once counted plus admitted reach the limit; an existing key always
    // joins. Example: limit 3, 2 counted and 1 admitted refuses a new key.
    if (counted_ + static_cast<int64_t>(admitted_.size()) >= maxDownloads) return std::nullopt;
    it = admitted_.emplace(ticket.key, Entry{}).first;
  }
  ++it->second.inFlight;
  it->second.lastActivity = t;
  return ticket;
}

int DownloadAdmissionStore::finish(const Ticket& ticket, uint64_t bytes, bool completed,
                                   std::optional<uint64_t> contentSize) {
  std::lock_guard lock(mutex_);
  if (!limited_) return 0;
  auto it = admitted_.find(ticket.key);
  // Also reached after the entry was dropped as idle.
  if (it == admitted_.end()) return 0;  // counted already through another request of it
  auto& entry = it->second;
  if (entry.inFlight > 0) --entry.inFlight;
  entry.lastActivity = now();
  // Counted here, but returns 0 because the caller counts a completed download itself.
  if (completed) {
    ++counted_;
    admitted_.erase(it);
    return 0;
  }
  if (ticket.identified) {
    // Paused, or fetched in pieces: once its requests have sent a whole
    // copy and none is under way, it counts and its identifier is retired.
    entry.bytes += bytes;
    // Example: content 1000, ranges of 600 and 400. The first finish leaves 600 and returns 0; the
    // second reaches 1000 with nothing in flight and returns 1. With an unknown or zero size,
    // bytes never make it count.
    if (!contentSize || *contentSize == 0 || entry.bytes < *contentSize || entry.inFlight > 0) return 0;
    admitted_.erase(it);
    ++counted_;
    return 1;
  }
  // An entry without an identifier is always released here. Its bytes feed `looseBytes_`: with
  // size 1000, 700 pending and 800 more sent, the total of 1500 gives one extra and carries 500.
  admitted_.erase(it);
  int extra = 0;
  if (contentSize && *contentSize > 0) {
    looseBytes_ += bytes;
    while (looseBytes_ >= *contentSize) {
      looseBytes_ -= *contentSize;
      ++counted_;
      ++extra;
    }
  }
  return extra;
}

size_t DownloadAdmissionStore::admittedCount() const {
  std::lock_guard lock(mutex_);
  return admitted_.size();
}

// Drops entries with no request in flight and no activity for RESERVATION_IDLE; their partial
// bytes are discarded with them.
void DownloadAdmissionStore::dropIdleLocked(Clock::time_point t) {
  for (auto it = admitted_.begin(); it != admitted_.end();) {
    bool idle = it->second.inFlight == 0 && t - it->second.lastActivity >= RESERVATION_IDLE;
    it = idle ? admitted_.erase(it) : std::next(it);
  }
}

}  // namespace ovd::share
