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

# zlib links statically, as every other library: libz-mingw-w64-dev also ships the import
# library of zlib1.dll (libz.dll.a), which FindZLIB prefers, and Windows has no zlib1.dll.
# This file configures the libraries of scripts/windows-deps too, so curl records the static
# libz.a as well.
set(ZLIB_USE_STATIC_LIBS ON)
# A build folder configured before that rule may still cache the import library.
foreach(_zlib_var ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
  if("$CACHE{${_zlib_var}}" MATCHES "\\.dll\\.a$")
    unset(${_zlib_var} CACHE)
  endif()
endforeach()
