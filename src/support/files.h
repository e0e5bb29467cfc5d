#pragma once

// File and directory helpers. None of them throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ruda::support {

// Creates every missing level ("\" read as "/"); true when the path is a directory afterwards.
bool EnsureDirectory(const std::filesystem::path& path);
bool IsDirectory(const std::filesystem::path& path);
// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file);
// Writes a temporary file beside the target, flushes it and renames it over the target, so
// readers see the old or the new content, never a mix. mode: permission bits of the new file.
// False with errno saying why (the target is then unchanged).
bool WriteFileAtomic(const std::filesystem::path& file, std::string_view bytes,
                     std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
// Removes a file or a directory tree; true when nothing is left at the path.
bool RemoveTree(const std::filesystem::path& path);
// "无法写入 FILE：<the system's text for error>" (without the reason when error is 0): what the
// operator is told when a file could not be saved.
std::string CannotWriteText(const std::filesystem::path& file, int error);
// A stored relative path written on Windows ("plugin\a.dll") with "\" read as "/".
std::filesystem::path PathFromStored(std::string_view stored);

}  // namespace ruda::support
