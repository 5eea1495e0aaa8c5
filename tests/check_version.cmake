# Checks that everything that states the release states project()'s
# version (which the configure step already holds include/md5.h's numbers
# to): the header's MD5_VERSION_STRING, as md5sum --version prints it
# through the preprocessor; the installed md5.pc and CMake package; the
# installed shared object's file name and soname; a section of CHANGELOG.md;
# the README's opening.
#   cmake -DVERSION=<x.y.z> -DMD5SUM=<md5sum> [-DEMULATOR=<command>]
#         -DPREFIX=<install prefix> -DLIBDIR=<lib dir> -DCMAKEDIR=<package dir>
#         -DREADELF=<readelf> -DCHANGELOG=<CHANGELOG.md> -DREADME=<README.md>
#         -P check_version.cmake
set(problems "")
macro(expect what found)
  if(NOT "${found}" STREQUAL "${VERSION}")
    string(APPEND problems "\n  ${what}: '${found}'")
  endif()
endmacro()

execute_process(COMMAND ${EMULATOR} "${MD5SUM}" --version
  OUTPUT_VARIABLE version_output OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^md5sum \\(md5 library\\) " "" tool_version "${version_output}")
expect("md5sum --version (the header's MD5_VERSION_STRING)" "${tool_version}")

file(STRINGS "${PREFIX}/${LIBDIR}/pkgconfig/md5.pc" pc_version REGEX "^Version: ")
string(REGEX REPLACE "^Version: " "" pc_version "${pc_version}")
expect("md5.pc's Version" "${pc_version}")

file(STRINGS "${PREFIX}/${CMAKEDIR}/md5ConfigVersion.cmake" package_version
  REGEX "^set\\(PACKAGE_VERSION ")
string(REGEX REPLACE "^set\\(PACKAGE_VERSION \"([^\"]*)\"\\)$" "\\1" package_version "${package_version}")
expect("the CMake package's PACKAGE_VERSION" "${package_version}")

file(GLOB libraries RELATIVE "${PREFIX}/${LIBDIR}" "${PREFIX}/${LIBDIR}/libmd5.so.*.*.*")
string(REGEX REPLACE "^libmd5\\.so\\." "" file_version "${libraries}")
expect("the installed shared object's file name" "${file_version}")

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
execute_process(COMMAND "${READELF}" -d "${PREFIX}/${LIBDIR}/${libraries}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libmd5\\.so\\.${major}\\]")
  string(APPEND problems "\n  the soname is not libmd5.so.${major}")
endif()

string(REPLACE "." "\\." version_pattern "${VERSION}")
file(STRINGS "${CHANGELOG}" release_headings REGEX "^## \\[${version_pattern}\\] - [0-9]+-[0-9]+-[0-9]+$")
if(NOT release_headings)
  string(APPEND problems "\n  CHANGELOG.md has no section '## [${VERSION}] - <date>'")
endif()

file(READ "${README}" readme)
if(NOT readme MATCHES "This is release ${version_pattern};")
  string(APPEND problems "\n  README.md does not say 'This is release ${VERSION};'")
endif()

if(problems)
  message(FATAL_ERROR "the release is ${VERSION} (project()), but${problems}")
endif()
message(STATUS "every place states ${VERSION}")
