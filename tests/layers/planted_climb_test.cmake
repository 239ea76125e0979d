# The layer check must catch a climb: on a copy of the libraries' sources where a base/ file of the
# parsing library includes a store/ header, it must fail and name exactly that include.
set(_copy "${WORK_DIR}/sources")
file(REMOVE_RECURSE "${_copy}")
foreach(_folder plugin/include parse/src parse/include geometry/src geometry/include)
  get_filename_component(_parent "${_copy}/${_folder}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${_folder}" DESTINATION "${_parent}")
endforeach()
file(APPEND "${_copy}/parse/src/base/exception.cpp" "#include \"store/instance_keys.h\"\n")

execute_process(COMMAND "${PYTHON}" "${SCRIPT}" --root "${_copy}"
  RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _errors)
if(NOT _result EQUAL 1)
  message(FATAL_ERROR "the check ended with ${_result}, not 1:\n${_output}${_errors}")
endif()
if(NOT _output MATCHES "^parse/src/base/exception\\.cpp:[0-9]+: base/ includes \"store/instance_keys\\.h\" of store/\n$")
  message(FATAL_ERROR "the check did not name the planted include alone:\n${_output}${_errors}")
endif()
