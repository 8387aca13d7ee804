# Installation under /usr and the Debian package: `cpack -G DEB` in a release build makes
# pathwell_<Debian version>_amd64.deb with the program, the update helper, the desktop entry, the icons in the
# hicolor theme, and the copyright file and changelog Debian asks of every package. The runtime
# dependencies are computed from the binaries.
include(GNUInstallDirs)
include(DebianVersion)
# The package's version: "~" where the release's semantic version has "-", so that dpkg orders
# pre-releases as the update check does.
pathwell_debian_version(PATHWELL_DEBIAN_VERSION "${PATHWELL_VERSION}")

if(TARGET pathwell)
  install(TARGETS pathwell RUNTIME DESTINATION bin)
endif()
# The helper is internal: not on PATH, in the program's own folder under libexec, where the program looks
# for it (update/hand_over.cpp: <prefix>/bin/pathwell and <prefix>/libexec/pathwell/).
install(TARGETS pathwell-update-helper RUNTIME DESTINATION "libexec/${PATHWELL_PROJECT_NAME}")
install(FILES "${PROJECT_SOURCE_DIR}/app/pathwell.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(_icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES "${PROJECT_SOURCE_DIR}/app/icons/${_file}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps" RENAME pathwell.png)
endforeach()

# /usr/share/doc/pathwell: the copyright file and the changelog (a native package's "changelog.gz",
# compressed as Debian does: the most, without a name or time in the gzip header).
string(TIMESTAMP PATHWELL_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP PATHWELL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_doc "${PROJECT_BINARY_DIR}/generated/doc")
configure_file("${PROJECT_SOURCE_DIR}/app/debian/copyright.in" "${_doc}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/app/debian/changelog.in" "${_doc}/changelog" @ONLY)
execute_process(COMMAND gzip -9nc "${_doc}/changelog" OUTPUT_FILE "${_doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${_doc}/copyright" "${_doc}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${PATHWELL_PROJECT_NAME}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PATHWELL_PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PATHWELL_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PATHWELL_DEBIAN_VERSION}")
set(CPACK_PACKAGE_VENDOR "${PATHWELL_COMPANY_NAME}")
# Debian's synopsis is a phrase of several words (the record's description, written without blanks, reads
# as one); the record's description opens the extended description, lines kept under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PATHWELL_PRODUCT_NAME} - desktop assistant for Codex and its relay service")
set(CPACK_PACKAGE_DESCRIPTION "${PATHWELL_DESCRIPTION}
Desktop assistant that connects the Codex coding agent to the maker's relay
service, with one account for the relay, the shop and the forum: sign-in with
an authenticator code, API keys and their groups, top-up codes, Codex's
configuration written for the relay and restored from backups, the Codex
command-line tool installed and started, the shop and the forum opened signed
in, and signed updates of the assistant itself, installed through PackageKit.")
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
