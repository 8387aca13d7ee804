# Checks the includes of one module, or of one program, against what it declares (script mode, run by the
# build whenever one of its files changes):
#
#   cmake -DMODULE=net -DUSES="util" -DFACES="util/result.h;..." -DFOLDER=<src/tessera/net>
#         [-DKIND=program] [-DFILES=<file;...>] [-DROOT=<folder>] [-DSTAMP=<file>] -P CheckIncludes.cmake
#
# FOLDER is read with all its subfolders (every file but the CMake ones), but for a subfolder with a
# CMakeLists.txt of its own (a program, checked by itself); FILES, when given, are read instead. FACES
# lists the headers, as "<module>/<path>", that the modules of USES show to others (their FACE in
# tessera_module).
#
# Refused, each with the file and line:
# - a link (a symbolic link to a file or folder) in FOLDER, or FOLDER itself a link;
# - an #include (or #include_next, #import) that is not a plain "..." or <...> literal alone on its logical
#   line, with at most a // comment after it: a macro, a comment inside the directive, a comment before it,
#   the digraph or trigraph spelling of "#";
# - a path that is absolute, or has a "..", "." or empty part;
# - "tessera/<module>/..." for a module that is neither MODULE nor one of USES, and a header of a module of
#   USES that is not in its face.
# A module of USES that no file includes is refused too, so that the declared links say exactly what the code
# uses. Files are named relative to ROOT (by default the folder three above FOLDER). On success the STAMP
# file is touched.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED MODULE OR NOT DEFINED FOLDER)
  message(FATAL_ERROR "CheckIncludes.cmake needs MODULE and FOLDER")
endif()
if(NOT KIND)
  set(KIND module)
endif()

set(_faults "")
set(_used "")
set(_allowed ${MODULE} ${USES})
if(NOT ROOT)
  set(ROOT "${FOLDER}/../../..")
endif()
get_filename_component(_top "${ROOT}" ABSOLUTE)
if(USES)
  string(REPLACE ";" ", " _declared "${USES}")
  set(_declared "uses only ${_declared}")
else()
  set(_declared "uses no other module")
endif()

# The files to read: FILES, or every file below FOLDER outside the folders of programs; links are faults.
if(IS_SYMLINK "${FOLDER}")
  list(APPEND _faults "${FOLDER}: the folder is a link: a module's folder is a real folder")
endif()
if(FILES)
  set(_entries ${FILES})
else()
  file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${FOLDER}/*")
  file(GLOB_RECURSE _programs "${FOLDER}/*/CMakeLists.txt")
  set(_kept "")
  foreach(_entry IN LISTS _entries)
    foreach(_program IN LISTS _programs)
      get_filename_component(_program "${_program}" DIRECTORY)
      string(FIND "${_entry}/" "${_program}/" _at)
      if(_at EQUAL 0)
        set(_entry "")
        break()
      endif()
    endforeach()
    if(NOT _entry STREQUAL "")
      list(APPEND _kept "${_entry}")
    endif()
  endforeach()
  set(_entries ${_kept})
endif()
list(SORT _entries)
set(_files "")
foreach(_entry IN LISTS _entries)
  if(IS_SYMLINK "${_entry}")
    file(RELATIVE_PATH _shown "${_top}" "${_entry}")
    list(APPEND _faults "${_shown}: is a link: a module's folder holds no links, which could lead an include anywhere")
  elseif(NOT IS_DIRECTORY "${_entry}" AND NOT _entry MATCHES "(^|/)CMakeLists\\.txt$|\\.cmake$")
    list(APPEND _files "${_entry}")
  endif()
endforeach()

# Spellings of the directive's "#", and the whole of a plain include.
set(_hash "(#|%:|\\?\\?=)")
string(ASCII 11 12 _vt_ff)
set(_blank "[ \t\r${_vt_ff}]")
string(ASCII 1 _splice)
set(_plain "^${_blank}*#${_blank}*include${_blank}*(\"[^\"]*\"|<[^>]*>)${_blank}*(//.*)?$")

foreach(_file IN LISTS _files)
  file(RELATIVE_PATH _shown "${_top}" "${_file}")
  # One list item a line: a line that ends in a backslash is marked and joined to the next below, as the
  # compiler joins them; characters that CMake's lists treat specially are taken out.
  file(READ "${_file}" _text)
  string(REGEX REPLACE "\\\\\r?\n" "${_splice}\n" _text "${_text}")
  string(REGEX REPLACE "[][;\\]" "_" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  set(_number 0)
  set(_logical "")
  foreach(_line IN LISTS _lines)
    math(EXPR _number "${_number} + 1")
    if(_logical STREQUAL "")
      set(_start ${_number})
    endif()
    string(APPEND _logical "${_line}")
    if(_logical MATCHES "${_splice}$")
      string(REGEX REPLACE "${_splice}$" "" _logical "${_logical}")
      continue()
    endif()
    set(_line "${_logical}")
    set(_logical "")

    # Is it a directive once the comments on the line are gone (the end of one begun above included)?
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " _bare "${_line}")
    string(REGEX REPLACE "^.*\\*/" " " _bare "${_bare}")
    if(NOT _bare MATCHES "^${_blank}*${_hash}${_blank}*(include|include_next|import)([^A-Za-z0-9_]|$)")
      continue()
    endif()
    if(NOT _line MATCHES "${_plain}")
      string(STRIP "${_line}" _line)
      list(APPEND _faults "${_shown}:${_start}: ${_line}: an include is a plain #include \"...\" or <...> on a line of its own (no macro, no comment inside or before it)")
      continue()
    endif()
    string(REGEX REPLACE "^[^\"<]*[\"<]([^\">]*)[\">].*$" "\\1" _path "${_line}")
    if(_path MATCHES "^/")
      list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\" is an absolute path: include other modules as \"tessera/<module>/...\"")
      continue()
    endif()
    if(_path MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\" has a \"..\" part: include other modules as \"tessera/<module>/...\"")
      continue()
    endif()
    if(_path MATCHES "(^|/)\\.?(/|$)")
      list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\" has an empty or \".\" part: include other modules as \"tessera/<module>/...\"")
      continue()
    endif()
    if(NOT _path MATCHES "^tessera/([^/]+)/(.+)$")
      continue()
    endif()
    set(_target "${CMAKE_MATCH_1}")
    set(_header "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
    if(_target STREQUAL MODULE)
      continue()
    endif()
    if(NOT _target IN_LIST _allowed)
      list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\": ${KIND} ${MODULE} ${_declared}")
      continue()
    endif()
    list(APPEND _used "${_target}")
    if(NOT _header IN_LIST FACES)
      list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\": not in the face of module ${_target} (the headers its FACE in tessera_module shows to other modules)")
    endif()
  endforeach()
endforeach()

foreach(_dep IN LISTS USES)
  if(NOT _dep IN_LIST _used)
    list(APPEND _faults "${KIND} ${MODULE} declares that it uses ${_dep}, but none of its files includes it")
  endif()
endforeach()

if(_faults)
  string(REPLACE ";" "\n" _text "${_faults}")
  message(FATAL_ERROR "Includes outside the layers:\n${_text}")
endif()

if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
