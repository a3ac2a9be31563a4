# What `cmake --install` puts where, for every preset, and the CMake package
# that a host's build finds with find_package(lorvant CONFIG).
#
#   Linux (GNUInstallDirs; LIB is     Windows (the product's layout)
#   lib/<multiarch> on Debian)
#   bin/mokta, bin/mokta-sim         LORVANT.dll             beside the host
#                                    README.txt              the integrator's guide
#   LIB/lorvant/LORVANT.so           tools/KYRPRO.DLL        the stand-in
#   LIB/lorvant/libKYRPRO.so         tools/mokta.exe
#                                    examples/host.c         a host to start from
#   include/lorvant/records.h        include/lorvant/records.h
#   include/lorvant/messages.h       include/lorvant/messages.h
#   include/kyrpro/kyrpro.h          include/kyrpro/kyrpro.h
#   LIB/cmake/lorvant/               lib/cmake/lorvant/
#   LIB/pkgconfig/lorvant.pc, lorvant-kyrpro.pc
#   share/doc/lorvant/README.md, docs/*.md   as in the sources
#   share/doc/lorvant/copyright      the licence, in Debian's machine-readable form
#   share/doc/lorvant/changelog.gz   CHANGELOG.md in Debian's format
#   share/doc/lorvant/examples/      host.c, host.py, record_layout.c and their
#                                    CMakeLists.txt; gateway.toml
#   share/man/man1/mokta.1.gz, mokta-sim.1.gz   from the programs' help
#                                    (help2man; native builds without sanitizers)
#   share/bash-completion/completions/mokta, mokta-sim
#   lib/systemd/system/mokta-gateway@.service
#
# On Linux the driver and the runtime library stand-in live in a folder of
# the package's own, not in the system's library folder: the driver is a
# plugin that hosts load by path, and the stand-in must not pass for the
# host's real runtime library with the system's loader (nothing there is
# registered with ldconfig, and the DEB needs no maintainer script). The
# driver finds libKYRPRO.so beside it through its run path ($ORIGIN), unless
# the host has loaded a library of that name first; mokta finds both through
# its own run path, which dlopen also searches for the driver when none lies
# beside the tool.
#
# Every rule belongs to the component `lorvant`, and the packages are made of
# that component alone, so that install rules of third-party sources built
# along (GoogleTest in a Windows test build) never reach them.

# Debian's multiarch library folder whatever the prefix (GNUInstallDirs picks
# it for /usr only), so that the tree cmake --install makes is the DEB's.
if(NOT WIN32
   AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LORVANT_INSTALL_COMPONENT lorvant)
# The project's own address, not a person's: the DEB's maintainer and the
# signature of its changelog's entries.
set(LORVANT_MAINTAINER "LORVANT Project <maintainers@lorvant.org>")
set(LORVANT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lorvant)
# The package's private library folder (Linux).
set(LORVANT_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/lorvant)

# The host records as a header-only target, exported as lorvant::records.
add_library(lorvant_records INTERFACE)
add_library(lorvant::records ALIAS lorvant_records)
target_include_directories(lorvant_records INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/driver/include>
                                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(lorvant_records PROPERTIES EXPORT_NAME records)
set_target_properties(KYRPRO PROPERTIES EXPORT_NAME kyrpro)

install(TARGETS lorvant_records EXPORT lorvantTargets COMPONENT ${LORVANT_INSTALL_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/driver/include/lorvant/records.h
              ${PROJECT_SOURCE_DIR}/driver/include/lorvant/messages.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lorvant
        COMPONENT ${LORVANT_INSTALL_COMPONENT})
# The runtime library's header: err and Kyr5UnCook as the driver calls them,
# and the stand-in's sink and levels.
install(FILES ${PROJECT_SOURCE_DIR}/kyrpro/include/kyrpro/kyrpro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyrpro
        COMPONENT ${LORVANT_INSTALL_COMPONENT})

if(WIN32)
  # The host loads the driver by name and nothing links against either DLL:
  # their import libraries go to a component of their own that no package
  # holds (cmake --install --component lorvant_import_libraries gets them).
  set(LORVANT_INSTALL_DRIVER LORVANT.dll)
  install(TARGETS LORVANT RUNTIME DESTINATION . COMPONENT ${LORVANT_INSTALL_COMPONENT}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lorvant_import_libraries EXCLUDE_FROM_ALL)
  install(TARGETS KYRPRO RUNTIME DESTINATION tools COMPONENT ${LORVANT_INSTALL_COMPONENT}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lorvant_import_libraries EXCLUDE_FROM_ALL)
  if(TARGET mokta)
    install(TARGETS mokta RUNTIME DESTINATION tools COMPONENT ${LORVANT_INSTALL_COMPONENT})
  endif()
  # README.txt is the integrator's guide as a Windows text file: CRLF line
  # ends, the version on top. It is made again whenever the guide changes.
  set(windows_guide ${PROJECT_SOURCE_DIR}/docs/windows-integration.md)
  set(readme_template ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${windows_guide} ${readme_template})
  file(READ ${windows_guide} LORVANT_WINDOWS_GUIDE)
  file(READ ${readme_template} readme)
  # Filled in first, so that CRLF reaches the guide's lines too; written
  # only when it changed, so that a reconfigure rebuilds nothing.
  string(CONFIGURE "${readme}" readme @ONLY)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/README.txt CONTENT "${readme}" @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT ${LORVANT_INSTALL_COMPONENT})
  # A host in one C file to start from; the Windows tests build and run it.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c DESTINATION examples COMPONENT ${LORVANT_INSTALL_COMPONENT})
else()
  set(LORVANT_INSTALL_DRIVER ${LORVANT_INSTALL_PLUGINDIR}/LORVANT.so)
  install(TARGETS LORVANT LIBRARY DESTINATION ${LORVANT_INSTALL_PLUGINDIR} COMPONENT ${LORVANT_INSTALL_COMPONENT})
  # The stand-in, exported as lorvant::kyrpro for a host that logs through
  # it (KyrSetLogSink, KyrSetLogLevels).
  target_include_directories(KYRPRO INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS KYRPRO EXPORT lorvantTargets LIBRARY DESTINATION ${LORVANT_INSTALL_PLUGINDIR}
                                                       COMPONENT ${LORVANT_INSTALL_COMPONENT})
  if(TARGET mokta)
    # The private folder as seen from the program folder, whatever the prefix.
    file(RELATIVE_PATH lorvant_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${LORVANT_INSTALL_PLUGINDIR})
    set_target_properties(mokta PROPERTIES INSTALL_RPATH "\$ORIGIN/${lorvant_bin_to_lib}")
    install(TARGETS mokta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${LORVANT_INSTALL_COMPONENT})
  endif()
  if(TARGET mokta-sim)
    install(TARGETS mokta-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${LORVANT_INSTALL_COMPONENT})
  endif()
  # The documents: README.md and every docs/*.md in docs/ beside it, as in
  # the sources, so that the links between them hold; the licence as a machine-readable copyright file,
  # and the changelog in Debian's format made from CHANGELOG.md.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT ${LORVANT_INSTALL_COMPONENT})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          COMPONENT ${LORVANT_INSTALL_COMPONENT} FILES_MATCHING PATTERN "*.md")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT ${LORVANT_INSTALL_COMPONENT})
  set(lorvant_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(
    OUTPUT ${lorvant_changelog}
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.sh ${PROJECT_SOURCE_DIR}/CHANGELOG.md
            ${PROJECT_VERSION} ${LORVANT_MAINTAINER} ${lorvant_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.sh
    COMMENT "Writing changelog.gz from CHANGELOG.md"
    VERBATIM)
  add_custom_target(lorvant_changelog ALL DEPENDS ${lorvant_changelog})
  install(FILES ${lorvant_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT ${LORVANT_INSTALL_COMPONENT})
  # The example hosts with the CMake file that builds them against the
  # installed package.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/record_layout.c
                ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT ${LORVANT_INSTALL_COMPONENT})
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/host.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          COMPONENT ${LORVANT_INSTALL_COMPONENT})
  # pkg-config files for hosts built without CMake: lorvant (the records
  # header; its variable `driver` is the driver's path) and lorvant-kyrpro
  # (the stand-in, linked with its private folder as run path). Their prefix
  # is found from their own folder, so that they hold in any prefix.
  file(RELATIVE_PATH LORVANT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  foreach(pc lorvant lorvant-kyrpro)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgconfig/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc
                   @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT ${LORVANT_INSTALL_COMPONENT})
  endforeach()
  # Manual pages, made from the programs' own help by help2man where it is
  # installed (Debian: help2man; the DEB's checks want them); builds for
  # sanitizers run their programs only in their tests.
  find_program(LORVANT_HELP2MAN help2man)
  if(TARGET mokta
     AND TARGET mokta-sim
     AND LORVANT_HELP2MAN
     AND NOT LORVANT_SANITIZE
     AND NOT CMAKE_CROSSCOMPILING)
    set(mokta_summary "runs the LORVANT driver as its host does")
    set(mokta-sim_summary "simulated instruments on a serial line")
    set(man_pages)
    foreach(program mokta mokta-sim)
      set(summary ${${program}_summary})
      set(page ${PROJECT_BINARY_DIR}/packaging/man/${program}.1.gz)
      add_custom_command(
        OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E env HELP2MAN=${LORVANT_HELP2MAN} ${PROJECT_SOURCE_DIR}/packaging/man/man-page.sh
                $<TARGET_FILE:${program}> ${PROJECT_VERSION} ${summary} ${page}
        DEPENDS ${program} LORVANT KYRPRO ${PROJECT_SOURCE_DIR}/packaging/man/man-page.sh
                ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m
        COMMENT "Writing the manual page ${program}(1)"
        VERBATIM)
      list(APPEND man_pages ${page})
    endforeach()
    add_custom_target(lorvant_man_pages ALL DEPENDS ${man_pages})
    install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${LORVANT_INSTALL_COMPONENT})
  elseif(TARGET mokta AND NOT LORVANT_HELP2MAN)
    message(STATUS "help2man not found: no manual pages (Debian: help2man)")
  endif()
  # The gateway as a service: a template unit, one instance per configuration
  # (mokta-gateway@plant reads /etc/lorvant/plant.toml), in the folder where
  # packages put their units, and a configuration to start from. Nothing is
  # enabled or started by the install.
  if(TARGET mokta)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/mokta-gateway@.service
            DESTINATION lib/systemd/system COMPONENT ${LORVANT_INSTALL_COMPONENT})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/gateway-example.toml
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME gateway.toml
            COMPONENT ${LORVANT_INSTALL_COMPONENT})
  endif()
  # bash completion, loaded by bash-completion when a program's name is first
  # completed.
  foreach(program mokta mokta-sim)
    if(TARGET ${program})
      install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/${program}
              DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
              COMPONENT ${LORVANT_INSTALL_COMPONENT})
    endif()
  endforeach()
endif()

# The package: lorvantConfig.cmake, its version file and the exported targets.
# 0.x versions: a host accepts the same minor version only. It names the
# driver and (on Linux) the stand-in of its own architecture, so it serves
# a consumer of the same pointer size only.
install(EXPORT lorvantTargets NAMESPACE lorvant:: DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
        COMPONENT ${LORVANT_INSTALL_COMPONENT})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/lorvantConfig.cmake.in ${PROJECT_BINARY_DIR}/packaging/lorvantConfig.cmake
  INSTALL_DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR LORVANT_INSTALL_DRIVER)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/lorvantConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/lorvantConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/lorvantConfigVersion.cmake
        DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
        COMPONENT ${LORVANT_INSTALL_COMPONENT})
