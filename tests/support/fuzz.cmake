# libFuzzer targets. An area declares each of its targets with
#
#   quenda_fuzz_target(NAME <name> SOURCES <files...> SEEDS <folder>
#                      [LIBS <libraries...>] [DEFINITIONS <defs...>] [MAX_LEN <bytes>] [DICT <file>])
#
# SEEDS is the target's checked-in seed corpus (a folder that must hold at least one input).
# In a QUENDA_FUZZ build (clang) the target is built by the aggregate target "quenda_fuzz" and
# registered as the test "fuzz.<name>" (label "fuzz"): it replays the seeds, then fuzzes for
# QUENDA_FUZZ_SECONDS; new inputs go to the build tree, crashes to <build>/fuzz-artifacts.
# In other builds the call only checks its arguments.
set(QUENDA_FUZZ_SECONDS 30 CACHE STRING "How long the test run of each fuzz target fuzzes")

if(QUENDA_FUZZ)
  add_custom_target(quenda_fuzz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-artifacts)
  # The symbolizer of the compiler's own version names the frames of a crash.
  get_filename_component(compiler_dir "${CMAKE_CXX_COMPILER}" REALPATH)
  get_filename_component(compiler_dir "${compiler_dir}" DIRECTORY)
  find_program(QUENDA_LLVM_SYMBOLIZER llvm-symbolizer HINTS "${compiler_dir}" NO_DEFAULT_PATH)
endif()

function(quenda_fuzz_target)
  cmake_parse_arguments(PARSE_ARGV 0 FUZZ "" "NAME;SEEDS;MAX_LEN;DICT" "SOURCES;LIBS;DEFINITIONS")
  if(FUZZ_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quenda_fuzz_target: unknown arguments ${FUZZ_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT FUZZ_NAME OR NOT FUZZ_SOURCES OR NOT FUZZ_SEEDS)
    message(FATAL_ERROR "quenda_fuzz_target needs NAME, SOURCES and SEEDS")
  endif()
  get_filename_component(seeds "${FUZZ_SEEDS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB seed_files "${seeds}/*")
  if(NOT seed_files)
    message(FATAL_ERROR "fuzz target ${FUZZ_NAME}: the seed corpus ${seeds} is missing or empty")
  endif()
  if(NOT QUENDA_FUZZ)
    return()
  endif()

  add_executable(${FUZZ_NAME} ${FUZZ_SOURCES})
  # The include root of the layer the area tests (tests/<layer>/…).
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" layer "${area}")
  if(NOT IS_DIRECTORY ${QUENDA_INCLUDE_ROOTS}/${layer})
    message(FATAL_ERROR "fuzz target ${FUZZ_NAME}: tests/${area} is no layer's test area")
  endif()
  target_include_directories(${FUZZ_NAME} PRIVATE ${QUENDA_INCLUDE_ROOTS}/${layer})
  target_compile_definitions(${FUZZ_NAME} PRIVATE ${FUZZ_DEFINITIONS})
  target_link_libraries(${FUZZ_NAME} PRIVATE ${FUZZ_LIBS})
  target_link_options(${FUZZ_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quenda_fuzz ${FUZZ_NAME})

  if(NOT FUZZ_MAX_LEN)
    set(FUZZ_MAX_LEN 4096)
  endif()
  set(options -max_total_time=${QUENDA_FUZZ_SECONDS} -max_len=${FUZZ_MAX_LEN} -timeout=30
      -print_final_stats=1 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-artifacts/${FUZZ_NAME}-)
  if(FUZZ_DICT)
    get_filename_component(dict "${FUZZ_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND options -dict=${dict})
  endif()
  # The first folder takes new inputs; the seeds stay untouched.
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus/${FUZZ_NAME})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${FUZZ_NAME} COMMAND ${FUZZ_NAME} ${options} ${corpus} ${seeds})
  math(EXPR timeout "${QUENDA_FUZZ_SECONDS} * 2 + 180")
  set_tests_properties(fuzz.${FUZZ_NAME} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  if(QUENDA_LLVM_SYMBOLIZER)
    set_tests_properties(fuzz.${FUZZ_NAME} PROPERTIES ENVIRONMENT ASAN_SYMBOLIZER_PATH=${QUENDA_LLVM_SYMBOLIZER})
  endif()
endfunction()
