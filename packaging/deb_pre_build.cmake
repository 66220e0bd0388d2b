# Runs inside cpack between the install into the staging directory and the
# packing. Debian wants manual pages and the changelog gzipped, without name
# or time stamp, and no .comment or .note section in a binary (CPack's strip
# keeps them); a plain install keeps all of them as they are. Lintian's
# overrides are of use in the package alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(COPY "${CPACK_QUORBEX_SOURCE_DIR}/packaging/lintian-overrides" DESTINATION "${root}/share/lintian/overrides"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${root}/share/lintian/overrides/lintian-overrides" "${root}/share/lintian/overrides/quorbex")

  find_program(QUORBEX_GZIP gzip REQUIRED)
  file(GLOB_RECURSE compressed "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
  list(FILTER compressed INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$|/doc/quorbex/changelog$")
  foreach(file IN LISTS compressed)
    execute_process(COMMAND ${QUORBEX_GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  file(GLOB binaries "${root}/bin/*")
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${CPACK_QUORBEX_STRIP} --remove-section=.comment --remove-section=.note ${binary}
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
