# Registers a test binary's tests with CTest in small batches: every test of a batch runs in one
# process, one batch per suite or per few tests of a suite. A sanitized test binary spends about
# two seconds of processor time starting and stopping, which one process per test paid for every
# one of several hundred tests.
#
#   cmake -D BINARY=<test binary> -D OUTPUT=<file to write> -D BATCH=<tests per process>
#         -D TIMEOUT=<seconds per test> -D WORKDIR=<directory the tests run in>
#         [-D LOCK=<resource lock>] -P gtest_batches.cmake
execute_process(COMMAND "${BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${status}):\n${listing}")
endif()
# Drop the parameter notes ("  # GetParam() = ...") before the listing is split into lines.
string(REGEX REPLACE "[ \t]+#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
set(suite "")
set(batch "")
set(count 0)
set(number 0)

macro(flush_batch)
  if(count GREATER 0)
    math(EXPR number "${number} + 1")
    list(JOIN batch ":" filter)
    string(REGEX REPLACE "\\.$" "" name "${suite}")
    math(EXPR seconds "${TIMEOUT} * ${count}")
    string(APPEND script "add_test([==[${name}#${number}]==] [==[${BINARY}]==] "
                         "[==[--gtest_filter=${filter}]==])\n")
    string(APPEND script "set_tests_properties([==[${name}#${number}]==] PROPERTIES TIMEOUT "
                         "${seconds} WORKING_DIRECTORY [==[${WORKDIR}]==]")
    if(LOCK)
      string(APPEND script " RESOURCE_LOCK ${LOCK}")
    endif()
    string(APPEND script ")\n")
  endif()
  set(batch "")
  set(count 0)
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ ]+)$")
    list(APPEND batch "${suite}${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(count EQUAL BATCH)
      flush_batch()
    endif()
  elseif(line MATCHES "^([^ ]+)$")
    set(next_suite "${CMAKE_MATCH_1}")
    flush_batch()
    set(suite "${next_suite}")
    set(number 0)
  endif()
endforeach()
flush_batch()
file(WRITE "${OUTPUT}" "${script}")
