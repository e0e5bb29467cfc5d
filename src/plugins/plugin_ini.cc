/*
 * Reads and edits the plug-in registry INI. Section names are scanned from the raw file text,
 * while the state and isolation keys are read through IniDocument with defaults. A section is
 * renamed by rewriting the document's text line by line and parsing the result again.
 * IsUsablePluginName is the rule RenameSection applies to the new name.
 */
#include "plugins/plugin_ini.h"

#include "support/files.h"
#include "support/setting_table.h"
#include "support/strings.h"
#include "support/text.h"

namespace ruda::plugins {

std::vector<std::string> ReadSectionNames(const std::filesystem::path& file) {
  std::vector<std::string> names;
  const std::optional<std::string> bytes = support::ReadFileBytes(file);
  if (!bytes) return names;
  const std::string text = support::FileTextToUtf8(*bytes);
  for (std::string_view line : support::Split(text, "\n")) {
    // The text is split on "\n" only, so the "\r" of a CRLF line is dropped here.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with('[')) continue;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    // The text up to the first "]" is kept untrimmed: "[a]b]" gives "a", and "[]" gives an empty
    // name.
    names.emplace_back(line.substr(1, close - 1));
  }
  return names;
}

bool SectionEnabled(const support::IniDocument& ini, std::string_view section) {
  return ini.Get(section, kStateKey, kDisabledText) == kEnabledText;
}

bool SectionIsolated(const support::IniDocument& ini, std::string_view section) {
  return ini.Get(section, kIsolateKey, support::kSwitchOff) == support::kSwitchOn;
}

// Only the first matching header is replaced; the key lines under it are copied unchanged, so the
// section keeps its keys and its place. Every rebuilt line ends in CRLF.
bool RenameSection(support::IniDocument& ini, std::string_view from, std::string_view to) {
  if (!ini.HasSection(from) || !IsUsablePluginName(to)) return false;
  const std::string before = ini.ToText();
  std::string text;
  bool renamed = false;
  for (std::string_view line : support::Split(before, "\r\n")) {
    const std::string_view trimmed = support::TrimBlanks(line);
    // Unlike ReadSectionNames, this uses the last "]" on the trimmed line, and the name between
    // the brackets is trimmed before it is compared.
    const std::size_t close = trimmed.rfind(']');
    if (!renamed && trimmed.starts_with('[') && close != std::string_view::npos &&
        support::EqualsIgnoreCase(support::TrimBlanks(trimmed.substr(1, close - 1)), from)) {
      text.append("[").append(to).append("]");
      renamed = true;
    } else {
      text.append(line);
    }
    text.append("\r\n");
  }
  if (!renamed) return false;
  ini = support::IniDocument::FromText(text);
  return true;
}

bool IsUsablePluginName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A longer name cannot be a folder name (NAME_MAX).
  if (name.size() > kMaxPluginNameBytes) return false;
  // Leading or trailing blanks are refused because the INI reader would trim them, and the section
  // would then no longer match the name.
  if (support::TrimBlanks(name) != name) return false;
  for (const char c : name) {
    // A "]" would end the section header early, and line breaks or NUL would split the line.
    if (c == '/' || c == '\\' || c == ']' || c == '\r' || c == '\n' || c == '\0') return false;
  }
  return support::IsValidUtf8(name);
}

std::string_view IsolationText(bool isolated) {
  return isolated ? support::kSwitchOn : support::kSwitchOff;
}

}  // namespace ruda::plugins
