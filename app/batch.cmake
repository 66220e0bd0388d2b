# quorbex-batch: a whole tree of digitizer files, by running quorbex on each.
# It needs POSIX processes and directory descriptors, so it is not built for Windows.
if(NOT WIN32)
  # Names are shown on the console as quorbex shows them, by the same code.
  add_executable(quorbex-batch ${CMAKE_CURRENT_LIST_DIR}/quorbex_batch.cpp ${CMAKE_CURRENT_LIST_DIR}/console.cpp)
  # It runs the quorbex beside it.
  add_dependencies(quorbex-batch quorbex)
  target_link_libraries(quorbex-batch PRIVATE quorbex_flags)
  # The digitizer signature it looks for, from the converter's own header.
  target_include_directories(quorbex-batch PRIVATE ${PROJECT_SOURCE_DIR}/include)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT QUORBEX_SANITIZE)
    target_link_options(quorbex-batch PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endif()
