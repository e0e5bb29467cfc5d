#pragma once

// INI files with the semantics of the Windows private-profile functions: section and key names
// match without regard to ASCII case, sections keep file order, a write creates the file. On disk
// the text is GBK (characters GBK lacks become "?") with CRLF line ends; reading accepts valid
// UTF-8 and LF line ends as well. Saving replaces the file atomically (temporary file + fsync +
// rename), so a crash never leaves half a file.
//
// Lines: "[name]" opens a section; "key=value" (blanks around key and value trimmed) is a key;
// lines starting with ";" and other lines without "=" are kept as they are but never match a key;
// lines before the first section are kept and never read. When a section or key occurs twice,
// the first one is the one read and written (as Windows does).

#include <filesystem>
#include <functional>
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

  // False when the directory is missing or the file cannot be replaced; errno says why.
  bool Save(const std::filesystem::path& file) const;
  std::string ToText() const;  // UTF-8

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string Get(std::string_view section, std::string_view key, std::string_view fallback) const;
  // Replaces the value of an existing key in place, else appends the key (and the section).
  // False (document unchanged) when the text cannot be stored as one INI line: a line break
  // anywhere, an empty key, "=" in the key or "]" in the section name, a key starting with "["
  // or ";".
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // True when the key was there (every copy of it in the section that is read is removed).
  bool RemoveKey(std::string_view section, std::string_view key);
  // True when the section was there (every section of that name is removed).
  bool RemoveSection(std::string_view section);
  bool HasSection(std::string_view section) const;
  // Section names in file order, as written.
  std::vector<std::string> Sections() const;
  // Key names of a section in file order.
  std::vector<std::string> Keys(std::string_view section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;  // for a verbatim entry, the whole line
    bool verbatim = false;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  Section* Find(std::string_view section);
  const Section* Find(std::string_view section) const;

  std::vector<std::string> preamble_;  // lines before the first section
  std::vector<Section> sections_;
};

// One-shot helpers in the manner of the profile functions: each reads (and for writes, replaces)
// the whole file. Safe to call from any thread; writes to the same file are serialised within the
// process (not against other processes: the last writer wins, but a file is never torn).
std::string ReadIniValue(const std::filesystem::path& file, std::string_view section,
                         std::string_view key, std::string_view fallback);
bool WriteIniValue(const std::filesystem::path& file, std::string_view section,
                   std::string_view key, std::string_view value);
// True when the key is absent afterwards (a missing file is not created).
bool RemoveIniKey(const std::filesystem::path& file, std::string_view section,
                  std::string_view key);
// True when the section is absent afterwards (a missing file is not created).
bool RemoveIniSection(const std::filesystem::path& file, std::string_view section);
std::vector<std::string> ReadIniSections(const std::filesystem::path& file);

// Read-modify-write of one file under the process-wide lock of its path (the one the helpers above
// take). edit changes the loaded document and returns true to save it, false to leave the file
// alone. True when the file was saved; false with errno saying why it could not be read or saved
// (0 when edit declined). edit must not call back into these helpers for the same
// file. Any thread.
bool EditIniFile(const std::filesystem::path& file, const std::function<bool(IniDocument&)>& edit);

}  // namespace ruda::support
