#include "support/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "support/ini.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

// Within this distance of the moment a file was read, its mtime cannot tell a later in-place
// write apart (timestamps advance in coarse ticks), so such a cache entry is not trusted.
constexpr std::int64_t kRacyWindowNs = 50'000'000;

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& info) {
  return {true, info.st_dev, info.st_ino, info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

FileIdentity CurrentIdentity(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return IdentityOf(info);
}

}  // namespace

struct SettingsSnapshot {
  FileIdentity identity;
  bool racy = false;  // read too close to its mtime; read again next time
  IniDocument document;
};

namespace {

using Snapshot = SettingsSnapshot;

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool IsRacy(const FileIdentity& identity, std::int64_t read_at_ns) {
  if (!identity.exists) return false;
  const std::int64_t distance = read_at_ns - identity.mtime_ns;
  return distance < kRacyWindowNs && distance > -kRacyWindowNs;
}

// Reads the file and its identity from the same descriptor, so the two always belong together.
std::shared_ptr<const Snapshot> ReadSnapshot(const fs::path& file) {
  auto snapshot = std::make_shared<Snapshot>();
  const std::int64_t read_at = NowNs();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return snapshot;  // missing or unreadable: all defaults
  struct stat info {};
  std::string bytes;
  bool ok = ::fstat(fd, &info) == 0;
  char buffer[16384];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!ok) return snapshot;
  snapshot->identity = IdentityOf(info);
  snapshot->racy = IsRacy(snapshot->identity, read_at);
  snapshot->document = IniDocument::FromText(FileTextToUtf8(bytes));
  return snapshot;
}

std::string CacheKey(const fs::path& file) {
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  return (error ? file : absolute).lexically_normal().string();
}

std::string Lookup(const Snapshot& snapshot, std::string_view key, std::string_view section) {
  if (std::optional<std::string> value = snapshot.document.Get(section, key)) {
    return std::move(*value);
  }
  const SettingEntry* entry = FindSetting(section, key);
  return entry == nullptr ? std::string() : std::string(entry->default_value);
}

}  // namespace

struct Settings::Cache {
  std::mutex mutex;
  std::shared_ptr<const Snapshot> snapshot;
  // When the snapshot was last found current (steady clock), for GetRecent.
  std::int64_t checked_ns = 0;
  std::atomic<std::uint64_t> writes{0};
};

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<Cache>> registry;
  const std::string key = CacheKey(file_);
  std::lock_guard lock(registry_mutex);
  auto& cache = registry[key];
  if (!cache) cache = std::make_shared<Cache>();
  cache_ = cache;
}

std::shared_ptr<const SettingsSnapshot> Settings::Current(bool recent) const {
  const std::int64_t now = SteadyNs();
  if (recent) {
    std::lock_guard lock(cache_->mutex);
    const std::shared_ptr<const Snapshot>& snapshot = cache_->snapshot;
    if (snapshot && !snapshot->racy &&
        now - cache_->checked_ns < std::chrono::nanoseconds(kRecheck).count()) {
      return snapshot;
    }
  }
  // A write through Settings or a reload while the file is looked at leaves the result unvouched
  // for (it may be the file from before the write), so the next recent read looks again.
  const std::uint64_t writes = cache_->writes.load(std::memory_order_acquire);
  const FileIdentity identity = CurrentIdentity(file_);
  std::shared_ptr<const Snapshot> snapshot;
  {
    std::lock_guard lock(cache_->mutex);
    snapshot = cache_->snapshot;
  }
  const bool changed = !snapshot || snapshot->racy || snapshot->identity != identity;
  if (changed) snapshot = ReadSnapshot(file_);
  std::lock_guard lock(cache_->mutex);
  if (changed) cache_->snapshot = snapshot;
  const bool current =
      cache_->snapshot == snapshot && cache_->writes.load(std::memory_order_relaxed) == writes;
  cache_->checked_ns = current ? now : 0;
  return snapshot;
}

std::string Settings::Get(SettingId id) const {
  const SettingEntry& entry = Setting(id);
  return Get(entry.key, entry.section);
}

std::string Settings::GetRecent(SettingId id) const {
  const SettingEntry& entry = Setting(id);
  return GetRecent(entry.key, entry.section);
}

IniDocument Settings::Stored() const { return Current(false)->document; }

std::string Settings::Get(std::string_view key, std::string_view section) const {
  return Lookup(*Current(false), key, section);
}

std::string Settings::GetRecent(std::string_view key, std::string_view section) const {
  return Lookup(*Current(true), key, section);
}

void Settings::Reload() const {
  std::lock_guard lock(cache_->mutex);
  cache_->snapshot.reset();
  // Caches that follow the write count (the run log's limit) read the file again too.
  cache_->writes.fetch_add(1, std::memory_order_release);
}

bool Settings::Set(SettingId id, std::string_view value) const {
  const SettingEntry& entry = Setting(id);
  return Set(entry.key, value, entry.section);
}

bool Settings::Set(std::string_view key, std::string_view value, std::string_view section) const {
  const bool saved =
      EditIniFile(file_, [&](IniDocument& document) { return document.Set(section, key, value); });
  if (saved) {
    // A file written this instant is racy anyway, so the next read takes it from disk.
    std::lock_guard lock(cache_->mutex);
    cache_->snapshot.reset();
    cache_->writes.fetch_add(1, std::memory_order_release);
  }
  return saved;
}

std::uint64_t Settings::WriteCount() const {
  return cache_->writes.load(std::memory_order_acquire);
}

}  // namespace ruda::support
