# The project's discovery of a gtest program's tests for ctest, in place of CMake's GoogleTest module: that
# module gives every test the skip pattern "\[  SKIPPED \]", which ctest applies whatever the exit code (a failing
# test whose output holds a child's skipped line passed as skipped), and its way of writing the tests changes
# between CMake releases. Here each test is skipped by its exit code alone (tests/support/skip_code.h), the same
# under every CMake.
#
# tk_discover_tests(target [TEST_PREFIX p] [TEST_FILTER f] [DISCOVERY_TIMEOUT s] [DISCOVERY_MODE POST_BUILD|PRE_TEST]
#                   [NO_PRETTY_VALUES] [PROPERTIES name value ...]):
# a ctest test for each test of the gtest program target (those the gtest filter f selects, else all), named
# p + Suite.Test, where a value-parameterized test's number (Test/0) is replaced by its value unless
# NO_PRETTY_VALUES. The program lists its tests after each link (POST_BUILD, the default) or when ctest reads
# the tests after the program changed (PRE_TEST), within s seconds (60); the properties are taken at every
# configure, so a change of them needs no new link. Each test runs in this folder of the build, with the
# launcher the target's TK_TEST_LAUNCHER property names (the listing too). A program that is not built yet
# shows as the failing test target_NOT_BUILT.
include_guard(GLOBAL)

set(TK_SKIPPED_EXIT_CODE 77)
set(tk_list_gtests_script ${CMAKE_CURRENT_LIST_DIR}/list_gtests.cmake)

# Sets out to a bracket argument that holds text as it is.
function(tk_bracket_argument out text)
  set(level "=")
  # The text with the closing bracket after it: a text that ends in "]=" must not close early either.
  while("${text}]" MATCHES "]${level}]")
    string(APPEND level "=")
  endwhile()
  set(${out} "[${level}[${text}]${level}]" PARENT_SCOPE)
endfunction()

function(tk_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_VALUES" "TEST_PREFIX;TEST_FILTER;DISCOVERY_TIMEOUT;DISCOVERY_MODE"
    "PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tk_discover_tests(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}; "
                        "it takes those listed in tests/support/discovered_tests.cmake")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT arg_DISCOVERY_MODE)
    set(arg_DISCOVERY_MODE POST_BUILD)
  endif()
  if(NOT arg_DISCOVERY_MODE MATCHES "^(POST_BUILD|PRE_TEST)$")
    message(FATAL_ERROR "tk_discover_tests(${target}): DISCOVERY_MODE is POST_BUILD or PRE_TEST, not ${arg_DISCOVERY_MODE}")
  endif()
  list(LENGTH arg_PROPERTIES count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "tk_discover_tests(${target}): PROPERTIES takes pairs of a name and a value")
  endif()

  # A file pair for each call: a program may be discovered twice (with another prefix and filter).
  get_property(calls TARGET ${target} PROPERTY TK_DISCOVERY_CALLS)
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(TARGET ${target} PROPERTY TK_DISCOVERY_CALLS ${calls})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}.discovered.${calls})
  set(include_file ${base}.cmake)
  set(tests_file ${base}.tests.cmake)

  set(exe "$<TARGET_FILE:${target}>")
  set(launcher "$<TARGET_PROPERTY:${target},TK_TEST_LAUNCHER>")
  set(pretty 1)
  if(arg_NO_PRETTY_VALUES)
    set(pretty 0)
  endif()
  # What the listing depends on, as the listing script takes it (TK_ variables).
  set(listing
    TK_EXE "${exe}" TK_LAUNCHER "${launcher}" TK_WORKDIR "${CMAKE_CURRENT_BINARY_DIR}" TK_PREFIX "${arg_TEST_PREFIX}"
    TK_FILTER "${arg_TEST_FILTER}" TK_TIMEOUT "${arg_DISCOVERY_TIMEOUT}" TK_PRETTY_VALUES ${pretty}
    TK_TESTS_FILE "${tests_file}")

  set(sets)
  set(defines)
  unset(variable)
  foreach(item IN LISTS listing)
    if(NOT DEFINED variable)
      set(variable ${item})
      continue()
    endif()
    tk_bracket_argument(quoted "${item}")
    string(APPEND sets "    set(${variable} ${quoted})\n")
    list(APPEND defines -D "${variable}=${item}")
    unset(variable)
  endforeach()

  set(props "WORKING_DIRECTORY")
  tk_bracket_argument(quoted "${CMAKE_CURRENT_BINARY_DIR}")
  string(APPEND props " ${quoted} SKIP_RETURN_CODE ${TK_SKIPPED_EXIT_CODE}")
  unset(name)
  foreach(item IN LISTS arg_PROPERTIES)
    if(NOT DEFINED name)
      set(name "${item}")
      if(name MATCHES "^SKIP_(REGULAR_EXPRESSION|RETURN_CODE)$")
        message(FATAL_ERROR "tk_discover_tests(${target}): ${name} is not for the PROPERTIES: discovered tests are skipped "
                            "by exit code ${TK_SKIPPED_EXIT_CODE} alone")
      endif()
      continue()
    endif()
    # A list value (ENVIRONMENT A=1;B=2) stays one argument, which ctest reads as the list it is.
    tk_bracket_argument(quoted "${item}")
    string(APPEND props " ${name} ${quoted}")
    unset(name)
  endforeach()
  tk_bracket_argument(q_exe "${exe}")
  tk_bracket_argument(q_launcher "${launcher}")
  tk_bracket_argument(q_tests "${tests_file}")
  tk_bracket_argument(q_script "${tk_list_gtests_script}")
  string(CONCAT text "# The tests of ${target} (tests/support/discovered_tests.cmake), named in ${tests_file}.\n"
           "function(tk_discovered_test name filter)\n"
           "  add_test(\"\${name}\" $<$<BOOL:${launcher}>:${q_launcher} >${q_exe} \"--gtest_filter=\${filter}\"\n"
           "           --gtest_also_run_disabled_tests)\n"
           "  set_tests_properties(\"\${name}\" PROPERTIES ${props})\n"
           "endfunction()\n"
           "if(EXISTS ${q_exe})\n")
  if(arg_DISCOVERY_MODE STREQUAL "PRE_TEST")
    string(APPEND text "  if(NOT EXISTS ${q_tests} OR NOT ${q_tests} IS_NEWER_THAN ${q_exe}\n"
                       "     OR NOT ${q_tests} IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
                       "${sets}"
                       "    include(${q_script})\n"
                       "  endif()\n")
  endif()
  string(APPEND text "  include(${q_tests})\n"
                     "else()\n"
                     "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
                     "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})

  if(arg_DISCOVERY_MODE STREQUAL "POST_BUILD")
    add_custom_command(TARGET ${target} POST_BUILD
      BYPRODUCTS ${tests_file}
      COMMAND ${CMAKE_COMMAND} ${defines} -P ${tk_list_gtests_script}
      VERBATIM)
  endif()
endfunction()
