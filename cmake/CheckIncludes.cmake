# Checks one module's includes against the modules it declares (script mode, run by the build whenever a
# file of the module changes):
#
#   cmake -DMODULE=net -DUSES="util" -DFOLDER=<src/tessera/net> [-DSTAMP=<file>] -P CheckIncludes.cmake
#
# Refused: an #include whose path has a ".." part (it would reach around the include roots), and an
# include of "tessera/<module>/..." for a module that is neither MODULE nor one of USES. A module of USES
# that no file of MODULE includes is refused too, so that the declared links say exactly what the code
# uses. On success the STAMP file is touched.

if(NOT DEFINED MODULE OR NOT DEFINED FOLDER)
  message(FATAL_ERROR "CheckIncludes.cmake needs MODULE and FOLDER")
endif()

file(GLOB _files "${FOLDER}/*.h" "${FOLDER}/*.cpp")
list(SORT _files)
set(_allowed ${MODULE} ${USES})
set(_used "")
set(_faults "")

foreach(_file IN LISTS _files)
  # One list item a line: characters that CMake's lists treat specially are taken out first.
  file(READ "${_file}" _text)
  string(REGEX REPLACE "[][;\\]" "_" _text "${_text}")
  string(REPLACE "\n" ";" _lines "${_text}")
  file(RELATIVE_PATH _shown "${FOLDER}/../../.." "${_file}")
  set(_number 0)
  foreach(_line IN LISTS _lines)
    math(EXPR _number "${_number} + 1")
    if(NOT _line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
      continue()
    endif()
    set(_path "${CMAKE_MATCH_1}")
    if(_path MATCHES "(^|/)\\.\\.(/|$)")
      string(CONCAT _fault "${_shown}:${_number}: #include \"${_path}\" has a \"..\" part: "
                           "include other modules as \"tessera/<module>/...\"")
      list(APPEND _faults "${_fault}")
      continue()
    endif()
    if(_path MATCHES "^tessera/([^/]+)/")
      set(_target "${CMAKE_MATCH_1}")
      list(FIND _allowed "${_target}" _at)
      if(_at EQUAL -1)
        if(USES)
          string(REPLACE ";" ", " _declared "${USES}")
          set(_declared "uses only ${_declared}")
        else()
          set(_declared "uses no other module")
        endif()
        set(_fault "${_shown}:${_number}: #include \"${_path}\": module ${MODULE} ${_declared}")
        list(APPEND _faults "${_fault}")
      else()
        list(APPEND _used "${_target}")
      endif()
    endif()
  endforeach()
endforeach()

foreach(_dep IN LISTS USES)
  list(FIND _used "${_dep}" _at)
  if(_at EQUAL -1)
    list(APPEND _faults "module ${MODULE} declares that it uses ${_dep}, but none of its files includes it")
  endif()
endforeach()

if(_faults)
  string(REPLACE ";" "\n" _text "${_faults}")
  message(FATAL_ERROR "Includes outside the layers:\n${_text}")
endif()

if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
