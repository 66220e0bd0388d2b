# What `cmake --install` puts where, and the Windows zip CPack makes of it.
# The Debian package is built from debian/ with dpkg-buildpackage.
include(GNUInstallDirs)

# Only the converter, quorbex-batch (not on Windows), their manual pages and the
# licence; the generators and tests stay in the build. quorbex-thumbnailer and
# its desktop files are installed by thumbnailer/.
install(TARGETS quorbex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
if(NOT WIN32)
  install(TARGETS quorbex-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex-batch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  # The licence and the changelog in the forms Debian wants, the same files
  # the Debian package installs there.
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${PROJECT_SOURCE_DIR}/debian/changelog
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(WIN32)
  set(CPACK_PACKAGE_NAME quorbex)
  set(CPACK_PACKAGE_VENDOR "the quorbex authors")
  set(CPACK_PACKAGE_CONTACT "the quorbex authors <authors@quorbex.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert digitizer block files into IFF ILBM pictures")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_QUORBEX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/source_date_epoch.cmake)
  include(CPack)
endif()
