# What `cmake --install` puts where, and the packages CPack makes of it:
# a Debian package on Linux, a zip on Windows.
include(GNUInstallDirs)

# Only the converter and its manual page; the generators and tests stay in the build.
install(TARGETS quorbex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME quorbex)
set(CPACK_PACKAGE_VENDOR "the quorbex authors")
set(CPACK_PACKAGE_CONTACT "the quorbex authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert digitizer block files into IFF ILBM pictures")
set(CPACK_PACKAGE_DESCRIPTION [[
quorbex converts one image file written by a video digitizer in its own
block format (signature DIGITIZER 3 Ver2) into a 320 x 224, 256-colour
IFF ILBM picture, and writes a text file that lists the blocks the
digitizer file was made of.]])
set(CPACK_STRIP_FILES ON)

if(NOT CPACK_GENERATOR)
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the quorbex authors")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Debian wants manual pages gzipped, without name or time stamp so that the
# package comes out the same every time; a plain install keeps them as they are.
set(quorbexCompressManPages ${PROJECT_BINARY_DIR}/compress_man_pages.cmake)
file(WRITE ${quorbexCompressManPages} [[
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUORBEX_GZIP gzip REQUIRED)
  file(GLOB_RECURSE manPages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
  list(FILTER manPages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
  foreach(manPage IN LISTS manPages)
    execute_process(COMMAND ${QUORBEX_GZIP} -9nf ${manPage} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${quorbexCompressManPages})

include(CPack)
