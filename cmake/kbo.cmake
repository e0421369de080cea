# Helpers shared by the subsystem build files.

# kbo_library(<name> SOURCES ... DEPS ...): one static library per subsystem folder.
function(kbo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/updater/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kbo_test(<name> SOURCES ... DEPS ... [LABELS ...] [SANITIZED_TIMEOUT <s>]): a
# GoogleTest executable whose cases are discovered when the tests run. Slow scenarios
# carry the label "slow", which the default test run leaves out. SANITIZED_TIMEOUT
# replaces the run's time limit for each case in a sanitizer build, for cases that start
# many sanitized programs.
function(kbo_test name)
  if(NOT KBO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SANITIZED_TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kbo_test_main kbo_testing GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set(properties LABELS "${labels}")
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    list(APPEND properties ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/updater/tests/testing/lsan_suppressions.txt")
    if(ARG_SANITIZED_TIMEOUT)
      list(APPEND properties TIMEOUT ${ARG_SANITIZED_TIMEOUT})
    endif()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# kbo_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir>): a libFuzzer target in the fuzz
# build; in every test build the corpus is replayed through the same entry point. In the
# fuzz build the test <name>_fuzz (label "fuzz") runs the target for KBO_FUZZ_SECONDS on
# a copy of the corpus and merges new coverage back into it (tools/fuzz.sh runs them all).
set(KBO_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz target runs in the fuzz tests")
if(KBO_FUZZ AND NOT TARGET kbo_fuzzers)
  add_custom_target(kbo_fuzzers)
endif()
function(kbo_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(KBO_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(kbo_fuzzers ${name})
    if(KBO_TESTS)
      add_test(NAME ${name}_fuzz
        COMMAND ${PROJECT_SOURCE_DIR}/tools/fuzz-target.sh $<TARGET_FILE:${name}> ${ARG_CORPUS}
                ${KBO_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-work/${name})
      math(EXPR timeout "${KBO_FUZZ_SECONDS} * 2 + 300")
      set_tests_properties(${name}_fuzz PROPERTIES LABELS "fuzz" TIMEOUT ${timeout})
    endif()
  endif()
  if(KBO_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/updater/tests/testing/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}_corpus COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES LABELS "fuzz-corpus")
  endif()
endfunction()
