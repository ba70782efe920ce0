# Static Linux arm64 program of the release; see linux-static.cmake.
set(KESTRO_RELEASE_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_kestro_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-static.cmake)
