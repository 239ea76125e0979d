# kestrum_add_plugin(<target> PREFIX <prefix> NAME <name> SOURCES <src>...
#                    [LINK <lib>...] [OUTPUT_DIRECTORY <dir>])
# Builds a plug-in library named kestrum_<prefix><name>.so. Without OUTPUT_DIRECTORY it
# lands beside the libraries, where the default plug-in search finds it.
function(kestrum_add_plugin target)
  cmake_parse_arguments(ARG "" "PREFIX;NAME;OUTPUT_DIRECTORY" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${KESTRUM_LIBRARY_OUTPUT_DIR}")
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME "kestrum_${ARG_PREFIX}${ARG_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  target_link_libraries(${target} PRIVATE kestrum_plugin ${ARG_LINK})
  # The test programs load plug-ins at run time, so building them must build every plug-in first.
  set_property(GLOBAL APPEND PROPERTY KESTRUM_PLUGIN_TARGETS ${target})
endfunction()
