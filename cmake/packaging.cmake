# What `cmake --install` puts where, and the packages CPack makes of it:
# a Debian package on Linux, a zip on Windows.
include(GNUInstallDirs)

# Only the converter, quorbex-batch, their manual pages and the licence; the generators and
# tests stay in the build.
install(TARGETS quorbex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
if(TARGET quorbex-batch)
  install(TARGETS quorbex-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  # The licence and the changelog in the forms Debian wants.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME quorbex)
set(CPACK_PACKAGE_VENDOR "the quorbex authors")
set(CPACK_PACKAGE_CONTACT "the quorbex authors <authors@quorbex.invalid>")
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

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# packaging/build-deb.sh makes the Debian package from a hardened build.
# Inside cpack, the first script dates every file so that each build of a
# commit gives the same package, the second gives the staged files the form
# Debian wants.
set(CPACK_QUORBEX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_QUORBEX_STRIP ${CMAKE_STRIP})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/source_date_epoch.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_pre_build.cmake)

include(CPack)
