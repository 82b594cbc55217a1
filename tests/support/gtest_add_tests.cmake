# The test discovery of CMake's GoogleTest module, without the skip pattern it gives every test: ctest applies
# SKIP_REGULAR_EXPRESSION "\[  SKIPPED \]" whatever the exit code, so a failing test whose output holds a
# child's skipped line was reported as skipped. The test mains say a skip by their exit code instead
# (tests/support/skip_code.h), which each discovered test takes as SKIP_RETURN_CODE.
# tests/CMakeLists.txt names this script in place of CMake's (through a file in the build folder that sets
# tk_cmake_discovery to CMake's script); it runs where CMake's would, as the build's step after a test program
# is linked (cmake -P) or inside ctest for DISCOVERY_MODE PRE_TEST.
set(tk_skipped_exit_code 77)

# Takes the pattern out of a file of discovered tests; stops the build where another form of it is left.
function(tk_take_out_skip_pattern file)
  file(READ "${file}" text)
  string(REPLACE "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]" "SKIP_RETURN_CODE ${tk_skipped_exit_code}" text "${text}")
  if(text MATCHES "SKIP_REGULAR_EXPRESSION")
    message(FATAL_ERROR "${file}: CMake's test discovery wrote a skip pattern in a form tests/support/gtest_add_tests.cmake "
                        "does not know; with it a failing test whose output shows a skipped test would pass as skipped")
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

include("${tk_cmake_discovery}")
if(CMAKE_SCRIPT_MODE_FILE)
  # The build's step: CMake's script has just written the file.
  tk_take_out_skip_pattern("${CTEST_FILE}")
else()
  # Inside ctest the caller runs the discovery after including this: CMake's function stays as
  # _gtest_discover_tests_impl.
  function(gtest_discover_tests_impl)
    _gtest_discover_tests_impl(${ARGN})
    cmake_parse_arguments(arg "" "CTEST_FILE" "" ${ARGN})
    tk_take_out_skip_pattern("${arg_CTEST_FILE}")
  endfunction()
endif()
