# kestrum_add_test_suites(<target> WORKING_DIRECTORY <dir> [CONCURRENCY_PROPERTIES <property> <value>...]
#                         [COSTS <suite>=<seconds>...])
# One test per GoogleTest suite of the test program <target>, named after the suite and running
# its tests in one process: a process of an instrumented test program spends most of a short test's
# time starting and ending. The suites are listed by the program itself when ctest starts, so that
# parameterised and typed suites are found as they are instantiated. Suites named *_concurrency
# carry the label "concurrency" and the CONCURRENCY_PROPERTIES. Where the caller set them, every
# suite requires the fixture KESTRUM_EVERY_TEST_FIXTURE and has its environment changed by the list
# KESTRUM_EVERY_TEST_ENVIRONMENT, as the caller's other tests. A suite given a cost starts before the
# cheaper tests in a run without the times of an earlier one.
set(KESTRUM_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/kestrum_test_suites_listing.cmake")

function(kestrum_add_test_suites target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "CONCURRENCY_PROPERTIES;COSTS" ${ARGN})
  set(_listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  set(_environment "")
  foreach(_change IN LISTS KESTRUM_EVERY_TEST_ENVIRONMENT)
    string(APPEND _environment " [==[${_change}]==]")
  endforeach()
  # Written again only when the program is newer than its listing.
  string(CONCAT _content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${_listing}]==] OR NOT [==[${_listing}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==]\n"
    "     OR NOT [==[${_listing}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${KESTRUM_TEST_SUITES_SCRIPT}]==])\n"
    "    kestrum_write_test_suites(\n"
    "      PROGRAM [==[$<TARGET_FILE:${target}>]==]\n"
    "      WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]\n"
    "      OUTPUT [==[${_listing}]==]\n"
    "      CONCURRENCY_PROPERTIES [==[${ARG_CONCURRENCY_PROPERTIES}]==]\n"
    "      COSTS [==[${ARG_COSTS}]==]\n"
    "      EVERY_TEST_FIXTURE [==[${KESTRUM_EVERY_TEST_FIXTURE}]==]\n"
    "      EVERY_TEST_ENVIRONMENT${_environment})\n"
    "  endif()\n"
    "  include([==[${_listing}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${_include}" CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
