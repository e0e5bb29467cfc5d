#include "support/file_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "support/unique_fd.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

std::string FdLink(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The real path of what fd refers to, as the kernel sees it; empty when /proc cannot tell.
std::string RealPathOf(int fd) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t size = ::readlink(FdLink(fd).c_str(), buffer.data(), buffer.size());
  if (size <= 0 || static_cast<std::size_t>(size) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(size));
}

// A reason with the system's text of errno appended.
std::string WithErrno(std::string_view reason) {
  return std::string(reason) + std::error_code(errno, std::generic_category()).message();
}

ReachRead Refused(std::string reason) {
  return {.bytes = std::nullopt, .refused = true, .reason = std::move(reason)};
}
ReachRead Unreadable(std::string reason) {
  return {.bytes = std::nullopt, .refused = false, .reason = std::move(reason)};
}

}  // namespace

FileReach::FileReach(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    if (!error && fs::is_directory(canonical, error)) folders_.push_back(std::move(canonical));
  }
}

bool FileReach::Covers(const fs::path& canonical) const {
  const std::string& path = canonical.native();
  for (const fs::path& folder : folders_) {
    const std::string& root = folder.native();
    if (path == root) return true;
    if (path.size() > root.size() && path.starts_with(root) &&
        (root.ends_with('/') || path[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

ReachRead FileReach::Read(std::string_view name, bool delete_after_read) const {
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Unreadable("文件名为空或无效");
  }
  // O_PATH opens nothing (no device or FIFO side effects) and pins the inode the name reaches
  // now; everything after works on that inode.
  const UniqueFd pinned(::open(std::string(name).c_str(), O_PATH | O_CLOEXEC));
  if (!pinned.ok()) return Unreadable(WithErrno("文件不存在或无法打开："));
  const std::string real = RealPathOf(pinned.get());
  if (real.empty() || real.front() != '/' || !Covers(fs::path(real))) {
    return Refused("文件不在插件可访问的目录里");
  }
  struct stat pinned_stat {};
  if (::fstat(pinned.get(), &pinned_stat) != 0 || !S_ISREG(pinned_stat.st_mode)) {
    return Refused("不是普通文件");
  }

  // The folder the file was found in, pinned the same way, so that the unlink below removes
  // this file's entry and no other.
  std::optional<UniqueFd> folder;
  const fs::path real_path(real);
  const std::string leaf = real_path.filename().string();
  if (delete_after_read) {
    folder.emplace(::open(real_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder->ok() || !Covers(fs::path(RealPathOf(folder->get())))) {
      return Refused("文件所在目录不在插件可访问的目录里");
    }
  }

  const UniqueFd file(::open(FdLink(pinned.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.ok()) return Unreadable(WithErrno("无法读取文件："));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(pinned_stat.st_size));
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Unreadable(WithErrno("无法读取文件："));
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }

  if (folder) {
    struct stat entry {};
    if (::fstatat(folder->get(), leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == pinned_stat.st_dev && entry.st_ino == pinned_stat.st_ino) {
      ::unlinkat(folder->get(), leaf.c_str(), 0);
    }
  }
  return {.bytes = std::move(bytes), .refused = false, .reason = {}};
}

}  // namespace ruda::support
