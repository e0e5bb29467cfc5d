/*
 * Filesystem helpers over POSIX calls and std::filesystem. Backslashes in given or stored paths
 * become slashes, whole files are read with retries on interruption, and a file is replaced by
 * writing a synced temporary sibling, renaming it over the target and syncing the folder. Failures
 * come back as false, nullopt or an empty path, never as exceptions.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ruda::support {
namespace fs = std::filesystem;

namespace {

// A stored "a\b\c" becomes "a/b/c".
std::string SlashesOf(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop resumes after what was taken and retries an
    // interrupted call.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a finished rename survive a crash; a failure here does not undo the write.
void SyncDirectory(const fs::path& directory) {
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

bool EnsureDirectory(const fs::path& path) {
  try {
    const fs::path target(SlashesOf(path.string()));
    if (target.empty()) return false;
    std::error_code ec;
    fs::create_directories(target, ec);  // every missing level; an error shows in the test below
    // True also when the directory already existed; a path held by a regular file gives false.
    return fs::is_directory(target, ec);
  } catch (...) {
    return false;
  }
}

bool IsDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<std::string> ReadFileBytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
      std::string data;
      // Only a regular file's size is trusted for the reservation; pipes and /proc files may
      // report 0.
      if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
      char buffer[65536];
      bool failed = false;
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = true;
          break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
      }
      // A read error midway discards the partial data, so a truncated file is never returned as
      // whole.
      if (!failed) bytes = std::move(data);
    }
  } catch (...) {
    bytes.reset();
  }
  ::close(fd);
  return bytes;
}

bool WriteFileAtomic(const fs::path& file, std::string_view bytes, fs::perms mode) {
  std::string temp;
  try {
    temp = file.string() + ".tmp.XXXXXX";
  } catch (...) {
    return false;
  }
  // The temporary lies beside the target so the rename stays on one filesystem; mkostemp replaces
  // XXXXXX with a unique suffix.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // fchmod sets the bits exactly, whatever the umask.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode) & 07777) == 0 && WriteAll(fd, bytes) &&
            ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  // A full disk may show only here, when the file's last blocks are written out.
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  // rename replaces an existing target in one step, so readers see the old or the new contents,
  // never a mix.
  if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = error;  // the caller's reason, not the clean-up's
    return false;
  }
  SyncDirectory(file.parent_path());
  return true;
}

bool RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a symbolic link is removed, never followed
  // Success is judged by absence afterwards, so a path that never existed also gives true.
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

std::string CannotWriteText(const fs::path& file, int error) {
  std::string text = "无法写入 " + file.string();
  if (error != 0) text += std::string("：") + std::strerror(error);
  return text;
}

fs::path PathFromStored(std::string_view stored) {
  try {
    return fs::path(SlashesOf(std::string(stored)));
  } catch (...) {
    return {};
  }
}

}  // namespace ruda::support
