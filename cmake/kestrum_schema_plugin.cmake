# kestrum_add_schema_plugin(<express file>)
# Builds kestrum_parse_schema_<lower-case schema name>.so from one EXPRESS file, beside the
# libraries, where the schema registry finds it. The target is kestrum_schema_<lower-case name>;
# asking again for a schema that already has its target does nothing, so the examples and the
# tests can each ask for the schemas they read.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KESTRUM_EXPRESS_GENERATOR "${PROJECT_SOURCE_DIR}/tools/express_plugin_generator.py")

function(kestrum_add_schema_plugin express)
  file(STRINGS "${express}" _line REGEX "^[ \t]*SCHEMA[ \t]+[A-Za-z0-9_]+" LIMIT_COUNT 1)
  string(REGEX REPLACE "^[ \t]*SCHEMA[ \t]+([A-Za-z0-9_]+).*" "\\1" _name "${_line}")
  if(NOT _name)
    message(FATAL_ERROR "No SCHEMA line in ${express}")
  endif()
  string(TOLOWER "${_name}" _lower)
  if(TARGET kestrum_schema_${_lower})
    return()
  endif()
  set(_source "${CMAKE_CURRENT_BINARY_DIR}/schema_${_lower}.cpp")
  add_custom_command(OUTPUT "${_source}"
    COMMAND Python3::Interpreter "${KESTRUM_EXPRESS_GENERATOR}" "${express}" -o "${_source}"
    DEPENDS "${KESTRUM_EXPRESS_GENERATOR}" "${express}"
    COMMENT "Generating the ${_name} schema plug-in"
    VERBATIM)
  kestrum_add_plugin(kestrum_schema_${_lower} PREFIX parse_schema_ NAME ${_lower} SOURCES "${_source}"
    LINK kestrum_parse)
  # The plug-in's file name comes from the SCHEMA line, read at configure time.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${express}")
endfunction()

# The schemas of the repository's sample model and of the shared schemas folder, when present.
function(kestrum_add_known_schema_plugins)
  kestrum_add_schema_plugin("${PROJECT_SOURCE_DIR}/tests/plugins/schemas/IFC4X3_TEST.exp")
  file(GLOB _shared_schemas "${KESTRUM_SHARED_DIR}/schemas/*.exp")
  foreach(_express ${_shared_schemas})
    kestrum_add_schema_plugin("${_express}")
  endforeach()
endfunction()
