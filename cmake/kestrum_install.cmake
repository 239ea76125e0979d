include(CMakePackageConfigHelpers)

install(TARGETS kestrum_plugin kestrum_parse
  EXPORT KestrumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# In an export of its own, which the package loads only when Eigen is there: a program of the parsing
# library alone needs no Eigen.
install(TARGETS kestrum_geometry
  EXPORT KestrumGeometryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(_lib plugin parse geometry)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${_lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()
install(DIRECTORY ${KESTRUM_GENERATED_INCLUDE_DIR}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT KestrumTargets NAMESPACE Kestrum:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrum)
install(EXPORT KestrumGeometryTargets NAMESPACE Kestrum:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrum)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KestrumConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KestrumConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrum)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestrumConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestrumConfig.cmake ${CMAKE_BINARY_DIR}/KestrumConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrum)
