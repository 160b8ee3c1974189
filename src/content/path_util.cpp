/*
 * Implements the "/"-separated path arithmetic as pure text functions. components splits a path
 * into its meaningful parts, normPath rebuilds a path from them after resolving "..", and relPath
 * compares the component lists of two absolutized paths. A fast check lets normPath return
 * already-normal input as a plain copy without building a component vector. join, baseName,
 * dirName and isAbsolute work directly on the text without normalizing.
 */
#include "content/path_util.h"

namespace ovd::content::posix_path {

// Walks from slash to slash. The loop runs while pos <= size so the segment after the last "/" is
// taken, and a trailing "/" yields an empty part that is dropped. Example: "/a//./b/" gives ["a",
// "b"]. ".." is kept so that normPath can resolve it.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // When no further slash is found, slash equals size, so pos passes the end and the loop stops.
    pos = slash + 1;
  }
  return parts;
}

namespace {

// Whether normPath would return `path` unchanged: "/" itself, or components
// that are neither empty, "." nor "..", with no trailing "/". Folder scans
// pass such paths millions of times.
bool isNormalized(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  // Skips one leading "/"; a second one then shows up as an empty part and fails the check, so
  // "//a" takes the slow path.
  size_t pos = path.front() == '/' ? 1 : 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

std::string normPath(std::string_view path) {
  if (isNormalized(path)) return std::string(path);
  // Only non-normal input gets here; empty text means the current directory.
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string> out;
  for (auto& part : components(path)) {
    // A ".." cancels the previous real component. With nothing to cancel, or only ".." before it,
    // it is kept in a relative path and dropped in an absolute one. So "../a/.." gives ".." and
    // "/.." gives "/".
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
    } else {
      out.push_back(std::move(part));
    }
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  // An absolute path always yields at least "/", so "." only comes from relative input that
  // cancels out, as "a/.." does.
  return result.empty() ? "." : result;
}

std::string join(std::string_view parent, std::string_view name) {
  // An empty parent returns name unchanged, which also keeps result.back() below from reading an
  // empty string.
  if (isAbsolute(name) || parent.empty()) return std::string(name);
  std::string result(parent);
  if (result.back() != '/') result += '/';
  result += name;
  return result;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keeps everything up to the last "/" and strips trailing slashes from it. "/a//b" gives "/a",
// "/b" gives "/", and "b" gives empty text.
std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = path.substr(0, slash + 1);
  size_t end = head.find_last_not_of('/');
  if (end == std::string_view::npos) return std::string(head);  // only separators
  return std::string(head.substr(0, end + 1));
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string relPath(std::string_view path, std::string_view base, std::string_view cwd) {
  // Each side is made absolute against cwd and normalized, so both component lists are compared
  // from the root. Example: path "/a/b/c" and base "/a/x" share one component; one ".." for "x"
  // followed by "b/c" gives "../b/c".
  auto absolute = [&](std::string_view p) { return normPath(isAbsolute(p) ? std::string(p) : join(cwd, p)); };
  auto target = components(absolute(path));
  auto start = components(absolute(base));
  size_t common = 0;
  while (common < target.size() && common < start.size() && target[common] == start[common]) ++common;
  std::string result;
  for (size_t i = common; i < start.size(); ++i) result += result.empty() ? ".." : "/..";
  for (size_t i = common; i < target.size(); ++i) {
    if (!result.empty()) result += '/';
    result += target[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace ovd::content::posix_path
