# Installs the shared libraries, their headers, a CMake package and
# pkg-config files. Boost is used for its headers only, at build time:
# nothing installed refers to it.
#
# Every file belongs to one of seven components, which are also the Debian
# packages (cmake/Packaging.cmake): broker, bridge, nats_bridge and
# bridge_common (the shared objects a program runs with), broker_dev,
# bridge_dev and nats_bridge_dev (what building against them needs). Each
# bridge has its own targets file, so the CMake package works with or
# without it: they are the package's components MqttBridge and NatsBridge.
# The bridges' common library (bridges/shared) has no header and no .so
# link, only its shared object (SONAME libTarnwellBridgeCommon.so.<major>)
# and a targets file of its own, which lets CMake find it when a program
# links a bridge (the bridges need it; programs never link it themselves).
include(CMakePackageConfigHelpers)

install(TARGETS TarnwellMessageBroker EXPORT TarnwellMessageBrokerTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT broker NAMELINK_COMPONENT broker_dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT broker_dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT broker
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/TarnwellMessageBroker.h include/TarnwellMessageBroker.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT broker_dev)

set(packageDir ${CMAKE_INSTALL_LIBDIR}/cmake/TarnwellMessageBroker)
install(EXPORT TarnwellMessageBrokerTargets NAMESPACE TarnwellMessageBroker:: DESTINATION ${packageDir}
        COMPONENT broker_dev)
configure_package_config_file(cmake/TarnwellMessageBrokerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfig.cmake INSTALL_DESTINATION ${packageDir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBrokerConfigVersion.cmake
        DESTINATION ${packageDir} COMPONENT broker_dev)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH TMB_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/TarnwellMessageBroker.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBroker.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMessageBroker.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT broker_dev)

if(TARGET TarnwellBridgeCommon)
  install(TARGETS TarnwellBridgeCommon EXPORT TarnwellBridgeCommonTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT bridge_common NAMELINK_SKIP)
  # With the broker's CMake package: both bridges' -dev packages need it,
  # and the package includes it only when a bridge's targets file is there.
  install(EXPORT TarnwellBridgeCommonTargets NAMESPACE TarnwellMessageBroker:: DESTINATION ${packageDir}
          COMPONENT broker_dev)
endif()
if(TARGET TarnwellMqttBridge)
  install(TARGETS TarnwellMqttBridge EXPORT TarnwellMqttBridgeTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT bridge NAMELINK_COMPONENT bridge_dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES bridges/mqtt/include/TarnwellMqttBridge.h bridges/mqtt/include/TarnwellMqttBridge.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT bridge_dev)
  install(EXPORT TarnwellMqttBridgeTargets NAMESPACE TarnwellMessageBroker:: DESTINATION ${packageDir}
          COMPONENT bridge_dev)
  configure_file(cmake/TarnwellMqttBridge.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMqttBridge.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellMqttBridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT bridge_dev)
endif()
if(TARGET TarnwellNatsBridge)
  install(TARGETS TarnwellNatsBridge EXPORT TarnwellNatsBridgeTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nats_bridge NAMELINK_COMPONENT nats_bridge_dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES bridges/nats/include/TarnwellNatsBridge.h bridges/nats/include/TarnwellNatsBridge.hpp
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT nats_bridge_dev)
  install(EXPORT TarnwellNatsBridgeTargets NAMESPACE TarnwellMessageBroker:: DESTINATION ${packageDir}
          COMPONENT nats_bridge_dev)
  configure_file(cmake/TarnwellNatsBridge.pc.in ${CMAKE_CURRENT_BINARY_DIR}/TarnwellNatsBridge.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarnwellNatsBridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT nats_bridge_dev)
endif()
