# Installation under /usr and the Debian package: `cpack -G DEB` in a release build makes
# pathwell_<version>_amd64.deb with the program, the update helper beside it, the desktop entry and the
# icons in the hicolor theme. The runtime dependencies are computed from the binaries.
include(GNUInstallDirs)

if(TARGET pathwell)
  install(TARGETS pathwell RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
# The program finds the helper in its own folder.
install(TARGETS pathwell-update-helper RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/app/pathwell.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(_icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES "${PROJECT_SOURCE_DIR}/app/icons/${_file}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps" RENAME pathwell.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PATHWELL_PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PATHWELL_VERSION}")
set(CPACK_PACKAGE_VENDOR "${PATHWELL_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PATHWELL_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PATHWELL_COMPANY_NAME} <support@${PATHWELL_DOMAIN}>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${PATHWELL_SITE_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The update helper hands packages to PackageKit; without it the program runs, only its own update does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS packagekit)
include(CPack)
