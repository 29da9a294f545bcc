# Cross-compiling for 32-bit Windows with Debian's mingw-w64; the programs and tests run under
# Wine. Use: cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# Debian packages: g++-mingw-w64-i686 (the posix thread model, for std::thread and std::mutex),
# mingw-w64-i686-dev, and to run anything wine and wine32 (i386).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only nlohmann-json comes from the build machine, without the rest of its /usr/include.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/host-json)

# Test programs (and GoogleTest's listing of them at build time) run under Wine, through a
# wrapper that keeps Wine's state in the build folder and quiet (see wine-run).
find_program(WINE_PROGRAM NAMES wine wine-stable)
if(WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
endif()
