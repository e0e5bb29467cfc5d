# Build speed and size: a faster linker, debug information kept out of the links, and Asio and
# Beast compiled once (src/boost). Included from the top CMakeLists.txt before any target.

# Every unit must agree on these, so they hold for the whole build; ruda_boost holds the code.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# mold, else lld, else the compiler's default linker: the test programs each link most of the
# libraries, and GNU ld spends seconds on each.
option(RUDA_FAST_LINKER "Link with mold or lld when one is installed" ON)
if(RUDA_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} RUDA_LINKER_${linker})
    if(RUDA_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# Debug information in a .dwo file beside each object: the linker no longer copies it into every
# test program (that copying was most of the build tree's size and of each link's time). Packaging
# that keeps debug symbols apart builds with this OFF. gcc's AddressSanitizer cannot read .dwo files
# (its reports would lose file and line), so that build keeps the debug information in place.
option(RUDA_SPLIT_DWARF "Keep debug information in .dwo files beside the objects" ON)
if(RUDA_SPLIT_DWARF AND NOT RUDA_SANITIZE)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-gsplit-dwarf>)
endif()
