# The stub for aarch64: cmake -S . -B build-aarch64 --toolchain cmake/toolchains/aarch64.cmake
set(KARVEX_ARCH aarch64)
set(KARVEX_TRIPLET aarch64-linux-gnu)
set(KARVEX_DEB_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
