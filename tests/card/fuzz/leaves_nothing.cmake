# Runs a card fuzzer for a few inputs with a temporary folder of its own, which must be empty after:
# the fuzzer's scratch folder goes at its exit. cmake -DFUZZER=... -DSEEDS=... -DTMP=... -P this file.
file(REMOVE_RECURSE ${TMP})
file(MAKE_DIRECTORY ${TMP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${TMP} ${FUZZER} -runs=3 ${SEEDS}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
file(GLOB left LIST_DIRECTORIES true ${TMP}/*)
file(REMOVE_RECURSE ${TMP})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}):\n${err}")
endif()
if(left)
  message(FATAL_ERROR "${FUZZER} left in its temporary folder: ${left}")
endif()
