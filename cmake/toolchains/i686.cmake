# The stub for i686: cmake -S . -B build-i686 --toolchain cmake/toolchains/i686.cmake
set(KARVEX_ARCH i686)
set(KARVEX_TRIPLET i686-linux-gnu)
set(KARVEX_DEB_ARCH i386)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
