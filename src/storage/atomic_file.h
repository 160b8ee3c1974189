// Replacing small files safely.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace ovd::storage {

// Writes `content` to a new file next to `path` (exclusive creation, mode
// `mode`, default 0600) and renames it over `path`, so readers see either the
// old or the new file, never a partial one. A symbolic link at `path` is
// replaced, never followed. Throws std::system_error on failure (the
// temporary file is removed).
void replaceFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

}  // namespace ovd::storage
