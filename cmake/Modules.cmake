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
#   Every target that compiles a file of src/ or of the generated headers must be a module or a program
#   (below) whose launcher still begins with that script, and none reuses another's precompiled header
#   (PRECOMPILE_HEADERS_REUSE_FROM): a check at the end of the top folder's configuration, once every target
#   is defined, stops the configuration otherwise, naming the target and the file.
#
# tessera_check_program(TARGET USES module... (FOLDER folder | FILES file...)): the same for a program: its
#   own files compile against the faces of USES (and of what they use), judged as a module's are; a file of
#   a module that the program compiles too (tessera_module_source) is judged as its module's.
#
# tessera_check_links(): once every module is defined, a build step (cmake/CheckLinks.sh) that reads each
#   module's library with nm and refuses a symbol that only modules outside its reach define, in any way
#   (strong, weak, unique, inline), such as a function of a higher module declared by hand: the static
#   libraries would link it in the program; any symbol it needs in the namespace of a module outside its
#   reach (tessera::<module>), whoever defines it or none; and a strong or plain weak definition outside the
#   module's own namespace. It also refuses a module of USES none of whose faces the module's compiles
#   opened, so that USES says what the code uses, and an object whose note of what its compile opened is
#   missing or older than it (a compile the wall did not judge).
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
  # The folders the build compiles in (as given and resolved), from which an object is named; the judge's
  # own file; and the flag that makes gcc write what a precompiled header holds into each record that reads
  # it (clang knows no such flag).
  string(APPEND _rules "build ${PROJECT_BINARY_DIR}/\nbuild ${_binary}/\n")
  file(REAL_PATH "${TESSERA_CMAKE_DIR}/CheckOpened.sh" _judge)
  string(APPEND _rules "judge ${_judge}\n")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(APPEND _rules "flags -fpch-deps\n")
  endif()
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
  set_property(TARGET ${target} PROPERTY TESSERA_UNIT ${unit})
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
    COMMAND sh "${TESSERA_CMAKE_DIR}/CheckLinks.sh" "${CMAKE_NM}" "${CMAKE_READELF}" "${PROJECT_BINARY_DIR}"
            "${_stamp}" ${_arguments}
    DEPENDS ${_libraries} "${TESSERA_CMAKE_DIR}/CheckLinks.sh"
    COMMENT "Checking the symbols between the modules"
    VERBATIM)
  add_custom_target(tessera_links_checked ALL DEPENDS "${_stamp}")
endfunction()

# The targets defined in the folder DIR and its subfolders, in OUT.
function(_tessera_targets out dir)
  get_property(_targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_folders DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_folder IN LISTS _folders)
    _tessera_targets(_more "${_folder}")
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} "${_targets}" PARENT_SCOPE)
endfunction()

# Every target behind the walls, checked at the end of the top folder's configuration, once every target is
# defined: a target that compiles a file of src/ or of the generated headers (a source, or one it passes on
# to what links it) is a module or a program of the walls whose launcher, for C and C++, still begins with
# the judge, and reuses no other target's precompiled header (the header's compile was judged as that
# target's, and clang's record of a compile that reads it does not say what it holds). A source written
# with generator expressions counts with every path it may name. Each fault names the target and the file.
function(_tessera_check_targets)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" _project)
  file(REAL_PATH "${PATHWELL_GENERATED_DIR}" _generated)
  set(_compiled "\\.(c|cc|cp|cpp|cxx|c\\+\\+|C|CPP|ixx|cppm|mpp|m|mm|s|S|sx|asm)$")
  _tessera_targets(_targets "${CMAKE_SOURCE_DIR}")
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_dir ${_target} SOURCE_DIR)
    get_target_property(_built ${_target} BINARY_DIR)
    set(_sources "")
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      get_target_property(_sources ${_target} SOURCES)
    endif()
    get_target_property(_passed ${_target} INTERFACE_SOURCES)
    if(_passed)
      list(APPEND _sources ${_passed})
    endif()
    set(_judged "")
    foreach(_source IN LISTS _sources)
      if(_source MATCHES "\\$<")
        string(REPLACE ">" "" _source "${_source}")
        string(REGEX REPLACE "[:,]" ";" _source "${_source}")
      endif()
      foreach(_path IN LISTS _source)
        if(NOT _path MATCHES "${_compiled}")
          continue()
        endif()
        foreach(_at "${_dir}" "${_built}")
          if(IS_ABSOLUTE "${_path}")
            set(_file "${_path}")
          else()
            set(_file "${_at}/${_path}")
          endif()
          file(REAL_PATH "${_file}" _file)
          string(FIND "${_file}" "${_project}/src/" _in_sources)
          string(FIND "${_file}" "${_generated}/" _in_generated)
          if(_in_sources EQUAL 0 OR _in_generated EQUAL 0)
            file(RELATIVE_PATH _file "${_project}" "${_file}")
            list(APPEND _judged "${_file}")
            break()
          endif()
        endforeach()
      endforeach()
    endforeach()
    if(NOT _judged)
      continue()
    endif()
    list(GET _judged 0 _file)
    get_target_property(_unit ${_target} TESSERA_UNIT)
    if(NOT _unit)
      message(SEND_ERROR "The walls: target ${_target} compiles ${_file}, but is no module or program of the walls: "
                         "only tessera_module and tessera_check_program make the targets that compile the files of "
                         "src/ and the generated headers, judged by the include wall")
      continue()
    endif()
    foreach(_language C CXX)
      get_target_property(_launcher ${_target} ${_language}_COMPILER_LAUNCHER)
      list(SUBLIST _launcher 0 4 _head)
      if(NOT _head STREQUAL "sh;${TESSERA_CMAKE_DIR}/CheckOpened.sh;${TESSERA_LAYERS_DIR};${_unit}")
        message(SEND_ERROR "The walls: target ${_target} compiles ${_file}, but its compiler launcher is no longer "
                           "the include wall's (${_language}_COMPILER_LAUNCHER is \"${_launcher}\"): a launcher of "
                           "the build's own goes in CMAKE_${_language}_COMPILER_LAUNCHER, which the wall runs")
        break()
      endif()
    endforeach()
    get_target_property(_reused ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_reused)
      message(SEND_ERROR "The walls: target ${_target} reuses the precompiled header of ${_reused} "
                         "(PRECOMPILE_HEADERS_REUSE_FROM), whose compile was judged as ${_reused}'s: a module or "
                         "program precompiles its own headers")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tessera_check_targets)
