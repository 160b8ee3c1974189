// Names a server or a link hands the download command: whatever the
// Content-Disposition field, the URL path or the name itself holds, the
// sanitised name is one plain entry that stays inside the chosen folder.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "download/download_names.h"
#include "fuzz/fuzz_check.h"

using namespace ovd::download;

namespace {

void checkSanitized(std::string_view raw) {
  const std::string name = sanitizeFileName(raw);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.front() != '.' && name.front() != ' ' && name.back() != ' ');
  for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  FUZZ_CHECK(sanitizeFileName(name) == name);
  const std::filesystem::path folder = "/downloads/here";
  const std::filesystem::path target = folder / name;
  FUZZ_CHECK(target.parent_path() == folder);
  FUZZ_CHECK(target.filename() == name);
  FUZZ_CHECK(target.lexically_normal() == target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSanitized(text);
  if (auto named = fileNameFromContentDisposition(text)) {
    FUZZ_CHECK(!named->empty());
    checkSanitized(*named);
  }
  checkSanitized(fileNameFromURLPath(text));

  std::string bare = withoutFragment(text);
  FUZZ_CHECK(bare.find('#') == std::string::npos);
  try {
    ShareURLParts parts = splitShareURL(text);
    FUZZ_CHECK(!parts.host.empty());
    FUZZ_CHECK(parts.baseURL.rfind("http://", 0) == 0 || parts.baseURL.rfind("https://", 0) == 0);
    FUZZ_CHECK(parts.uid.find('/') == std::string::npos);
    FUZZ_CHECK(parts.baseURL.back() != '/');
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
