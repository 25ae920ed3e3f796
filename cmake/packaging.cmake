# packaging.cmake: installs the manual page ku(1), the copyright and the changelog
# beside the program and describes the Debian package that CPack builds from them.

include(GNUInstallDirs)

# The manual page and the changelog travel compressed, as Debian keeps them.
# gzip -9n leaves out the name and time stamp, so the same text gives the same bytes.
# ku_gzipped(SOURCE NAME OUTPUT_VAR): a build rule making doc/NAME.gz (or, without
# gzip, doc/NAME uncompressed) from SOURCE; OUTPUT_VAR receives the file made.
find_program(KU_GZIP gzip)
if(NOT KU_GZIP)
  message(WARNING "gzip not found: the manual page and the changelog are installed uncompressed")
endif()
function(ku_gzipped source name output_var)
  set(dir ${CMAKE_BINARY_DIR}/doc)
  if(KU_GZIP)
    set(output ${dir}/${name}.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${name}
      COMMAND ${KU_GZIP} -9nf ${dir}/${name}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
  else()
    set(output ${dir}/${name})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}
      DEPENDS ${source}
      VERBATIM)
  endif()
  set(${output_var} ${output} PARENT_SCOPE)
endfunction()

ku_gzipped(${PROJECT_SOURCE_DIR}/doc/ku.1 ku.1 KU_MANPAGE)
ku_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog changelog KU_CHANGELOG)
add_custom_target(ku_docs ALL DEPENDS ${KU_MANPAGE} ${KU_CHANGELOG})
install(FILES ${KU_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The licence in the machine-readable form Debian reads, and the changelog.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KU_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package: /usr/bin/ku, /usr/share/man/man1/ku.1.gz and, in
# /usr/share/doc/ku, copyright and changelog.gz.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ku")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KU_MAINTAINER "the ku developers <ku@developers.invalid>")
set(CPACK_PACKAGE_VENDOR "the ku developers")
set(CPACK_PACKAGE_CONTACT ${KU_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep many files compressed together in one archive file")
set(CPACK_PACKAGE_DESCRIPTION [=[
ku packs a set of files into one archive file, each file compressed, so that
they take less room and can be kept, copied or sent as one. Its one-letter
commands add files to an archive, list what it holds, extract the files again,
print one on standard output, refresh the archived copies from newer files and
delete them. Every archived file carries a check sum that extraction verifies,
so a damaged archive is reported rather than silently believed, and an update
that fails or is interrupted leaves the old archive as it was.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KU_MAINTAINER})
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
