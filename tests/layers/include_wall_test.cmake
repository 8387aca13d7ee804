# The walls as a build keeps them: a small project of its own built with cmake/Modules.cmake, whose modules
# and programs each try one way past them. Every way must stop a full build with its message: the
# compiler's ("No such file or directory"), the include wall's (the unit, the object and the file it opened),
# the symbol check's, or the configuration's (a target outside the walls); the module that keeps to its faces
# builds, and so does a plain library outside src/.
#
#   cmake -DMODULES_CMAKE=<cmake/Modules.cmake> -DWORK=<folder> -DGENERATOR=<generator> -P include_wall_test.cmake
#
# The modules, lowest first: low (face low.h; low_private.h is its own, and serves it; it generates
# low_generated.h; low_inline() in its face is an inline function), each try (USES low unless its row says
# otherwise), and top (face top.h, with an inline variable and an inline function; top_private.h is its own).
# Each module's code is in its namespace.

set(_project "${WORK}/project")
file(REMOVE_RECURSE "${WORK}")

function(source path text)
  file(WRITE "${_project}/src/tessera/${path}" "${text}")
endfunction()

string(ASCII 239 187 191 _bom)
set(_upward "#include \"tessera/top/top.h\"")
set(_low "#include \"tessera/low/low.h\"\n")
set(_private "opened src/tessera/low/low_private.h: a header of module low outside its face")

source(low/low.h "#pragma once\nnamespace tessera::low {\nint low_call();\nint low_hook();\ninline int low_inline() { return low_call() + 1; }\n}\n")
source(low/low_private.h "#pragma once\nnamespace tessera::low {\ninline int low_private_call() { return 1; }\n}\n")
source(low/low.cpp "${_low}#include \"tessera/low/low_private.h\"\nnamespace tessera::low {\n__attribute__((weak)) int low_hook() { return 0; }\nint low_call() { return low_private_call() + low_hook(); }\n}\n")
source(top/top.h "#pragma once\nnamespace tessera::top {\nint top_call();\ninline int top_counter = 0;\ninline int top_inline() { return ++top_counter; }\n}\n")
source(top/top_private.h "#pragma once\n")
source(top/top.cpp "#include \"tessera/top/top.h\"\n${_low}namespace tessera::top {\nint top_call() { return low::low_call() + top_inline() + top_counter; }\n}\n")

# The tries: a row each, row(NAME TEXT EXPECTED [LINES]): the module NAME's file NAME.cpp, what the build of
# it must say ("" = it builds), and the lines of the project's CMakeLists.txt that follow the module's. A
# try's face is an empty NAME.h. A row whose NAME begins with "kit-" or "plain-" is a target of the kit's
# programs or a plain library of the project's, built by its own name.
set(_rows "")
set(_lines "")
function(row name text expected)
  if(NOT name MATCHES "^(kit|plain)-")
    source(${name}/${name}.cpp "${text}")
  endif()
  if(expected MATCHES "^(opened |the flags )")
    set(expected "module ${name}, object CMakeFiles/tessera_${name}.dir/src/tessera/${name}/${name}.cpp.o: ${expected}")
  endif()
  set(_rows ${_rows} ${name} PARENT_SCOPE)
  set(_expected_${name} "${expected}" PARENT_SCOPE)
  set(_lines "${_lines}${ARGN}" PARENT_SCOPE)
endfunction()
# Keeps to its faces: its own headers, the face of low; low's own header is not there, whatever asks.
row(keeps "#include \"tessera/keeps/keeps.h\"\n#if __has_include(\"tessera/low/low_private.h\") || __has_include(\"tessera/top/top.h\")\n#error a header outside the faces is there\n#endif\n${_low}" "")
# Its own generated header includes a higher module.
row(made "#include \"tessera/made/made_generated.h\"\n${_low}" "tessera/top/top.h: No such file or directory")
# low's own header, whichever way it is spelled.
row(private "${_low}#include \"tessera/low/low_private.h\"\n" "tessera/low/low_private.h: No such file or directory")
row(private_generated "${_low}#include \"tessera/low/low_generated.h\"\n" "tessera/low/low_generated.h: No such file or directory")
row(relative "${_low}#include \"../low/low_private.h\"\n" "${_private}")
# An include line whose // comment holds "*/"; a lone carriage return, a byte-order mark before it; a
# string with "/*" before it; an included .cmake file.
row(comment "${_low}${_upward} // ends */ here\n" "tessera/top/top.h: No such file or directory")
row(carriage "${_low}int x;\r${_upward}\n" "tessera/top/top.h: No such file or directory")
row(marked "${_bom}${_upward}\n${_low}" "tessera/top/top.h: No such file or directory")
row(quoted "${_low}const char* opening = \"/*\";\n${_upward}\nconst char* closing = \"*/\";\n" "tessera/top/top.h: No such file or directory")
row(cmakefile "${_low}#include \"tessera/cmakefile/upward.cmake\"\n" "tessera/top/top.h: No such file or directory")
# A folder named "a>"; a character literal u8'"' before a string holding "/*".
row(angle "${_low}#include \"a>/../../top/top.h\"\n" "opened src/tessera/top/top.h: a header of module top, which angle does not use (angle uses only low)")
row(character "${_low}const char8_t quote = u8'\"'; const char* opening = \"/*\";\n#include \"../low/low_private.h\"\n" "${_private}")
# A folder of the module's that is a link to another module's.
row(linked "${_low}#include \"tessera/linked/up/top_private.h\"\n" "opened src/tessera/top/top_private.h: a header of module top, which linked does not use")
# An include folder that the build's flags add (-I in CMAKE_CXX_FLAGS).
row(flagged "${_low}#include \"low_private.h\"\n" "${_private}")
# Its own generated header includes low's own header by its absolute path.
row(absolute "#include \"tessera/absolute/absolute_generated.h\"\n${_low}" "${_private}")
# A face that includes a header of its module outside the face: every module that includes it stops.
row(leaky "${_low}" "")
row(leaky_user "#include \"tessera/leaky/leaky.h\"\n${_low}" "tessera/leaky/leaky_inner.h: No such file or directory")
# -MMD among the flags, which leaves out of the record every header found in a system folder: src/tessera/,
# added as one.
row(dropped "${_low}#include \"low/low_private.h\"\n" "the flags hold -MMD"
    "target_compile_options(tessera_dropped PRIVATE -MMD)
target_include_directories(tessera_dropped SYSTEM PRIVATE \"\${TESSERA_SOURCE_ROOT}\")
")
# A plain library of files outside src/, which includes what it likes, builds.
file(WRITE "${_project}/outside/outside.cpp" "#include \"low_private.h\"\nint outside() { return tessera::low::low_private_call(); }\n")
row(plain-outside "" "" "add_library(plain-outside STATIC outside/outside.cpp)\n")

file(WRITE "${_project}/generated/made/tessera/made/made_generated.h" "#pragma once\n${_upward}\n")
file(WRITE "${_project}/generated/absolute/tessera/absolute/absolute_generated.h"
     "#pragma once\n#include \"${_project}/src/tessera/low/low_private.h\"\n")
source(cmakefile/upward.cmake "${_upward}\n")
source(angle/a>/.keep "")
source(linked/.keep "")
file(CREATE_LINK "../top" "${_project}/src/tessera/linked/up" SYMBOLIC)
source(leaky/leaky.h "#pragma once\n#include \"tessera/leaky/leaky_inner.h\"\n")
source(leaky/leaky_inner.h "#pragma once\n")

# Programs, each in a folder of the module kit with a CMakeLists.txt of its own, that add what the build
# keeps out: an include folder, a precompiled header.
source(kit/kit.h "#pragma once\n")
source(kit/kit.cpp "${_low}")
source(kit/folder/CMakeLists.txt "add_executable(kit-folder folder.cpp)
target_include_directories(kit-folder PRIVATE \"\${TESSERA_SOURCE_ROOT}\")
tessera_check_program(kit-folder USES low FOLDER \"\${CMAKE_CURRENT_SOURCE_DIR}\")
")
source(kit/folder/folder.cpp "${_low}#include \"low/low_private.h\"\nint main() { return tessera::low::low_private_call(); }\n")
source(kit/precompiled/CMakeLists.txt "add_executable(kit-precompiled precompiled.cpp)
target_precompile_headers(kit-precompiled PRIVATE \"\${TESSERA_SOURCE_ROOT}/low/low_private.h\")
tessera_check_program(kit-precompiled USES low FOLDER \"\${CMAKE_CURRENT_SOURCE_DIR}\")
")
source(kit/precompiled/precompiled.cpp "${_low}int main() { return tessera::low::low_private_call(); }\n")
# Unix Makefiles compile a program's files in its own folder, Ninja in the build folder: the wall names the
# object from the build folder either way.
row(kit-folder "" "program kit-folder, object src/tessera/kit/folder/CMakeFiles/kit-folder.dir/folder.cpp.o: ${_private}")
row(kit-precompiled "" "program kit-precompiled, object src/tessera/kit/precompiled/CMakeFiles/kit-precompiled.dir/cmake_pch.hxx.gch: ${_private}")

# The project: low, the modules MODULES (each USES low, leaky_user leaky too), kit and its programs, top and
# the LINES, configured into BUILD with -I<low's folder> among the build's flags.
function(configure build modules lines)
  set(_modules "")
  foreach(_module IN LISTS modules)
    set(_uses low)
    if(_module STREQUAL "leaky_user")
      set(_uses "low leaky")
    endif()
    string(APPEND _modules "tessera_module(${_module} USES ${_uses} FACE ${_module}.h)\n")
    if(NOT EXISTS "${_project}/src/tessera/${_module}/${_module}.h")
      source(${_module}/${_module}.h "#pragma once\n")
    endif()
  endforeach()
  file(WRITE "${_project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(walls CXX)
set(CMAKE_CXX_STANDARD 20)
set(PATHWELL_GENERATED_DIR \"${_project}/generated\")
file(WRITE \"\${PATHWELL_GENERATED_DIR}/tessera/build_config.h\" \"#pragma once\\n\")
file(WRITE \"\${PATHWELL_GENERATED_DIR}/low/tessera/low/low_generated.h\" \"#pragma once\\n\")
add_custom_target(tessera_generated)
include(\"${MODULES_CMAKE}\")
tessera_module(low FACE low.h)
${_modules}tessera_module(kit USES low FACE kit.h PROGRAMS folder precompiled)
add_subdirectory(src/tessera/kit/folder)
add_subdirectory(src/tessera/kit/precompiled)
tessera_module(top USES low FACE top.h)
${lines}tessera_check_links()
")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${_project}" -B "${build}" -G "${GENERATOR}"
                          "-DCMAKE_CXX_FLAGS=-I\"${_project}/src/tessera/low\""
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the project of the walls does not configure:\n${_out}")
  endif()
endfunction()

# expect(BUILD TARGET EXPECTED...): builds TARGET; no EXPECTED = it builds, else the build fails saying each.
function(expect build target)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" --target ${target}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(REGEX REPLACE "[ \n]+" " " _out "${_out}")
  if(ARGC EQUAL 2)
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${target}: does not build: ${_out}")
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "${target}: builds; expected it to stop with \"${ARGN}\"")
  else()
    foreach(_expected IN LISTS ARGN)
      string(FIND "${_out}" "${_expected}" _at)
      if(_at EQUAL -1)
        message(SEND_ERROR "${target}: stops, but without \"${_expected}\": ${_out}")
      else()
        message(STATUS "${target}: refused: ${_expected}")
      endif()
    endforeach()
  endif()
endfunction()

set(_modules ${_rows})
list(FILTER _modules EXCLUDE REGEX "^(kit|plain)-")
configure("${WORK}/build" "${_modules}" "${_lines}")
foreach(_name IN LISTS _rows)
  set(_target ${_name})
  if(NOT _name MATCHES "^(kit|plain)-")
    set(_target tessera_${_name})
  endif()
  if(_expected_${_name} STREQUAL "")
    expect("${WORK}/build" ${_target})
  else()
    expect("${WORK}/build" ${_target} "${_expected_${_name}}")
  endif()
endforeach()

# The symbols: calls into top that need the whole build, a project where nothing else stops them. A
# function declared by hand; top's inline variable declared extern by hand; top's inline function, which
# top emits, declared by hand; low's weak default taken over in low's namespace, strongly and weakly; and a
# module that declares it uses low but opens none of its headers. With them gone, the same build passes, and
# so do the copies of low's inline function that the modules calling it emit (vague definitions in low's
# namespace), and the thunks of a module's own classes: a covariant return through a virtual base (Tc).
source(declared/declared.cpp "${_low}namespace tessera::top {\nint top_call();\nextern int top_counter;\nint top_inline();\n}\nnamespace tessera::declared {\nint declared_call() { return top::top_call() + top::top_counter + top::top_inline() + low::low_call(); }\n}\n")
source(overrides/overrides.cpp "${_low}namespace tessera::low {\nint low_hook() { return 2; }\n}\n")
source(weakened/weakened.cpp "${_low}namespace tessera::low {\n__attribute__((weak)) int low_hook() { return 3; }\n}\n")
source(idle/idle.cpp "namespace tessera::idle {\nint idle_call() { return 0; }\n}\n")
source(covariant/covariant.cpp "${_low}namespace tessera::covariant {
struct Base { virtual ~Base(); virtual Base* self(); };
struct Derived : virtual Base { Derived* self() override; };
Base::~Base() = default;
Base* Base::self() { return this; }
Derived* Derived::self() { return this; }
int covariant_call() { Derived d; return static_cast<Base&>(d).self() == &d ? low::low_call() : 0; }
}
")
configure("${WORK}/calls" "keeps;declared;overrides;weakened;idle;covariant" "")
expect("${WORK}/calls" tessera_links_checked
       "module declared calls tessera::top::top_call(), which module top defines (declared reaches only declared, low)"
       "module declared calls tessera::top::top_counter, which module top defines"
       "module declared calls tessera::top::top_inline(), which module top defines"
       "module overrides defines tessera::low::low_hook() (strongly), outside its namespace tessera::overrides"
       "module weakened defines tessera::low::low_hook() (weakly), outside its namespace tessera::weakened"
       "module idle declares that it uses low, but none of its compiles opened a header of low")
source(declared/declared.cpp "${_low}namespace tessera::declared {\nint declared_call() { return low::low_call() + low::low_inline(); }\n}\n")
source(overrides/overrides.cpp "${_low}namespace tessera::overrides {\nint low_hook() { return 2; }\n}\n")
source(weakened/weakened.cpp "${_low}namespace tessera::weakened {\n__attribute__((weak)) int low_hook() { return low::low_inline(); }\n}\n")
source(idle/idle.cpp "${_low}namespace tessera::idle {\nint idle_call() { return low::low_call(); }\n}\n")
expect("${WORK}/calls" tessera_links_checked)

# The targets outside the walls, and what a build without the wall leaves behind: an optimised (Release)
# project of low (with a precompiled header of its own private header), relaunched, reuser, top and
# inlined, built once as it should be. Then, each in a hurry: relaunched's compiler launcher is set again and
# its file includes low's private header; reuser reuses low's precompiled header, through which it calls
# low's private function; a plain library compiles a file under src/ that includes low's private header.
# Each stops the configuration. Back as they were, the notes the wall left: relaunched's is older than its
# object (a compile without the wall came after it), reuser's is gone; and inlined calls top's inline
# function, declared by hand, which top inlined everywhere (no module defines it): the symbol check refuses
# all three.
set(_relaunched "${_low}namespace tessera::relaunched {\nint relaunched_call() { return low::low_call(); }\n}\n")
set(_reuser "${_low}namespace tessera::reuser {\nint reuser_call() { return low::low_call(); }\n}\n")
source(inlined/inlined.cpp "${_low}namespace tessera::top {\nint top_inline();\n}\nnamespace tessera::inlined {\nint inlined_call() { return top::top_inline() + low::low_call(); }\n}\n")
source(plain/plain.cpp "#include \"low/low_private.h\"\nint plain() { return tessera::low::low_private_call(); }\n")
function(targets lines)
  set(_modules "")
  foreach(_module relaunched reuser top inlined)
    string(APPEND _modules "tessera_module(${_module} USES low FACE ${_module}.h)\n")
    if(NOT EXISTS "${_project}/src/tessera/${_module}/${_module}.h")
      source(${_module}/${_module}.h "#pragma once\n")
    endif()
  endforeach()
  file(WRITE "${_project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(targets CXX)
set(CMAKE_CXX_STANDARD 20)
set(PATHWELL_GENERATED_DIR \"${_project}/generated\")
add_custom_target(tessera_generated)
include(\"${MODULES_CMAKE}\")
tessera_module(low FACE low.h)
target_precompile_headers(tessera_low PRIVATE \"\${TESSERA_SOURCE_ROOT}/low/low_private.h\")
${_modules}${lines}tessera_check_links()
")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${_project}" -B "${WORK}/targets" -G "${GENERATOR}"
                          -DCMAKE_BUILD_TYPE=Release
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(_configured ${_rc} PARENT_SCOPE)
  string(REGEX REPLACE "[ \n]+" " " _out "${_out}")
  set(_configure_output "${_out}" PARENT_SCOPE)
endfunction()
source(relaunched/relaunched.cpp "${_relaunched}")
source(reuser/reuser.cpp "${_reuser}")
targets("")
expect("${WORK}/targets" "tessera_relaunched;tessera_reuser")

source(relaunched/relaunched.cpp "${_low}#include \"../low/low_private.h\"\nnamespace tessera::relaunched {\nint relaunched_call() { return low::low_private_call(); }\n}\n")
source(reuser/reuser.cpp "${_low}namespace tessera::reuser {\nint reuser_call() { return low::low_private_call(); }\n}\n")
targets("set_property(TARGET tessera_relaunched PROPERTY CXX_COMPILER_LAUNCHER \"\")
set_property(TARGET tessera_reuser PROPERTY PRECOMPILE_HEADERS_REUSE_FROM tessera_low)
add_library(plain STATIC src/tessera/plain/plain.cpp)
target_include_directories(plain PRIVATE \"\${TESSERA_SOURCE_ROOT}\")
")
set(_outside
    "target tessera_relaunched compiles src/tessera/relaunched/relaunched.cpp, but its compiler launcher is no longer the include wall's"
    "target tessera_reuser reuses the precompiled header of tessera_low"
    "target plain compiles src/tessera/plain/plain.cpp, but is no module or program of the walls")
if(_configured EQUAL 0)
  # A configuration that lets them through: the build must stop them.
  expect("${WORK}/targets" all ${_outside})
else()
  foreach(_expected IN LISTS _outside)
    string(FIND "${_configure_output}" "${_expected}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "the targets outside the walls stop the configuration, but without \"${_expected}\": ${_configure_output}")
    else()
      message(STATUS "configuration: refused: ${_expected}")
    endif()
  endforeach()
endif()

source(relaunched/relaunched.cpp "${_relaunched}")
source(reuser/reuser.cpp "${_reuser}")
targets("")
if(NOT _configured EQUAL 0)
  message(FATAL_ERROR "the targets' project does not configure: ${_configure_output}")
endif()
expect("${WORK}/targets" "tessera_relaunched;tessera_reuser")
set(_objects "${WORK}/targets/CMakeFiles")
execute_process(COMMAND touch -d 2000-01-01 "${_objects}/tessera_relaunched.dir/src/tessera/relaunched/relaunched.cpp.o.uses")
file(REMOVE "${_objects}/tessera_reuser.dir/src/tessera/reuser/reuser.cpp.o.uses" "${WORK}/targets/layers/links-checked")
expect("${WORK}/targets" tessera_links_checked
       "module relaunched, object CMakeFiles/tessera_relaunched.dir/src/tessera/relaunched/relaunched.cpp.o: its note of what its compile opened is older than the object"
       "module reuser, object CMakeFiles/tessera_reuser.dir/src/tessera/reuser/reuser.cpp.o: no note of what its compile opened"
       "module inlined calls tessera::top::top_inline(), in the namespace of module top, which inlined does not reach, and no module defines it (inlined reaches only inlined, low)")
