# Static Linux programs for the release (scripts/release): Debian's GCC for the target
# architecture, with every library taken from the prefix that scripts/release-deps fills
# (KESTRO_RELEASE_PREFIX, default ~/.cache/kestro-release/<arch>/prefix), never from the
# build machine's own. Included by linux-amd64-static.cmake and linux-arm64-static.cmake,
# which set KESTRO_RELEASE_ARCH, _kestro_triple and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${_kestro_triple}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${_kestro_triple}-g++)
endif()
set(CMAKE_AR ${_kestro_triple}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_kestro_triple}-gcc-ranlib CACHE FILEPATH "")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND KESTRO_RELEASE_ARCH STREQUAL "arm64")
  find_program(_kestro_qemu qemu-aarch64-static)
  if(_kestro_qemu)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_kestro_qemu})
  endif()
endif()

if(DEFINED ENV{KESTRO_RELEASE_PREFIX})
  set(KESTRO_RELEASE_PREFIX "$ENV{KESTRO_RELEASE_PREFIX}")
elseif(NOT KESTRO_RELEASE_PREFIX)
  set(KESTRO_RELEASE_PREFIX "$ENV{HOME}/.cache/kestro-release/${KESTRO_RELEASE_ARCH}/prefix")
endif()
set(CMAKE_FIND_ROOT_PATH ${KESTRO_RELEASE_PREFIX})
set(CMAKE_PREFIX_PATH ${KESTRO_RELEASE_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: a shared library of the prefix must never be picked.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
