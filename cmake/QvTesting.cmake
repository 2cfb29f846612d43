# Test, fuzz and benchmark helpers shared by every area.
#
# qv_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS san tsan display ...] [SERIAL])
#   A GoogleTest executable whose tests are registered with ctest.
#   Label "san" : also built and run in the ASan+UBSan build.
#   Label "tsan": also built and run in the ThreadSanitizer build.
#   Label "display": needs the Xvfb display and the PulseAudio server that test.sh starts.
#   SERIAL: its tests run alone, never beside other tests (they measure timing).
# qv_leak_suppressions(TARGET)
#   In the ASan build: the program TARGET tells the leak checker of the buffers that the
#   libraries it loads keep for the life of the process (as the tests with a window do).
# qv_add_fuzzer(NAME SOURCES ... LIBS ...)
#   A libFuzzer target, built only with QV_FUZZ=ON; test.sh runs each for a bounded time with
#   the seeds of tests/fuzz-seeds/NAME. Its sources sit in the fuzz/ folder of the area's tests
#   and see that area's helpers.

find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set_property(GLOBAL PROPERTY QV_TEST_TARGETS "")
set_property(GLOBAL PROPERTY QV_FUZZ_TARGETS "")

function(qv_add_gtest name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QV_FUZZ)
    return()
  endif()
  if(QV_TEST_LABEL_FILTER AND NOT QV_TEST_LABEL_FILTER IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  # The time-out only ends a test that hangs: a sanitizer build of a long table of cases on a
  # machine with every core busy takes minutes.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 900 RUN_SERIAL ${serial})
  # The labels are set once the tests are discovered: a list passed through
  # gtest_discover_tests' PROPERTIES keeps only its first element.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  set_property(GLOBAL APPEND PROPERTY QV_TEST_TARGETS ${name})
endfunction()

function(qv_leak_suppressions target)
  if(QV_SANITIZE STREQUAL "address")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/LsanSuppressions.cpp)
  endif()
endfunction()

function(qv_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${name})
endfunction()

# Aggregate targets: "qv_tests" builds every registered test, "qv_fuzzers" every fuzzer.
function(qv_finish_targets)
  get_property(tests GLOBAL PROPERTY QV_TEST_TARGETS)
  get_property(fuzzers GLOBAL PROPERTY QV_FUZZ_TARGETS)
  add_custom_target(qv_tests)
  if(tests)
    add_dependencies(qv_tests ${tests})
  endif()
  add_custom_target(qv_fuzzers)
  if(fuzzers)
    add_dependencies(qv_fuzzers ${fuzzers})
    string(REPLACE ";" "\n" lines "${fuzzers}")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "${lines}\n")
  else()
    file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
  endif()
endfunction()
