# Writes the file of a gtest program's tests, TK_TESTS_FILE, from the program's own list of them
# (--gtest_list_tests): a tk_discovered_test(name filter) for each, which the file that includes it defines
# (tests/support/discovered_tests.cmake, which also says how tests are named). Run with cmake -P as the step
# after the program is linked, or included by ctest; the TK_ variables that file sets say what to list.
include(${CMAKE_CURRENT_LIST_DIR}/discovered_tests.cmake)

function(tk_list_gtests)
  if(NOT EXISTS "${TK_EXE}")
    message(FATAL_ERROR "the test program ${TK_EXE} is not there to list its tests: build it first")
  endif()
  set(filter)
  if(TK_FILTER)
    set(filter "--gtest_filter=${TK_FILTER}")
  endif()
  execute_process(COMMAND ${TK_LAUNCHER} "${TK_EXE}" --gtest_list_tests ${filter}
    WORKING_DIRECTORY "${TK_WORKDIR}"
    TIMEOUT ${TK_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result STREQUAL "0")
    message(FATAL_ERROR "${TK_EXE} --gtest_list_tests ${filter} failed (${result}) in ${TK_WORKDIR}:\n${output}${errors}")
  endif()

  set(text "# Written by tests/support/list_gtests.cmake from ${TK_EXE} --gtest_list_tests ${filter}\n")
  set(count 0)
  set(suite)
  # Line by line without CMake lists, which a ';' or '[' in a parameter's value would split or join.
  while(NOT output STREQUAL "")
    string(FIND "${output}" "\n" end)
    if(end EQUAL -1)
      set(line "${output}")
      set(output "")
    else()
      string(SUBSTRING "${output}" 0 ${end} line)
      math(EXPR end "${end} + 1")
      string(SUBSTRING "${output}" ${end} -1 output)
    endif()
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
      continue()
    endif()
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      # "Suite." or "Instances/Suite.", with a type parameter's comment for a typed suite.
      set(suite "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT line MATCHES "^  ([^ ]+)( +#.*)?$" OR suite STREQUAL "")
      message(FATAL_ERROR "${TK_EXE} --gtest_list_tests ${filter} wrote a line that is no suite or test of gtest's "
                          "listing (a test program writes nothing else on standard output when it lists its tests):\n${line}")
    endif()
    set(test "${CMAKE_MATCH_1}")
    set(pretty_suite "${suite}")
    set(pretty_test "${test}")
    # gtest numbers a value-parameterized test (Test/0) unless the suite names its values: the value is the name.
    if(TK_PRETTY_VALUES AND line MATCHES "# *GetParam\\(\\) = (.*)$")
      set(value "${CMAKE_MATCH_1}")
      if(pretty_test MATCHES "^(.*)/[0-9]+$")
        set(pretty_test "${CMAKE_MATCH_1}/${value}")
      endif()
    endif()
    set(disabled OFF)
    if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
      set(disabled ON)
      string(REGEX REPLACE "^DISABLED_" "" pretty_suite "${pretty_suite}")
      string(REGEX REPLACE "^DISABLED_" "" pretty_test "${pretty_test}")
    endif()
    tk_bracket_argument(name "${TK_PREFIX}${pretty_suite}.${pretty_test}")
    tk_bracket_argument(gtest_name "${suite}.${test}")
    string(APPEND text "tk_discovered_test(${name} ${gtest_name})\n")
    if(disabled)
      string(APPEND text "set_tests_properties(${name} PROPERTIES DISABLED TRUE)\n")
    endif()
    math(EXPR count "${count} + 1")
  endwhile()
  if(count EQUAL 0)
    message(FATAL_ERROR "${TK_EXE} --gtest_list_tests ${filter} lists no test: a filter or a test program that "
                        "registers none would leave its tests out of the suite unseen")
  endif()
  # A file that ctest reads while the next one is written is always whole.
  file(WRITE "${TK_TESTS_FILE}.new" "${text}")
  file(RENAME "${TK_TESTS_FILE}.new" "${TK_TESTS_FILE}")
endfunction()

tk_list_gtests()
