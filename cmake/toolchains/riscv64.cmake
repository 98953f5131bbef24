# The stub for riscv64: cmake -S . -B build-riscv64 --toolchain cmake/toolchains/riscv64.cmake
set(KARVEX_ARCH riscv64)
set(KARVEX_TRIPLET riscv64-linux-gnu)
set(KARVEX_DEB_ARCH riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
