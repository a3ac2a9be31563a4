# What `cmake --install` puts where, for every preset, and the CMake package
# that a host's build finds with find_package(lorvant CONFIG).
#
#   Linux (GNUInstallDirs)           Windows (the product's layout)
#   bin/mokta, bin/mokta-sim         LORVANT.dll             beside the host
#                                    README.txt              the integrator's guide
#   lib/LORVANT.so, lib/libKYRPRO.so tools/KYRPRO.DLL        the stand-in
#                                    tools/mokta.exe
#                                    examples/host.c         a host to start from
#   include/lorvant/records.h        include/lorvant/records.h
#   include/lorvant/messages.h       include/lorvant/messages.h
#   lib/cmake/lorvant/               lib/cmake/lorvant/
#   share/doc/lorvant/README.md, docs/*.md   as in the sources
#   share/doc/lorvant/copyright      the licence, in Debian's machine-readable form
#   share/doc/lorvant/changelog.gz   CHANGELOG.md in Debian's format
#   share/doc/lorvant/examples/gateway.toml
#   share/man/man1/mokta.1.gz, mokta-sim.1.gz   from the programs' help
#                                    (help2man; native builds without sanitizers)
#   share/bash-completion/completions/mokta, mokta-sim
#   lib/systemd/system/mokta-gateway@.service
#   share/lintian/overrides/lorvant  the DEB alone (component lorvant_deb)
#
# On Linux the driver and the runtime library share the library folder: the
# driver finds libKYRPRO.so through its run path ($ORIGIN), and mokta finds
# both through its own ($ORIGIN/../lib), which dlopen also searches for the
# driver when none lies beside the tool. Libraries stay out of bin/, so the
# same tree serves /usr and any other prefix.
#
# Every rule belongs to the component `lorvant`; the packages are made of that
# component alone (the DEB adds lorvant_deb, its lintian overrides), so that
# install rules of third-party sources built along (GoogleTest in a Windows
# test build) never reach them.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LORVANT_INSTALL_COMPONENT lorvant)
# The project's own address, not a person's: the DEB's maintainer and the
# signature of its changelog's entries.
set(LORVANT_MAINTAINER "LORVANT Project <maintainers@lorvant.org>")
set(LORVANT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lorvant)

# The host records as a header-only target, exported as lorvant::records.
add_library(lorvant_records INTERFACE)
add_library(lorvant::records ALIAS lorvant_records)
target_include_directories(lorvant_records INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/driver/include>
                                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(lorvant_records PROPERTIES EXPORT_NAME records)

install(TARGETS lorvant_records EXPORT lorvantTargets COMPONENT ${LORVANT_INSTALL_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/driver/include/lorvant/records.h
              ${PROJECT_SOURCE_DIR}/driver/include/lorvant/messages.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lorvant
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
  set(LORVANT_INSTALL_DRIVER ${CMAKE_INSTALL_LIBDIR}/LORVANT.so)
  install(TARGETS LORVANT KYRPRO LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${LORVANT_INSTALL_COMPONENT})
  if(TARGET mokta)
    # The library folder as seen from the program folder, whatever the prefix.
    file(RELATIVE_PATH lorvant_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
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
  # What lintian is told to pass over in the DEB, each with its reason: in
  # the DEB alone (cmake --install leaves it out), through a component of
  # its own that the DEB adds (cmake/Packaging.cmake).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lorvant
          COMPONENT lorvant_deb EXCLUDE_FROM_ALL)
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

# The package: lorvantConfig.cmake, its version file and the exported target.
# 0.x versions: a host accepts the same minor version only. The package holds
# a header, no binary, so it serves a consumer of any pointer size
# (ARCH_INDEPENDENT).
install(EXPORT lorvantTargets NAMESPACE lorvant:: DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
        COMPONENT ${LORVANT_INSTALL_COMPONENT})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/lorvantConfig.cmake.in ${PROJECT_BINARY_DIR}/packaging/lorvantConfig.cmake
  INSTALL_DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR LORVANT_INSTALL_DRIVER)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/lorvantConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/packaging/lorvantConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/lorvantConfigVersion.cmake
        DESTINATION ${LORVANT_INSTALL_CMAKEDIR}
        COMPONENT ${LORVANT_INSTALL_COMPONENT})
