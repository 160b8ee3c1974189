/*
 * Computes the BLAKE2b-512 fingerprint of one transfer and keeps the last committed fingerprint
 * for each share. A store hands out sessions that share its record slot through a shared pointer.
 * A session hashes and counts bytes on its transfer's thread. It then either commits, which stamps
 * the record with the current UTC time and replaces the slot under the slot's mutex, or aborts,
 * which leaves the slot alone. The store reads the slot under the same mutex to build the checksum
 * reply, and verifyRemoteChecksum compares the receiver's own digest with that reply.
 */
#include "content/transfer_checksum.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "console/i18n.h"
#include "content/errors.h"

namespace ovd::content {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F; only ASCII letters
  // change, so hex digests compare without regard to case.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Blake2bHasher::Blake2bHasher() : hasher_(std::make_unique<crypto::Hasher>(crypto::HashAlgorithm::BLAKE2B_512)) {}

Blake2bHasher::~Blake2bHasher() = default;

void Blake2bHasher::update(const void* data, size_t length) { hasher_->update(data, length); }

std::string Blake2bHasher::hexDigest() { return hasher_->hexDigest(); }

std::string isoTimestampUtc(int64_t micros) {
  // Division truncates toward zero, so a negative time is shifted down to a floor: -1 gives
  // seconds -1 and fraction 999999, printed as 1969-12-31T23:59:59.999999+00:00.
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  // A whole second gets no fraction: 1500000 gives ...:01.500000, while 2000000 gives ...:02 with
  // nothing after the seconds.
  if (fraction != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(fraction));
    out += frac;
  }
  return out + "+00:00";
}

core::Object ChecksumRecord::toObject() const {
  return core::Object{{"algorithm", algorithm}, {"checksum", checksum},   {"encoding", encoding},
                      {"size", size},           {"transport", transport}, {"e2ee", e2ee},
                      {"updatedAt", updatedAt}};
}

struct TransferChecksumSession::Shared {
  mutable std::mutex mutex;  // guards latest
  std::optional<ChecksumRecord> latest;
};

TransferChecksumSession::TransferChecksumSession(std::shared_ptr<Shared> store, std::string transport,
                                                 bool e2ee)
    : store_(std::move(store)), transport_(std::move(transport)), e2ee_(e2ee) {}

void TransferChecksumSession::update(const void* data, size_t length) {
  // The closed check comes before the empty check, so even an empty update on a closed session
  // throws.
  if (closed_) throw ContentError("Checksum session already closed");
  if (length == 0) return;
  hasher_.update(data, length);
  size_ += length;
}

ChecksumRecord TransferChecksumSession::commit() {
  if (closed_) throw ContentError("Checksum session already closed");
  // The session is marked closed before the digest is taken, because hexDigest may be called only
  // once; a throw after this point still leaves the session closed.
  closed_ = true;
  ChecksumRecord record;
  record.algorithm = std::string(DEFAULT_CHECKSUM_ALGORITHM);
  record.checksum = hasher_.hexDigest();
  record.encoding = "hex";
  record.size = size_;
  record.transport = transport_;
  record.e2ee = e2ee_;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  record.updatedAt = isoTimestampUtc(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  // Only the slot write is locked, and the last commit wins no matter which session began first.
  std::lock_guard lock(store_->mutex);
  store_->latest = record;
  return record;
}

void TransferChecksumSession::abort() { closed_ = true; }

TransferChecksumStore::TransferChecksumStore()
    : shared_(std::make_shared<TransferChecksumSession::Shared>()) {}

std::unique_ptr<TransferChecksumSession> TransferChecksumStore::begin(std::string transport, bool e2ee) {
  return std::unique_ptr<TransferChecksumSession>(
      new TransferChecksumSession(shared_, std::move(transport), e2ee));
}

std::optional<ChecksumRecord> TransferChecksumStore::latest() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->latest;
}

core::Object TransferChecksumStore::getResponseData() const {
  auto record = latest();
  // A store with no commit yet, or with only aborted sessions, reports just these two keys.
  if (!record) return core::Object{{"ready", false}, {"algorithm", std::string(DEFAULT_CHECKSUM_ALGORITHM)}};
  core::Object data{{"ready", true}};
  // The record's keys follow "ready" in the order toObject gives them, which is the order the test
  // checks.
  for (const auto& [key, value] : record->toObject()) data.set(key, value);
  return data;
}

ChecksumVerdict verifyRemoteChecksum(const std::string& localChecksum, uint64_t localSize,
                                     const std::string& localTransport, const core::Object& remote) {
  const core::Value& transport = remote.get("transport");
  // A missing or non-string transport does not skip, so such a record is compared as if it came
  // from the local transport.
  if (transport.isString() && transport.asString() != localTransport) return ChecksumVerdict::SKIPPED;
  const core::Value& checksum = remote.get("checksum");
  // A non-string checksum counts as empty and fails the same way a blank one does.
  const std::string remoteChecksum = checksum.isString() ? checksum.asString() : std::string();
  if (remoteChecksum.empty())
    throw ContentError(console::_("Checksum verification failed: remote checksum is empty"));
  if (lower(remoteChecksum) != lower(localChecksum)) {
    throw ContentError(
        console::_f("Checksum verification failed: local={}, remote={}", localChecksum, remoteChecksum));
  }
  const core::Value& size = remote.get("size");
  // Only a non-negative integer size is checked, so -1 or a missing size passes; local 5 against
  // remote 6 throws.
  if (size.isInt() && size.asInt() >= 0 && static_cast<uint64_t>(size.asInt()) != localSize) {
    throw ContentError(console::_f("Checksum size mismatch: local={}, remote={}", localSize, size.asInt()));
  }
  return ChecksumVerdict::VERIFIED;
}

}  // namespace ovd::content
