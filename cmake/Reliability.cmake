# Sanitizer and fuzzing builds, kept apart from the normal one (docs/reliability.md).
#
#   -DTESSALY_SANITIZE=address,undefined   instruments every target of the build
#   -DTESSALY_BUILD_FUZZ=ON                builds the libFuzzer harnesses of fuzz/ (clang only)

set(TESSALY_SANITIZE "" CACHE STRING
  "Comma-separated -fsanitize= list for every target, e.g. address,undefined")
option(TESSALY_BUILD_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(TESSALY_SANITIZE)
  # -O1 keeps the runs fast enough and the stacks readable; a report must fail the run, so
  # nothing recovers.
  add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=${TESSALY_SANITIZE}
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TESSALY_SANITIZE})
endif()

if(TESSALY_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSALY_BUILD_FUZZ needs clang++ for libFuzzer, "
                        "not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Coverage feedback for the library code; the harnesses themselves link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
