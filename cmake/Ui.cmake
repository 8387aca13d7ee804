# The interface files embedded into the program.
#
# Included from the shell's CMakeLists: builds the interface with npm when ui/package.json exists and
# PATHWELL_BUILD_UI is on (output in ui/dist), otherwise takes the small page of the shell's own, and
# generates a C++ source holding every file of that folder.
#
# Run with `cmake -P` it is the generator itself:
#   cmake -DROOT=<folder> -DPATTERN=<glob> -DFUNCTION=<name> -DOUTPUT=<file.cpp> -P Ui.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT PATTERN)
    set(PATTERN "*")
  endif()
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/${PATTERN}")
  list(SORT _files)
  set(_arrays "")
  set(_entries "")
  set(_index 0)
  foreach(_rel IN LISTS _files)
    file(READ "${ROOT}/${_rel}" _hex HEX)
    string(LENGTH "${_hex}" _hex_len)
    math(EXPR _size "${_hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    # Line breaks keep the generated file readable by compilers and editors alike.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" _bytes "${_bytes}")
    string(APPEND _arrays "const unsigned char kFile${_index}[] = {\n${_bytes}0x00};\n")
    string(APPEND _entries "    {\"/${_rel}\", kFile${_index}, ${_size}},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  if(_index EQUAL 0)
    message(FATAL_ERROR "no files to embed in ${ROOT}")
  endif()
  set(_text "// Generated from ${ROOT}. Do not edit.\n#include \"tessera/shell/embedded_files.h\"\n\n")
  string(APPEND _text "namespace tessera::shell {\nnamespace {\n${_arrays}\n")
  string(APPEND _text "const EmbeddedFile kFiles[] = {\n${_entries}};\n}  // namespace\n\n")
  string(APPEND _text "std::span<const EmbeddedFile> ${FUNCTION}() { return kFiles; }\n\n}  // namespace tessera::shell\n")
  file(WRITE "${OUTPUT}.tmp" "${_text}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(PATHWELL_UI_SOURCE_DIR "${PROJECT_SOURCE_DIR}/ui")
set(_ui_generator "${CMAKE_CURRENT_LIST_FILE}")

if(PATHWELL_BUILD_UI AND EXISTS "${PATHWELL_UI_SOURCE_DIR}/package.json")
  find_program(PATHWELL_NPM npm REQUIRED)
  if(NOT EXISTS "${PATHWELL_UI_SOURCE_DIR}/node_modules")
    message(FATAL_ERROR "The interface's packages are not installed: run scripts/setup.sh (or `npm ci` in ui/), "
      "or configure with -DPATHWELL_BUILD_UI=OFF to embed the shell's own small page instead.")
  endif()
  file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
    "${PATHWELL_UI_SOURCE_DIR}/src/*"
    "${PATHWELL_UI_SOURCE_DIR}/public/*")
  file(GLOB _ui_top CONFIGURE_DEPENDS
    "${PATHWELL_UI_SOURCE_DIR}/index.html"
    "${PATHWELL_UI_SOURCE_DIR}/package.json"
    "${PATHWELL_UI_SOURCE_DIR}/package-lock.json"
    "${PATHWELL_UI_SOURCE_DIR}/vite.config.*"
    "${PATHWELL_UI_SOURCE_DIR}/tsconfig*.json")
  set(PATHWELL_UI_STAMP "${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp")
  # The interface's build reads the configure-time hosts from the generated record.
  add_custom_command(OUTPUT "${PATHWELL_UI_STAMP}"
    COMMAND "${CMAKE_COMMAND}" -E env "PATHWELL_APP_CONFIG=${PATHWELL_GENERATED_DIR}/app-config.json"
      "${PATHWELL_NPM}" run build
    COMMAND "${CMAKE_COMMAND}" -E touch "${PATHWELL_UI_STAMP}"
    WORKING_DIRECTORY "${PATHWELL_UI_SOURCE_DIR}"
    DEPENDS ${_ui_inputs} ${_ui_top} "${PROJECT_SOURCE_DIR}/app/app.json"
      "${PATHWELL_GENERATED_DIR}/app-config.json"
    COMMENT "Building the interface with npm"
    VERBATIM)
  set(PATHWELL_UI_DIST "${PATHWELL_UI_SOURCE_DIR}/dist")
  set(_embed_depends "${PATHWELL_UI_STAMP}")
else()
  # The shell's own small page, which shows that the command channel answers.
  set(PATHWELL_UI_DIST "${CMAKE_CURRENT_SOURCE_DIR}/fallback")
  file(GLOB_RECURSE _embed_depends CONFIGURE_DEPENDS "${PATHWELL_UI_DIST}/*")
endif()

set(PATHWELL_EMBEDDED_UI_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/embedded_interface.cpp")
add_custom_command(OUTPUT "${PATHWELL_EMBEDDED_UI_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -DROOT=${PATHWELL_UI_DIST} -DFUNCTION=interface_files
    -DOUTPUT=${PATHWELL_EMBEDDED_UI_SOURCE} -P "${_ui_generator}"
  DEPENDS ${_embed_depends} "${_ui_generator}"
  COMMENT "Embedding the interface files"
  VERBATIM)

set(PATHWELL_EMBEDDED_ICON_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/embedded_icon.cpp")
add_custom_command(OUTPUT "${PATHWELL_EMBEDDED_ICON_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -DROOT=${PROJECT_SOURCE_DIR}/app/icons -DPATTERN=32x32.rgba
    -DFUNCTION=window_icon_files -DOUTPUT=${PATHWELL_EMBEDDED_ICON_SOURCE} -P "${_ui_generator}"
  DEPENDS "${PROJECT_SOURCE_DIR}/app/icons/32x32.rgba" "${_ui_generator}"
  COMMENT "Embedding the window icon"
  VERBATIM)
