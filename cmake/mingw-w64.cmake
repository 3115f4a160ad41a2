# Cross build of kvfix.exe with MinGW-w64 (x86_64-w64-mingw32), run under Wine.
#
# Every executable is linked statically (libgcc, libstdc++, winpthread), so
# kvfix.exe and the test programs need no DLL beside them. The POSIX thread
# model of the compiler is used: GoogleTest needs std::mutex and friends.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVFIX_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KVFIX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KVFIX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KVFIX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVFIX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest (and add_custom_command with an executable target) starts every
# Windows program through a launcher of this build tree, which runs it with
# Wine in a prefix of its own (build/windows/wine-prefix). The launcher is one
# file, so that the emulator can be passed on as a single path. KVFIX_WINE may
# name another wine binary.
set(KVFIX_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine binary that runs the Windows programs")
set(KVFIX_WINE_LAUNCHER ${CMAKE_BINARY_DIR}/wine-run)
file(WRITE ${KVFIX_WINE_LAUNCHER}
     "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/wine-run.sh' '${KVFIX_WINE}' '${CMAKE_BINARY_DIR}/wine-prefix' \"$@\"\n")
file(CHMOD ${KVFIX_WINE_LAUNCHER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KVFIX_WINE_LAUNCHER})
