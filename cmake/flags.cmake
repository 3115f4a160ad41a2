# The compiler and linker flags of kvfix, as the usage requirements of two
# INTERFACE targets that every target of this tree links (kvfix_link_flags,
# called at the end of the top-level CMakeLists.txt). Nothing here is set
# for the whole directory, so neither a project that takes this tree in
# with add_subdirectory() nor the GoogleTest sources of the Windows build
# get them.

# kvfix_warnings: the warnings, errors under KVFIX_WERROR.
add_library(kvfix_warnings INTERFACE)
target_compile_options(kvfix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wno-missing-field-initializers
  $<$<BOOL:${KVFIX_WERROR}>:-Werror>)
# GCC 12 gives false -Wrestrict warnings inside std::string at -O3 (its
# bug 105651), which would turn every Release build into an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kvfix_warnings INTERFACE -Wno-restrict)
endif()

# kvfix_options: what must be alike in every object of a program: the
# sanitizers, the fuzzing instrumentation and the Windows defines.
add_library(kvfix_options INTERFACE)
if(KVFIX_SANITIZE)
  target_compile_options(kvfix_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kvfix_options INTERFACE -fsanitize=address,undefined)
endif()
if(KVFIX_FUZZ)
  # Coverage instrumentation and sanitizers for every library the fuzz
  # targets link; the targets themselves add -fsanitize=fuzzer when linking.
  target_compile_options(kvfix_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kvfix_options INTERFACE -fsanitize=address,undefined)
endif()
if(KVFIX_HARDENING AND NOT WIN32)
  # What Debian builds its packages with (dpkg-buildflags, hardening=+all):
  # a guard on every stack array, the checked variants of the C library's
  # string and I/O calls (they need optimisation, so not in a Debug build),
  # a position-independent executable, and the relocations read-only and
  # bound at start. A _FORTIFY_SOURCE that the compiler predefines is
  # replaced, not redefined.
  target_compile_options(kvfix_options INTERFACE -fstack-protector-strong -fPIE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  target_link_options(kvfix_options INTERFACE -pie LINKER:-z,relro LINKER:-z,now)
endif()
if(KVFIX_REPRODUCIBLE)
  # No path of the source or build tree in the objects (debug information,
  # file names in texts): a build in another folder gives the same bytes.
  # The build tree may lie inside the source tree; the later map wins.
  target_compile_options(kvfix_options INTERFACE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()
if(WIN32)
  # printf with %llu, %lu and friends behaves as on Linux.
  target_compile_definitions(kvfix_options INTERFACE __USE_MINGW_ANSI_STDIO=1 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# kvfix_link_flags(DIR): links kvfix_warnings and kvfix_options into every
# library and executable defined in DIR and the folders of this tree below
# it, so that a new target cannot be left without them.
function(kvfix_link_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE kvfix_warnings kvfix_options)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${subdir}" NORMALIZE inside)
    if(inside)
      kvfix_link_flags(${subdir})
    endif()
  endforeach()
endfunction()
