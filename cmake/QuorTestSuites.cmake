# One CTest test for each GoogleTest suite of a test program, instead of one for each test.
#
# Each test program start costs the sanitizer builds (hundreds of thousands of relocations) and
# the emulated 32-bit Arm build (the emulator translating the start-up code) most of a second,
# more than most tests take; a suite a process runs every test all the same in about a fifth of
# the starts. A failing suite's output names the tests that failed.
#
# quor_add_test_suites(<target> TIMEOUT <seconds> WORKING_DIRECTORY <dir>) lists the suites when
# CTest starts (again only after the program was rebuilt) and adds "<suite>" tests running
# `<program> --gtest_filter=<suite>.*`, through the cross-compiling emulator if there is one.

set(QUOR_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(quor_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT;WORKING_DIRECTORY" "" ${ARGN})
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(loader ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${loader} CONTENT
"set(QUOR_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(QUOR_SUITES_EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(QUOR_SUITES_TIMEOUT [==[${arg_TIMEOUT}]==])
set(QUOR_SUITES_DIRECTORY [==[${arg_WORKING_DIRECTORY}]==])
set(QUOR_SUITES_LISTED [==[${listed}]==])
include([==[${QUOR_TEST_SUITES_SCRIPT}]==])
quor_write_test_suites()
include([==[${listed}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${loader})
endfunction()

# Run by CTest through the loader above: (re)writes the list of suites when the program is newer.
function(quor_write_test_suites)
  if(EXISTS "${QUOR_SUITES_LISTED}" AND NOT "${QUOR_SUITES_PROGRAM}" IS_NEWER_THAN "${QUOR_SUITES_LISTED}")
    return()
  endif()
  if(NOT EXISTS "${QUOR_SUITES_PROGRAM}")
    file(WRITE "${QUOR_SUITES_LISTED}" "add_test([==[${QUOR_SUITES_PROGRAM}_NOT_BUILT]==] ${QUOR_SUITES_PROGRAM}_NOT_BUILT)\n")
    return()
  endif()
  execute_process(COMMAND ${QUOR_SUITES_EMULATOR} "${QUOR_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${QUOR_SUITES_DIRECTORY}" TIMEOUT 120
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${QUOR_SUITES_PROGRAM} failed (${status}):\n${listing}")
  endif()
  set(script "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # Suites start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ...").
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite ${CMAKE_MATCH_1})
      string(APPEND script
             "add_test([==[${suite}]==] ${QUOR_SUITES_EMULATOR} [==[${QUOR_SUITES_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
             "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${QUOR_SUITES_TIMEOUT} "
             "WORKING_DIRECTORY [==[${QUOR_SUITES_DIRECTORY}]==])\n")
    endif()
  endforeach()
  file(WRITE "${QUOR_SUITES_LISTED}" "${script}")
endfunction()
