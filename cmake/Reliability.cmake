# Sanitizer and fuzzing builds, kept apart from the normal one (docs/reliability.md).
#
#   -DTESSALY_SANITIZE=address,undefined   instruments every target of the build
#   -DTESSALY_BUILD_FUZZ=ON                builds the libFuzzer harnesses of fuzz/ (clang only)
#   -DTESSALY_VALGRIND=ON                  the node pool announces its blocks to valgrind

set(TESSALY_SANITIZE "" CACHE STRING
  "Comma-separated -fsanitize= list for every target, e.g. address,undefined")
option(TESSALY_BUILD_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
option(TESSALY_VALGRIND "Announce node pool blocks to valgrind (needs its headers)" OFF)

if(TESSALY_VALGRIND)
  # memcheck then sees a pooled node used after it was freed; the requests cost a few
  # instructions per node, so only builds made for valgrind carry them.
  add_compile_definitions(TESSALY_VALGRIND)
endif()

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
