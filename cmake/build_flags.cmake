# The language, the warnings and the sanitizers of everything built here. The
# converter, the tools, the tests and the benchmarks' own program link
# quorbex_flags; bench/ is a project of its own and includes this file too.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

option(QUORBEX_WERROR "Treat warnings as errors" OFF)

add_library(quorbex_flags INTERFACE)
if(MSVC)
  target_compile_options(quorbex_flags INTERFACE /W4)
else()
  target_compile_options(quorbex_flags INTERFACE -Wall -Wextra -Wpedantic)
  if(QUORBEX_WERROR)
    target_compile_options(quorbex_flags INTERFACE -Werror)
  endif()
endif()

# Everything of a sanitized build is instrumented, whether it links
# quorbex_flags or not; a target that must not be turns it off itself.
option(QUORBEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUORBEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
