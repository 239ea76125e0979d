# kestrum_add_library(<name> [PUBLIC_LINK <lib>...] [PRIVATE_LINK <lib>...] [PRECOMPILED <header>...])
# One shared library per folder: headers in <folder>/include, sources anywhere below <folder>/src.
function(kestrum_add_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LINK;PRIVATE_LINK;PRECOMPILED" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(kestrum_${name} SHARED ${_sources})
  add_library(Kestrum::${name} ALIAS kestrum_${name})
  # Installed side by side, the libraries find each other without any set-up.
  set_target_properties(kestrum_${name} PROPERTIES EXPORT_NAME ${name} INSTALL_RPATH "$ORIGIN")
  target_include_directories(kestrum_${name}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${KESTRUM_GENERATED_INCLUDE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src
      # How every library's calls and threads keep cancellation off: kept in the bottom library's
      # threads/ folder, which the layer check lets any part include.
      ${PROJECT_SOURCE_DIR}/plugin/src)
  # The public headers need C++20; programs using the installed package inherit that.
  target_compile_features(kestrum_${name} PUBLIC cxx_std_20)
  target_link_libraries(kestrum_${name} PUBLIC ${ARG_PUBLIC_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  # The instrumented builds parse the same standard and third-party headers in every source again,
  # which takes up much of their time; they parse them once. Only there: the release build compiles
  # every source on its own includes, so a source that forgets one still fails to build.
  if(ARG_PRECOMPILED AND (KESTRUM_SANITIZE OR KESTRUM_SANITIZE_THREAD OR KESTRUM_FUZZ))
    target_precompile_headers(kestrum_${name} PRIVATE ${ARG_PRECOMPILED})
  endif()
  # Built once from scratch, as CI's builds are, a library compiles fastest in batches of sources;
  # the check of sources compiled alone (KESTRUM_CHECK_INCLUDES) then compiles each source alone, as
  # every other build does.
  if(KESTRUM_UNITY_LIBRARIES)
    set_target_properties(kestrum_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  kestrum_check_sources_alone(kestrum_${name} ${_sources})
endfunction()
