/*
 * Reads a plug-in file as bytes and checks it without running any of its code. The file must be an
 * ELF shared object of this process's class, byte order and machine. Its dynamic symbol table must
 * also define the init export under its UTF-8 or GBK name. At copies a fixed-size record out of
 * the buffer only when the whole record fits, so every offset taken from the file is
 * bounds-checked. DefinesSymbol walks the section headers to a dynamic symbol table and reads
 * names from its linked string table; InspectModuleFile turns each outcome into a short reason, or
 * an empty string on a pass.
 */
#include "plugins/module_file.h"

#include <elf.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "plugins/abi.h"
#include "support/files.h"
#include "support/text.h"

namespace ruda::plugins {
namespace {

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#else
// On other architectures the machine field is not compared; InspectModuleFile tests kMachine >= 0
// before checking it.
constexpr int kMachine = -1;  // not checked
#endif

#if __SIZEOF_POINTER__ == 8
using Header = Elf64_Ehdr;
using SectionHeader = Elf64_Shdr;
using Symbol = Elf64_Sym;
// A module of the other ELF class cannot load into this process, so the header, section and symbol
// layouts follow the host's pointer size.
constexpr unsigned char kClass = ELFCLASS64;
constexpr int SymbolBinding(unsigned char info) { return ELF64_ST_BIND(info); }
#else
using Header = Elf32_Ehdr;
using SectionHeader = Elf32_Shdr;
using Symbol = Elf32_Sym;
constexpr unsigned char kClass = ELFCLASS32;
constexpr int SymbolBinding(unsigned char info) { return ELF32_ST_BIND(info); }
#endif
// Compared with e_ident[EI_DATA]: on a little-endian host only ELFDATA2LSB files pass.
constexpr unsigned char kData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// A record of type T at offset, when the bytes hold all of it.
template <typename T>
std::optional<T> At(std::string_view bytes, std::uint64_t offset) {
  // The check subtracts instead of adding so an offset from the file cannot wrap: with a 100-byte
  // buffer and an offset near 2^64, the first test fails. memcpy also avoids unaligned reads.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

enum class Found { kYes, kNo, kUnknown, kCutShort };

// Whether the dynamic symbol table defines a global or weak symbol of one of the names; kUnknown
// when the file has no section table to tell (the loader then decides), kCutShort when the table
// points past the end of the file.
Found DefinesSymbol(std::string_view bytes, const Header& header, std::string_view name,
                    std::string_view other_name) {
  if (header.e_shoff == 0 || header.e_shnum == 0) return Found::kUnknown;
  // A different entry size cannot be read with this layout, so it is reported as cut short rather
  // than guessed at.
  if (header.e_shentsize != sizeof(SectionHeader)) return Found::kCutShort;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto section =
        At<SectionHeader>(bytes, header.e_shoff + std::uint64_t{i} * sizeof(SectionHeader));
    if (!section) return Found::kCutShort;
    // Only the first dynamic symbol table with the expected entry size is searched; the loop
    // returns once it has been scanned.
    if (section->sh_type != SHT_DYNSYM || section->sh_entsize != sizeof(Symbol)) continue;
    const auto strings = At<SectionHeader>(
        bytes, header.e_shoff + std::uint64_t{section->sh_link} * sizeof(SectionHeader));
    if (!strings || strings->sh_offset > bytes.size()) return Found::kCutShort;
    const std::string_view names =
        bytes.substr(strings->sh_offset,
                     std::min<std::uint64_t>(strings->sh_size, bytes.size() - strings->sh_offset));
    for (std::uint64_t at = 0; at + sizeof(Symbol) <= section->sh_size; at += sizeof(Symbol)) {
      const auto symbol = At<Symbol>(bytes, section->sh_offset + at);
      if (!symbol) return Found::kCutShort;
      const int binding = SymbolBinding(symbol->st_info);
      // An undefined symbol is an import and a local one is not visible to dlsym, so neither
      // counts; a name offset outside the string table is skipped.
      if (symbol->st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          symbol->st_name >= names.size()) {
        continue;
      }
      const std::string_view rest = names.substr(symbol->st_name);
      // When there is no NUL terminator, find gives npos and the name runs to the end of the
      // string table.
      const std::string_view symbol_name = rest.substr(0, rest.find('\0'));
      if (symbol_name == name || symbol_name == other_name) return Found::kYes;
    }
    return Found::kNo;
  }
  // Also reached when the section table has no dynamic symbol table at all.
  return Found::kNo;  // a shared object without dynamic symbols exports nothing
}

}  // namespace

std::string InspectModuleFile(const std::filesystem::path& file) {
  const std::optional<std::string> read = support::ReadFileBytes(file);
  if (!read) return "cannot be read";
  const std::string_view bytes = *read;
  const auto header = At<Header>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return "is not an ELF file";
  if (header->e_ident[EI_CLASS] != kClass || header->e_ident[EI_DATA] != kData ||
      (kMachine >= 0 && header->e_machine != kMachine)) {
    return "is built for another machine";
  }
  if (header->e_type != ET_DYN) return "is not a shared object";
  // The same two spellings FindExport tries at load.
  const std::string_view init = ExportName(Export::kInit);
  const std::string gbk_init = support::Utf8ToGbk(init, support::GbkFallback::kEscape);
  switch (DefinesSymbol(bytes, *header, init, gbk_init)) {
    case Found::kNo:
      return "does not export " + std::string(init);
    case Found::kCutShort:
      return "is cut short";
    case Found::kYes:
    // kUnknown passes, which leaves the decision to dlopen and dlsym.
    case Found::kUnknown:
      break;
  }
  return {};
}

}  // namespace ruda::plugins
