# GoogleTest from the system: the installed package natively, or its source
# tree (Debian's googletest package) when cross-compiling.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# kvfix_test(NAME SOURCES... LIBS... [SLICES n] [LOCALES locale...]
#            [PROPERTIES name value...]): one GoogleTest executable; each of
# its cases is a test of its own, named NAME.Suite.Case (so ctest -R NAME
# selects them all), with the given test properties. The cases are listed
# when the tests run, through the cross-compiling emulator where there is
# one.
# - LOCALES: a Windows build lists the cases once per locale, as
#   NAME.LOCALE.Suite.Case, each run under that locale's code page
#   (cmake/wine-run.sh); other builds list them once.
# - SLICES n: the cases are not listed; the tests NAME_1ofn ... NAME_nofn,
#   which run side by side, each run the cases whose names end in _kofn.
#   The program sees n as the macro KVFIX_SLICES.
function(kvfix_test name)
  cmake_parse_arguments(T "" "SLICES" "SOURCES;LIBS;LOCALES;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # A parameterised case is named by its suite's name generator alone
  # (Suite/Case.Test/Name): without NO_PRETTY_VALUES, CMake appends the
  # printed parameter, for a plain struct a dump of its bytes, which
  # changes from build to build.
  set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES)
  if(T_SLICES)
    target_compile_definitions(${name} PRIVATE KVFIX_SLICES=${T_SLICES})
    foreach(slice RANGE 1 ${T_SLICES})
      set(test ${name}_${slice}of${T_SLICES})
      add_test(NAME ${test} COMMAND ${name} --gtest_filter=*_${slice}of${T_SLICES})
      if(T_PROPERTIES)
        set_tests_properties(${test} PROPERTIES ${T_PROPERTIES})
      endif()
    endforeach()
  elseif(WIN32 AND T_LOCALES)
    foreach(locale IN LISTS T_LOCALES)
      gtest_discover_tests(${name} TEST_PREFIX "${name}.${locale}." ${discover}
                           PROPERTIES ${T_PROPERTIES} ENVIRONMENT "KVFIX_WINE_LOCALE=${locale}")
    endforeach()
  elseif(T_PROPERTIES)
    gtest_discover_tests(${name} TEST_PREFIX "${name}." ${discover} PROPERTIES ${T_PROPERTIES})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." ${discover})
  endif()
endfunction()

# kvfix_binary_test(NAME [BINARY target] [SHIMS target...] <kvfix_test's
# arguments>): a test program that runs a program of this build: kvfix, or
# the BINARY given. The program's path is the macro named after the target
# in capitals with _BINARY (KVFIX_BINARY, KVFIX_FAULTY_BINARY), and each
# preloaded library of SHIMS is the macro of its target's name in capitals
# (KVFIX_CRASH_SHIM). The test depends on all of them, so that building it
# builds what it runs.
function(kvfix_binary_test name)
  cmake_parse_arguments(T "" "BINARY;SLICES" "SHIMS;SOURCES;LIBS;LOCALES;PROPERTIES" ${ARGN})
  if(NOT T_BINARY)
    set(T_BINARY kvfix)
  endif()
  kvfix_test(${name} SOURCES ${T_SOURCES} LIBS ${T_LIBS} SLICES ${T_SLICES} LOCALES ${T_LOCALES}
             PROPERTIES ${T_PROPERTIES})
  string(TOUPPER ${T_BINARY} macro)
  target_compile_definitions(${name} PRIVATE ${macro}_BINARY="$<TARGET_FILE:${T_BINARY}>")
  foreach(shim IN LISTS T_SHIMS)
    string(TOUPPER ${shim} macro)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${shim}>")
  endforeach()
  add_dependencies(${name} ${T_BINARY} ${T_SHIMS})
endfunction()
