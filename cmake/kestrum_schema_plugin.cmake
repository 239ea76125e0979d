# kestrum_add_schema_plugin(<express file> [INSTALL])
# Builds kestrum_parse_schema_<lower-case schema name>.so from one EXPRESS file, beside the
# libraries, where the schema registry finds it; with INSTALL it is installed beside the installed
# libraries too. The target is kestrum_schema_<lower-case name>; asking again for a schema that
# already has its target does nothing, so the examples and the tests can each ask for the schemas
# they read.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KESTRUM_EXPRESS_GENERATOR "${PROJECT_SOURCE_DIR}/tools/express_plugin_generator.py")

function(kestrum_add_schema_plugin express)
  cmake_parse_arguments(ARG "INSTALL" "" "" ${ARGN})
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
  set_property(GLOBAL APPEND PROPERTY KESTRUM_SCHEMA_PLUGIN_TARGETS kestrum_schema_${_lower})
  if(ARG_INSTALL)
    # The installed parsing library looks for schema plug-ins in its own folder.
    set_target_properties(kestrum_schema_${_lower} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS kestrum_schema_${_lower} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  # The plug-in's file name comes from the SCHEMA line, read at configure time.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${express}")
endfunction()

# The schemas of the schema folder (KESTRUM_SCHEMA_DIR), when present: built and installed.
function(kestrum_add_schema_folder_plugins)
  file(GLOB _schemas "${KESTRUM_SCHEMA_DIR}/*.exp")
  foreach(_express ${_schemas})
    kestrum_add_schema_plugin("${_express}" INSTALL)
  endforeach()
endfunction()

# The schema of the repository's sample model and test data, built for the examples and the tests
# and never installed, with those of the schema folder.
function(kestrum_add_known_schema_plugins)
  kestrum_add_schema_plugin("${PROJECT_SOURCE_DIR}/tests/plugins/schemas/IFC4X3_TEST.exp")
  kestrum_add_schema_folder_plugins()
endfunction()
