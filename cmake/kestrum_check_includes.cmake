# With KESTRUM_CHECK_INCLUDES, the target kestrum_check_includes compiles the libraries' and test
# programs' sources and the programs' headers alone, syntax only. A build that compiles sources in
# batches lets a source use a header that only another source of its batch includes; a build without
# batches then stops there. Checked alone, a source costs its parsing, not its code generation.
if(KESTRUM_CHECK_INCLUDES)
  add_custom_target(kestrum_check_includes)
endif()

# A source of its own for each of ARGN, which includes that file and nothing else, compiled syntax
# only, as the object library <name> that kestrum_check_includes builds.
function(kestrum_syntax_only_library name)
  set(_sources "")
  foreach(_file ${ARGN})
    get_filename_component(_file "${_file}" ABSOLUTE)
    file(RELATIVE_PATH _stem "${CMAKE_SOURCE_DIR}" "${_file}")
    string(MAKE_C_IDENTIFIER "${_stem}" _stem)
    set(_source "${CMAKE_CURRENT_BINARY_DIR}/${name}/${_stem}.cpp")
    file(CONFIGURE OUTPUT "${_source}" CONTENT "#include \"${_file}\"\n")
    list(APPEND _sources "${_source}")
  endforeach()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_sources})
  # Not the precompiled header: only the sources are syntax only.
  set_source_files_properties(${_sources} PROPERTIES COMPILE_OPTIONS -fsyntax-only)
  add_dependencies(kestrum_check_includes ${name})
endfunction()

# kestrum_check_sources_alone(<target> <source>...)
# Compiles each <source> alone with the settings and the precompiled headers of <target>, as a build
# of <target> without batches does.
function(kestrum_check_sources_alone target)
  if(NOT KESTRUM_CHECK_INCLUDES)
    return()
  endif()
  # CMake never puts a source with settings of its own in a batch: every build compiles it alone.
  set(_batched "")
  foreach(_source ${ARGN})
    get_source_file_property(_definitions "${_source}" COMPILE_DEFINITIONS)
    get_source_file_property(_options "${_source}" COMPILE_OPTIONS)
    if(NOT _definitions AND NOT _options)
      list(APPEND _batched "${_source}")
    endif()
  endforeach()
  kestrum_syntax_only_library(${target}_sources_alone ${_batched})
  foreach(_property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS PRECOMPILE_HEADERS)
    set_property(TARGET ${target}_sources_alone PROPERTY ${_property} "$<TARGET_PROPERTY:${target},${_property}>")
  endforeach()
endfunction()

# kestrum_check_headers_alone(<name> <usage target> <header>...)
# Compiles each <header> as the only include of a source, with the usage requirements of <usage
# target>.
function(kestrum_check_headers_alone name usage)
  if(NOT KESTRUM_CHECK_INCLUDES)
    return()
  endif()
  kestrum_syntax_only_library(${name} ${ARGN})
  # Its usage requirements, not a link: that would build the library first, which a check of syntax
  # does not need.
  foreach(_property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${name} APPEND PROPERTY ${_property} "$<TARGET_PROPERTY:${usage},INTERFACE_${_property}>")
  endforeach()
endfunction()
