# The Debian package of the packaged agent: korvane-desktop_<version>_<arch>.deb
# with the agent in /usr/bin, built by `cpack -G DEB` in the build directory.
#
# A packaged build (-DKORVANE_PACKAGED=ON, scripts/package.sh) packages its
# korvane-desktop. Any other build with tests packages the packaged twin the
# tests build from the same libraries (korvane-desktop-packaged): packaged-ness
# lives in the entry point alone, so the package test needs no second build.

if(KORVANE_PACKAGED AND TARGET korvane-desktop)
  install(TARGETS korvane-desktop RUNTIME DESTINATION bin COMPONENT agent)
elseif(TARGET korvane-desktop-packaged)
  install(PROGRAMS $<TARGET_FILE:korvane-desktop-packaged> DESTINATION bin RENAME korvane-desktop COMPONENT agent)
  # Stripped like an installed target, so this package is the one users get.
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/korvane-desktop\")"
          COMPONENT agent)
else()
  return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/korvane-desktop COMPONENT agent)
# The user service that starts the agent again whenever it ends, and the
# drop-in that switches it to backend mode.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/korvane-desktop.service DESTINATION lib/systemd/user
        COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/backend-mode.conf
        DESTINATION share/doc/korvane-desktop/examples COMPONENT agent)

# cpack installs what is built and builds nothing: the build before it builds
# the agent (package.sh, or the package test's dependency).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane Desktop maintainers <desktop@korvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane Desktop Agent: runs the backend's browser tests on this machine")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps a link to the test-management backend, runs the test suites and cases it sends in a\n"
    "local Chromium over WebDriver and reports every step back.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library packages come from what the binary links (dpkg-shlibdeps); the
# browser and its driver are started, not linked, so they are recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, chromium-driver")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL agent)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
