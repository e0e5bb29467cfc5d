#pragma once

// The registry file main/plugin.ini: one section per plug-in, in plug-in list order, named after
// the plug-in; keys "位置" (path below plugin/), "索引" (list row), "状态" ("启用"/"禁用") and
// "isolate" ("开启": the plug-in runs in a child process of its own; absent or "关闭": in the
// host). GBK on disk, written atomically through support/ini.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/ini.h"

namespace ruda::plugins {

inline constexpr std::string_view kLocationKey = "位置";
inline constexpr std::string_view kIndexKey = "索引";
inline constexpr std::string_view kStateKey = "状态";
inline constexpr std::string_view kEnabledText = "启用";
inline constexpr std::string_view kDisabledText = "禁用";
// "isolate": "开启" runs the plug-in in a process of its own (the settings' switch words).
inline constexpr std::string_view kIsolateKey = "isolate";

// Section names in file order, found line by line: a line that begins with "[" and holds a "]"
// names the text between them (up to the first "]"). A missing file has none.
std::vector<std::string> ReadSectionNames(const std::filesystem::path& file);

// True when the section's "状态" is "启用" (a missing key counts as "禁用").
bool SectionEnabled(const support::IniDocument& ini, std::string_view section);

// True when the section's "isolate" is "开启".
bool SectionIsolated(const support::IniDocument& ini, std::string_view section);

// Renames a section where it stands, keeping its keys and its place in the file (names matched
// without regard to ASCII case). False when there is no such section or the new name cannot be
// a section name.
bool RenameSection(support::IniDocument& ini, std::string_view from, std::string_view to);

// The longest name a folder can have (NAME_MAX).
inline constexpr std::size_t kMaxPluginNameBytes = 255;

// Whether a name reported by a plug-in can name its section and its data folder: not empty, not
// "." or "..", at most kMaxPluginNameBytes bytes (UTF-8), no "/" or "\", nothing the INI file
// cannot hold ("]", line breaks, NUL), no blanks around it (the INI file would trim them).
bool IsUsablePluginName(std::string_view name);

// "开启" / "关闭", the words of the "isolate" key (a missing key, or any other text, reads as
// "关闭"), as the list and the status show them too.
std::string_view IsolationText(bool isolated);

}  // namespace ruda::plugins
