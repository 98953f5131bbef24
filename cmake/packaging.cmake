# Installation and the Debian package.
#
# Layout below the prefix:
#   bin/karvex-pack               what users run to make self-extracting files
#   lib/karvex/karvex             the stub; it only ever runs as the front of a
#                                 self-extracting file, so it stays off PATH
#   share/man/man1/karvex.1       the manual page; karvex-pack.1 points at it
#   share/doc/karvex/README.md
# karvex-pack finds the stub as ../lib/karvex/karvex from its own folder, so
# these two places are fixed whatever GNUInstallDirs would choose.

include(GNUInstallDirs)

set(KARVEX_STUB_DIR lib/karvex)

install(TARGETS karvex RUNTIME DESTINATION ${KARVEX_STUB_DIR})
# Every self-extracting file carries the whole stub, so it is installed
# stripped even without --strip.
if(CMAKE_STRIP)
  install(CODE "
    set(stub \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KARVEX_STUB_DIR}/karvex\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${stub}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"could not strip \${stub}\")
    endif()")
else()
  message(WARNING "no strip program found: the stub is installed with its symbols")
endif()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/karvex-pack DESTINATION bin)

file(WRITE ${CMAKE_BINARY_DIR}/karvex-pack.1 ".so man1/karvex.1\n")
install(FILES ${CMAKE_SOURCE_DIR}/man/karvex.1 ${CMAKE_BINARY_DIR}/karvex-pack.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KARVEX_PACKAGE_CONTACT "karvex developers <karvex@invalid>"
    CACHE STRING "Maintainer named in the Debian package")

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
# karvex-pack zips folders and reads archives with Python's zipfile.
set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
find_program(KARVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KARVEX_DPKG_SHLIBDEPS AND NOT KARVEX_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# Tests of the installed product; each builds its own tree from the sources.
if(KARVEX_TESTS)
  set(install_tests_dir ${CMAKE_SOURCE_DIR}/tests/install)
  set(install_tests_env
    CMAKE=${CMAKE_COMMAND} CPACK=${CMAKE_CPACK_COMMAND}
    CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER})
  add_test(NAME install.tree COMMAND sh ${install_tests_dir}/install_test.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME install.deb COMMAND sh ${install_tests_dir}/deb_test.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME install.static COMMAND sh ${install_tests_dir}/static_test.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME install.manpage
           COMMAND sh ${install_tests_dir}/manpage_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:karvex>)
  add_test(NAME install.readme
           COMMAND sh ${install_tests_dir}/readme_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:karvex>)
  set_tests_properties(install.tree install.deb install.static install.manpage install.readme PROPERTIES
    ENVIRONMENT "${install_tests_env}"
    LABELS install
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()
