#include "content/path_access.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <vector>

#include "content/errors.h"
#include "content/path_util.h"

namespace ovd::content {

std::string LocalPathAccess::currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string LocalPathAccess::absolutePath(std::string_view path) const {
  if (posix_path::isAbsolute(path)) return posix_path::normPath(path);
  return posix_path::normPath(posix_path::join(currentDirectory(), path));
}

std::string LocalPathAccess::toAccessPath(std::string_view path) const { return absolutePath(path); }

std::string LocalPathAccess::fromAccessPath(std::string_view path) const { return std::string(path); }

std::string LocalPathAccess::normalizePath(std::string_view path) const { return posix_path::normPath(path); }

std::string LocalPathAccess::relativePath(std::string_view path, std::string_view base) const {
  std::string rel = posix_path::relPath(normalizePath(path), normalizePath(base), currentDirectory());
  return rel == "." ? std::string() : rel;
}

// ---- Windows rules --------------------------------------------------------

namespace {

constexpr std::string_view VERBATIM_PREFIX = "\\\\?\\";
constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";
constexpr std::string_view VERBATIM_UNC_PREFIX = "\\\\?\\UNC\\";

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string toBackslashes(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

bool hasPrefix(std::string_view s) {
  return s.substr(0, 4) == VERBATIM_PREFIX || s.substr(0, 4) == DEVICE_PREFIX;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Python-style quoting of a text in an error message: 'C:' or '\\\\srv\\share'.
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> splitComponents(std::string_view s) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : s) {
    if (isSep(c)) {
      if (!current.empty() && current != ".") parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty() && current != ".") parts.push_back(current);
  return parts;
}

std::string normPlain(std::string_view path) {
  std::string s = toBackslashes(path);
  std::string drive = WindowsLocalPathAccess::splitDrive(s);
  std::string_view rest = std::string_view(s).substr(drive.size());
  const bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string> out;
  for (auto& part : splitComponents(rest)) {
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
    } else {
      out.push_back(std::move(part));
    }
  }
  std::string result = drive + (rooted ? "\\" : "");
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\\';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace

WindowsLocalPathAccess::WindowsLocalPathAccess(std::string currentDirectory, std::string homeDirectory)
    : cwd_(std::move(currentDirectory)), home_(std::move(homeDirectory)) {}

std::string WindowsLocalPathAccess::splitDrive(std::string_view path) {
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    if (path.size() > 2 && isSep(path[2])) return {};  // three separators: no UNC drive
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos) return std::string(path);
    size_t share = path.find_first_of("\\/", server + 1);
    return std::string(path.substr(0, share == std::string_view::npos ? path.size() : share));
  }
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::string(path.substr(0, 2));
  }
  return {};
}

std::string WindowsLocalPathAccess::normalizePath(std::string_view path) const {
  std::string s = toBackslashes(path);
  if (hasPrefix(s)) return s.substr(0, 4) + normPlain(s.substr(4));
  return normPlain(s);
}

std::string WindowsLocalPathAccess::absolutePath(std::string_view path) const {
  std::string s = toBackslashes(path);
  if (!s.empty() && s[0] == '~' && (s.size() == 1 || s[1] == '\\')) s = home_ + s.substr(1);
  if (hasPrefix(s)) return normalizePath(s);
  std::string drive = splitDrive(s);
  std::string_view rest = std::string_view(s).substr(drive.size());
  const bool rooted = !rest.empty() && rest.front() == '\\';
  if (!drive.empty() && (rooted || drive.size() > 2)) return normalizePath(s);  // absolute or UNC
  std::string cwdDrive = splitDrive(cwd_);
  if (rooted) return normalizePath(cwdDrive + s);  // "\x": the current drive's root
  if (!drive.empty() && lower(drive) != lower(cwdDrive)) {
    return normalizePath(drive + "\\" + std::string(rest));  // "D:x" on another drive
  }
  return normalizePath(cwd_ + "\\" + std::string(rest));
}

std::string WindowsLocalPathAccess::toAccessPath(std::string_view path) const {
  std::string abs = absolutePath(path);
  if (hasPrefix(abs)) return abs;
  if (abs.size() >= 2 && abs[0] == '\\' && abs[1] == '\\') {
    return std::string(VERBATIM_UNC_PREFIX) + abs.substr(abs.find_first_not_of('\\'));
  }
  return std::string(VERBATIM_PREFIX) + abs;
}

std::string WindowsLocalPathAccess::fromAccessPath(std::string_view path) const {
  if (path.substr(0, VERBATIM_UNC_PREFIX.size()) == VERBATIM_UNC_PREFIX) {
    return "\\\\" + std::string(path.substr(VERBATIM_UNC_PREFIX.size()));
  }
  if (path.substr(0, VERBATIM_PREFIX.size()) == VERBATIM_PREFIX) {
    return std::string(path.substr(VERBATIM_PREFIX.size()));
  }
  return std::string(path);
}

std::string WindowsLocalPathAccess::relativePath(std::string_view path, std::string_view base) const {
  std::string p = absolutePath(path);
  std::string b = absolutePath(base);
  std::string pathDrive = splitDrive(p);
  std::string baseDrive = splitDrive(b);
  if (lower(pathDrive) != lower(baseDrive)) {
    throw InvalidArgumentError("path is on mount " + quoted(pathDrive) + ", start on mount " +
                               quoted(baseDrive));
  }
  auto target = splitComponents(p);
  auto start = splitComponents(b);
  size_t common = 0;
  while (common < target.size() && common < start.size() && lower(target[common]) == lower(start[common])) {
    ++common;
  }
  std::string result;
  for (size_t i = common; i < start.size(); ++i) result += result.empty() ? ".." : "\\..";
  for (size_t i = common; i < target.size(); ++i) {
    if (!result.empty()) result += '\\';
    result += target[i];
  }
  return result;
}

const LocalPathAccess& localPathAccess() {
  static const LocalPathAccess generic;
  return generic;
}

}  // namespace ovd::content
