# Static Linux x86-64 program of the release; see linux-static.cmake.
set(KESTRO_RELEASE_ARCH amd64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_kestro_triple x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-static.cmake)
