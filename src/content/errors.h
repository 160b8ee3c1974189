// Error kinds of the content layer (file systems, filters, readers,
// checksums). All derive from core::OvdError so that the program entry can
// map them; each carries the message the user sees.
#pragma once

#include <optional>
#include <string>

#include "core/errors.h"

namespace ovd::content {

// A runtime failure of the content layer with a user-facing message.
class ContentError : public core::OvdError {
 public:
  using core::OvdError::OvdError;
};

// A caller passed an unusable value (bad URI, not a file, path on another drive...).
class InvalidArgumentError : public ContentError {
 public:
  using ContentError::ContentError;
};

// An exclusion pattern the sender typed cannot be used (for example a "re:"
// piece that does not compile). The command line prints the message as an
// "Error:" line and exits with status 1.
class ExcludePatternError : public InvalidArgumentError {
 public:
  using InvalidArgumentError::InvalidArgumentError;
};

// An operating-system failure on a path, with the errno value (0 when the
// failure did not come from the operating system).
class FileSystemError : public ContentError {
 public:
  FileSystemError(const std::string& message, int errorNumber = 0)
      : ContentError(message), errorNumber_(errorNumber) {}
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// The path does not exist (locally, remotely or in a virtual folder).
class NotFoundError : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

// A file operation was asked of a directory.
class IsADirectoryError : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

// The reader does not offer this operation.
class UnsupportedOperationError : public ContentError {
 public:
  using ContentError::ContentError;
};

// The requested kind of share exists in the product but is not built into
// this program yet; nothing is attempted.
class NotAvailableError : public ContentError {
 public:
  using ContentError::ContentError;
};

// The content changed while it was being read (a file shrank or grew after
// its size was announced). The transfer must be reported as failed.
class ContentChangedError : public ContentError {
 public:
  using ContentError::ContentError;
};

// A follow-mode read waited too long for a cache writer.
class FollowTimeoutError : public ContentError {
 public:
  using ContentError::ContentError;
};

// A folder's content no longer matches what was scanned, or its integrity
// validation failed.
class FolderChangedException : public ContentError {
 public:
  explicit FolderChangedException(const std::string& message,
                                  std::optional<std::string> filePath = std::nullopt)
      : ContentError(message), filePath_(std::move(filePath)) {}
  const std::optional<std::string>& filePath() const { return filePath_; }

 private:
  std::optional<std::string> filePath_;
};

// Raised to a standard-input stream owner whose stream another pass has taken over.
class StdinHandoffTakenOver : public ContentError {
 public:
  StdinHandoffTakenOver() : ContentError("stdin stream ownership was transferred to HTTP fallback") {}
};

}  // namespace ovd::content
