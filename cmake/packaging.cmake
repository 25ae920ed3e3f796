# packaging.cmake: installs the manual page ku(1) beside the program and
# describes the Debian package that CPack builds from an install of the tree.

include(GNUInstallDirs)

# The manual page travels compressed, as Debian keeps its manual pages.
# gzip -n leaves out the name and time stamp, so the same page gives the same bytes.
set(KU_MANPAGE_SOURCE ${PROJECT_SOURCE_DIR}/doc/ku.1)
set(KU_MANPAGE_DIR ${CMAKE_BINARY_DIR}/doc)
find_program(KU_GZIP gzip)
if(KU_GZIP)
  set(KU_MANPAGE ${KU_MANPAGE_DIR}/ku.1.gz)
  add_custom_command(
    OUTPUT ${KU_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KU_MANPAGE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${KU_MANPAGE_SOURCE} ${KU_MANPAGE_DIR}/ku.1
    COMMAND ${KU_GZIP} -9nf ${KU_MANPAGE_DIR}/ku.1
    DEPENDS ${KU_MANPAGE_SOURCE}
    COMMENT "Compressing the manual page ku(1)"
    VERBATIM)
else()
  message(WARNING "gzip not found: the manual page is installed uncompressed")
  set(KU_MANPAGE ${KU_MANPAGE_DIR}/ku.1)
  add_custom_command(
    OUTPUT ${KU_MANPAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KU_MANPAGE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy ${KU_MANPAGE_SOURCE} ${KU_MANPAGE}
    DEPENDS ${KU_MANPAGE_SOURCE}
    VERBATIM)
endif()
add_custom_target(ku_manpage ALL DEPENDS ${KU_MANPAGE})
install(FILES ${KU_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: /usr/bin/ku and /usr/share/man/man1/ku.1.gz.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ku")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ku developers")
set(CPACK_PACKAGE_CONTACT "ku developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line archiver that keeps files compressed in one archive")
set(CPACK_PACKAGE_DESCRIPTION [=[
ku keeps any number of files in one archive, each compressed with an LZ77
pass over an 8192-byte window and static Huffman blocks, or stored raw when
compression does not pay. Six one-letter commands add, replace, extract,
delete, print and list members; every member carries a CRC-16 that
extraction checks, and the old archive is never written in place.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ku developers")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

find_program(KU_DPKG dpkg)
if(KU_DPKG)
  execute_process(COMMAND ${KU_DPKG} --print-architecture
    OUTPUT_VARIABLE KU_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE KU_DEB_ARCH_RESULT)
  if(KU_DEB_ARCH_RESULT EQUAL 0 AND KU_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KU_DEB_ARCH})
  endif()
endif()

# The program needs the C and C++ run-time libraries only; dpkg-shlibdeps
# names their exact packages and versions where it is available.
find_program(KU_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KU_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
