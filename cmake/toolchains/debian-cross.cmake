# What the toolchain files beside this one share: Debian's cross compiler
# for KARVEX_TRIPLET (apt-get install g++-TRIPLET), its libraries below
# /usr/TRIPLET, and the names the build uses for the target. Cross builds
# link the stub statically unless told otherwise, so that it runs on any
# Linux of its processor, and leave the test suite out (it runs on the
# build machine against the cross-built stub: KARVEX_TEST_STUB).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KARVEX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KARVEX_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KARVEX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(KARVEX_ARCH ${KARVEX_ARCH} CACHE STRING "Name of the stub's processor, as karvex-pack --arch takes it")
set(KARVEX_DEB_ARCH ${KARVEX_DEB_ARCH} CACHE STRING "Debian's name of the processor")
set(KARVEX_TRIPLET ${KARVEX_TRIPLET} CACHE STRING "GNU triplet of the target")
