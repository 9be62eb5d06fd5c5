# wsd parses what servers, list files and the command line hand it: every binary built here is
# hardened the way Debian builds its packages, so that a fault that slips through ends the process
# rather than handing it over. Included from the top-level CMakeLists.txt before any target.
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

# Position-independent executables, so that address randomization covers the program's own code.
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# A canary in every function with an array or an address taken, and stack pages probed one by one
# so that a large frame cannot jump the guard page.
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# Full RELRO: every symbol bound at start, then the table made read-only.
add_link_options(LINKER:-z,relro,-z,now)

if(WSD_SANITIZE OR WSD_FUZZ)
  # The sanitizers check memory themselves and clash with fortified calls; the library's own
  # bounds checks still catch what they cannot see, such as an index past a vector's size.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
else()
  # Level 3 checks the sizes known only at run time too; glibc takes it from 2.34 on with GCC 12
  # or clang 9, and treats it as 2 (with a warning) elsewhere. It needs optimisation, which a
  # Debug build lacks.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([[
    #include <cstring>
    #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
    #error fortify level 3 is not known here
    #endif
    int main() { return 0; }
  ]] WSD_FORTIFY_SOURCE_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(WSD_FORTIFY_SOURCE_3)
    set(wsd_fortify_level 3)
  else()
    set(wsd_fortify_level 2)
  endif()
  add_compile_options(
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${wsd_fortify_level}>")
endif()
