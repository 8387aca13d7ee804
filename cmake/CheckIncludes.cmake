# Checks the includes of one module, or of one program, against what it declares (script mode, run by the
# build whenever one of its files changes):
#
#   cmake -DMODULE=net -DUSES="util" -DFACES="util/result.h;..." -DFOLDER=<src/tessera/net>
#         [-DOWN_FACE="net/url.h;..."] [-DPROGRAMS=<folder;...>] [-DKIND=program] [-DFILES=<file;...>]
#         [-DROOT=<folder>] [-DSTAMP=<file>] -P CheckIncludes.cmake
#
# The compiler keeps the walls (each module compiles against an include root that holds nothing else, see
# cmake/Modules.cmake); this check says which module and which line, and refuses what the compiler would
# let through in a spelling it would read differently.
#
# FOLDER is read with all its subfolders (every file, whatever its name), but for the PROGRAMS (folders that
# are programs of their own, checked by themselves); FILES, when given, are read instead. FACES lists the
# headers, as "<module>/<path>", that the modules of USES show to others; OWN_FACE those that MODULE shows.
#
# Refused, each with the file and line:
# - a link (a symbolic link to a file or folder) in FOLDER, or FOLDER itself a link;
# - a subfolder with a CMakeLists.txt of its own that is not one of PROGRAMS;
# - an #include (or #include_next, #import) that is not a plain "..." or <...> literal alone on its logical
#   line, with at most a // comment after it: a macro, a comment inside the directive, a comment before it,
#   the digraph or trigraph spelling of "#". Lines are read as the compiler reads them: a line that ends in
#   a backslash goes on, a lone carriage return ends a line, a byte-order mark at the start is no text,
#   and a comment ends where the compiler ends it (a "*/" inside a // comment closes nothing);
# - a path that is absolute, or has a "..", "." or empty part;
# - "tessera/<module>/..." for a module that is neither MODULE nor one of USES, and a header of a module of
#   USES that is not in its face;
# - in a header of OWN_FACE, a header of MODULE that is not in OWN_FACE: what a face includes, others see.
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
set(_face_files "")
foreach(_header IN LISTS OWN_FACE)
  string(REGEX REPLACE "^[^/]+/" "" _header "${_header}")
  list(APPEND _face_files "${FOLDER}/${_header}")
endforeach()

# The files to read: FILES, or every file below FOLDER outside the folders of programs; links are faults.
if(IS_SYMLINK "${FOLDER}")
  list(APPEND _faults "${FOLDER}: the folder is a link: a module's folder is a real folder")
endif()
if(FILES)
  set(_entries ${FILES})
else()
  file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${FOLDER}/*")
  file(GLOB_RECURSE _lists "${FOLDER}/*/CMakeLists.txt")
  foreach(_list IN LISTS _lists)
    get_filename_component(_program "${_list}" DIRECTORY)
    if(NOT _program IN_LIST PROGRAMS)
      file(RELATIVE_PATH _shown "${_top}" "${_list}")
      list(APPEND _faults "${_shown}: a subfolder with a CMakeLists.txt of its own is a program its module names among its PROGRAMS; this one is not, and its files are read as the ${KIND}'s")
    endif()
  endforeach()
  set(_kept "")
  foreach(_entry IN LISTS _entries)
    foreach(_program IN LISTS PROGRAMS)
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
  elseif(NOT IS_DIRECTORY "${_entry}")
    list(APPEND _files "${_entry}")
  endif()
endforeach()

# Spellings of the directive's "#", and the whole of a plain include.
set(_hash "(#|%:|\\?\\?=)")
string(ASCII 11 12 _vt_ff)
set(_blank "[ \t${_vt_ff}]")
string(ASCII 1 _splice)
string(ASCII 239 187 191 _bom)
set(_plain "^${_blank}*#${_blank}*include${_blank}*(\"[^\"]*\"|<[^>]*>)${_blank}*(//.*)?$")

# What the compiler reads of one logical line, STATE being where the line above left off: "" (code),
# "comment" (inside a block comment) or "raw:<delimiter>" (inside a raw string literal). Comments become a
# blank ("//" ends the line, "/*" begins a block comment that ends at the first "*/", on this line or one
# below); string and character literals are passed over whole, so that a "/*" or "//" inside one starts
# nothing. BARE_VAR gets the line without its comments, STATE_VAR where the line leaves off.
function(_read_line line state bare_var state_var)
  set(_rest "${line}")
  set(_bare "")
  while(NOT _rest STREQUAL "")
    if(state STREQUAL "comment")
      string(FIND "${_rest}" "*/" _end)
      if(_end EQUAL -1)
        break()
      endif()
      math(EXPR _end "${_end} + 2")
      string(SUBSTRING "${_rest}" ${_end} -1 _rest)
      string(APPEND _bare " ")
      set(state "")
    elseif(state MATCHES "^raw:(.*)$")
      string(FIND "${_rest}" ")${CMAKE_MATCH_1}\"" _end)
      if(_end EQUAL -1)
        break()
      endif()
      string(LENGTH ")${CMAKE_MATCH_1}\"" _length)
      math(EXPR _end "${_end} + ${_length}")
      string(SUBSTRING "${_rest}" ${_end} -1 _rest)
      string(APPEND _bare "\"\"")
      set(state "")
    else()
      set(_opening "")
      string(REGEX MATCH "^[^/\"'R]+" _code "${_rest}")
      string(APPEND _bare "${_code}")
      string(LENGTH "${_code}" _length)
      string(SUBSTRING "${_rest}" ${_length} -1 _rest)
      # What comes first decides: a comment, a raw string literal (R"delimiter( with at most an encoding
      # prefix before it), a string or character literal (a quote after a digit separates digits), or one
      # character on its own.
      set(_literal "")
      set(_raw "")
      if(_rest MATCHES "^R\"([^ ()\t]*)\\(")
        set(_raw "${CMAKE_MATCH_1}")
        set(_opening "${CMAKE_MATCH_0}")
        if(_bare MATCHES "[A-Za-z0-9_]$" AND NOT _bare MATCHES "(^|[^A-Za-z0-9_])(u8|u|U|L)$")
          set(_opening "")
        endif()
      elseif(_rest MATCHES "^\"[^\"]*\"")
        set(_literal "${CMAKE_MATCH_0}")
      elseif(_rest MATCHES "^'[^']*'")
        set(_literal "${CMAKE_MATCH_0}")
        if(_bare MATCHES "[0-9A-Fa-f]$")
          set(_literal "")
        endif()
      endif()
      if(_rest MATCHES "^//")
        break()
      elseif(_rest MATCHES "^/\\*")
        string(SUBSTRING "${_rest}" 2 -1 _rest)
        set(state "comment")
      elseif(NOT _opening STREQUAL "")
        set(state "raw:${_raw}")
        string(LENGTH "${_opening}" _length)
        string(SUBSTRING "${_rest}" ${_length} -1 _rest)
      elseif(NOT _literal STREQUAL "")
        string(APPEND _bare "${_literal}")
        string(LENGTH "${_literal}" _length)
        string(SUBSTRING "${_rest}" ${_length} -1 _rest)
      elseif(NOT _rest STREQUAL "")
        # A slash, an R, a digit separator, or a literal that does not end on its line: one character.
        string(SUBSTRING "${_rest}" 0 1 _one)
        string(APPEND _bare "${_one}")
        string(SUBSTRING "${_rest}" 1 -1 _rest)
      endif()
    endif()
  endwhile()
  set(${bare_var} "${_bare}" PARENT_SCOPE)
  set(${state_var} "${state}" PARENT_SCOPE)
endfunction()

foreach(_file IN LISTS _files)
  file(RELATIVE_PATH _shown "${_top}" "${_file}")
  # One list item a line, as the compiler sees lines: a byte-order mark at the start is no text; a line
  # break is "\n", "\r\n" or a lone "\r"; a line that ends in a backslash is marked and joined to the next
  # below; characters that CMake's lists treat specially are taken out.
  file(READ "${_file}" _text)
  string(FIND "${_text}" "${_bom}" _at)
  if(_at EQUAL 0)
    string(SUBSTRING "${_text}" 3 -1 _text)
  endif()
  string(REPLACE "\r\n" "\n" _text "${_text}")
  string(REPLACE "\r" "\n" _text "${_text}")
  string(REGEX REPLACE "\\\\\n" "${_splice}\n" _text "${_text}")
  # Escapes inside literals keep their shape: an escaped backslash or quote is no end of a literal.
  string(REPLACE "\\\\" "__" _text "${_text}")
  string(REPLACE "\\\"" "_Q" _text "${_text}")
  string(REPLACE "\\'" "_q" _text "${_text}")
  string(REGEX REPLACE "[][;\\]" "_" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  list(FIND _face_files "${_file}" _in_face)
  set(_number 0)
  set(_logical "")
  set(_state "")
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

    # The line without its comments, read from the left as the compiler reads them (_read_line).
    _read_line("${_line}" "${_state}" _bare _state)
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
      if(_in_face GREATER_EQUAL 0 AND NOT _header IN_LIST OWN_FACE)
        list(APPEND _faults "${_shown}:${_start}: #include \"${_path}\": a header of the face of ${KIND} ${MODULE} includes one outside it (what a face includes, other modules see: add it to FACE, or do without it)")
      endif()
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
