# Configures the project as a user's plain `cmake -S . -B build` does, with no
# build type anywhere, and fails unless the converter's code would be
# compiled optimised (-O2 or -O3 the last -O given). Configuring is enough:
# the flags are all in the compile commands.
#
#   cmake -DSOURCE=... -DBINARY=... -DGENERATOR=... -DCOMPILER=... -P default_build.cmake
file(REMOVE_RECURSE "${BINARY}")
# Nothing the environment would add: CMake takes a build type and flags from there too.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE --unset=CXXFLAGS --unset=CMAKE_CONFIGURATION_TYPES
    ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${COMPILER}"
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUORBEX_TESTS=OFF
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring with no build type failed:\n${output}")
endif()

file(STRINGS "${BINARY}/CMakeCache.txt" buildType REGEX "^CMAKE_BUILD_TYPE:")
file(READ "${BINARY}/compile_commands.json" commands)
string(REGEX MATCH "\"command\": [^\n]*app/run\\.cpp\"" runCommand "${commands}")
if(runCommand STREQUAL "")
  message(FATAL_ERROR "no compile command for app/run.cpp in ${BINARY}/compile_commands.json")
endif()
string(REGEX MATCHALL " -O[0-9a-z]*" levels "${runCommand}")
list(POP_BACK levels level)
if(NOT level MATCHES "^ -O[23]$")
  message(FATAL_ERROR "a build with no build type is not optimised (${buildType}, last level '${level}'):\n${runCommand}")
endif()
file(REMOVE_RECURSE "${BINARY}")
