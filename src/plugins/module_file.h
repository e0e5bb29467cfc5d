#pragma once

// What can be told about a plug-in file without loading it: opening a module runs its code (its
// constructors), so a check of the run directory reads the file instead. The file must be an ELF
// shared object for this machine that exports Bee_初始化 (as UTF-8 or as its GBK bytes, as the
// loader looks for it).
//
// Any thread; reads the file only.

#include <filesystem>
#include <string>

namespace ruda::plugins {

// Empty when the file would pass; else what is wrong with it, in a few words.
std::string InspectModuleFile(const std::filesystem::path& file);

}  // namespace ruda::plugins
