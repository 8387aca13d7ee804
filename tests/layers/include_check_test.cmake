# Runs the include check on one-file modules and compares its verdict and message with the expected ones.
# Each case: a name, the module's USES, the file's text, and the text the refusal must contain ("" = passes).

set(_failures 0)
function(check_case name uses text expected)
  set(_folder "${WORK}/${name}/src/tessera/net")
  file(REMOVE_RECURSE "${WORK}/${name}")
  file(MAKE_DIRECTORY "${_folder}")
  file(WRITE "${_folder}/relay.cpp" "${text}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DMODULE=net "-DUSES=${uses}" "-DFOLDER=${_folder}" -P "${CHECKER}"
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

set(_ok "// a comment [with brackets]; and a semicolon\n#include <vector>\n#include \"tessera/net/url.h\"\n#include \"tessera/util/result.h\"\nint x[2];\n")
check_case(declared "util" "${_ok}" "")
check_case(build_config "util" "#include \"tessera/build_config.h\"\n#include \"tessera/util/a.h\"\n" "")
check_case(dot_dot "util" "#include \"tessera/util/a.h\"\n\n#include \"../auth/state.h\"\n"
           "src/tessera/net/relay.cpp:3: #include \"../auth/state.h\" has a \"..\" part")
check_case(dot_dot_inside "util" "#include \"tessera/util/a.h\"\n#include \"tessera/net/../auth/auth.h\"\n"
           "relay.cpp:2: #include \"tessera/net/../auth/auth.h\" has a \"..\" part")
check_case(angle_brackets "util" "#include \"tessera/util/a.h\"\n#  include <tessera/auth/auth.h>\n"
           "relay.cpp:2: #include \"tessera/auth/auth.h\": module net uses only util")
check_case(sideways "util" "#include \"tessera/util/a.h\"\n#include \"tessera/codex/codex_files.h\"\n"
           "module net uses only util")
check_case(nothing_declared "" "#include \"tessera/util/a.h\"\n" "module net uses no other module")
check_case(declared_unused "util;platform" "#include \"tessera/util/a.h\"\n"
           "module net declares that it uses platform, but none of its files includes it")
