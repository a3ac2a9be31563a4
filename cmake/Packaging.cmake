# The packages CPack makes from the install rules of cmake/Install.cmake:
#
#   Windows  lorvant-<version>-win32.zip / -win64.zip: LORVANT.dll alone at the
#            top, the stand-in runtime and the host tool in tools/, the header
#            and the CMake package in include/ and lib/cmake/
#   Linux    lorvant_<version>_amd64.deb: the host tool and the simulator
#            under /usr with their manual pages and bash completion, the
#            driver and the runtime stand-in in the package's private folder
#            /usr/lib/<multiarch>/lorvant, the headers with the CMake and
#            pkg-config files, the example hosts, the gateway's systemd unit
#            (not enabled) and an example configuration, README.md and
#            docs/*.md, the copyright file and changelog.gz, with the
#            dependencies dpkg-shlibdeps finds (libmosquitto1 for the
#            gateway); no maintainer script, no conffile; lintian finds no
#            error or warning in it
#
# scripts/package.sh builds every one of them into build/packages/;
# scripts/check-packages.py checks them (lintian among its checks).

set(CPACK_PACKAGE_NAME lorvant)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "LORVANT Project")
set(CPACK_PACKAGE_CONTACT "${LORVANT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# One argument a line: a list would take the semicolon for a separator.
string(
  CONCAT CPACK_PACKAGE_DESCRIPTION
    "The LORVANT driver, loaded by a supervisory host, is master of a serial\n"
    "line and reads and writes the parameters of 6000-series temperature\n"
    "controllers over their binary line protocol. The package holds the\n"
    "driver (LORVANT.so), a stand-in for the host's runtime library\n"
    "(libKYRPRO.so), the host tool mokta, which drives the driver as the host\n"
    "does, the instrument simulator mokta-sim, and the host records header\n"
    "with its CMake package. mokta gateway publishes the instruments' values\n"
    "to an MQTT broker and takes writes from it; the template unit\n"
    "mokta-gateway@.service runs it as a service, one instance per\n"
    "configuration in /etc/lorvant.")

# The component of cmake/Install.cmake only, in one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${LORVANT_INSTALL_COMPONENT};/")
# Programs and libraries stripped of their symbol tables; exports, dynamic
# symbols and the version resource stay.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(lorvant_package_system win64)
  else()
    set(lorvant_package_system win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${lorvant_package_system})
  # Unpacked where the user chooses, LORVANT.dll at the top of it.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LORVANT_MAINTAINER}")
  # Nothing lies in the loader's folders (cmake/Install.cmake), so CPack
  # writes no ldconfig scripts and the package needs no trigger: removed, it
  # leaves nothing behind, not even state rc.
  # Control files with dpkg's permissions, whatever the checkout's.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The gateway talks to a broker that may run elsewhere; the clients show
  # what it publishes.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients")
endif()

include(CPack)
