# One static library per module of src/tessera, and the layers between them.
#
# tessera_module(NAME [USES module...] [FACE header...] [PUBLIC_LIBS lib...] [PRIVATE_LIBS lib...]
#                [SOURCES file...])
#   Builds tessera_NAME from every .cpp file of src/tessera/NAME and its subfolders (and SOURCES); a
#   subfolder with a CMakeLists.txt of its own is a program apart and left out. USES names exactly the
#   modules whose headers its files include; they must be defined before it. FACE names the headers
#   (relative to the module's folder) that other modules may include; every other header is the module's
#   own. The module compiles against an include root of its own in the build tree, layers/NAME/tessera/,
#   that holds links to those modules' folders and to what they use in turn (their headers include
#   those), and to the generated build_config.h, so that an include of any higher or sideways module fails
#   with "No such file or directory". No target has src/ itself as an include folder. Headers a module
#   generates go to generated/NAME/tessera/NAME/ and are seen where the module is.
#   Before the module compiles, cmake/CheckIncludes.cmake reads its files again (whenever one changes):
#   a link in its folder, an include that is no plain literal, an absolute path or one with a ".." part, an
#   include of a module that USES does not name or of a header outside that module's FACE, and a USES
#   entry that no file includes each stop the build with the file and line.
#
# tessera_check_program(TARGET USES module... (FOLDER folder | FILES file...)): the same check for a
#   program's own files (the program of a subfolder, src/main.cpp), run before TARGET compiles.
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
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "USES;FACE;PUBLIC_LIBS;PRIVATE_LIBS;SOURCES")
  set(_folder "${TESSERA_SOURCE_ROOT}/${name}")
  set(_face "")
  foreach(_header IN LISTS M_FACE)
    if(NOT EXISTS "${_folder}/${_header}" AND NOT EXISTS "${PATHWELL_GENERATED_DIR}/${name}/tessera/${name}/${_header}")
      message(FATAL_ERROR "Module ${name} shows ${_header} in its FACE, but it has no such header")
    endif()
    list(APPEND _face "${name}/${_header}")
  endforeach()
  set_property(GLOBAL PROPERTY TESSERA_FACE_${name} "${_face}")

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

  _tessera_module_files("${_folder}" _sources _files)
  _tessera_include_check(${name} module "${M_USES}" "${_folder}" "" "${_files}")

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

# The files of a module's folder and its subfolders, but for those of a subfolder with a CMakeLists.txt of
# its own: its .cpp files in SOURCES_VAR, every file (what the include check reads) in FILES_VAR.
function(_tessera_module_files folder sources_var files_var)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${folder}/*")
  file(GLOB_RECURSE _programs CONFIGURE_DEPENDS "${folder}/*/CMakeLists.txt")
  foreach(_program IN LISTS _programs)
    get_filename_component(_program "${_program}" DIRECTORY)
    string(LENGTH "${_program}/" _length)
    foreach(_file IN LISTS _files)
      string(SUBSTRING "${_file}" 0 ${_length} _start)
      if(_start STREQUAL "${_program}/")
        list(REMOVE_ITEM _files "${_file}")
      endif()
    endforeach()
  endforeach()
  set(_sources ${_files})
  list(FILTER _sources INCLUDE REGEX "\\.cpp$")
  set(${sources_var} ${_sources} PARENT_SCOPE)
  set(${files_var} ${_files} PARENT_SCOPE)
endfunction()

# The target tessera_<NAME>_includes: runs cmake/CheckIncludes.cmake on FOLDER (or on CHECKED, files named
# from FOLDER) for a KIND (module or program) that uses USES, whenever one of FILES changes.
function(_tessera_include_check name kind uses folder checked files)
  set(_faces "")
  foreach(_dep IN LISTS uses)
    get_property(_dep_face GLOBAL PROPERTY TESSERA_FACE_${_dep})
    list(APPEND _faces ${_dep_face})
  endforeach()
  set(_stamp "${PROJECT_BINARY_DIR}/layers/${name}.includes-checked")
  add_custom_command(OUTPUT "${_stamp}"
    COMMAND "${CMAKE_COMMAND}" -DMODULE=${name} -DKIND=${kind} "-DUSES=${uses}" "-DFACES=${_faces}" "-DFOLDER=${folder}"
            "-DFILES=${checked}"
            "-DROOT=${PROJECT_SOURCE_DIR}" "-DSTAMP=${_stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
    COMMENT "Checking the includes of ${kind} ${name}"
    VERBATIM)
  add_custom_target(tessera_${name}_includes DEPENDS "${_stamp}")
endfunction()

function(tessera_check_program target)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "FOLDER" "USES;FILES")
  foreach(_dep IN LISTS P_USES)
    if(NOT TARGET tessera_${_dep})
      message(FATAL_ERROR "Program ${target} uses ${_dep}, which is not defined before it")
    endif()
  endforeach()
  if(P_FOLDER)
    _tessera_module_files("${P_FOLDER}" _sources _files)
    _tessera_include_check(${target} program "${P_USES}" "${P_FOLDER}" "" "${_files}")
  else()
    _tessera_include_check(${target} program "${P_USES}" "${PROJECT_SOURCE_DIR}/src" "${P_FILES}" "${P_FILES}")
  endif()
  add_dependencies(${target} tessera_${target}_includes)
endfunction()
