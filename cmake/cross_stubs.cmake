# Run by cpack once it has staged the package's files (CPACK_PRE_BUILD_SCRIPTS):
# builds the stub for each processor in CPACK_KARVEX_ARCHES with Debian's
# cross compiler, from the toolchain files in cmake/toolchains, and installs
# it into the staging tree as lib/karvex/ARCH/karvex beside the native stub,
# so that karvex-pack --arch ARCH works where the package is installed. As
# root, .ci/deps.sh --cross first installs the compilers that are missing;
# a processor whose compiler is still missing is left out, and said so.
cmake_policy(VERSION 3.20)
set(src ${CPACK_KARVEX_SOURCE_DIR})
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
# The staging tree is where each cross tree's install lands.
set(ENV{DESTDIR} ${CPACK_TEMPORARY_INSTALL_DIRECTORY})

# triplet_of(ARCH VAR): the GNU triplet that ARCH's toolchain file names.
function(triplet_of arch var)
  file(STRINGS ${src}/cmake/toolchains/${arch}.cmake line REGEX "^set\\(KARVEX_TRIPLET ")
  string(REGEX REPLACE "^set\\(KARVEX_TRIPLET ([^ )]+)\\)$" "\\1" triplet "${line}")
  set(${var} ${triplet} PARENT_SCOPE)
endfunction()

# missing_compilers(VAR): the processors whose cross compiler is not here.
function(missing_compilers var)
  set(missing)
  foreach(arch IN LISTS CPACK_KARVEX_ARCHES)
    triplet_of(${arch} triplet)
    # A found result is never looked for again: each processor looks afresh.
    unset(compiler)
    find_program(compiler ${triplet}-g++ NO_CACHE)
    if(NOT compiler)
      list(APPEND missing ${arch})
    endif()
  endforeach()
  set(${var} ${missing} PARENT_SCOPE)
endfunction()

missing_compilers(missing)
if(missing AND EXISTS ${src}/.ci/deps.sh)
  execute_process(COMMAND ${src}/.ci/deps.sh --cross RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "karvex: .ci/deps.sh --cross could not install the cross compilers")
  endif()
  missing_compilers(missing)
endif()

execute_process(COMMAND nproc OUTPUT_VARIABLE jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT jobs)
  set(jobs 2)
endif()
# Package builds that share the cross trees take turns.
file(MAKE_DIRECTORY ${CPACK_KARVEX_CROSS_DIR})
file(LOCK ${CPACK_KARVEX_CROSS_DIR} DIRECTORY GUARD PROCESS TIMEOUT 900)
set(carried)
foreach(arch IN LISTS CPACK_KARVEX_ARCHES)
  if(arch IN_LIST missing)
    triplet_of(${arch} triplet)
    message(STATUS "karvex: no ${triplet}-g++ (Debian's g++-${triplet}): "
                   "the package goes without the ${arch} stub")
    continue()
  endif()
  set(tree ${CPACK_KARVEX_CROSS_DIR}/${arch})
  set(log ${CPACK_KARVEX_CROSS_DIR}/${arch}.log)
  file(WRITE ${log} "")
  foreach(step
      "-S;${src};-B;${tree};--toolchain;${src}/cmake/toolchains/${arch}.cmake;-DCMAKE_BUILD_TYPE=Release"
      "--build;${tree};-j;${jobs}"
      "--install;${tree};--prefix;${CPACK_PACKAGING_INSTALL_PREFIX};--component;stub")
    execute_process(COMMAND ${CPACK_KARVEX_CMAKE} ${step} OUTPUT_VARIABLE out ERROR_VARIABLE out
                    RESULT_VARIABLE failed)
    file(APPEND ${log} "${out}")
    if(failed)
      message(FATAL_ERROR "karvex: the ${arch} stub did not build (cmake ${step}):\n${out}")
    endif()
  endforeach()
  list(APPEND carried ${arch})
endforeach()
file(LOCK ${CPACK_KARVEX_CROSS_DIR} DIRECTORY RELEASE)
if(carried)
  # Foreign and static on purpose: lintian is told so.
  configure_file(${src}/packaging/lintian-overrides ${stage}/share/lintian/overrides/karvex COPYONLY)
  list(JOIN carried " " carried)
  message(STATUS "karvex: the package carries the stubs for ${CPACK_KARVEX_NATIVE} and ${carried}")
else()
  message(STATUS "karvex: the package carries the ${CPACK_KARVEX_NATIVE} stub alone")
endif()
