#pragma once

// INI files with the semantics of the Windows private-profile functions: section and key names
// match without regard to ASCII case, sections keep file order, a write creates the file. On disk
// the text is GBK (characters GBK lacks become "?"); reading accepts valid UTF-8 as well.
// Saving replaces the file atomically (temporary file + rename), so a crash never leaves half a
// file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

class IniDocument {
 public:
  // A missing or unreadable file gives an empty document.
  static IniDocument Load(const std::filesystem::path& file);
  // Parses INI text that is already UTF-8.
  static IniDocument FromText(std::string_view utf8);

  // False when the directory is missing or the file cannot be replaced.
  bool Save(const std::filesystem::path& file) const;
  std::string ToText() const;  // UTF-8

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string Get(std::string_view section, std::string_view key,
                  std::string_view fallback) const;
  // Replaces the value of an existing key in place, else appends the key (and the section).
  void Set(std::string_view section, std::string_view key, std::string_view value);
  bool RemoveKey(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);
  bool HasSection(std::string_view section) const;
  // Section names in file order, as written.
  std::vector<std::string> Sections() const;
  // Key names of a section in file order.
  std::vector<std::string> Keys(std::string_view section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;

  std::vector<Section> sections_;
};

// One-shot helpers in the manner of the profile functions: each reads (and for writes, replaces)
// the whole file. Safe to call from any thread; writes to the same file are serialised within the
// process.
std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::string_view fallback);
bool WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);
bool RemoveIniKey(const std::filesystem::path& file, std::string_view section,
                  std::string_view key);
bool RemoveIniSection(const std::filesystem::path& file, std::string_view section);
std::vector<std::string> ReadIniSections(const std::filesystem::path& file);

}  // namespace ruda::support
