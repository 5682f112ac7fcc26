# zr_add_test(NAME name SOURCES file... [LIBS target...] [LABELS quick|slow])
#
# Builds one GoogleTest executable and registers it with CTest. Tests run with the build folder
# of the test as working directory and label "quick" unless told otherwise.
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

function(zr_add_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS quick)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} zrtestsupport GTest::gtest
                                            GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()

# The test-support library every test links (temporary folders, programs, servers, the engine
# fixture): tests/support, include/zrtest/*.h.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_BINARY_DIR}/tests/support)
