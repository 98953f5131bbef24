# The stub for armhf: cmake -S . -B build-armhf --toolchain cmake/toolchains/armhf.cmake
set(KARVEX_ARCH armhf)
set(KARVEX_TRIPLET arm-linux-gnueabihf)
set(KARVEX_DEB_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR armv7)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
