cmake_minimum_required(VERSION 3.25)
# kestrum_geom converts with the tests' stand-in plug-ins, so it is built only with the tests: the
# project configured with them off has kestrum_info and no kestrum_geom. The targets are read from
# the build's code model, which CMake writes when asked for it before configuring.
file(REMOVE_RECURSE "${WORK_DIR}")
file(WRITE "${WORK_DIR}/.cmake/api/v1/query/codemodel-v2" "")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DKESTRUM_SHARED_DIR=${SHARED_DIR}" -DKESTRUM_BUILD_TESTS=OFF
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB _code_model "${WORK_DIR}/.cmake/api/v1/reply/codemodel-v2-*.json")
file(READ "${_code_model}" _code_model)
string(JSON _targets GET "${_code_model}" configurations 0 targets)
string(JSON _count LENGTH "${_targets}")
math(EXPR _last "${_count} - 1")
set(_names "")
foreach(_index RANGE ${_last})
  string(JSON _name GET "${_targets}" ${_index} name)
  list(APPEND _names ${_name})
endforeach()
if(NOT "kestrum_info" IN_LIST _names OR "kestrum_geom" IN_LIST _names)
  message(FATAL_ERROR "with the tests off, the build's targets are: ${_names}")
endif()
