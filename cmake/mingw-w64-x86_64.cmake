# Cross-builds for 64-bit Windows from Debian with mingw-w64. The -posix flavour
# of the compilers is the one with std::thread and std::mutex. The C and C++
# runtimes are linked statically into every executable and DLL, so nothing but
# the system's own DLLs (and Qt's, beside the program) is needed at run time.
#
# REELHOUSE_WIN_PREFIXES: folders holding the cross-built dependencies (Qt,
# SQLiteCpp, GoogleTest); they are searched as target folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Try-compiles see the same variable, so the prefixes reach them too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REELHOUSE_WIN_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${REELHOUSE_WIN_PREFIXES})
list(APPEND CMAKE_PREFIX_PATH ${REELHOUSE_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and gtest_discover_tests) run the cross-built programs through wine.
find_program(REELHOUSE_WINE NAMES wine wine64)
if(REELHOUSE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${REELHOUSE_WINE})
endif()
