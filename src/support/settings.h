#pragma once

// The operator's settings: main/setting.ini. Every key the system reads is a row of the setting
// table (support/setting_table.h); a missing file or key reads as the row's default. Reads go to
// the file as it is now: a write through any Settings object, another process or a hand edit takes
// effect at the next read. Any thread.
//
// Reads are cheap enough for every log line: the parsed file is cached process-wide per path and
// revalidated by one stat (inode, size, mtime in nanoseconds) per read; a file changed within a
// few milliseconds of being read is read again until its mtime is safely in the past, so an edit
// in place within one timestamp tick is not missed. Reads made for every request (GetRecent) skip
// even that stat for a short while.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/setting_table.h"

namespace ruda::support {

class IniDocument;
struct SettingsSnapshot;

class Settings {
 public:
  // file is main/setting.ini of the run directory.
  explicit Settings(std::filesystem::path file);

  // The stored text, or the table default ("" for a key the table does not know).
  std::string Get(SettingId id) const;
  // By name, for a key given by the operator; section kSettingSection when not given.
  std::string Get(std::string_view key, std::string_view section = kSettingSection) const;
  // True when a switch holds exactly kSwitchOn (stored, or as its default).
  bool IsOn(SettingId id) const { return Get(id) == kSwitchOn; }
  // As Get, but the cached file is trusted for kRecheck after it was last found current, without
  // a look at the file: a write through any Settings object of the process and Reload are seen at
  // once, a hand edit or another process's write within kRecheck. For reads made on every request.
  std::string GetRecent(SettingId id) const;
  std::string GetRecent(std::string_view key, std::string_view section = kSettingSection) const;
  static constexpr std::chrono::milliseconds kRecheck{100};
  // Writes at once (atomic replace). False when the file cannot be written, with errno saying why.
  // The value is stored as given: what the operator may set is checked by the setting actions.
  bool Set(SettingId id, std::string_view value) const;
  bool Set(std::string_view key, std::string_view value,
           std::string_view section = kSettingSection) const;

  // The file as it is now (empty when missing or unreadable), for going over what it holds
  // (support/ini.h).
  IniDocument Stored() const;

  // Drops the cached copy, so the next read takes the file from disk whatever its identity (an
  // edit that kept size and time). SIGHUP.
  void Reload() const;

  const std::filesystem::path& file() const { return file_; }
  // Successful writes of this file through any Settings object of the process (a cache of a
  // value read from it is stale when the count moved).
  std::uint64_t WriteCount() const;

 private:
  struct Cache;
  // The parsed file, read again when it changed; `recent`: trusted within kRecheck unlooked.
  std::shared_ptr<const SettingsSnapshot> Current(bool recent) const;

  std::filesystem::path file_;
  std::shared_ptr<Cache> cache_;  // shared by every Settings object of the same file
};

}  // namespace ruda::support
