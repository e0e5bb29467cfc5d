// Arbitrary bytes as an INI file a person edited (main/setting.ini, main/plugin.ini): loading it
// (GBK or UTF-8, CRLF or LF) must never crash or hang; what loads must write out as text that
// loads to the same sections, keys and values; a value set and read back is the value; and every
// setting of the table reads through Settings without trouble.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "support/ini.h"
#include "support/setting_table.h"
#include "support/settings.h"

namespace {

using ruda::support::IniDocument;
namespace fs = std::filesystem;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// Sections, keys and the values read, as one text to compare.
std::string Shape(const IniDocument& doc) {
  std::string shape;
  for (const std::string& section : doc.Sections()) {
    shape += "[" + section + "]\n";
    for (const std::string& key : doc.Keys(section)) {
      shape += key + "=" + doc.Get(section, key).value_or("<none>") + "\n";
    }
  }
  return shape;
}

const fs::path& Folder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("ruda_fuzz_settings_" + std::to_string(getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path file = Folder() / "setting.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const IniDocument loaded = IniDocument::Load(file);
  const std::string text = loaded.ToText();
  const IniDocument again = IniDocument::FromText(text);
  Check(Shape(again) == Shape(loaded), "written text loads to another document");
  Check(again.ToText() == text, "written text is not stable");

  // A write into whatever came out reads back, and leaves the rest as it was.
  IniDocument edited = loaded;
  const std::vector<std::string> sections = loaded.Sections();
  const std::string section = sections.empty() ? std::string("setting") : sections.front();
  if (edited.Set(section, "fuzz_key", "值 value")) {
    Check(edited.Get(section, "fuzz_key").value_or("") == "值 value", "set value not read back");
    Check(IniDocument::FromText(edited.ToText()).Get(section, "fuzz_key").value_or("") ==
              "值 value",
          "set value lost in the written text");
  }
  if (!sections.empty()) {
    IniDocument removed = loaded;
    Check(removed.RemoveSection(section) && !removed.HasSection(section),
          "section not removed");
  }

  // The settings reader over the same file: every known key and an unknown one.
  ruda::support::Settings settings(file);
  settings.Reload();
  for (const auto& row : ruda::support::SettingTable()) {
    (void)settings.Get(row.id);
    (void)ruda::support::SettingAccepts(row, settings.Get(row.id));
  }
  (void)settings.Get("no_such_key");
  return 0;
}
