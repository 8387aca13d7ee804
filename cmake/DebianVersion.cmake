# pathwell_debian_version(OUT SEMVER): the Debian version of a release whose semantic version is SEMVER,
# as the package built for it declares: the build metadata left out and every "-" written "~", so that
# dpkg sorts a pre-release below its release ("0.1.9-rc.1" is "0.1.9~rc.1"). The program maps the version
# it reads back from a package the same way (update/semver.h, debian_version).
#
# In script mode it gives the Debian version of VERSION, on standard error or into the file OUT:
#   cmake -DVERSION=<semver> [-DOUT=<file>] -P DebianVersion.cmake
function(pathwell_debian_version out semver)
  string(REGEX REPLACE "\\+.*$" "" _version "${semver}")
  string(REPLACE "-" "~" _version "${_version}")
  set(${out} "${_version}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED VERSION)
    message(FATAL_ERROR "DebianVersion.cmake needs VERSION")
  endif()
  pathwell_debian_version(_debian "${VERSION}")
  if(DEFINED OUT)
    file(WRITE "${OUT}" "${_debian}")
  else()
    message("${_debian}")
  endif()
endif()
