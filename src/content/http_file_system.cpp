/*
 * Presents a folder served over JSON endpoints (/meta, /list, /stat) and ranged /file requests as
 * a FileSystem. The constructor reads /meta for the root id. Paths are then turned into ids by
 * listing directories component by component. Two shared maps, guarded by cacheMutex, remember
 * path→id and id→Stat. Each thread gets its own VfsSession and connection. A RemoteFile marks its
 * session as streaming while it holds a range, and JSON requests on that thread are refused until
 * the range is released. RemoteWalk lists directories depth first and fills both caches as it
 * goes.
 */
#include "content/http_file_system.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "content/errors.h"
#include "content/http_connection.h"
#include "content/path_util.h"
#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"
#include "util/proxy.h"
#include "util/url.h"

namespace ovd::content {

namespace {

using nlohmann::json;

core::Logger log() { return core::getLogger("ovd.content.vfs"); }

// Bounds on what a server may make us hold.
constexpr size_t MAX_JSON_BODY = 64u << 20;
// These limits are enforced in list(), remember(), idText(), validName(), RemoteWalk::next() and
// session().
constexpr size_t MAX_LIST_ENTRIES = 1000000;
constexpr size_t MAX_KNOWN_PATHS = 4000000;
constexpr size_t MAX_ID_LENGTH = 256;
constexpr size_t MAX_NAME_LENGTH = 4096;
constexpr size_t MAX_WALK_DEPTH = 256;
constexpr size_t MAX_IDLE_SESSIONS = 64;

// An HTTP status other than the expected one.
class HttpStatusError : public ContentError {
 public:
  // Carries the status so resolve() and statId() can turn a 404 into NotFoundError while other
  // codes propagate.
  HttpStatusError(long status, const std::string& target)
      : ContentError("HTTP " + std::to_string(status) + " for " + target), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

struct ParsedUri {
  std::string host;  // brackets kept for IPv6
  int port = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

ParsedUri parseUri(const std::string& uri) {
  // The credentials are masked so the error message never carries the password.
  auto invalid = [&]() { return InvalidArgumentError("Invalid vfs URI: " + util::maskCredentials(uri)); };
  std::string_view rest = uri;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  // A bare "[user[:password]@]host:port" is read as a vfs URI.
  std::string text(rest);
  if (text.find("://") == std::string::npos) text = "vfs://" + text;
  auto url = util::URL::parse(text);
  if (!url || (url->scheme != "vfs" && url->scheme != "http") || !url->port || *url->port == 0) throw invalid();
  ParsedUri parsed;
  // A host containing ':' is bracketed, so "::1" becomes "[::1]" and the ":port" appended later
  // stays unambiguous.
  parsed.host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  parsed.port = *url->port;
  parsed.user = url->user;
  parsed.password = url->password;
  return parsed;
}

// A name a server gives for a directory entry must be one path component.
bool validName(const std::string& name) {
  // Rejecting ".", "..", '/' and NUL keeps each server name a single component, so childPath()
  // cannot build a path outside the listed directory.
  return !name.empty() && name.size() <= MAX_NAME_LENGTH && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Accepts a non-empty string or an unsigned number, so 42 gives "42". Negative numbers, floats,
// booleans and ids longer than MAX_ID_LENGTH give nullopt.
std::optional<std::string> idText(const json& value) {
  std::string id;
  if (value.is_string()) {
    id = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    id = std::to_string(value.get<uint64_t>());
  } else {
    return std::nullopt;
  }
  if (id.empty() || id.size() > MAX_ID_LENGTH) return std::nullopt;
  return id;
}

// Floats are truncated, so 12.7 gives 12. Negative values and floats of 9.2e18 or more give
// nullopt, and callers then use 0.
std::optional<uint64_t> sizeOf(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (d >= 0 && d < 9.2e18) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> mtimeOf(const json& object) {
  auto it = object.find("mtime");
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string errorText(const json& reply, const char* fallback) {
  auto it = reply.find("error");
  if (it != reply.end() && it->is_string() && !it->get<std::string>().empty()) {
    // The server's message is cut to 1024 characters before it goes into an exception.
    return it->get<std::string>().substr(0, 1024);
  }
  return fallback;
}

bool replyOk(const json& reply) {
  auto it = reply.find("ok");
  // Only a JSON boolean true counts; "true" or 1 do not.
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// One thread's connection and whether a file stream holds it.
class VfsSession {
 public:
  explicit VfsSession(detail::HttpConnectionOptions options) : connection_(std::move(options)) {}

  // Refused while a RemoteFile on this thread holds a range, so a reader must release its range
  // before metadata requests on the same thread.
  json requestJson(const std::string& target) {
    if (streamActive_) throw ContentError("Cannot issue request while file stream is active");
    detail::HttpReply reply = withRetry(
        [&] {
          return connection_.get(target, {"Accept: application/json", "Connection: keep-alive"},
                                 MAX_JSON_BODY);
        },
        "HTTP request failed: ");
    // A non-200 status is not retried; withRetry only repeats transport failures.
    if (reply.status != 200) throw HttpStatusError(reply.status, target);
    try {
      core::checkJSONDepth(reply.body);
      return json::parse(reply.body);
    } catch (const core::JSONError& e) {
      // Both the depth check's error and the parser's exceptions become ContentError naming the
      // target.
      throw ContentError("Invalid JSON from " + target + ": " + e.what());
    } catch (const json::exception& e) {
      throw ContentError("Invalid JSON from " + target + ": " + e.what());
    }
  }

  // Opens bytes [start, end] of a file and reads the range whole (at most
  // HTTP_READ_CHUNK bytes). The session counts as streaming until closeStream().
  std::string openStream(const std::string& target, uint64_t start, uint64_t end) {
    if (streamActive_) throw ContentError("Another file stream is already active");
    // The range is inclusive and capped by maxBody. For example, start 1048576 and end 2097151
    // give length 1048576 and "Range: bytes=1048576-2097151", so a larger reply throws
    // HttpLimitError.
    const uint64_t length = end - start + 1;
    const std::string range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(end);
    detail::HttpReply reply = withRetry(
        [&] {
          return connection_.get(target, {range, "Connection: keep-alive"}, length);
        },
        "HTTP openStream failed: ");
    if (reply.status != 200 && reply.status != 206) throw HttpStatusError(reply.status, target);
    // A 200 carries the whole file from byte 0. That is usable only when start is 0, and the
    // length cap still rejects a file longer than the range.
    if (reply.status == 200 && start != 0) {
      throw ContentError("HTTP openStream failed: the server ignored the range for " + target);
    }
    // Only the start of Content-Range is checked, such as "bytes 1048576-" in the example above,
    // and a missing header is accepted.
    if (reply.status == 206 && reply.contentRange) {
      const std::string expected = "bytes " + std::to_string(start) + "-";
      if (reply.contentRange->compare(0, expected.size(), expected) != 0) {
        throw ContentError("HTTP openStream failed: unexpected Content-Range \"" +
                           reply.contentRange->substr(0, 100) + "\" for " + target);
      }
    }
    // The flag is set only after every check passes, so a failed open leaves the session free for
    // other requests.
    streamActive_ = true;
    return std::move(reply.body);
  }

  void closeStream() { streamActive_ = false; }

 private:
  template <class Fn>
  detail::HttpReply withRetry(Fn&& send, const char* failurePrefix) {
    try {
      return send();
    } catch (const detail::HttpTransportError& first) {
      log().debug("Connection failed ({}); reconnecting once", first.what());
      connection_.reset();
    }
    try {
      return send();
    } catch (const detail::HttpTransportError& second) {
      throw ContentError(failurePrefix + std::string(second.what()));
    }
  }

  detail::HttpConnection connection_;
  bool streamActive_ = false;  // a ranged response is open on this connection
};

struct Entry {
  std::string id;
  std::string name;
  bool isDir = false;
  Stat stat;
};

}  // namespace

// Shared through shared_ptr by HTTPFileSystem, RemoteFile and RemoteWalk, so open streams and
// walks keep the caches, options and sessions alive.
struct HTTPFileSystem::Impl {
  detail::HttpConnectionOptions options;
  ExcludeFilter filter;
  std::string rootId;
  std::string rootName = "folder";
  bool rootIsDir = true;

  mutable std::mutex cacheMutex;                         // guards the two maps below
  std::unordered_map<std::string, std::string> pathIds;  // normalized path -> id
  std::unordered_map<std::string, Stat> stats;           // id -> metadata

  mutable std::mutex sessionMutex;  // guards sessions
  std::unordered_map<std::thread::id, std::shared_ptr<VfsSession>> sessions;

  // Returns the calling thread's session, creating it on first use. The map counts the new empty
  // slot, so with 64 sessions already stored, a 65th thread first drops every session that no
  // RemoteFile still holds.
  std::shared_ptr<VfsSession> session() {
    std::lock_guard lock(sessionMutex);
    auto& slot = sessions[std::this_thread::get_id()];
    if (!slot) {
      if (sessions.size() > MAX_IDLE_SESSIONS) {
        // Threads come and go: drop connections that nobody holds any more.
        std::erase_if(sessions, [](const auto& kv) { return kv.second && kv.second.use_count() == 1; });
      }
      auto fresh = std::make_shared<VfsSession>(options);
      sessions[std::this_thread::get_id()] = fresh;
      return fresh;
    }
    return slot;
  }

  std::optional<std::string> knownId(const std::string& path) const {
    std::lock_guard lock(cacheMutex);
    auto it = pathIds.find(path);
    if (it == pathIds.end()) return std::nullopt;
    return it->second;
  }

  // emplace never replaces an id already known for a path, while a given stat overwrites the
  // cached one. At the cap, only paths not seen before are rejected.
  void remember(const std::string& path, const std::string& id, const std::optional<Stat>& stat) {
    std::lock_guard lock(cacheMutex);
    if (pathIds.size() >= MAX_KNOWN_PATHS && !pathIds.contains(path)) {
      throw ContentError("Remote file system lists more than " + std::to_string(MAX_KNOWN_PATHS) +
                         " entries");
    }
    pathIds.emplace(path, id);
    if (stat) stats.insert_or_assign(id, *stat);
  }

  // A reply that is not ok throws, and a missing entries array gives an empty list. Too many
  // entries reject the whole listing, but malformed items are skipped one by one. Directories
  // always get size 0, and an unusable size becomes 0.
  std::vector<Entry> list(const std::string& id) {
    const std::string target = "/list?id=" + detail::urlEncode(id);
    json reply = session()->requestJson(target);
    if (!reply.is_object() || !replyOk(reply)) throw ContentError(errorText(reply, "list failed"));
    std::vector<Entry> entries;
    auto it = reply.find("entries");
    if (it == reply.end() || !it->is_array()) return entries;
    if (it->size() > MAX_LIST_ENTRIES) {
      throw ContentError("Remote directory lists more than " + std::to_string(MAX_LIST_ENTRIES) + " entries");
    }
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      Entry e;
      auto childId = item.contains("id") ? idText(item["id"]) : std::nullopt;
      auto name = item.find("name");
      if (!childId || name == item.end() || !name->is_string() || !validName(name->get<std::string>())) {
        log().debug("Skipping an unusable entry of directory id {}", id);
        continue;
      }
      e.id = *childId;
      e.name = name->get<std::string>();
      auto isDir = item.find("isDir");
      e.isDir = isDir != item.end() && isDir->is_boolean() && isDir->get<bool>();
      e.stat.isDir = e.isDir;
      auto size = item.find("size");
      e.stat.size = e.isDir || size == item.end() ? 0 : sizeOf(*size).value_or(0);
      e.stat.mtime = mtimeOf(item);
      entries.push_back(std::move(e));
    }
    return entries;
  }

  // "/" and "a" give "/a"; "/a" and "b" give "/a/b".
  static std::string childPath(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // Expects a normalized path. "/" returns at once through the entry the constructor seeds. Each
  // unknown component lists its parent once and remembers every sibling, so resolving "/a/b" and
  // then "/a/c" lists "/a" only once. Name matching is exact.
  std::string resolve(const std::string& path) {
    if (auto id = knownId(path)) return *id;
    std::string current = "/";
    std::string currentId = rootId;
    for (const auto& part : posix_path::components(path)) {
      std::string next = childPath(current, part);
      auto id = knownId(next);
      if (!id) {
        std::vector<Entry> entries;
        try {
          entries = list(currentId);
        } catch (const HttpStatusError& e) {
          // A 404 on a listing means a directory along the path is gone, so it becomes
          // NotFoundError.
          if (e.status() == 404) throw NotFoundError("Remote path not found: " + path);
          throw;
        }
        for (const auto& e : entries) {
          std::string child = childPath(current, e.name);
          remember(child, e.id, std::nullopt);
          if (e.name == part) id = e.id;
        }
        if (!id) throw NotFoundError("Remote path not found: " + path);
      }
      current = std::move(next);
      currentId = *id;
    }
    return currentId;
  }

  // Cached stats come back without a request. The lock is released during the request, so
  // concurrent lookups of the same id may each fetch, and the last stores its result.
  Stat statId(const std::string& id) {
    {
      std::lock_guard lock(cacheMutex);
      auto it = stats.find(id);
      if (it != stats.end()) return it->second;
    }
    const std::string target = "/stat?id=" + detail::urlEncode(id);
    json reply;
    try {
      reply = session()->requestJson(target);
    } catch (const HttpStatusError& e) {
      if (e.status() == 404) throw NotFoundError(e.what());
      throw;
    }
    // A reply that is not ok is treated as a missing file, not as a general error.
    if (!reply.is_object() || !replyOk(reply)) throw NotFoundError(errorText(reply, "stat failed"));
    Stat st;
    auto isDir = reply.find("isDir");
    st.isDir = isDir != reply.end() && isDir->is_boolean() && isDir->get<bool>();
    auto size = reply.find("size");
    st.size = st.isDir || size == reply.end() ? 0 : sizeOf(*size).value_or(0);
    st.mtime = mtimeOf(reply);
    std::lock_guard lock(cacheMutex);
    stats.insert_or_assign(id, st);
    return st;
  }
};

namespace {

// A remote file read in ranges of HTTP_READ_CHUNK on the opening thread's connection.
class RemoteFile : public ByteStream {
 public:
  // The first range is requested at once, so opening fails early when the server refuses. An empty
  // file requests nothing.
  RemoteFile(std::shared_ptr<HTTPFileSystem::Impl> fs, std::shared_ptr<VfsSession> session, std::string id,
             uint64_t size)
      : fs_(std::move(fs)),
        session_(std::move(session)),
        target_("/file?id=" + detail::urlEncode(id)),
        size_(size) {
    openAt(0);
  }
  ~RemoteFile() override { closeResponse(); }
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;

  // Another range is requested when none is held or the current one is used up. A 3,000,000-byte
  // file is read as 0-1048575, 1048576-2097151 and 2097152-2999999.
  size_t read(char* buffer, size_t length) override {
    if (length == 0 || position_ >= size_) return 0;
    if (!open_ || offset_ == body_.size()) openAt(position_);
    if (!open_) return 0;
    const size_t n = std::min(length, body_.size() - offset_);
    if (n == 0) {  // an empty response: nothing more to read here
      closeResponse();
      return 0;
    }
    std::memcpy(buffer, body_.data() + offset_, n);
    offset_ += n;
    position_ += n;
    // The range is released as soon as it is consumed, so the session is free for other requests
    // between reads.
    if (offset_ == body_.size() || position_ >= size_) closeResponse();
    return n;
  }

  // The target is clamped to [0, size]. With size 100, seek(-10, END) gives 90 and seek(50, END)
  // gives 100. A new position drops the held range and requests the next one immediately, while
  // the same position keeps it.
  uint64_t seek(int64_t offset, Whence whence) override {
    int64_t base = whence == Whence::START     ? 0
                   : whence == Whence::CURRENT ? static_cast<int64_t>(position_)
                                               : static_cast<int64_t>(size_);
    int64_t target = base + offset;
    const uint64_t clamped = target < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(target), size_);
    if (clamped != position_) openAt(clamped);
    return position_;
  }

  uint64_t tell() const override { return position_; }

 private:
  void openAt(uint64_t position) {
    closeResponse();
    position_ = position;
    if (position >= size_) return;
    // For position 2097152 and size 3000000, the end is min(2999999, 3145727), so 2999999.
    const uint64_t end = std::min(size_ - 1, position + HTTP_READ_CHUNK - 1);
    body_ = session_->openStream(target_, position, end);
    offset_ = 0;
    open_ = true;
  }

  void closeResponse() {
    // The session flag is released only when this stream set it.
    if (open_) session_->closeStream();
    open_ = false;
    body_.clear();
    offset_ = 0;
  }

  std::shared_ptr<HTTPFileSystem::Impl> fs_;  // keeps the connection options alive
  std::shared_ptr<VfsSession> session_;
  std::string target_;
  uint64_t size_;
  uint64_t position_ = 0;
  bool open_ = false;  // a range response is held
  std::string body_;   // the open range's bytes
  size_t offset_ = 0;  // bytes of body_ already read
};

// Each next() pops one pending directory, lists it and returns its names. Sub-directories are
// pushed in listing order, so the last listed is walked next. The filter drops files and
// directories by name alone, and excluded directories are never entered.
class RemoteWalk : public WalkStream {
 public:
  RemoteWalk(std::shared_ptr<HTTPFileSystem::Impl> fs, std::string top, std::string topId)
      : fs_(std::move(fs)) {
    stack_.push_back({std::move(top), std::move(topId), 0});
  }

  std::optional<WalkEntry> next() override {
    if (stack_.empty()) return std::nullopt;
    Pending dir = std::move(stack_.back());
    stack_.pop_back();
    WalkEntry entry;
    entry.dirPath = dir.path;
    for (auto& e : fs_->list(dir.id)) {
      if (fs_->filter.matches(e.name)) continue;
      std::string child = HTTPFileSystem::Impl::childPath(dir.path, e.name);
      // Each child is cached with the stat from the listing, so a later stat() on a walked path
      // needs no request.
      fs_->remember(child, e.id, e.stat);
      if (e.isDir) {
        // The top is depth 0, so the first listed directory at depth 257 throws and ends the walk.
        if (dir.depth + 1 > MAX_WALK_DEPTH) {
          throw ContentError("Remote folder is nested deeper than " + std::to_string(MAX_WALK_DEPTH) +
                             " levels");
        }
        entry.dirNames.push_back(e.name);
        stack_.push_back({std::move(child), e.id, dir.depth + 1});
      } else {
        entry.fileNames.push_back(e.name);
      }
    }
    return entry;
  }

 private:
  struct Pending {
    std::string path;
    std::string id;
    size_t depth;
  };
  std::shared_ptr<HTTPFileSystem::Impl> fs_;
  std::vector<Pending> stack_;
};

}  // namespace

HTTPFileSystem::HTTPFileSystem(const std::string& vfsUri, double timeoutSeconds, ExcludeFilter excludeFilter)
    : impl_(std::make_shared<Impl>()) {
  ParsedUri uri = parseUri(vfsUri);
  auto& o = impl_->options;
  o.baseUrl = "http://" + uri.host + ":" + std::to_string(uri.port);
  o.timeoutSeconds = timeoutSeconds;
  o.user = uri.user;
  o.password = uri.password;
  // Environment credentials apply only when the URI has no password, and then the environment
  // user, "user" by default, replaces any user from the URI.
  if (!o.password) {
    if (auto password = core::getEnv("OVD_VFS_AUTH_PASSWORD")) {
      o.password = password;
      o.user = core::getEnv("OVD_VFS_AUTH_USER", "user");
    }
  }
  impl_->filter = std::move(excludeFilter);

  // The root id from /meta is needed before any path can be resolved, so a refusal or unreachable
  // server fails construction.
  json meta = impl_->session()->requestJson("/meta");
  if (!meta.is_object() || !replyOk(meta)) throw ContentError(errorText(meta, "meta request failed"));
  auto rootId = meta.contains("rootId") ? idText(meta["rootId"]) : std::nullopt;
  if (!rootId) throw ContentError("Server did not provide rootId");
  impl_->rootId = *rootId;
  auto name = meta.find("folderName");
  // A folder name that is invalid or longer than 255 characters leaves the default "folder".
  if (name != meta.end() && name->is_string() && validName(name->get<std::string>()) &&
      name->get<std::string>().size() <= 255) {
    impl_->rootName = name->get<std::string>();
  }
  auto isDir = meta.find("rootIsDir");
  if (isDir != meta.end() && isDir->is_boolean()) impl_->rootIsDir = isDir->get<bool>();
  // No other thread can see impl_ yet, so the seed is made without cacheMutex. It lets
  // resolve("/") skip any request.
  impl_->pathIds.emplace("/", impl_->rootId);
  log().debug("Connected to VFS server {} (root {})", o.baseUrl, impl_->rootName);
}

HTTPFileSystem::~HTTPFileSystem() = default;

std::string HTTPFileSystem::rootName() const { return impl_->rootName; }
bool HTTPFileSystem::rootIsDir() const { return impl_->rootIsDir; }

// The top is resolved here, so a missing top throws before the caller gets a stream.
std::unique_ptr<WalkStream> HTTPFileSystem::walk(const std::string& top) const {
  std::string path = normPath(top);
  std::string id = impl_->resolve(path);
  return std::make_unique<RemoteWalk>(impl_, std::move(path), std::move(id));
}

Stat HTTPFileSystem::stat(const std::string& path) const {
  return impl_->statId(impl_->resolve(normPath(path)));
}

std::unique_ptr<ByteStream> HTTPFileSystem::open(const std::string& path) const {
  const std::string normalized = normPath(path);
  const std::string id = impl_->resolve(normalized);
  // stat is needed for the directory check and for the size that RemoteFile uses to bound its
  // ranges.
  Stat st = impl_->statId(id);
  if (st.isDir) throw IsADirectoryError("Is a directory: " + normalized, EISDIR);
  // The stream uses the calling thread's session, whose connection it keeps.
  auto file = std::make_unique<RemoteFile>(impl_, impl_->session(), id, st.size);
  return std::make_unique<BufferedByteStream>(std::move(file), HTTP_READ_BUFFER);
}

bool HTTPFileSystem::exists(const std::string& path) const {
  // Only NotFoundError means false; transport and other errors propagate. isFile and isDir below
  // do the same.
  try {
    stat(path);
    return true;
  } catch (const NotFoundError&) {
    return false;
  }
}

bool HTTPFileSystem::isFile(const std::string& path) const {
  try {
    return !stat(path).isDir;
  } catch (const NotFoundError&) {
    return false;
  }
}

bool HTTPFileSystem::isDir(const std::string& path) const {
  try {
    return stat(path).isDir;
  } catch (const NotFoundError&) {
    return false;
  }
}

// Directories report 0.
uint64_t HTTPFileSystem::getSize(const std::string& path) const { return stat(path).size; }

std::string HTTPFileSystem::joinPath(const std::string& parent, const std::string& name) const {
  // Both the parent and the joined result are normalized, so the result always starts with "/".
  return normPath(posix_path::join(normPath(parent), name));
}

std::string HTTPFileSystem::relPath(const std::string& path, const std::string& base) const {
  return posix_path::relPath(normPath(path), normPath(base));
}

std::string HTTPFileSystem::normPath(const std::string& path) const {
  std::string_view p = path;
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
  std::string result;
  // "  a//b/ " gives "/a/b", and an empty path gives "/".
  for (const auto& part : posix_path::components(p)) result += "/" + part;
  return result.empty() ? "/" : result;
}

std::string HTTPFileSystem::baseName(const std::string& path) const {
  return posix_path::baseName(normPath(path));
}

std::string HTTPFileSystem::dirName(const std::string& path) const {
  std::string dir = posix_path::dirName(normPath(path));
  // An empty parent, as for "/a", is reported as "/".
  return dir.empty() ? "/" : dir;
}

std::optional<std::string> HTTPFileSystem::realPath(const std::string&) const { return std::nullopt; }

}  // namespace ovd::content
