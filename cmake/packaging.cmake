# Installation and the Debian package.
#
# Layout below the prefix:
#   bin/karvex-pack               what users run to make self-extracting files
#   share/karvex/karvex_pack.py   its Python
#   lib/karvex/karvex             the stub for this machine; it only ever runs
#                                 as the front of a self-extracting file, so
#                                 it stays off PATH
#   lib/karvex/ARCH/karvex        a cross-built stub (karvex-pack --arch ARCH);
#                                 any number of them install side by side
#   share/man/man1/karvex.1.gz    the manual page; karvex-pack.1.gz links to it
#   share/doc/karvex/             README.md, copyright, changelog.gz
# karvex-pack finds its Python and the stubs from its own folder, so these
# places are fixed whatever GNUInstallDirs would choose.

include(GNUInstallDirs)

set(KARVEX_STUB_DIR lib/karvex)
if(CMAKE_CROSSCOMPILING)
  set(KARVEX_STUB_DIR lib/karvex/${KARVEX_ARCH})
endif()

install(TARGETS karvex RUNTIME DESTINATION ${KARVEX_STUB_DIR} COMPONENT stub)
# Every self-extracting file carries the whole stub, so it is installed
# stripped even without --strip.
if(CMAKE_STRIP)
  install(CODE "
    set(stub \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KARVEX_STUB_DIR}/karvex\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment \"\${stub}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"could not strip \${stub}\")
    endif()" COMPONENT stub)
else()
  message(WARNING "no strip program found: the stub is installed with its symbols")
endif()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/karvex-pack DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/tools/karvex_pack.py DESTINATION share/karvex)

set(KARVEX_PACKAGE_CONTACT "karvex authors <maintainers@karvex.invalid>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")

# The manual page and the changelog are installed compressed, as Debian
# wants them; gzip -n keeps the bytes free of names and times.
set(doc_dir ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${doc_dir})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${doc_dir}/changelog @ONLY)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "^Copyright \\(C\\) [^\n]*\n\n" "" license_text "${license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license_text " ${license_text}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${doc_dir}/copyright @ONLY)
find_program(KARVEX_GZIP gzip)
if(KARVEX_GZIP)
  add_custom_command(
    OUTPUT ${doc_dir}/karvex.1.gz ${doc_dir}/changelog.gz
    COMMAND ${KARVEX_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/man/karvex.1 > ${doc_dir}/karvex.1.gz
    COMMAND ${KARVEX_GZIP} -9n -c ${doc_dir}/changelog > ${doc_dir}/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/man/karvex.1 ${doc_dir}/changelog
    VERBATIM)
  add_custom_target(karvex_docs ALL DEPENDS ${doc_dir}/karvex.1.gz ${doc_dir}/changelog.gz)
  file(CREATE_LINK karvex.1.gz ${doc_dir}/karvex-pack.1.gz SYMBOLIC)
  install(FILES ${doc_dir}/karvex.1.gz ${doc_dir}/karvex-pack.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  file(CREATE_LINK karvex.1 ${doc_dir}/karvex-pack.1 SYMBOLIC)
  install(FILES ${CMAKE_SOURCE_DIR}/man/karvex.1 ${doc_dir}/karvex-pack.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${doc_dir}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${doc_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KARVEX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting ZIP archive stub for Unix")
set(CPACK_PACKAGE_DESCRIPTION "\
karvex is a small program that a ZIP archive is appended to; the result is one
file that unpacks the archive below the current directory when it is run.
karvex-pack makes such files from a folder or from an existing ZIP archive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(KARVEX_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KARVEX_DEB_ARCH})
endif()
# karvex-pack zips folders and reads archives with Python's zipfile.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
# The stubs for other processors, which the package carries beside the native
# one: cpack builds them (cmake/cross_stubs.cmake), a plain install does not.
set(KARVEX_PACKAGE_ARCHES aarch64 armhf riscv64 s390x i686)
list(REMOVE_ITEM KARVEX_PACKAGE_ARCHES ${KARVEX_ARCH})
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_KARVEX_ARCHES ${KARVEX_PACKAGE_ARCHES})
  set(CPACK_KARVEX_NATIVE ${KARVEX_ARCH})
  set(CPACK_KARVEX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
  set(KARVEX_CROSS_STUBS_DIR ${CMAKE_BINARY_DIR}/cross-stubs
      CACHE PATH "Where cpack builds the stubs for other processors (builds of one source tree may share it)")
  set(CPACK_KARVEX_CROSS_DIR ${KARVEX_CROSS_STUBS_DIR})
  set(CPACK_KARVEX_CMAKE ${CMAKE_COMMAND})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/cross_stubs.cmake)
endif()
find_program(KARVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KARVEX_DPKG_SHLIBDEPS AND NOT KARVEX_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# Tests of the installed product. The first four build trees of their own
# from the sources, whatever this tree's options, so builds that differ only
# in options may leave them to one of them (CI does).
option(KARVEX_INSTALL_TESTS "Register the tests that build, install and package the sources anew" ON)
if(KARVEX_TESTS)
  set(install_tests_dir ${CMAKE_SOURCE_DIR}/tests/install)
  # The package tests share one set of cross-built stubs.
  set(install_tests_env
    CMAKE=${CMAKE_COMMAND} CPACK=${CMAKE_CPACK_COMMAND}
    KARVEX_CROSS_STUBS_DIR=${CMAKE_BINARY_DIR}/install-cross-stubs
    CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER})
  set(install_tests install.manpage install.readme)
  if(KARVEX_INSTALL_TESTS)
    add_test(NAME install.tree COMMAND sh ${install_tests_dir}/install_test.sh ${CMAKE_SOURCE_DIR})
    add_test(NAME install.deb COMMAND sh ${install_tests_dir}/deb_test.sh ${CMAKE_SOURCE_DIR})
    add_test(NAME install.static COMMAND sh ${install_tests_dir}/static_test.sh ${CMAKE_SOURCE_DIR})
    add_test(NAME install.lintian COMMAND sh ${install_tests_dir}/lintian_test.sh ${CMAKE_SOURCE_DIR})
    list(APPEND install_tests install.tree install.deb install.static install.lintian)
  endif()
  add_test(NAME install.manpage
           COMMAND sh ${install_tests_dir}/manpage_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:karvex>)
  add_test(NAME install.readme
           COMMAND sh ${install_tests_dir}/readme_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:karvex>)
  set_tests_properties(${install_tests} PROPERTIES
    ENVIRONMENT "${install_tests_env}"
    LABELS install
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()
