# kestrum_write_test_suites(PROGRAM <program> WORKING_DIRECTORY <dir> OUTPUT <file>
#                           [CONCURRENCY_PROPERTIES <property> <value>...] [EVERY_TEST_FIXTURE <fixture>]
#                           [EVERY_TEST_ENVIRONMENT <change>...] [COSTS <suite>=<seconds>...])
# Run by ctest through the include file of kestrum_add_test_suites: asks the test program for its
# tests and writes <file>, which adds one test per suite. Each suite requires <fixture> and has its
# environment changed by the <change>s (as ENVIRONMENT_MODIFICATION); a suite named in COSTS has that COST.
function(kestrum_write_test_suites)
  cmake_parse_arguments(ARG "" "PROGRAM;WORKING_DIRECTORY;OUTPUT;EVERY_TEST_FIXTURE"
    "CONCURRENCY_PROPERTIES;EVERY_TEST_ENVIRONMENT;COSTS" ${ARGN})
  execute_process(COMMAND "${ARG_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    OUTPUT_VARIABLE _output ERROR_VARIABLE _errors RESULT_VARIABLE _result TIMEOUT 60)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${ARG_PROGRAM} failed (${_result}):\n${_output}${_errors}")
  endif()
  set(_script "")
  string(REPLACE "\n" ";" _lines "${_output}")
  foreach(_line IN LISTS _lines)
    # A suite's line is its name and a dot, a typed suite's followed by its type; the tests' lines
    # below it are indented.
    if(NOT _line MATCHES "^([^ .#]+)\\.( +#.*)?$")
      continue()
    endif()
    set(_suite "${CMAKE_MATCH_1}")
    set(_properties WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
    if(_suite MATCHES "_concurrency$")
      list(APPEND _properties LABELS concurrency ${ARG_CONCURRENCY_PROPERTIES})
    endif()
    if(ARG_EVERY_TEST_FIXTURE)
      list(APPEND _properties FIXTURES_REQUIRED "${ARG_EVERY_TEST_FIXTURE}")
    endif()
    foreach(_cost IN LISTS ARG_COSTS)
      if(_cost MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL _suite)
        list(APPEND _properties COST "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(APPEND _script "add_test([==[${_suite}]==] [==[${ARG_PROGRAM}]==] [==[--gtest_filter=${_suite}.*]==])\n")
    string(APPEND _script "set_tests_properties([==[${_suite}]==] PROPERTIES")
    foreach(_word IN LISTS _properties)
      string(APPEND _script " [==[${_word}]==]")
    endforeach()
    if(ARG_EVERY_TEST_ENVIRONMENT)
      # The changes as one word of the script, a list.
      string(APPEND _script " ENVIRONMENT_MODIFICATION [==[${ARG_EVERY_TEST_ENVIRONMENT}]==]")
    endif()
    string(APPEND _script ")\n")
  endforeach()
  file(WRITE "${ARG_OUTPUT}" "${_script}")
endfunction()
