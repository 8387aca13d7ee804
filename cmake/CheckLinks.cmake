# Checks the calls between the modules' libraries (script mode, run by the build once every library is
# built, whenever one changes):
#
#   cmake -DNM=<nm> -DMODULES="util;platform;..." -DLIB_<module>=<library> -DREACH_<module>=<a,b,...>
#         [-DSTAMP=<file>] -P CheckLinks.cmake
#
# REACH_<module> lists what the module may call: itself, the modules of its USES and what those use in turn
# (a lower module's inline function, used in a face, may call that module's own helpers). A symbol a
# library needs and another module's library defines (not weakly: an inline function or template emitted
# in several libraries belongs to none) must be defined in a module of that list; otherwise the call, such
# as one into a higher module through a declaration written by hand, is refused with both modules named.
# The static libraries would link it in the program, which links every module. On success the STAMP file
# is touched.
cmake_minimum_required(VERSION 3.25)

if(NOT NM OR NOT MODULES)
  message(FATAL_ERROR "CheckLinks.cmake needs NM and MODULES")
endif()

# The symbols of one library: DEFINED (strong definitions) or UNDEFINED.
function(_symbols library which out)
  if(which STREQUAL "DEFINED")
    set(_options --defined-only --extern-only)
  else()
    set(_options --undefined-only)
  endif()
  execute_process(COMMAND "${NM}" -P ${_options} "${library}" OUTPUT_VARIABLE _text RESULT_VARIABLE _rc
                  ERROR_VARIABLE _error)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${library}: ${_error}")
  endif()
  if(which STREQUAL "DEFINED")
    string(REGEX MATCHALL "(^|\n)[^ \n]+ [TDBRC]( |\n|$)" _found "${_text}")
  else()
    string(REGEX MATCHALL "(^|\n)[^ \n]+ [Uw]( |\n|$)" _found "${_text}")
  endif()
  set(_names "")
  foreach(_line IN LISTS _found)
    string(REGEX REPLACE "^\n?([^ \n]+) .*$" "\\1" _name "${_line}")
    list(APPEND _names "${_name}")
  endforeach()
  list(REMOVE_DUPLICATES _names)
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

foreach(_module IN LISTS MODULES)
  if(NOT DEFINED LIB_${_module})
    message(FATAL_ERROR "CheckLinks.cmake has no library for module ${_module}")
  endif()
  _symbols("${LIB_${_module}}" DEFINED _defined)
  foreach(_name IN LISTS _defined)
    set("_owner_${_name}" ${_module})
  endforeach()
endforeach()

set(_faults "")
foreach(_module IN LISTS MODULES)
  string(REPLACE "," ";" _reach "${REACH_${_module}}")
  _symbols("${LIB_${_module}}" UNDEFINED _needed)
  foreach(_name IN LISTS _needed)
    if(NOT DEFINED "_owner_${_name}")
      continue()
    endif()
    set(_owner "${_owner_${_name}}")
    if(NOT _owner IN_LIST _reach)
      execute_process(COMMAND c++filt "${_name}" OUTPUT_VARIABLE _shown OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0 OR _shown STREQUAL "")
        set(_shown "${_name}")
      endif()
      string(REPLACE "," ", " _uses "${REACH_${_module}}")
      list(APPEND _faults "module ${_module} calls ${_shown}, which module ${_owner} defines (${_module} reaches only ${_uses})")
    endif()
  endforeach()
endforeach()

if(_faults)
  string(REPLACE ";" "\n" _text "${_faults}")
  message(FATAL_ERROR "Calls outside the layers:\n${_text}")
endif()

if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
