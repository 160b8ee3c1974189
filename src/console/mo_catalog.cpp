/*
 * Reads compiled GNU message catalogues and looks up their translations. load() opens a regular
 * file, caps its size and reads it whole. parse() then walks the header and the two descriptor
 * tables through Reader, which bounds-checks every offset and takes byte order from the magic
 * number. The entry with an empty original supplies a charset check and the plural rule. Every
 * other entry is split at NUL bytes into originals and forms, and is kept only when each form's
 * replacement fields equal those of one of its originals. translate() and translatePlural() return
 * a pointer into entries_, or null so the caller keeps the English text.
 */
#include "console/mo_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace ovd::console {

namespace {

constexpr uint32_t MAGIC = 0x950412de;
// The same magic read byte-swapped: the file was written in the other byte order, so every word
// must be swapped.
constexpr uint32_t MAGIC_SWAPPED = 0xde120495;
constexpr size_t HEADER_SIZE = 20;  // magic, revision, count, two table offsets

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {
    // Checked before the first raw() read, so reading the magic at offset 0 stays inside the
    // buffer.
    if (bytes_.size() < HEADER_SIZE) throw CatalogError("file too short for a catalogue header");
    uint32_t magic = raw(0);
    if (magic == MAGIC) {
      swap_ = false;
    } else if (magic == MAGIC_SWAPPED) {
      swap_ = true;
    } else {
      throw CatalogError("not a compiled message catalogue (bad magic number)");
    }
  }

  uint32_t word(uint64_t offset) const {
    // The sum is computed in 64 bits, so a 32-bit offset near its maximum cannot wrap. In a
    // 20-byte file, offset 17 gives 21 > 20 and throws.
    if (offset + 4 > bytes_.size()) throw CatalogError("offset beyond the end of the file");
    uint32_t v = raw(static_cast<size_t>(offset));
    return swap_ ? swap32(v) : v;
  }

  // The string described by the (length, offset) pair at `descriptor`.
  std::string_view string(uint64_t descriptor) const {
    uint64_t length = word(descriptor);
    uint64_t offset = word(descriptor + 4);
    // The length is compared with the remaining bytes, not offset + length, to avoid overflow.
    // With size 100 and offset 90, a length of 20 exceeds 10 and throws.
    if (offset > bytes_.size() || length > bytes_.size() - offset)
      throw CatalogError("string beyond the end of the file");
    return bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

  size_t size() const { return bytes_.size(); }

 private:
  uint32_t raw(size_t offset) const {
    uint32_t v;
    // memcpy allows unaligned offsets. Callers must have checked the bounds first.
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return v;
  }
  std::string_view bytes_;
  bool swap_ = false;
};

// Always returns at least one part: "a\0b" gives {"a", "b"}, a trailing NUL gives an empty last
// part, and "" gives {""}.
std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rejects catalogues in an encoding other than UTF-8 (ASCII being a subset).
void checkCharset(std::string_view header) {
  // The header is lower-cased, so "Charset=UTF-8" matches. A header without a charset is accepted.
  std::string h = lower(header);
  size_t at = h.find("charset=");
  if (at == std::string::npos) return;
  at += 8;
  size_t end = at;
  while (end < h.size() && !std::isspace(static_cast<unsigned char>(h[end])) && h[end] != ';') ++end;
  std::string charset = h.substr(at, end - at);
  if (charset != "utf-8" && charset != "utf8" && charset != "ascii" && charset != "us-ascii")
    throw CatalogError("unsupported catalogue charset: " + charset);
}

}  // namespace

// Returns the sorted contents of the replacement fields, or nullopt for an unmatched brace. "{{"
// and "}}" are skipped. Sorting lets a translation reorder fields: "{b} {a}" and "{a} {b}" both
// give {"a", "b"}, while "{url}" and "{}" differ.
std::optional<std::vector<std::string>> formatPlaceholders(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        i += 2;
        continue;
      }
      return std::nullopt;
    }
    if (c != '{') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      i += 2;
      continue;
    }
    // A field ends at its matching brace; formatting options may nest one level
    // of fields ("{:{width}}").
    size_t start = i + 1;
    // Depth counting keeps one nested field inside the options: "{:{width}}" yields ":{width}".
    // The loop leaves j one past the closing brace.
    int depth = 1;
    size_t j = start;
    for (; j < text.size() && depth > 0; ++j) {
      if (text[j] == '{') ++depth;
      if (text[j] == '}') --depth;
    }
    if (depth != 0) return std::nullopt;
    fields.emplace_back(text.substr(start, j - 1 - start));
    i = j;
  }
  std::sort(fields.begin(), fields.end());
  return fields;
}

MoCatalog MoCatalog::parse(std::string_view bytes) {
  // The cap is checked before parsing, so parse() never walks more bytes than MAX_FILE_SIZE.
  if (bytes.size() > MAX_FILE_SIZE) throw CatalogError("catalogue too large");
  Reader reader(bytes);
  const uint32_t revision = reader.word(4);
  // The major revision is the high 16 bits; only 0 and 1 are accepted.
  if ((revision >> 16) > 1)
    throw CatalogError("unsupported catalogue revision " + std::to_string(revision >> 16));
  const uint64_t count = reader.word(8);
  const uint64_t originals = reader.word(12);
  const uint64_t translations = reader.word(16);
  // Both tables of 8-byte descriptors must lie inside the file.
  for (uint64_t table : {originals, translations}) {
    // Dividing instead of multiplying count by 8 keeps the check free of overflow.
    if (table > reader.size() || count > (reader.size() - table) / 8)
      throw CatalogError("string table beyond the end of the file");
  }

  MoCatalog catalog;
  // A file stores each string once. Entries pointing at the same bytes over
  // and over would make the work grow with the square of the file's size.
  uint64_t stringBytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view original = reader.string(originals + 8 * i);
    std::string_view translation = reader.string(translations + 8 * i);
    stringBytes += original.size() + translation.size();
    if (stringBytes > 2 * static_cast<uint64_t>(reader.size()))
      throw CatalogError("strings overlap beyond the size of the file");
    // The header entry is not stored as a translation. A PluralRuleError is rethrown as
    // CatalogError so callers handle a single error type.
    if (original.empty()) {  // the header entry
      checkCharset(translation);
      try {
        catalog.pluralRule_ = PluralRule::fromHeader(translation);
      } catch (const PluralRuleError& e) {
        throw CatalogError(e.what());
      }
      continue;
    }
    std::vector<std::string_view> ids = splitNul(original);
    std::vector<std::string_view> forms = splitNul(translation);
    // Every form is checked against every original: bounded by the format.
    if (ids.size() > 2 || forms.size() > static_cast<size_t>(MAX_PLURAL_FORMS))
      throw CatalogError("entry with more than two originals or more than " +
                         std::to_string(MAX_PLURAL_FORMS) + " forms");
    // An entry whose forms are all empty is untranslated: it is skipped without being rejected,
    // and lookups fall back to English.
    if (std::all_of(forms.begin(), forms.end(), [](std::string_view f) { return f.empty(); })) continue;

    bool matches = true;
    for (std::string_view form : forms) {
      auto fields = formatPlaceholders(form);
      bool any = false;
      for (std::string_view id : ids) any = any || fields == formatPlaceholders(id);
      matches = matches && any;
    }
    if (!matches) {
      // Rejected entries are recorded under their first original only.
      catalog.rejected_.emplace_back(ids.front());
      continue;
    }
    // A later entry with the same original replaces an earlier one.
    catalog.entries_.insert_or_assign(std::string(ids.front()),
                                      std::vector<std::string>(forms.begin(), forms.end()));
  }
  return catalog;
}

MoCatalog MoCatalog::load(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw CatalogError(std::string("cannot open: ") + std::strerror(errno));
  // Closes the descriptor on every exit, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw CatalogError(std::string("cannot stat: ") + std::strerror(errno));
  // fstat on the open descriptor describes the file actually opened. FIFOs and devices are refused
  // before any read.
  if (!S_ISREG(st.st_mode)) throw CatalogError("not a regular file");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE)
    throw CatalogError("catalogue too large");
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A read interrupted by a signal is retried; short reads continue the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CatalogError(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  // Keeps only the bytes actually read, so parse() checks bounds against the real length.
  bytes.resize(done);
  return parse(bytes);
}

const std::string* MoCatalog::translate(std::string_view message) const {
  auto it = entries_.find(message);
  // Null for a missing entry or an empty first form. The pointer stays valid while this catalogue
  // lives.
  if (it == entries_.end() || it->second.empty() || it->second.front().empty()) return nullptr;
  return &it->second.front();
}

const std::string* MoCatalog::translatePlural(std::string_view singular, uint64_t n) const {
  auto it = entries_.find(singular);
  if (it == entries_.end()) return nullptr;
  // The rule's index selects the form. An index past the stored forms, or an empty form, gives
  // null, so the caller applies the English rule.
  uint64_t index = pluralRule_.index(n);
  if (index >= it->second.size() || it->second[index].empty()) return nullptr;
  return &it->second[index];
}

}  // namespace ovd::console
