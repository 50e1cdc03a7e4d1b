# Run after a test program is built: lists its tests and writes a CTest file that runs each
# suite in one process. Called as
#   cmake -DPROGRAM=… -DTARGET=… -DOUTPUT=… -P gtest_suites.cmake
# A program whose suites share nothing in the process (no children, no environment changes)
# pays its start-up once per suite instead of once per test.

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed: ${status}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suites stand at the start of a line and end with "."; their tests are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TARGET}:${suite}")
    string(APPEND script "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
