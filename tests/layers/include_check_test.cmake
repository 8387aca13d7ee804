# Runs the include check on small modules and compares its verdict and message with the expected ones.
# Each case: a name, the module's USES, the text of its file src/tessera/net/relay.cpp, and the text the
# refusal must contain ("" = passes). Cases that need more than one file set their tree up first with
# tree_file/tree_link and then call verdict. The modules used show util/a.h, util/result.h and
# update/hand_over.h as their faces.

set(_faces "util/a.h;util/result.h;update/hand_over.h")

function(tree_file name path text)
  file(WRITE "${WORK}/${name}/src/tessera/${path}" "${text}")
endfunction()

function(tree_link name path target)
  get_filename_component(_at "${WORK}/${name}/src/tessera/${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${_at}")
  file(CREATE_LINK "${target}" "${WORK}/${name}/src/tessera/${path}" SYMBOLIC)
endfunction()

# verdict(NAME USES EXPECTED [FOLDER folder] [KIND kind] [MODULE module] [OWN_FACE header...]
#         [PROGRAMS folder...]): checks src/tessera/<FOLDER> (net by default) of case NAME as MODULE (net) of
# KIND (module), which shows OWN_FACE and whose PROGRAMS (folders below FOLDER) are left to their own check.
function(verdict name uses expected)
  cmake_parse_arguments(PARSE_ARGV 3 V "" "FOLDER;KIND;MODULE" "OWN_FACE;PROGRAMS")
  if(NOT V_FOLDER)
    set(V_FOLDER net)
  endif()
  if(NOT V_MODULE)
    set(V_MODULE net)
  endif()
  set(_kind "")
  if(V_KIND)
    set(_kind "-DKIND=${V_KIND}")
  endif()
  set(_programs "")
  foreach(_program IN LISTS V_PROGRAMS)
    list(APPEND _programs "${WORK}/${name}/src/tessera/${V_FOLDER}/${_program}")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DMODULE=${V_MODULE} ${_kind} "-DUSES=${uses}" "-DFACES=${_faces}"
                          "-DOWN_FACE=${V_OWN_FACE}" "-DPROGRAMS=${_programs}"
                          "-DFOLDER=${WORK}/${name}/src/tessera/${V_FOLDER}" "-DROOT=${WORK}/${name}" -P "${CHECKER}"
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  if(expected STREQUAL "")
    if(NOT _rc EQUAL 0)
      message(SEND_ERROR "${name}: refused, expected to pass: ${_err}")
    endif()
  elseif(_rc EQUAL 0)
    message(SEND_ERROR "${name}: passed, expected a refusal with \"${expected}\"")
  else()
    string(FIND "${_err}" "${expected}" _at)
    if(_at EQUAL -1)
      message(SEND_ERROR "${name}: refused with \"${_err}\", expected \"${expected}\"")
    endif()
  endif()
endfunction()

function(check_case name uses text expected)
  file(REMOVE_RECURSE "${WORK}/${name}")
  tree_file(${name} net/relay.cpp "${text}")
  verdict(${name} "${uses}" "${expected}")
endfunction()

set(_ok "// a comment [with brackets]; and a semicolon\n#include <vector>\n#include \"tessera/net/url.h\"\n#include \"tessera/util/result.h\"  // the face\nint x[2];\n")
check_case(declared "util" "${_ok}" "")
check_case(build_config "util" "#include \"tessera/build_config.h\"\n#include \"tessera/util/a.h\"\n" "")
check_case(dot_dot "util" "#include \"tessera/util/a.h\"\n\n#include \"../auth/state.h\"\n"
           "src/tessera/net/relay.cpp:3: #include \"../auth/state.h\" has a \"..\" part")
check_case(dot_dot_inside "util" "#include \"tessera/util/a.h\"\n#include \"tessera/net/../auth/auth.h\"\n"
           "relay.cpp:2: #include \"tessera/net/../auth/auth.h\" has a \"..\" part")
check_case(dot_part "util" "#include \"tessera/util/a.h\"\n#include \"tessera/./auth/auth.h\"\n"
           "relay.cpp:2: #include \"tessera/./auth/auth.h\" has an empty or \".\" part")
check_case(absolute "util" "#include \"tessera/util/a.h\"\n#include \"/src/tessera/shell/shell_app.h\"\n"
           "relay.cpp:2: #include \"/src/tessera/shell/shell_app.h\" is an absolute path")
check_case(angle_brackets "util" "#include \"tessera/util/a.h\"\n#  include <tessera/auth/auth.h>\n"
           "relay.cpp:2: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(sideways "util" "#include \"tessera/util/a.h\"\n#include \"tessera/codex/codex_files.h\"\n"
           "module net uses only util")
check_case(not_in_face "util" "#include \"tessera/util/a.h\"\n#include \"tessera/util/detail/b.h\"\n"
           "relay.cpp:2: #include \"tessera/util/detail/b.h\": not in the face of module util")
check_case(macro "util" "#include \"tessera/util/a.h\"\n#define UP \"tessera/auth/auth.h\"\n#include UP\n"
           "relay.cpp:3: #include UP: an include is a plain #include")
check_case(comment_inside "util" "#include \"tessera/util/a.h\"\n#include /* up */ \"tessera/auth/auth.h\"\n"
           "relay.cpp:2: #include /* up */ \"tessera/auth/auth.h\": an include is a plain")
check_case(comment_before "util" "#include \"tessera/util/a.h\"\n/* a\n   b */ # include \"tessera/auth/auth.h\"\n"
           "relay.cpp:3: b */ # include \"tessera/auth/auth.h\": an include is a plain")
check_case(digraph "util" "#include \"tessera/util/a.h\"\n%:include \"tessera/auth/auth.h\"\n"
           "relay.cpp:2: %:include \"tessera/auth/auth.h\": an include is a plain")
check_case(spliced "util" "#include \"tessera/util/a.h\"\n#inc\\\nlude \"tessera/auth/auth.h\"\n"
           "relay.cpp:2: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(nothing_declared "" "#include \"tessera/util/a.h\"\n" "module net uses no other module")
check_case(declared_unused "util;platform" "#include \"tessera/util/a.h\"\n"
           "module net declares that it uses platform, but none of its files includes it")

# Lines and comments as the compiler reads them: a "*/" in a // comment closes nothing, a lone carriage
# return ends a line, a byte-order mark is no text, a "/*" inside a string begins no comment, and a line of
# a raw string literal is no directive.
string(ASCII 239 187 191 _bom)
check_case(comment_closes_nothing "util" "#include \"tessera/util/a.h\"\n#include \"tessera/auth/auth.h\" // up */ here\n"
           "relay.cpp:2: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(carriage_return "util" "#include \"tessera/util/a.h\"\nint x;\r#include \"tessera/auth/auth.h\"\n"
           "relay.cpp:3: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(byte_order_mark "util" "${_bom}#include \"tessera/auth/auth.h\"\n#include \"tessera/util/a.h\"\n"
           "relay.cpp:1: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(slashes_in_a_string "util" "#include \"tessera/util/a.h\"\nconst char* s = \"/*\";\n#include \"tessera/auth/auth.h\"\n"
           "relay.cpp:3: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(block_comment_below "util" "#include \"tessera/util/a.h\"\n/* a\n#include \"tessera/auth/auth.h\"\n*/\nint y = 1'000; /* b */\n" "")
check_case(raw_string "util" "#include \"tessera/util/a.h\"\nconst char* s = R\"x(\n#include \"tessera/auth/auth.h\" /*\n)x\";\n#include \"tessera/codex/codex_files.h\"\n"
           "relay.cpp:5: #include \"tessera/codex/codex_files.h\": module net uses only util")

# A header of the module's face includes only faces: what it includes, other modules see.
tree_file(face_includes_own net/relay.cpp "#include \"tessera/util/a.h\"\n")
tree_file(face_includes_own net/url.h "#pragma once\n#include \"tessera/net/url_host.h\"\n")
verdict(face_includes_own "util" "src/tessera/net/url.h:2: #include \"tessera/net/url_host.h\": a header of the face of module net includes one outside it"
        OWN_FACE net/url.h)
verdict(face_includes_own "util" "" OWN_FACE net/url.h net/url_host.h)

# Every file of the folder is read, whatever its name.
tree_file(cmake_file net/relay.cpp "#include \"tessera/util/a.h\"\n#include \"tessera/net/up.cmake\"\n")
tree_file(cmake_file net/up.cmake "#include \"tessera/auth/auth.h\"\n")
verdict(cmake_file "util" "src/tessera/net/up.cmake:1: #include \"tessera/auth/auth.h\": module net uses only util")

# Subfolders are the module's too; a subfolder with a CMakeLists.txt of its own is a program only when the
# module names it among its PROGRAMS: then it is left to its own check, and otherwise refused.
tree_file(subfolder net/relay.cpp "#include \"tessera/util/a.h\"\n")
tree_file(subfolder net/detail/pool.cpp "#include \"tessera/net/relay.h\"\n#include \"tessera/codex/codex_files.h\"\n")
verdict(subfolder "util" "src/tessera/net/detail/pool.cpp:2: #include \"tessera/codex/codex_files.h\": module net uses only util")
tree_file(program_apart net/relay.cpp "#include \"tessera/util/a.h\"\n")
tree_file(program_apart net/tool/CMakeLists.txt "add_executable(tool main.cpp)\n")
tree_file(program_apart net/tool/main.cpp "#include \"tessera/codex/codex_files.h\"\n")
verdict(program_apart "util" "" PROGRAMS tool)
verdict(program_apart "util" "src/tessera/net/tool/CMakeLists.txt: a subfolder with a CMakeLists.txt of its own is a program its module names among its PROGRAMS")

# A program is checked as what it is, against the faces of the modules it uses.
tree_file(program update/helper/CMakeLists.txt "add_executable(helper helper.cpp)\n")
tree_file(program update/helper/helper.cpp "#include \"tessera/update/hand_over.h\"\n#include \"tessera/update/installation.h\"\n")
verdict(program "update" "src/tessera/update/helper/helper.cpp:2: #include \"tessera/update/installation.h\": not in the face of module update"
        FOLDER update/helper KIND program MODULE helper)

# Links, to a file or a folder, could lead an include anywhere.
tree_file(linked_file net/relay.cpp "#include \"tessera/util/a.h\"\n#include \"tessera/net/state.h\"\n")
tree_file(linked_file auth/state.h "#include \"tessera/shell/shell_app.h\"\n")
tree_link(linked_file net/state.h "../auth/state.h")
verdict(linked_file "util" "src/tessera/net/state.h: is a link")
tree_file(linked_folder net/relay.cpp "#include \"tessera/util/a.h\"\n#include \"tessera/net/up/shell_app.h\"\n")
tree_file(linked_folder shell/shell_app.h "#pragma once\n")
tree_link(linked_folder net/up "../shell")
verdict(linked_folder "util" "src/tessera/net/up: is a link")
