# What `cmake --install` puts where, and the Windows zip CPack makes of it.
# The Debian package is built from debian/ with dpkg-buildpackage.
include(GNUInstallDirs)

# Only the converter, quorbex-batch (not on Windows), their manual pages and the
# licence; the generators and tests stay in the build. quorbex-thumbnailer and
# its desktop files are installed by thumbnailer/.
if(WIN32)
  # One folder for Windows users: the program, the tree script, and the
  # manual and the licence in forms Windows opens, text with CR LF.
  set(quorbexZipFiles ${PROJECT_BINARY_DIR}/windows-zip)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/quorbex-tree.cmd ${quorbexZipFiles}/quorbex-tree.cmd
    @ONLY NEWLINE_STYLE CRLF)
  # README.txt shows the script as it is shipped; its lines end in CR LF too.
  file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/quorbex-tree.cmd QUORBEX_TREE_SCRIPT)
  string(REGEX REPLACE "\n$" "" QUORBEX_TREE_SCRIPT "${QUORBEX_TREE_SCRIPT}")
  string(REPLACE "\n" "\r\n" QUORBEX_TREE_SCRIPT "${QUORBEX_TREE_SCRIPT}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${quorbexZipFiles}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${quorbexZipFiles}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  find_program(QUORBEX_MANDOC mandoc)
  if(NOT QUORBEX_MANDOC)
    message(FATAL_ERROR "The Windows zip's manual pages are made with mandoc (Debian's mandoc)")
  endif()
  set(quorbexManualPages "")
  foreach(page quorbex.1 quorbex.5)
    add_custom_command(OUTPUT ${quorbexZipFiles}/${page}.html
      COMMAND ${CMAKE_COMMAND} -DMANDOC=${QUORBEX_MANDOC} -DPAGE=${PROJECT_SOURCE_DIR}/man/${page}
        -DOUTPUT=${quorbexZipFiles}/${page}.html -P ${PROJECT_SOURCE_DIR}/packaging/windows/manual_html.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_SOURCE_DIR}/packaging/windows/manual_html.cmake
      COMMENT "Making the manual page ${page} into HTML" VERBATIM)
    list(APPEND quorbexManualPages ${quorbexZipFiles}/${page}.html)
  endforeach()
  add_custom_target(manual_html ALL DEPENDS ${quorbexManualPages})
  install(TARGETS quorbex RUNTIME DESTINATION .)
  install(FILES ${quorbexZipFiles}/quorbex-tree.cmd ${quorbexZipFiles}/README.txt ${quorbexZipFiles}/LICENSE.txt
    ${quorbexManualPages} DESTINATION .)
else()
  install(TARGETS quorbex quorbex-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.1 ${PROJECT_SOURCE_DIR}/man/quorbex-batch.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/man/quorbex.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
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
