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
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# Nothing set up: no library path, so the installed libraries and plug-ins must find each other.
set(_bare "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH)
execute_process(COMMAND ${_bare} "${WORK_DIR}/build/kestrum_consumer" "${_prefix}/${LIBRARY_DIR}" ${SAMPLE_FILE}
  COMMAND_ERROR_IS_FATAL ANY)

# The README's own project: its CMakeLists.txt beside its first program, and its snippets.
set(_compiler_settings
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_COMPILER_LAUNCHER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
file(COPY "${FIRST_PROGRAM_PROJECT}" "${FIRST_PROGRAM_SOURCE}" DESTINATION "${WORK_DIR}/first_program")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/first_program" -B "${WORK_DIR}/first_program/build"
    -G "${GENERATOR}" ${_compiler_settings}
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/first_program/build" OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SNIPPETS_SOURCE_DIR}" -B "${WORK_DIR}/snippets_build" -G "${GENERATOR}"
    ${_compiler_settings} "-DSNIPPET_DIR=${SNIPPET_DIR}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/snippets_build" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
if(SAMPLE_FILE)
  execute_process(COMMAND ${_bare} "${WORK_DIR}/first_program/build/first_program" "${SAMPLE_FILE}"
    "${WORK_DIR}/first_program.ifc" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${WORK_DIR}/snippets_run")
  execute_process(COMMAND ${_bare} "${WORK_DIR}/snippets_build/readme_snippets" "${SAMPLE_FILE}" "${WORK_DIR}/snippets_run"
    COMMAND_ERROR_IS_FATAL ANY)
endif()

# The package is of version 0.1: another minor version, or a major version alone, is refused.
foreach(_version 0 0.2)
  file(WRITE "${WORK_DIR}/version_${_version}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)\n"
    "project(KestrumVersionConsumer LANGUAGES CXX)\nfind_package(Kestrum ${_version} REQUIRED COMPONENTS parse)\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/version_${_version}" -B "${WORK_DIR}/version_${_version}/build"
      -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${_prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _errors)
  if(_result EQUAL 0 OR NOT _errors MATCHES "compatible with requested version")
    message(FATAL_ERROR "find_package(Kestrum ${_version}) ended with ${_result}:\n${_output}${_errors}")
  endif()
endforeach()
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
# Asked for by name, the geometry component fails without Eigen, and says that Eigen is missing. Eigen
# is made missing by ignoring its folder: a package disabled outright would fail for that reason.
file(WRITE "${WORK_DIR}/geometry_consumer/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)\n"
  "project(KestrumGeometryConsumer LANGUAGES CXX)\nfind_package(Kestrum REQUIRED COMPONENTS geometry)\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK_DIR}/geometry_consumer" -B "${WORK_DIR}/geometry_build"
    -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${_prefix}"
    "-DCMAKE_IGNORE_PATH=${EIGEN3_DIR}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _errors)
if(_result EQUAL 0 OR NOT _errors MATCHES "Eigen3")
  message(FATAL_ERROR "the geometry component without Eigen ended with ${_result}:\n${_output}${_errors}")
endif()
if(WITH_EXAMPLES)
  # The installed program has no sample model to fall back on: without a FILE it says so and shows
  # its usage, which asks for one.
  execute_process(COMMAND ${_bare} "${_prefix}/${BINARY_DIR}/kestrum_info"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _info ERROR_VARIABLE _usage)
  if(NOT _result EQUAL 2 OR NOT _info STREQUAL "" OR NOT _usage STREQUAL
     "kestrum_info: no FILE given\nusage: kestrum_info [--lazy] [--paged] [--write OUT] FILE\n       kestrum_info --store DIR [--write OUT] [FILE]\n")
    message(FATAL_ERROR "the installed kestrum_info without FILE ended with ${_result}:\n${_info}${_usage}")
  endif()
endif()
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
