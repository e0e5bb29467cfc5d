/*
 * Parses INI text into an IniDocument (lines before any section, then sections of entries), edits
 * it in memory and writes it back as CRLF text in GBK. Load and FromText build the document;
 * ToText and Save render it, and Save goes through ReplaceFile so that a replaced file keeps its
 * permission bits. The file-level helpers either load once or go through EditIniFile. EditIniFile
 * holds a per-path mutex from PathMutex across the read, the edit and the save, so two writers of
 * one path in this process cannot interleave and drop each other's change.
 */
#include "support/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "support/files.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::support {
namespace {

namespace fs = std::filesystem;

// Reads with raw open and read so that, on failure, errno is left saying why. EditIniFile relies
// on that to tell a missing file (ENOENT, start empty) from an unreadable one (refuse to write).
std::optional<std::string> ReadWholeFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried instead of being reported as an error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may overwrite errno, and restored after it.
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// Atomic replace that keeps the permission bits of the file it replaces.
bool ReplaceFile(const fs::path& file, std::string_view bytes) {
  struct stat old_stat {};
  // Only an existing regular file lends its mode. The 07777 mask keeps the permission, setuid,
  // setgid and sticky bits and drops the file-type bits: st_mode 0100600 gives 0600. A missing
  // target or a failed stat falls back to the default mode of WriteFileAtomic.
  if (::stat(file.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
    return WriteFileAtomic(file, bytes, static_cast<fs::perms>(old_stat.st_mode & 07777));
  }
  return WriteFileAtomic(file, bytes);
}

// One mutex per file, so that read-modify-write cycles on the same file do not lose each other's
// changes. Entries live as long as the process (one per distinct file written).
std::mutex& PathMutex(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code error;
  fs::path absolute = fs::absolute(file, error);
  // The key is the absolute, lexically normalised path, so "conf/../a.ini" and "a.ini" from the
  // same working directory share one mutex. When absolute() fails, the given path is normalised
  // instead. Nothing is resolved on disk, so two names linked to one file get separate mutexes.
  const std::string key = (error ? file : absolute).lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  // Each mutex sits behind a unique_ptr so that its address survives rehashing of the map; the
  // returned reference is used after registry_mutex is released.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

IniDocument IniDocument::Load(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = ReadWholeFile(file);
  // Missing and unreadable files are not told apart here; EditIniFile makes that distinction
  // itself.
  if (!bytes) return IniDocument();
  return FromText(FileTextToUtf8(*bytes));
}

IniDocument IniDocument::FromText(std::string_view utf8) {
  IniDocument document;
  for (std::string_view line : Split(utf8, "\n")) {
    // Splitting on LF and dropping a trailing CR accepts both CRLF and LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimBlanks(line);
    // Blank lines are dropped, so they do not survive a load and save; ToText writes its own blank
    // line between sections.
    if (trimmed.empty()) continue;
    if (trimmed.front() == '[') {
      // The last "]" closes the name, so "[a]b]" opens section "a]b". A "[" line without any "]"
      // falls through and is stored like any other line.
      const std::size_t close = trimmed.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        document.sections_.push_back({std::string(TrimBlanks(trimmed.substr(1, close - 1))), {}});
        continue;
      }
    }
    // Before the first header every line, even "k=v", goes to the preamble and is never looked up.
    if (document.sections_.empty()) {
      document.preamble_.emplace_back(trimmed);
      continue;
    }
    Entry entry;
    const std::size_t equals = trimmed.find('=');
    // The key is the trimmed text before the first "=", and the value is everything after it: "a =
    // b=c" gives key "a" and value "b=c". A line without "=", a line with an empty key such as
    // "=x", and any ";" line become verbatim entries.
    const std::string_view key =
        equals == std::string_view::npos ? "" : TrimBlanks(trimmed.substr(0, equals));
    if (trimmed.front() == ';' || key.empty()) {
      entry.value = trimmed;
      entry.verbatim = true;
    } else {
      entry.key = key;
      entry.value = TrimBlanks(trimmed.substr(equals + 1));
    }
    document.sections_.back().entries.push_back(std::move(entry));
  }
  return document;
}

bool IniDocument::Save(const std::filesystem::path& file) const {
  return ReplaceFile(file, Utf8ToGbk(ToText(), GbkFallback::kQuestionMark));
}

std::string IniDocument::ToText() const {
  std::string text;
  // Separator lines go only between blocks, so a file without a preamble starts directly with its
  // first header.
  for (const std::string& line : preamble_) text.append(line).append("\r\n");
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (i > 0 || !preamble_.empty()) text.append("\r\n");
    text.append("[").append(sections_[i].name).append("]\r\n");
    for (const Entry& entry : sections_[i].entries) {
      // A verbatim entry's value is the whole original line, so it is written without "key=".
      if (!entry.verbatim) text.append(entry.key).append("=");
      text.append(entry.value).append("\r\n");
    }
  }
  return text;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const Section* found = Find(section);
  if (found == nullptr) return std::nullopt;
  for (const Entry& entry : found->entries) {
    // Only the first matching key is read; Set updates that same one.
    if (!entry.verbatim && EqualsIgnoreCase(entry.key, key)) return entry.value;
  }
  return std::nullopt;
}

std::string IniDocument::Get(std::string_view section, std::string_view key,
                             std::string_view fallback) const {
  std::optional<std::string> value = Get(section, key);
  return value ? std::move(*value) : std::string(fallback);
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Key and name are trimmed first because FromText trims them, so what is stored is the form that
  // will be read back. The value is not trimmed: " x " is written as "k= x " and reads back as "x"
  // after a reload.
  key = TrimBlanks(key);
  section = TrimBlanks(section);
  // Each rejected key form would parse back differently. A key with "=" splits at that sign, a key
  // starting with "[" or ";" reads as a header or a verbatim line, and a line break ends the line
  // early.
  if (key.empty() || key.front() == '[' || key.front() == ';' ||
      key.find('=') != std::string_view::npos || HasLineBreak(key) || HasLineBreak(value) ||
      HasLineBreak(section) || section.find(']') != std::string_view::npos) {
    return false;
  }
  Section* found = Find(section);
  // A missing section is appended after all existing ones, so it is written last.
  if (found == nullptr) {
    sections_.push_back({std::string(section), {}});
    found = &sections_.back();
  }
  for (Entry& entry : found->entries) {
    if (!entry.verbatim && EqualsIgnoreCase(entry.key, key)) {
      entry.value = value;
      return true;
    }
  }
  // A new key goes after the section's existing entries, verbatim ones included.
  found->entries.push_back({std::string(key), std::string(value), false});
  return true;
}

bool IniDocument::RemoveKey(std::string_view section, std::string_view key) {
  Section* found = Find(section);
  if (found == nullptr) return false;
  // Copies are removed only from the first section of that name; a later section with the same
  // name keeps its own.
  const std::size_t removed = std::erase_if(found->entries, [&](const Entry& entry) {
    return !entry.verbatim && EqualsIgnoreCase(entry.key, key);
  });
  return removed > 0;
}

bool IniDocument::RemoveSection(std::string_view section) {
  section = TrimBlanks(section);
  // Unlike RemoveKey, this removes every section whose name matches, not just the one Find
  // returns.
  const std::size_t removed = std::erase_if(sections_, [&](const Section& candidate) {
    return EqualsIgnoreCase(candidate.name, section);
  });
  return removed > 0;
}

bool IniDocument::HasSection(std::string_view section) const { return Find(section) != nullptr; }

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> names;
  for (const Section& section : sections_) {
    // A section is listed only when Find would return it, that is, when it is the first of its
    // name: sections "A", "a", "B" give "A", "B".
    if (Find(section.name) == &section) names.push_back(section.name);
  }
  return names;
}

std::vector<std::string> IniDocument::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  const Section* found = Find(section);
  if (found == nullptr) return keys;
  for (const Entry& entry : found->entries) {
    if (entry.verbatim) continue;
    bool seen = false;
    // Duplicate keys are dropped case-insensitively, keeping the first spelling; the check is
    // quadratic in the number of keys.
    for (const std::string& key : keys) seen = seen || EqualsIgnoreCase(key, entry.key);
    if (!seen) keys.push_back(entry.key);
  }
  return keys;
}

IniDocument::Section* IniDocument::Find(std::string_view section) {
  // Delegates to the const overload; casting away const is sound because this object is itself
  // non-const.
  return const_cast<Section*>(std::as_const(*this).Find(section));
}

const IniDocument::Section* IniDocument::Find(std::string_view section) const {
  section = TrimBlanks(section);
  for (const Section& candidate : sections_) {
    if (EqualsIgnoreCase(candidate.name, section)) return &candidate;
  }
  return nullptr;
}

std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::string_view fallback) {
  // Reads without the path mutex; because saves replace the file atomically, a concurrent save is
  // seen either wholly or not at all.
  return IniDocument::Load(file).Get(section, key, fallback);
}

bool WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value) {
  return EditIniFile(file,
                     [&](IniDocument& document) { return document.Set(section, key, value); });
}

bool RemoveIniKey(const std::filesystem::path& file, std::string_view section,
                  std::string_view key) {
  bool absent = false;
  const bool saved = EditIniFile(file, [&](IniDocument& document) {
    // A missing key, including the empty document of a missing file, makes edit decline, so
    // nothing is written and the call still reports success. When the file exists but cannot be
    // read, edit never runs, absent stays false and the result is false.
    absent = !document.RemoveKey(section, key);
    return !absent;
  });
  return saved || absent;
}

bool RemoveIniSection(const std::filesystem::path& file, std::string_view section) {
  bool absent = false;
  const bool saved = EditIniFile(file, [&](IniDocument& document) {
    // Same pattern as RemoveIniKey: a section that is already absent counts as success without a
    // save.
    absent = !document.RemoveSection(section);
    return !absent;
  });
  return saved || absent;
}

std::vector<std::string> ReadIniSections(const std::filesystem::path& file) {
  return IniDocument::Load(file).Sections();
}

bool EditIniFile(const std::filesystem::path& file, const std::function<bool(IniDocument&)>& edit) {
  std::lock_guard lock(PathMutex(file));
  errno = 0;
  const std::optional<std::string> bytes = ReadWholeFile(file);
  // A file that exists but cannot be read must not be replaced by one holding only this edit.
  if (!bytes && errno != ENOENT) return false;
  // A missing file starts as an empty document, so the save below creates it.
  IniDocument document = bytes ? IniDocument::FromText(FileTextToUtf8(*bytes)) : IniDocument();
  if (!edit(document)) {
    errno = 0;  // nothing failed to be written
    return false;
  }
  // The save happens while the lock is still held, so the next writer of this path loads the
  // result of this edit.
  return document.Save(file);
}

}  // namespace ruda::support
