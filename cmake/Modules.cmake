# One static library per module of src/tessera, and the walls between them, which the compiler and the
# linker keep.
#
# tessera_module(NAME [USES module...] [FACE header...] [PROGRAMS folder...] [PUBLIC_LIBS lib...]
#                [PRIVATE_LIBS lib...] [SOURCES file...])
#   Builds tessera_NAME from every .cpp file of src/tessera/NAME and its subfolders (and SOURCES), but for
#   the PROGRAMS: subfolders that are programs of their own, each with a CMakeLists.txt that declares it
#   with tessera_check_program (a subfolder with a CMakeLists.txt that PROGRAMS does not name, or a program
#   never declared, stops the configuration). USES names exactly the modules whose headers its files
#   include; they must be defined before it. FACE names the headers (relative to the module's folder, or
#   generated into generated/NAME/tessera/NAME/) that other modules may include; every other header is the
#   module's own.
#   The module compiles against an include root of its own in the build tree, layers/NAME/: its own folder
#   (and its generated headers), the FACE headers of the modules it uses and of those they use in turn (the
#   faces include those), each linked one by one, and the generated build_config.h. So the compiler finds
#   no other header by a "tessera/<module>/..." spelling: an include of a higher, sideways or private header
#   fails with "No such file or directory", and __has_include of such a spelling answers no. The root is the
#   module's alone (no target inherits it); no target has src/ itself as an include folder.
#   What the compiler opened, whatever the spelling or the folder that led to it, is judged after each
#   compile: cmake/CheckOpened.sh, the module's compiler launcher, reads the compile's dependency record and
#   fails it when a file of src/ or of the generated headers is neither the module's own nor a face in its
#   reach (the rules it reads are written here, to layers/NAME.walls).
#
# tessera_check_program(TARGET USES module... (FOLDER folder | FILES file...)): the same for a program: its
#   own files compile against the faces of USES (and of what they use), judged as a module's are; a file of
#   a module that the program compiles too (tessera_module_source) is judged as its module's.
#
# tessera_check_links(): once every module is defined, a build step (cmake/CheckLinks.sh) that reads each
#   module's library with nm and refuses a symbol that only modules outside its reach define, in any way
#   (strong, weak, unique, inline), such as a function of a higher module declared by hand: the static
#   libraries would link it in the program; and a strong definition outside the module's own namespace.
#   It also refuses a module of USES none of whose faces the module's compiles opened, so that USES says
#   what the code uses.
#
# tessera_all_headers: an interface target for the tests, the fuzz targets and the benchmarks, which may
#   include any header of any module (layers/all/).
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
# The checks' scripts, beside this file.
set(TESSERA_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(TESSERA_LAYERS_DIR "${PROJECT_BINARY_DIR}/layers")

# Empties an include root (links and the folders that hold them; a linked folder is never entered) and
# makes it anew, with the generated build_config.h.
function(_tessera_new_root root)
  if(EXISTS "${root}")
    file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${root}/*")
    foreach(_entry IN LISTS _entries)
      if(IS_SYMLINK "${_entry}")
        file(REMOVE "${_entry}")
      endif()
    endforeach()
    file(REMOVE_RECURSE "${root}")
  endif()
  file(MAKE_DIRECTORY "${root}/tessera")
  file(CREATE_LINK "${PATHWELL_GENERATED_DIR}/tessera/build_config.h" "${root}/tessera/build_config.h" SYMBOLIC)
endfunction()

# Sets OUT to the modules in MODULES and every module they use in turn, each once.
function(_tessera_reach out modules)
  set(_closure "")
  foreach(_m IN LISTS modules)
    get_property(_reach GLOBAL PROPERTY TESSERA_REACH_${_m})
    list(APPEND _closure ${_reach})
  endforeach()
  list(REMOVE_DUPLICATES _closure)
  set(${out} "${_closure}" PARENT_SCOPE)
endfunction()

# Links the face headers of the modules in MODULES (each with the modules it uses) into the include root.
function(_tessera_link_faces root modules)
  _tessera_reach(_closure "${modules}")
  foreach(_m IN LISTS _closure)
    get_property(_headers GLOBAL PROPERTY TESSERA_FACE_${_m})
    get_property(_paths GLOBAL PROPERTY TESSERA_FACE_PATHS_${_m})
    foreach(_header _path IN ZIP_LISTS _headers _paths)
      get_filename_component(_at "${root}/tessera/${_header}" DIRECTORY)
      file(MAKE_DIRECTORY "${_at}")
      file(CREATE_LINK "${_path}" "${root}/tessera/${_header}" SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# The root of the tests: every module's folder.
add_library(tessera_all_headers INTERFACE)
_tessera_new_root("${TESSERA_LAYERS_DIR}/all")
target_include_directories(tessera_all_headers INTERFACE "${TESSERA_LAYERS_DIR}/all")

function(tessera_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "" "USES;FACE;PROGRAMS;PUBLIC_LIBS;PRIVATE_LIBS;SOURCES")
  set(_folder "${TESSERA_SOURCE_ROOT}/${name}")
  set(_generated "${PATHWELL_GENERATED_DIR}/${name}")
  set(_face "")
  set(_face_paths "")
  foreach(_header IN LISTS M_FACE)
    if(EXISTS "${_folder}/${_header}")
      list(APPEND _face_paths "${_folder}/${_header}")
    elseif(EXISTS "${_generated}/tessera/${name}/${_header}")
      list(APPEND _face_paths "${_generated}/tessera/${name}/${_header}")
    else()
      message(FATAL_ERROR "Module ${name} shows ${_header} in its FACE, but it has no such header")
    endif()
    list(APPEND _face "${name}/${_header}")
  endforeach()
  set_property(GLOBAL PROPERTY TESSERA_FACE_${name} "${_face}")
  set_property(GLOBAL PROPERTY TESSERA_FACE_PATHS_${name} "${_face_paths}")

  # What the module reaches: itself and what its USES reach.
  set(_reach ${name})
  foreach(_dep IN LISTS M_USES)
    get_property(_dep_reach GLOBAL PROPERTY TESSERA_REACH_${_dep})
    if(NOT _dep_reach)
      message(FATAL_ERROR "Module ${name} uses ${_dep}, which is not defined before it")
    endif()
    list(APPEND _reach ${_dep_reach})
  endforeach()
  list(REMOVE_DUPLICATES _reach)
  set_property(GLOBAL PROPERTY TESSERA_REACH_${name} "${_reach}")
  set_property(GLOBAL PROPERTY TESSERA_USES_${name} "${M_USES}")
  set_property(GLOBAL APPEND PROPERTY TESSERA_MODULES ${name})

  # The include root: the module's own folder, and the faces of what it uses.
  set(_root "${TESSERA_LAYERS_DIR}/${name}")
  _tessera_new_root("${_root}")
  file(CREATE_LINK "${_folder}" "${_root}/tessera/${name}" SYMBOLIC)
  _tessera_link_faces("${_root}" "${M_USES}")
  file(CREATE_LINK "${_folder}" "${TESSERA_LAYERS_DIR}/all/tessera/${name}" SYMBOLIC)

  set(_programs "")
  foreach(_program IN LISTS M_PROGRAMS)
    list(APPEND _programs "${_folder}/${_program}")
    set_property(GLOBAL APPEND PROPERTY TESSERA_PROGRAMS_EXPECTED "${_folder}/${_program}")
  endforeach()
  _tessera_module_files("${_folder}" "${_programs}" _sources)

  add_library(tessera_${name} STATIC ${_sources} ${M_SOURCES})
  add_dependencies(tessera_${name} tessera_generated)
  _tessera_walls(tessera_${name} ${name} module "${M_USES}" "${_folder}/;${_generated}/" "${_programs}")
  target_include_directories(tessera_${name} PRIVATE "${_root}")
  if(IS_DIRECTORY "${_generated}")
    target_include_directories(tessera_${name} PRIVATE "${_generated}")
    target_include_directories(tessera_all_headers INTERFACE "${_generated}")
  endif()
  foreach(_dep IN LISTS M_USES)
    target_link_libraries(tessera_${name} PUBLIC tessera_${_dep})
  endforeach()
  target_link_libraries(tessera_${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS} tessera_warnings)
endfunction()

# The .cpp files of a module's folder and its subfolders, but for those of its PROGRAMS (folders), in
# SOURCES_VAR. A subfolder with a CMakeLists.txt that is not one of PROGRAMS stops the configuration.
function(_tessera_module_files folder programs sources_var)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  file(GLOB_RECURSE _lists CONFIGURE_DEPENDS "${folder}/*/CMakeLists.txt")
  foreach(_list IN LISTS _lists)
    get_filename_component(_program "${_list}" DIRECTORY)
    if(NOT _program IN_LIST programs)
      message(FATAL_ERROR "${_program} has a CMakeLists.txt of its own, but its module does not name it among "
                          "its PROGRAMS: a module's subfolder is the module's, or a program it declares")
    endif()
  endforeach()
  foreach(_program IN LISTS programs)
    if(NOT EXISTS "${_program}/CMakeLists.txt")
      message(FATAL_ERROR "The program folder ${_program} has no CMakeLists.txt")
    endif()
    list(FILTER _sources EXCLUDE REGEX "^${_program}/")
  endforeach()
  set(${sources_var} ${_sources} PARENT_SCOPE)
endfunction()

# The wall of TARGET, whose files are UNIT's (a module or program of KIND that uses USES): writes the rules
# cmake/CheckOpened.sh judges its compiles by to layers/UNIT.walls (only when they change, since every object
# of the unit depends on them) and makes that script the target's compiler launcher, ahead of the build's
# own. OWN lists the unit's folders (ending in "/") and files; APART the folders among them that are not its
# own (its programs).
function(_tessera_walls target unit kind uses own apart)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" _source)
  file(REAL_PATH "${PROJECT_BINARY_DIR}" _binary)
  file(MAKE_DIRECTORY "${PATHWELL_GENERATED_DIR}")
  file(REAL_PATH "${PATHWELL_GENERATED_DIR}" _generated)
  file(REAL_PATH "${TESSERA_SOURCE_ROOT}" _root)
  _tessera_reach(_reach "${uses}")
  list(REMOVE_ITEM _reach ${unit})
  string(REPLACE ";" " " _uses "${_reach}")
  set(_rules "kind ${kind}\nuses ${_uses}\nroot ${_root}/\nroot ${_generated}/\njudged ${_source}/src/\n")
  string(APPEND _rules "judged ${_generated}/\ncommon ${_generated}/tessera/build_config.h\n")
  string(APPEND _rules "shown ${_source}/\nshown ${_binary}/\n")
  foreach(_path IN LISTS own)
    file(REAL_PATH "${_path}" _real)
    if(_path MATCHES "/$")
      string(REGEX REPLACE "([^/])$" "\\1/" _real "${_real}")
    endif()
    string(APPEND _rules "own ${_real}\n")
  endforeach()
  foreach(_path IN LISTS apart)
    file(REAL_PATH "${_path}" _real)
    string(APPEND _rules "apart ${_real}/\n")
  endforeach()
  foreach(_m IN LISTS _reach)
    get_property(_paths GLOBAL PROPERTY TESSERA_FACE_PATHS_${_m})
    foreach(_path IN LISTS _paths)
      file(REAL_PATH "${_path}" _real)
      string(APPEND _rules "face ${_m} ${_real}\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT "${TESSERA_LAYERS_DIR}/${unit}.walls" CONTENT "${_rules}" @ONLY)
  foreach(_language C CXX)
    get_target_property(_launcher ${target} ${_language}_COMPILER_LAUNCHER)
    if(NOT _launcher)
      set(_launcher "")
    endif()
    set_property(TARGET ${target} PROPERTY ${_language}_COMPILER_LAUNCHER
                 sh "${TESSERA_CMAKE_DIR}/CheckOpened.sh" "${TESSERA_LAYERS_DIR}" ${unit} ${_launcher})
  endforeach()
endfunction()

function(tessera_check_program target)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "FOLDER" "USES;FILES")
  foreach(_dep IN LISTS P_USES)
    if(NOT TARGET tessera_${_dep})
      message(FATAL_ERROR "Program ${target} uses ${_dep}, which is not defined before it")
    endif()
  endforeach()
  set(_root "${TESSERA_LAYERS_DIR}/${target}")
  _tessera_new_root("${_root}")
  _tessera_link_faces("${_root}" "${P_USES}")
  target_include_directories(${target} PRIVATE "${_root}")
  if(P_FOLDER)
    set_property(GLOBAL APPEND PROPERTY TESSERA_PROGRAMS_DECLARED "${P_FOLDER}")
    _tessera_module_files("${P_FOLDER}" "" _sources)
    _tessera_walls(${target} ${target} program "${P_USES}" "${P_FOLDER}/" "")
  else()
    _tessera_walls(${target} ${target} program "${P_USES}" "${P_FILES}" "")
  endif()
  add_dependencies(${target} tessera_generated)
endfunction()

# Compiles SOURCE (a file of MODULE's, built into a program of its own) against MODULE's include root.
function(tessera_module_source module source)
  set_property(SOURCE "${source}" APPEND PROPERTY INCLUDE_DIRECTORIES "${TESSERA_LAYERS_DIR}/${module}")
endfunction()

function(tessera_check_links)
  get_property(_expected GLOBAL PROPERTY TESSERA_PROGRAMS_EXPECTED)
  get_property(_declared GLOBAL PROPERTY TESSERA_PROGRAMS_DECLARED)
  foreach(_program IN LISTS _expected)
    if(NOT _program IN_LIST _declared)
      message(FATAL_ERROR "${_program} is named among its module's PROGRAMS, but no tessera_check_program "
                          "declares it")
    endif()
  endforeach()

  get_property(_modules GLOBAL PROPERTY TESSERA_MODULES)
  set(_arguments "")
  set(_libraries "")
  foreach(_m IN LISTS _modules)
    get_property(_reach GLOBAL PROPERTY TESSERA_REACH_${_m})
    get_property(_uses GLOBAL PROPERTY TESSERA_USES_${_m})
    string(REPLACE ";" "," _reach "${_reach}")
    string(REPLACE ";" "," _uses "${_uses}")
    list(APPEND _arguments
         "${_m}=$<TARGET_FILE:tessera_${_m}>=${_reach}=${_uses}=$<JOIN:$<TARGET_OBJECTS:tessera_${_m}>,.uses$<COMMA>>.uses")
    list(APPEND _libraries tessera_${_m})
  endforeach()
  set(_stamp "${TESSERA_LAYERS_DIR}/links-checked")
  add_custom_command(OUTPUT "${_stamp}"
    COMMAND sh "${TESSERA_CMAKE_DIR}/CheckLinks.sh" "${CMAKE_NM}" "${_stamp}" ${_arguments}
    DEPENDS ${_libraries} "${TESSERA_CMAKE_DIR}/CheckLinks.sh"
    COMMENT "Checking the symbols between the modules"
    VERBATIM)
  add_custom_target(tessera_links_checked ALL DEPENDS "${_stamp}")
endfunction()
