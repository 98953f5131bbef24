# The stub for s390x: cmake -S . -B build-s390x --toolchain cmake/toolchains/s390x.cmake
set(KARVEX_ARCH s390x)
set(KARVEX_TRIPLET s390x-linux-gnu)
set(KARVEX_DEB_ARCH s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
