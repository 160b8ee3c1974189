/*
 * Presents a chosen list of files and folders as one virtual directory over a backing file system.
 * The constructor names each given path exactly once and sorts the paths into a top-level file map
 * and a top-level directory map. Every later query first normalizes the virtual path and answers
 * root queries directly. Any other path is mapped through resolve to a backing path, and the call
 * is handed to the backing system. Walking yields a synthetic root entry first, then each
 * top-level directory's backing walk with its paths rewritten into virtual form.
 */
#include "content/virtual_file_system.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "content/errors.h"
#include "content/local_file_system.h"
#include "content/path_util.h"

namespace ovd::content {

namespace {

// "a.txt" -> {"a", ".txt"}; a leading dot does not start an extension.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  // "a.tar.gz" gives {"a.tar", ".gz"}; ".bashrc" gets no extension because its only dot comes
  // before the first other character; "..." (all dots) stays whole.
  size_t dot = name.rfind('.');
  size_t firstNonDot = name.find_first_not_of('.');
  if (dot == std::string::npos || firstNonDot == std::string::npos || dot < firstNonDot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Holds a reference to the file system and an iterator into its directory map, so it must not
// outlive the VirtualFileSystem that created it.
class VirtualWalk : public WalkStream {
 public:
  VirtualWalk(const VirtualFileSystem& fs, std::shared_ptr<const FileSystem> backing)
      : fs_(fs), backing_(std::move(backing)), nextDir_(fs.topLevelDirs().begin()) {}

  std::optional<WalkEntry> next() override {
    // The root entry is produced only once; both maps are ordered, so its names come out sorted.
    if (!rootDone_) {
      rootDone_ = true;
      WalkEntry root;
      root.dirPath = fs_.rootPath();
      for (const auto& [name, path] : fs_.topLevelDirs()) root.dirNames.push_back(name);
      for (const auto& [name, path] : fs_.topLevelFiles()) root.fileNames.push_back(name);
      return root;
    }
    for (;;) {
      if (current_) {
        if (auto entry = current_->next()) {
          // The backing walk's directory is made relative to the real path of the current
          // top-level directory; an empty result or "." means that directory itself, which maps to
          // /root/name.
          const std::string rel = backing_->relPath(entry->dirPath, currentReal_);
          std::string virtualPath = fs_.rootPath() + "/" + currentName_;
          if (!rel.empty() && rel != ".") {
            std::string slashed = rel;
            // Backslashes are turned into slashes so the virtual path uses only '/'.
            for (auto& c : slashed) {
              if (c == '\\') c = '/';
            }
            virtualPath += "/" + slashed;
          }
          entry->dirPath = std::move(virtualPath);
          // Child names are sorted so that each entry lists them in a fixed order.
          std::sort(entry->dirNames.begin(), entry->dirNames.end());
          std::sort(entry->fileNames.begin(), entry->fileNames.end());
          return entry;
        }
        // An exhausted backing walk is dropped, and the loop moves on to the next top-level
        // directory.
        current_.reset();
      }
      if (nextDir_ == fs_.topLevelDirs().end()) return std::nullopt;
      currentName_ = nextDir_->first;
      currentReal_ = nextDir_->second;
      ++nextDir_;
      current_ = backing_->walk(currentReal_);
    }
  }

 private:
  const VirtualFileSystem& fs_;
  std::shared_ptr<const FileSystem> backing_;
  bool rootDone_ = false;
  std::map<std::string, std::string>::const_iterator nextDir_;
  std::unique_ptr<WalkStream> current_;
  std::string currentName_;
  std::string currentReal_;
};

}  // namespace

VirtualFileSystem::VirtualFileSystem(const std::vector<std::string>& filePaths, std::string rootName,
                                     std::shared_ptr<const FileSystem> backingFS, ExcludeFilter excludeFilter)
    : rootName_(std::move(rootName)), backing_(std::move(backingFS)) {
  // Without a backing system, every given path is first resolved to a real path; with one, paths
  // are used as given.
  const bool ownBacking = backing_ == nullptr;
  if (ownBacking) backing_ = std::make_shared<LocalFileSystem>(".", excludeFilter);
  std::set<std::string> used;
  std::map<std::string, int> nextNumber;  // per repeated base name
  for (const auto& given : filePaths) {
    std::string path = given;
    if (ownBacking) path = *backing_->realPath(given);
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    // Trailing separators are trimmed so that "docs/" is named "docs", keeping at least one
    // character; when that still yields no base name, as for "/", the untrimmed path is tried.
    std::string base = backing_->baseName(trimmed);
    if (base.empty()) base = backing_->baseName(path);
    // Here the filter is applied only to top-level base names.
    if (excludeFilter.matches(base)) continue;
    std::string name = base;
    // Numbering continues per base name and skips names already taken: given a.txt, a_1.txt and
    // a.txt, the third becomes a_2.txt because a_1.txt is found in use.
    if (used.contains(name)) {
      auto [stem, ext] = splitExtension(base);
      int& n = nextNumber.try_emplace(base, 1).first->second;
      do {
        name = stem + "_" + std::to_string(n++) + ext;
      } while (used.contains(name));
    }
    // A single set of used names covers both files and directories, so each name appears in at
    // most one of the two maps.
    used.insert(name);
    if (backing_->isDir(path)) {
      dirs_.emplace(name, path);
    } else {
      files_.emplace(name, path);
    }
  }
}

std::string VirtualFileSystem::normPath(const std::string& path) const {
  if (path.empty() || path == "." || path == "/" || path == rootName_ || path == rootPath())
    return rootPath();
  // A relative path is placed under the root before it is normalized; an absolute path outside the
  // root passes through unchanged and later fails to resolve.
  if (path.front() != '/') return posix_path::normPath(rootPath() + "/" + path);
  return posix_path::normPath(path);
}

std::optional<std::string> VirtualFileSystem::resolve(const std::string& path) const {
  const std::string normalized = normPath(path);
  const std::string prefix = rootPath() + "/";
  // With root /archive, /archive/docs/a.txt yields parts [docs, a.txt], while /other/x lacks the
  // prefix and does not resolve.
  if (normalized.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto parts = posix_path::components(std::string_view(normalized).substr(prefix.size()));
  if (parts.empty()) return std::nullopt;
  // A single part may name a top-level file; if it does not, it is looked up as a directory.
  if (parts.size() == 1) {
    if (auto it = files_.find(parts[0]); it != files_.end()) return it->second;
  }
  auto dir = dirs_.find(parts[0]);
  if (dir == dirs_.end()) return std::nullopt;
  std::string real = dir->second;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;  // never climb out of a top-level directory
    real = backing_->joinPath(real, parts[i]);
  }
  return real;
}

std::unique_ptr<WalkStream> VirtualFileSystem::walk(const std::string& top) const {
  // Only the root has a virtual listing, so any other top gives an empty walk rather than an
  // error.
  if (!isRoot(normPath(top))) {
    struct Empty : WalkStream {
      std::optional<WalkEntry> next() override { return std::nullopt; }
    };
    return std::make_unique<Empty>();
  }
  return std::make_unique<VirtualWalk>(*this, backing_);
}

Stat VirtualFileSystem::stat(const std::string& path) const {
  // The root has no backing path, so its stat is built here instead of asking the backing system.
  if (isRoot(normPath(path))) return Stat{0, std::nullopt, true};
  auto real = resolve(path);
  if (!real) throw NotFoundError("Virtual path not found: " + path, ENOENT);
  return backing_->stat(*real);
}

std::unique_ptr<ByteStream> VirtualFileSystem::open(const std::string& path) const {
  if (isRoot(normPath(path))) throw IsADirectoryError("Is a directory: " + path, EISDIR);
  auto real = resolve(path);
  if (!real) throw NotFoundError("Virtual path not found: " + path, ENOENT);
  return backing_->open(*real);
}

bool VirtualFileSystem::exists(const std::string& path) const {
  if (isRoot(normPath(path))) return true;
  auto real = resolve(path);
  return real && backing_->exists(*real);
}

bool VirtualFileSystem::isFile(const std::string& path) const {
  if (isRoot(normPath(path))) return false;
  auto real = resolve(path);
  return real && backing_->isFile(*real);
}

bool VirtualFileSystem::isDir(const std::string& path) const {
  if (isRoot(normPath(path))) return true;
  auto real = resolve(path);
  return real && backing_->isDir(*real);
}

// There is no root case here: the root does not resolve, so asking for its size throws
// NotFoundError.
uint64_t VirtualFileSystem::getSize(const std::string& path) const {
  auto real = resolve(path);
  if (!real) throw NotFoundError("Virtual path not found: " + path, ENOENT);
  return backing_->getSize(*real);
}

// These path helpers work on virtual paths only and never call into the backing system.
std::string VirtualFileSystem::joinPath(const std::string& parent, const std::string& name) const {
  return posix_path::join(normPath(parent), name);
}

std::string VirtualFileSystem::relPath(const std::string& path, const std::string& base) const {
  return posix_path::relPath(normPath(path), normPath(base));
}

std::string VirtualFileSystem::baseName(const std::string& path) const {
  return posix_path::baseName(normPath(path));
}

std::string VirtualFileSystem::dirName(const std::string& path) const {
  return posix_path::dirName(normPath(path));
}

std::optional<std::string> VirtualFileSystem::realPath(const std::string& path) const {
  auto real = resolve(path);
  if (!real) return std::nullopt;
  return backing_->realPath(*real);
}

}  // namespace ovd::content
