# Debian packages (cpack -G DEB; the deb preset), one per install component:
#   libtarnwellmessagebroker1       the broker's shared object (SONAME libTarnwellMessageBroker.so.1)
#   libtarnwellmessagebroker-dev    its headers, .so link, CMake package, pkg-config file, manual pages
#   libtarnwellmqttbridge1          the MQTT bridge's shared object
#   libtarnwellmqttbridge-dev       its headers, .so link, CMake targets, pkg-config file, manual pages
#   libtarnwellnatsbridge1          the NATS bridge's shared object
#   libtarnwellnatsbridge-dev       its headers, .so link, CMake targets, pkg-config file, manual pages
#   libtarnwellbridgecommon1        the bridges' common library (one import registry per process),
#                                   which both bridges need; no -dev package (nothing links it but them)
# Dependencies come from the shared objects (dpkg-shlibdeps) and from the
# packages' own relations; each carries the licence and the changelog in
# /usr/share/doc/<package>, and the runtime packages run ldconfig through
# its trigger.
set(soversion ${PROJECT_VERSION_MAJOR})
set(version ${PROJECT_VERSION})
set(names broker libtarnwellmessagebroker${soversion} broker_dev libtarnwellmessagebroker-dev)
if(TARGET TarnwellBridgeCommon)
  list(APPEND names bridge_common libtarnwellbridgecommon${soversion})
endif()
if(TARGET TarnwellMqttBridge)
  list(APPEND names bridge libtarnwellmqttbridge${soversion} bridge_dev libtarnwellmqttbridge-dev)
endif()
if(TARGET TarnwellNatsBridge)
  list(APPEND names nats_bridge libtarnwellnatsbridge${soversion} nats_bridge_dev libtarnwellnatsbridge-dev)
endif()

# The packaged components only.
set(CPACK_COMPONENTS_ALL)
foreach(i RANGE 0 100 2)
  list(LENGTH names count)
  if(i GREATER_EQUAL count)
    break()
  endif()
  list(GET names ${i} component)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwellmessagebroker)
set(CPACK_PACKAGE_VERSION ${version})
set(CPACK_PACKAGE_VENDOR "TarnwellMessageBroker developers")
set(TMB_PACKAGE_MAINTAINER "TarnwellMessageBroker developers <packages@tarnwell.example.org>"
    CACHE STRING "The Debian packages' maintainer: a name and a mail address")
set(CPACK_PACKAGE_CONTACT "${TMB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bridges link the broker and the common library, which are not
# installed while the packages are built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/bridges/shared)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(summary_broker "in-process publish/subscribe message broker")
set(summary_broker_dev "in-process publish/subscribe message broker - development files")
set(summary_bridge "MQTT 5 bridge for the Tarnwell message broker")
set(summary_bridge_dev "MQTT 5 bridge for the Tarnwell message broker - development files")
set(summary_nats_bridge "NATS bridge for the Tarnwell message broker")
set(summary_nats_bridge_dev "NATS bridge for the Tarnwell message broker - development files")
set(summary_bridge_common "common library of the Tarnwell message broker's bridges")
# CPack indents the long description and turns empty lines into " .".
set(about_broker "TarnwellMessageBroker passes messages between the parts of one process:
hierarchical topics with prefix matching, a queue, one delivery thread that
calls subscriber callbacks in order, a watchdog, an error handler, a logger
and UUIDs, behind a C interface of ten functions.")
set(about_bridge "TarnwellMqttBridge joins the message brokers of several processes through
an MQTT 5 broker: chosen local topics go out, chosen MQTT topics come in.")
set(about_nats_bridge "TarnwellNatsBridge joins the message brokers of several processes through
a NATS cluster, in core NATS (at most once) or JetStream (at least once,
duplicates dropped): chosen local topics go out, chosen subjects come in.")
set(about_bridge_common "The MQTT bridge and the NATS bridge of TarnwellMessageBroker share one
import registry per process through this library: one origin id, and no
import of one bridge exported again by another, whichever bridges a process
runs and however it loads them.")
set(CPACK_DEBIAN_BROKER_DESCRIPTION "${summary_broker}\n${about_broker}\n\nThis package holds the shared library.")
set(CPACK_DEBIAN_BROKER_DEV_DESCRIPTION "${summary_broker_dev}\n${about_broker}\n
This package holds the headers (C and C++), the CMake package, the
pkg-config file and the manual pages.")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "${summary_bridge}\n${about_bridge}\n\nThis package holds the shared library.")
set(CPACK_DEBIAN_BRIDGE_DEV_DESCRIPTION "${summary_bridge_dev}\n${about_bridge}\n
This package holds the headers (C and C++), the CMake targets, the
pkg-config file and the manual pages.")
set(CPACK_DEBIAN_NATS_BRIDGE_DESCRIPTION
    "${summary_nats_bridge}\n${about_nats_bridge}\n\nThis package holds the shared library.")
set(CPACK_DEBIAN_NATS_BRIDGE_DEV_DESCRIPTION "${summary_nats_bridge_dev}\n${about_nats_bridge}\n
This package holds the headers (C and C++), the CMake targets, the
pkg-config file and the manual pages.")
set(CPACK_DEBIAN_BRIDGE_COMMON_DESCRIPTION
    "${summary_bridge_common}\n${about_bridge_common}\n\nThis package holds the shared library, which only the bridges link.")
foreach(component BROKER BRIDGE NATS_BRIDGE BRIDGE_COMMON)
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION libs)
endforeach()
foreach(component BROKER_DEV BRIDGE_DEV NATS_BRIDGE_DEV)
  set(CPACK_DEBIAN_${component}_PACKAGE_SECTION libdevel)
endforeach()
# dpkg-shlibdeps finds libc, libstdc++ and libmosquitto; the packages' own
# libraries are not installed while they are built, so those relations are
# written here.
# The common library's interface is the bridges' own, of one release: a
# bridge needs the common library of its own version (its shlibs file says
# so too), and so two bridges in one process are of one version.
set(CPACK_DEBIAN_BROKER_DEV_PACKAGE_DEPENDS "libtarnwellmessagebroker${soversion} (= ${version})")
set(CPACK_DEBIAN_BRIDGE_COMMON_PACKAGE_DEPENDS "libtarnwellmessagebroker${soversion} (>= ${version})")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS
    "libtarnwellmessagebroker${soversion} (>= ${version}), libtarnwellbridgecommon${soversion} (= ${version})")
set(CPACK_DEBIAN_NATS_BRIDGE_PACKAGE_DEPENDS
    "libtarnwellmessagebroker${soversion} (>= ${version}), libtarnwellbridgecommon${soversion} (= ${version})")
# The bridge's .pc file names libmosquitto, libssl and libcrypto (Requires.private), which
# pkg-config needs present.
set(CPACK_DEBIAN_BRIDGE_DEV_PACKAGE_DEPENDS
    "libtarnwellmqttbridge${soversion} (= ${version}), libtarnwellmessagebroker-dev (= ${version}), libmosquitto-dev, libssl-dev")
# The NATS bridge's names libnats (Requires.private).
set(CPACK_DEBIAN_NATS_BRIDGE_DEV_PACKAGE_DEPENDS
    "libtarnwellnatsbridge${soversion} (= ${version}), libtarnwellmessagebroker-dev (= ${version}), libnats-dev")

# The runtime packages: ldconfig through dpkg's trigger (not from
# maintainer scripts, which CPack would write with the shlibs file it can
# generate), and a shlibs file, so that packages built against them depend
# on them.
set(debian ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${debian}/triggers "activate-noawait ldconfig\n")
file(WRITE ${debian}/broker/shlibs "libTarnwellMessageBroker ${soversion} libtarnwellmessagebroker${soversion} (>= ${version})\n")
file(WRITE ${debian}/bridge/shlibs "libTarnwellMqttBridge ${soversion} libtarnwellmqttbridge${soversion} (>= ${version})\n")
file(WRITE ${debian}/nats_bridge/shlibs
     "libTarnwellNatsBridge ${soversion} libtarnwellnatsbridge${soversion} (>= ${version})\n")
file(WRITE ${debian}/bridge_common/shlibs
     "libTarnwellBridgeCommon ${soversion} libtarnwellbridgecommon${soversion} (= ${version})\n")
foreach(component broker bridge nats_bridge bridge_common)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${debian}/triggers ${debian}/${component}/shlibs)
endforeach()

# The licence and the changelog, in each package's doc folder. The packages
# are native (their version is the project's), so the changelog is
# changelog.gz, in Debian's format, pointing at the project's own.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(date "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
find_program(TMB_GZIP gzip REQUIRED)
while(names)
  list(POP_FRONT names component package)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT)
  set(doc ${debian}/${package})
  file(WRITE ${doc}/changelog
       "${package} (${version}) unstable; urgency=medium\n\n"
       "  * Release ${version}; the changes are listed in CHANGELOG.md of the\n"
       "    TarnwellMessageBroker sources.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND ${TMB_GZIP} -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component})
  install(FILES ${doc}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
include(CPack)
