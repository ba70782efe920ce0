# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 toolchain (the
# "posix" thread model: std::thread and std::mutex need it).
#
# Libraries are looked up only in the MinGW system root and in the prefix that
# scripts/windows-deps fills (KESTRO_WINDOWS_PREFIX, default
# ~/.cache/kestro-windows/prefix), never among the build machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{KESTRO_WINDOWS_PREFIX})
  set(KESTRO_WINDOWS_PREFIX "$ENV{KESTRO_WINDOWS_PREFIX}")
else()
  set(KESTRO_WINDOWS_PREFIX "$ENV{HOME}/.cache/kestro-windows/prefix")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${KESTRO_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${KESTRO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
