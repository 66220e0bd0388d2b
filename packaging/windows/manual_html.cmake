# Makes one manual page into HTML for the Windows zip, where no man reader is:
#   cmake -DMANDOC=... -DPAGE=man/quorbex.1 -DOUTPUT=quorbex.1.html -P manual_html.cmake
execute_process(COMMAND ${MANDOC} -T html -W warning,stop ${PAGE}
  OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "mandoc could not make ${PAGE} into HTML (${status})")
endif()
