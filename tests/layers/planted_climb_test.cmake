# The layer check must catch a climb in every form an include can take: on a copy of the libraries'
# sources where base/ files of the parsing library reach a store/ header by a quoted name, by a name
# in angle brackets, through a path that climbs out of base/, and from a header with another
# extension, it must fail and name exactly these includes. A climb of the geometry library that
# closes a cycle the check does not allow is named, and so is that cycle.
set(_copy "${WORK_DIR}/sources")
file(REMOVE_RECURSE "${_copy}")
foreach(_folder plugin/src plugin/include parse/src parse/include geometry/src geometry/include)
  get_filename_component(_parent "${_copy}/${_folder}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${_folder}" DESTINATION "${_parent}")
endforeach()
set(_base "${_copy}/parse/src/base")
file(APPEND "${_base}/exception.cpp" "#include \"store/instance_keys.h\"\n")
file(APPEND "${_base}/utilities.cpp" "#include <store/instance_keys.h>\n")
file(APPEND "${_base}/version.cpp" "#include \"base/../store/instance_keys.h\"\n")
file(WRITE "${_base}/sneak.hpp" "#pragma once\n#include \"store/instance_keys.h\"\n")
file(APPEND "${_copy}/geometry/src/taxonomy/box.cpp" "#include \"kestrum/settings.h\"\n")

execute_process(COMMAND "${PYTHON}" "${SCRIPT}" --root "${_copy}" --configured-root "${SOURCE_DIR}"
    --includes "parse=${PARSE_INCLUDES}" "geometry=${GEOMETRY_INCLUDES}"
  RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _errors)
if(NOT _result EQUAL 1)
  message(FATAL_ERROR "the check ended with ${_result}, not 1:\n${_output}${_errors}")
endif()
# The cycles found come first; then one line per planted include, in the order of the files, and the
# cycles that differ from the allowed ones.
string(REGEX REPLACE "^([^\n]* depend on each other through the climbs [^\n]*\n)+" "" _problems "${_output}")
set(_expected
  "parse/src/base/exception\\.cpp:[0-9]+: base/ includes \"store/instance_keys\\.h\" of store/"
  "parse/src/base/sneak\\.hpp:2: base/ includes \"store/instance_keys\\.h\" of store/"
  "parse/src/base/utilities\\.cpp:[0-9]+: base/ includes <store/instance_keys\\.h> of store/"
  "parse/src/base/version\\.cpp:[0-9]+: base/ includes \"base/\\.\\./store/instance_keys\\.h\" of store/"
  "geometry/src/taxonomy/box\\.cpp:[0-9]+: taxonomy/ includes \"kestrum/settings\\.h\" of conversion/"
  "geometry/src/: the climbs join taxonomy, construction, conversion, kernel, tree, registries into a cycle not allowed"
  "geometry/src/: construction, conversion, kernel, tree, registries are allowed to form a cycle, but do not")
string(JOIN "\n" _expected ${_expected})
if(NOT _problems MATCHES "^${_expected}\n$")
  message(FATAL_ERROR "the check did not name the planted includes alone:\n${_output}${_errors}")
endif()
