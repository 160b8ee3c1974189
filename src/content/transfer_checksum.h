// Fingerprints of complete transfers.
//
// The sending side hashes exactly the bytes it puts on the wire (after
// encryption when the share is end-to-end encrypted) and, when a transfer from
// the first byte to the last has finished, publishes the digest, the byte
// count and the transport. Recipients compare it with their own digest of the
// bytes they received. The record is confirmatory: it never blocks a transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"
#include "crypto/hasher.h"

namespace ovd::content {

// BLAKE2b with its full 64-byte digest, written as 128 lower-case hex digits.
inline constexpr std::string_view DEFAULT_CHECKSUM_ALGORITHM = "blake2b";

// Receiving side: how long to wait for the sender's record after a download.
inline constexpr int CHECKSUM_READY_POLL_RETRIES = 10;
inline constexpr double CHECKSUM_READY_POLL_INTERVAL = 0.2;    // seconds between polls
inline constexpr double CHECKSUM_READY_REQUEST_TIMEOUT = 3.0;  // seconds per request
inline constexpr double CHECKSUM_READY_OVERALL_BUDGET = 8.0;   // seconds in all

// Streaming BLAKE2b-512. One owner; not thread-safe.
class Blake2bHasher {
 public:
  Blake2bHasher();
  ~Blake2bHasher();
  Blake2bHasher(const Blake2bHasher&) = delete;
  Blake2bHasher& operator=(const Blake2bHasher&) = delete;

  void update(const void* data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest as 128 lower-case hex digits. Ends the hash: call once.
  std::string hexDigest();

 private:
  std::unique_ptr<crypto::Hasher> hasher_;
};

// The fingerprint of one complete transfer. A value: never changed once built.
struct ChecksumRecord {
  std::string algorithm;  // "blake2b"
  std::string checksum;   // lower-case hex
  std::string encoding;   // "hex"
  uint64_t size = 0;      // bytes hashed
  std::string transport;  // "http", "webrtc" or "quic"
  bool e2ee = false;      // the hashed bytes were end-to-end encrypted frames
  std::string updatedAt;  // UTC, "2024-05-01T10:20:30.123456+00:00" (no fraction when zero)

  // The fields under the keys of the "/checksum" reply.
  core::Object toObject() const;
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" for a time given in microseconds since the epoch.
std::string isoTimestampUtc(int64_t microsecondsSinceEpoch);

class TransferChecksumStore;

// The running hash of one transfer. Used by the one thread that runs the transfer.
class TransferChecksumSession {
 public:
  // Hashes and counts the bytes; empty data is ignored. Throws ContentError
  // "Checksum session already closed" after commit() or abort().
  void update(const void* data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Builds the record with the current time, publishes it as the store's
  // latest, closes the session and returns the record. Same error when closed.
  ChecksumRecord commit();
  // Closes the session without touching the store. Harmless when closed.
  void abort();
  bool isClosed() const { return closed_; }
  uint64_t size() const { return size_; }

 private:
  friend class TransferChecksumStore;
  struct Shared;
  TransferChecksumSession(std::shared_ptr<Shared> store, std::string transport, bool e2ee);

  std::shared_ptr<Shared> store_;  // the store's record slot; outlives the store if need be
  std::string transport_;
  bool e2ee_;
  Blake2bHasher hasher_;
  uint64_t size_ = 0;
  bool closed_ = false;
};

// The latest committed record of one share. Thread-safe.
class TransferChecksumStore {
 public:
  TransferChecksumStore();

  // A new open session for one transfer.
  std::unique_ptr<TransferChecksumSession> begin(std::string transport, bool e2ee = false);
  // The record of the transfer that committed last, if any.
  std::optional<ChecksumRecord> latest() const;
  // {"ready": false, "algorithm": "blake2b"} without a record; otherwise
  // "ready": true followed by the record's fields.
  core::Object getResponseData() const;

 private:
  std::shared_ptr<TransferChecksumSession::Shared> shared_;
};

// The outcome of comparing a local digest with the sender's "/checksum" reply.
enum class ChecksumVerdict {
  VERIFIED,  // digests (and sizes, when given) agree
  SKIPPED,   // the record belongs to another transport
};

// Receiving side, after the record has been fetched: skips when the reply's
// "transport" differs from `localTransport`; throws ContentError
// "Checksum verification failed: remote checksum is empty",
// "Checksum verification failed: local={l}, remote={r}" (compared in lower
// case) or "Checksum size mismatch: local={l}, remote={r}" (only when the
// remote "size" is an integer of 0 or more).
ChecksumVerdict verifyRemoteChecksum(const std::string& localChecksum, uint64_t localSize,
                                     const std::string& localTransport, const core::Object& remote);

}  // namespace ovd::content
