# The walls as a build keeps them: a small project of its own built with cmake/Modules.cmake, whose
# modules each try one way past them. Every way must stop the build, with the include check's message
# (file and line), the compiler's ("No such file or directory") or the call check's; the module that keeps
# to its faces builds.
#
#   cmake -DMODULES_CMAKE=<cmake/Modules.cmake> -DWORK=<folder> -DGENERATOR=<generator> -P include_wall_test.cmake
#
# The modules, lowest first: low (face low.h; low_private.h is its own; it generates low_generated.h),
# each of the tries below (USES low), and top (face top.h, defining top_call()).

set(_project "${WORK}/project")
set(_build "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")

function(source path text)
  file(WRITE "${_project}/src/tessera/${path}" "${text}")
endfunction()

string(ASCII 239 187 191 _bom)
set(_upward "#include \"tessera/top/top.h\"")

source(low/low.h "#pragma once\nint low_call();\n")
source(low/low_private.h "#pragma once\nint low_private_call();\n")
source(low/low.cpp "#include \"tessera/low/low.h\"\n#include \"tessera/low/low_private.h\"\nint low_call() { return low_private_call(); }\nint low_private_call() { return 1; }\n")
source(top/top.h "#pragma once\nint top_call();\n")
source(top/top.cpp "#include \"tessera/top/top.h\"\n#include \"tessera/low/low.h\"\nint top_call() { return low_call(); }\n")

# Keeps to its faces: its own headers, the face of low; low's own header is not there, whatever asks.
source(keeps/keeps.h "#pragma once\n#include \"tessera/low/low.h\"\n")
source(keeps/keeps.cpp "#include \"tessera/keeps/keeps.h\"\n#if __has_include(\"tessera/low/low_private.h\") || __has_include(\"tessera/top/top.h\")\n#error a header outside the faces is there\n#endif\nint keeps_call() { return low_call(); }\n")
# A face header that includes a header of its module outside the face.
source(leaky/leaky.h "#pragma once\n#include \"tessera/leaky/leaky_inner.h\"\n")
source(leaky/leaky_inner.h "#pragma once\n${_upward}\n")
source(leaky/leaky.cpp "#include \"tessera/leaky/leaky.h\"\n#include \"tessera/low/low.h\"\n")
# Its own generated header (the include check never reads it) includes a higher module.
file(WRITE "${_project}/generated/made/tessera/made/made_generated.h" "#pragma once\n${_upward}\n")
source(made/made.cpp "#include \"tessera/made/made_generated.h\"\n#include \"tessera/low/low.h\"\n")
# low's own header: private whichever way it is spelled.
source(private/private.cpp "#include \"tessera/low/low.h\"\n#include \"tessera/low/low_private.h\"\n")
source(private_generated/private_generated.cpp "#include \"tessera/low/low.h\"\n#include \"tessera/low/low_generated.h\"\n")
# An include line whose // comment holds "*/".
source(comment/comment.cpp "#include \"tessera/low/low.h\"\n${_upward} // ends */ here\n")
# A lone carriage return ends the line before the include.
source(carriage/carriage.cpp "#include \"tessera/low/low.h\"\nint x;\r${_upward}\n")
# A byte-order mark before the first include.
source(marked/marked.cpp "${_bom}${_upward}\n#include \"tessera/low/low.h\"\n")
# A .cmake file that the module's code includes.
source(cmakefile/upward.cmake "${_upward}\n")
source(cmakefile/cmakefile.cpp "#include \"tessera/low/low.h\"\n#include \"tessera/cmakefile/upward.cmake\"\n")
# A string with "/*" before the include: no comment begins there.
source(quoted/quoted.cpp "#include \"tessera/low/low.h\"\nconst char* opening = \"/*\";\n${_upward}\nconst char* closing = \"*/\";\n")
# A call into a higher module, declared by hand: no include at all.
source(declared/declared.cpp "#include \"tessera/low/low.h\"\nint top_call();\nint declared_call() { return top_call() + low_call(); }\n")

# A project of low, the modules TRIES and top, configured into BUILD.
function(configure build tries)
  set(_modules "")
  foreach(_try IN LISTS tries)
    string(APPEND _modules "tessera_module(${_try} USES low FACE ${_try}.h)\n")
    if(NOT EXISTS "${_project}/src/tessera/${_try}/${_try}.h")
      source(${_try}/${_try}.h "#pragma once\n")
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
${_modules}tessera_module(top USES low FACE top.h)
tessera_check_links()
")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${_project}" -B "${build}" -G "${GENERATOR}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the project of the walls does not configure:\n${_out}")
  endif()
endfunction()

# expect(TARGET EXPECTED [BUILD build]): builds TARGET; EXPECTED "" = it builds, else the build fails saying
# that.
function(expect target expected)
  cmake_parse_arguments(PARSE_ARGV 2 E "" "BUILD" "")
  if(NOT E_BUILD)
    set(E_BUILD "${_build}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${E_BUILD}" --target ${target}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(REGEX REPLACE "[ \n]+" " " _out "${_out}")
  if(expected STREQUAL "")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${target}: does not build: ${_out}")
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "${target}: builds; expected it to stop with \"${expected}\"")
  else()
    string(FIND "${_out}" "${expected}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "${target}: stops, but without \"${expected}\": ${_out}")
    else()
      message(STATUS "${target}: refused: ${expected}")
    endif()
  endif()
endfunction()

configure("${_build}" "keeps;leaky;made;private;private_generated;comment;carriage;marked;cmakefile;quoted")
expect(tessera_keeps "")
expect(tessera_leaky "src/tessera/leaky/leaky.h:2: #include \"tessera/leaky/leaky_inner.h\": a header of the face of module leaky includes one outside it")
expect(tessera_made "tessera/top/top.h: No such file or directory")
expect(tessera_private "src/tessera/private/private.cpp:2: #include \"tessera/low/low_private.h\": not in the face of module low")
expect(tessera_private_generated "src/tessera/private_generated/private_generated.cpp:2: #include \"tessera/low/low_generated.h\": not in the face of module low")
expect(tessera_comment "src/tessera/comment/comment.cpp:2: #include \"tessera/top/top.h\": module comment uses only low")
expect(tessera_carriage "src/tessera/carriage/carriage.cpp:3: #include \"tessera/top/top.h\": module carriage uses only low")
expect(tessera_marked "src/tessera/marked/marked.cpp:1: #include \"tessera/top/top.h\": module marked uses only low")
expect(tessera_cmakefile "src/tessera/cmakefile/upward.cmake:1: #include \"tessera/top/top.h\": module cmakefile uses only low")
expect(tessera_quoted "src/tessera/quoted/quoted.cpp:3: #include \"tessera/top/top.h\": module quoted uses only low")
# The compiler alone, with a module's include root and nothing else, refuses the same.
file(STRINGS "${_build}/CMakeCache.txt" _compiler REGEX "^CMAKE_CXX_COMPILER:")
string(REGEX REPLACE "^[^=]*=" "" _compiler "${_compiler}")
function(compile try file expected)
  execute_process(COMMAND "${_compiler}" -std=c++20 -fsyntax-only -I "${_build}/layers/${try}"
                          "${_project}/src/tessera/${try}/${file}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  string(FIND "${_out}" "${expected}" _at)
  if(_rc EQUAL 0 OR _at EQUAL -1)
    message(SEND_ERROR "${try}/${file}: the compiler does not stop with \"${expected}\": ${_out}")
  else()
    message(STATUS "${try}/${file}: the compiler refuses: ${expected}")
  endif()
endfunction()
compile(leaky leaky.cpp "tessera/top/top.h: No such file or directory")
compile(private private.cpp "tessera/low/low_private.h: No such file or directory")
compile(private_generated private_generated.cpp "tessera/low/low_generated.h: No such file or directory")
compile(comment comment.cpp "tessera/top/top.h: No such file or directory")
compile(carriage carriage.cpp "tessera/top/top.h: No such file or directory")
compile(marked marked.cpp "tessera/top/top.h: No such file or directory")
compile(cmakefile cmakefile.cpp "tessera/top/top.h: No such file or directory")
compile(quoted quoted.cpp "tessera/top/top.h: No such file or directory")

# The call into top needs the whole build: a project where nothing else stops it. (With the call gone, the
# same build passes.)
configure("${WORK}/calls" "keeps;declared")
expect(tessera_links_checked "module declared calls top_call(), which module top defines (declared reaches only declared, low)" BUILD "${WORK}/calls")
source(declared/declared.cpp "#include \"tessera/low/low.h\"\nint declared_call() { return low_call(); }\n")
expect(tessera_links_checked "" BUILD "${WORK}/calls")

