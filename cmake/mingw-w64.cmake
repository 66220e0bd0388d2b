# Cross-builds quorbex.exe for 64-bit Windows with MinGW-w64:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64.cmake -DQUORBEX_TESTS=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORBEX_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the MinGW-w64 tools")
set(CMAKE_C_COMPILER ${QUORBEX_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QUORBEX_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${QUORBEX_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORBEX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No MinGW DLLs beside the .exe: it runs on a bare Windows, and under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The build runs its own generators (the sample); wine can run them here.
find_program(QUORBEX_WINE NAMES wine wine64)
if(QUORBEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORBEX_WINE})
endif()
