// Conversion between the paths a user sees and the paths handed to the
// operating system. The generic form works on POSIX paths; the Windows form
// adds the "\\?\" prefixes that lift the classic path-length limit and is pure
// text arithmetic, so it is exercised on every platform.
#pragma once

#include <string>
#include <string_view>

namespace ovd::content {

class LocalPathAccess {
 public:
  virtual ~LocalPathAccess() = default;
  // `path` made absolute against the current directory and normalized.
  virtual std::string absolutePath(std::string_view path) const;
  // The path to pass to operating-system calls (generic form: absolutePath).
  virtual std::string toAccessPath(std::string_view path) const;
  // Back from an access path to the user-facing form (generic form: identity).
  virtual std::string fromAccessPath(std::string_view path) const;
  // Collapses ".", ".." and duplicate separators.
  virtual std::string normalizePath(std::string_view path) const;
  // `path` relative to `base` (both normalized); empty text when they are the same.
  virtual std::string relativePath(std::string_view path, std::string_view base) const;

 protected:
  // The current directory of the process (empty on failure).
  static std::string currentDirectory();
};

// Windows rules: drive letters, UNC paths, "\\?\" (verbatim) and "\\.\"
// (device) prefixes, case-insensitive drives and components.
class WindowsLocalPathAccess : public LocalPathAccess {
 public:
  // `currentDirectory` and `homeDirectory` anchor relative paths and "~"
  // (normally the process's own; given explicitly so the rules are testable).
  WindowsLocalPathAccess(std::string currentDirectory, std::string homeDirectory);

  // Expands a leading "~"; prefixed and absolute paths are only normalized,
  // relative ones are joined to the current directory first.
  std::string absolutePath(std::string_view path) const override;
  // Absolute path with "\\?\" in front, or "\\?\UNC\" for a UNC path; already
  // prefixed paths are kept.
  std::string toAccessPath(std::string_view path) const override;
  // Strips "\\?\" (and turns "\\?\UNC\" back into "\\").
  std::string fromAccessPath(std::string_view path) const override;
  std::string normalizePath(std::string_view path) const override;
  // Throws InvalidArgumentError "path is on mount 'X:', start on mount 'Y:'"
  // when the drives differ (compared case-insensitively).
  std::string relativePath(std::string_view path, std::string_view base) const override;

  // The drive part: "C:", "\\server\share", or empty.
  static std::string splitDrive(std::string_view path);

 private:
  std::string cwd_;
  std::string home_;
};

// The path access of the platform this program runs on.
const LocalPathAccess& localPathAccess();

}  // namespace ovd::content
