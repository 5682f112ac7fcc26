# SPDX-License-Identifier: GPL-3.0-or-later
# zr_add_test(NAME name [TSAN] SOURCES file... [LIBS target...] [LABELS quick|slow])
#
# Builds one GoogleTest executable and registers it with CTest. Tests run with the build folder
# of the test as working directory and label "quick" unless told otherwise. TSAN: the test also
# runs under ThreadSanitizer (./zr test's build-tsan stage): it gets label "tsan", and target
# tsan_tests builds it with what it depends on.
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
add_custom_target(tsan_tests)

function(zr_add_test)
  cmake_parse_arguments(ARG "TSAN" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS quick)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zrtestsupport GTest::gtest
                                            GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_TSAN)
    list(APPEND ARG_LABELS tsan)
    add_dependencies(tsan_tests ${ARG_NAME})
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()

# The test-support library every test links (temporary folders, programs, servers, the engine
# fixture): tests/support, include/zrtest/*.h.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)

# zr_add_fuzz(NAME name SOURCES file... [LIBS target...] [DEFINITIONS name=value...])
#
# A libFuzzer target, in a ZR_FUZZ build folder only (the whole build then carries the fuzzer's
# coverage and AddressSanitizer and UndefinedBehaviorSanitizer). The test of the same name, label
# "fuzz", runs it for ZR_FUZZ_SECONDS from the seeds in fuzz/seeds/<name>/ with a fixed seed; a
# crash, a sanitizer report, a time-out or a leak fails it. New inputs go to the build folder.
# Target fuzz_targets builds every fuzz target.
set(ZR_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")
if(ZR_FUZZ)
  add_custom_target(fuzz_targets)
endif()
function(zr_add_fuzz)
  if(NOT ZR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  add_dependencies(fuzz_targets ${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  target_compile_definitions(${ARG_NAME} PRIVATE ${ARG_DEFINITIONS})
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${ARG_NAME}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${ARG_NAME}>
                   -DSEEDS=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${ARG_NAME}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.corpus
                   -DSECONDS=${ZR_FUZZ_SECONDS} -P ${PROJECT_SOURCE_DIR}/cmake/ZrFuzzRun.cmake)
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
