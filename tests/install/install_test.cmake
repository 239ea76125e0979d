# Run with cmake -P; see CMakeLists.txt beside this file for the variables it is given.
file(REMOVE_RECURSE "${WORK_DIR}")
set(_prefix "${WORK_DIR}/prefix")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${KESTRUM_BUILD_DIR}" --prefix "${_prefix}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_COMPILER_LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "-DFIRST_PROGRAM_SOURCE=${FIRST_PROGRAM_SOURCE}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# Nothing set up: no library path, so the installed libraries and plug-ins must find each other.
set(_bare "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH)
execute_process(COMMAND ${_bare} "${WORK_DIR}/build/kestrum_consumer" "${_prefix}/${LIBRARY_DIR}" ${SAMPLE_FILE}
  COMMAND_ERROR_IS_FATAL ANY)
if(SAMPLE_FILE)
  execute_process(COMMAND ${_bare} "${WORK_DIR}/build/first_program" "${SAMPLE_FILE}" "${WORK_DIR}/first_program.ifc"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
# Eigen out of reach: a program of the parsing library alone configures and runs without it.
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PARSE_CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/parse_build"
    -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=TRUE"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_COMPILER_LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/parse_build" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${_bare} "${WORK_DIR}/parse_build/kestrum_parse_consumer" COMMAND_ERROR_IS_FATAL ANY)
if(WITH_EXAMPLES AND SAMPLE_FILE)
  execute_process(COMMAND ${_bare} "${_prefix}/${BINARY_DIR}/kestrum_info" "${SAMPLE_FILE}"
    OUTPUT_VARIABLE _info COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _info MATCHES "status: 0\nschema: IFC4X3_ADD2\n")
    message(FATAL_ERROR "the installed kestrum_info read:\n${_info}")
  endif()
endif()
if(EXISTS "${_prefix}/${LIBRARY_DIR}/kestrum_parse_schema_ifc4x3_test.so")
  message(FATAL_ERROR "the test schema plug-in was installed")
endif()
