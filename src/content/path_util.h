// Path arithmetic on "/"-separated paths, with the usual POSIX meanings. Used
// by the local file system on POSIX, by the remote and the virtual file
// systems everywhere. Pure functions on text; nothing touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovd::content::posix_path {

// Collapses ".", ".." (never above the root of an absolute path) and repeated
// separators; empty text becomes ".".
std::string normPath(std::string_view path);
// `name` as it stands when absolute, else `parent` + "/" + `name`.
std::string join(std::string_view parent, std::string_view name);
// The part after the last "/" (empty for a path ending in "/").
std::string baseName(std::string_view path);
// The part before the last "/", without trailing separators (except a lone "/").
std::string dirName(std::string_view path);
bool isAbsolute(std::string_view path);
// `path` relative to `base`, both taken as absolute against `cwd` when
// relative; "." when they are the same.
std::string relPath(std::string_view path, std::string_view base, std::string_view cwd = "/");
// Non-empty components other than ".".
std::vector<std::string> components(std::string_view path);

}  // namespace ovd::content::posix_path
