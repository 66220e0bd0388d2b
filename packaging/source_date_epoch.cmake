# Runs inside cpack, before the Windows zip is packed. Every time stamp in it
# is SOURCE_DATE_EPOCH: the last commit's time, or outside a git checkout the
# date of the changelog's latest entry, so that one commit always gives the
# same zip. A SOURCE_DATE_EPOCH already set is kept.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(quorbexEpoch "")
  find_program(QUORBEX_GIT git)
  if(QUORBEX_GIT)
    execute_process(COMMAND ${QUORBEX_GIT} -C ${CPACK_QUORBEX_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE quorbexEpoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  find_program(QUORBEX_DPKG_PARSECHANGELOG dpkg-parsechangelog)
  if(NOT quorbexEpoch MATCHES "^[0-9]+$" AND QUORBEX_DPKG_PARSECHANGELOG)
    execute_process(
      COMMAND ${QUORBEX_DPKG_PARSECHANGELOG} -l ${CPACK_QUORBEX_SOURCE_DIR}/debian/changelog -STimestamp
      OUTPUT_VARIABLE quorbexEpoch OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(quorbexEpoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${quorbexEpoch})
  else()
    message(WARNING "No git history and no dpkg-parsechangelog: the zip takes the time of this run")
  endif()
endif()
