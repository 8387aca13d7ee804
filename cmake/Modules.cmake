# One static library per module of src/tessera, and the layers between them.
#
# tessera_module(NAME [USES module...] [PUBLIC_LIBS lib...] [PRIVATE_LIBS lib...] [SOURCES file...])
#   Builds tessera_NAME from every .cpp file of src/tessera/NAME (and SOURCES). USES names exactly the
#   modules whose headers its files include; they must be defined before it. The module compiles against
#   an include root of its own in the build tree, layers/NAME/tessera/, that holds links to those modules'
#   folders and to what they use in turn (their headers include those), and to the generated
#   build_config.h, so that an include of any higher or sideways module fails with "No such file or
#   directory". No target has src/ itself as an include folder. Headers a module generates go to
#   generated/NAME/tessera/NAME/ and are seen where the module is.
#   Before the module compiles, cmake/CheckIncludes.cmake reads its files again (whenever one changes):
#   an include with a ".." part, an include of a module that USES does not name, and a USES entry that no
#   file includes each stop the build with the file and line.
#
# tessera_warnings: the warning flags, linked privately by every target of the project. They are errors only
# where PATHWELL_WERROR asks (the test command turns it on), so that a newer compiler's new warnings never
# break a user's or a packager's build.

option(PATHWELL_WERROR "Treat warnings as errors (test and CI builds)" OFF)
add_library(tessera_warnings INTERFACE)
target_compile_options(tessera_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(PATHWELL_WERROR)
  target_compile_options(tessera_warnings INTERFACE -Werror -Wno-error=deprecated-declarations)
endif()

set(TESSERA_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src/tessera")

function(tessera_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "USES;PUBLIC_LIBS;PRIVATE_LIBS;SOURCES")

  set(_visible ${name})
  foreach(_dep IN LISTS M_USES)
    get_property(_dep_visible GLOBAL PROPERTY TESSERA_VISIBLE_${_dep})
    if(NOT _dep_visible)
      message(FATAL_ERROR "Module ${name} uses ${_dep}, which is not defined before it")
    endif()
    list(APPEND _visible ${_dep_visible})
  endforeach()
  list(REMOVE_DUPLICATES _visible)
  set_property(GLOBAL PROPERTY TESSERA_VISIBLE_${name} "${_visible}")

  # The include root: links only, rebuilt at every configure.
  set(_root "${PROJECT_BINARY_DIR}/layers/${name}")
  file(MAKE_DIRECTORY "${_root}/tessera")
  file(GLOB _old LIST_DIRECTORIES true "${_root}/tessera/*")
  foreach(_link IN LISTS _old)
    if(IS_SYMLINK "${_link}")
      file(REMOVE "${_link}")
    endif()
  endforeach()
  foreach(_m IN LISTS _visible)
    file(CREATE_LINK "${TESSERA_SOURCE_ROOT}/${_m}" "${_root}/tessera/${_m}" SYMBOLIC)
  endforeach()
  file(CREATE_LINK "${PATHWELL_GENERATED_DIR}/tessera/build_config.h" "${_root}/tessera/build_config.h" SYMBOLIC)

  file(GLOB _sources CONFIGURE_DEPENDS "${TESSERA_SOURCE_ROOT}/${name}/*.cpp")
  file(GLOB _headers CONFIGURE_DEPENDS "${TESSERA_SOURCE_ROOT}/${name}/*.h")
  set(_stamp "${PROJECT_BINARY_DIR}/layers/${name}.includes-checked")
  add_custom_command(OUTPUT "${_stamp}"
    COMMAND "${CMAKE_COMMAND}" -DMODULE=${name} "-DUSES=${M_USES}" "-DFOLDER=${TESSERA_SOURCE_ROOT}/${name}"
            "-DSTAMP=${_stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    DEPENDS ${_sources} ${_headers} "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    COMMENT "Checking the includes of module ${name}"
    VERBATIM)
  add_custom_target(tessera_${name}_includes DEPENDS "${_stamp}")

  add_library(tessera_${name} STATIC ${_sources} ${M_SOURCES})
  add_dependencies(tessera_${name} tessera_${name}_includes)
  target_include_directories(tessera_${name} PUBLIC "${_root}")
  foreach(_m IN LISTS _visible)
    if(IS_DIRECTORY "${PATHWELL_GENERATED_DIR}/${_m}")
      target_include_directories(tessera_${name} PUBLIC "${PATHWELL_GENERATED_DIR}/${_m}")
    endif()
  endforeach()
  foreach(_dep IN LISTS M_USES)
    target_link_libraries(tessera_${name} PUBLIC tessera_${_dep})
  endforeach()
  target_link_libraries(tessera_${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS} tessera_warnings)
  add_dependencies(tessera_${name} tessera_generated)
endfunction()
