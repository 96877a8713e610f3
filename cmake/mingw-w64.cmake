# Cross-compiling keslo.exe for 64-bit Windows with mingw-w64, from Linux:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#   cmake --build build-win
#
# The -posix compilers (Debian: g++-mingw-w64-x86-64-posix) are taken where
# they are, the default ones elsewhere. Under MSYS2 no toolchain file is
# needed: its mingw-w64 g++ builds for Windows itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESLO_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(KESLO_MINGW_CXX NAMES ${KESLO_MINGW_TRIPLET}-g++-posix ${KESLO_MINGW_TRIPLET}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${KESLO_MINGW_CXX})
find_program(CMAKE_RC_COMPILER NAMES ${KESLO_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESLO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
