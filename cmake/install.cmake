# Installs the header, the shared object, a CMake config package (md5::md5),
# a pkg-config file and the licence, all versioned from project().
include(CMakePackageConfigHelpers)

set(MD5_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/md5" CACHE STRING
  "Where the CMake config package is installed, relative to the prefix")

install(TARGETS md5 EXPORT md5Targets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES include/md5.h DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# The licence travels with every copy of the library; share/doc/md5 even
# where a parent project that adds this tree set CMAKE_INSTALL_DOCDIR first.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/md5")

install(EXPORT md5Targets NAMESPACE md5:: DESTINATION "${MD5_INSTALL_CMAKEDIR}")
configure_package_config_file(cmake/md5Config.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/md5Config.cmake"
  INSTALL_DESTINATION "${MD5_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/md5ConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/md5Config.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/md5ConfigVersion.cmake"
  DESTINATION "${MD5_INSTALL_CMAKEDIR}")

# The prefix is found from the .pc file's own place, so that an install
# under another --prefix, or a moved one, still works.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MD5_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH MD5_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" MD5_PC_UP "${MD5_PC_UP}")
  set(MD5_PC_PREFIX "\${pcfiledir}/${MD5_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MD5_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MD5_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/md5.pc.in "${CMAKE_CURRENT_BINARY_DIR}/md5.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/md5.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
