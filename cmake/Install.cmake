# Installs the shared library, both headers, a CMake package and a pkg-config
# file. Boost is used for its headers only, at build time: nothing installed
# refers to it.
include(CMakePackageConfigHelpers)

install(TARGETS TarnwellMessageBroker EXPORT TarnwellMessageBrokerTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/TarnwellMessageBroker.h include/TarnwellMessageBroker.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(packageDir ${CMAKE_INSTALL_LIBDIR}/cmake/TarnwellMessageBroker)
install(EXPORT TarnwellMessageBrokerTargets NAMESPACE TarnwellMessageBroker:: DESTINATION ${packageDir})
configure_package_config_file(cmake/TarnwellMessageBrokerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfig.cmake INSTALL_DESTINATION ${packageDir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfigVersion.cmake
        DESTINATION ${packageDir})

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH TMB_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/TarnwellMessageBroker.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBroker.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBroker.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
