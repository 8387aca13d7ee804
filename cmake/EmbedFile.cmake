# tessera_embed_file(INPUT OUTPUT NAME): writes a header holding the bytes of INPUT as
# `inline constexpr unsigned char NAME[]` (no terminating zero), regenerated when INPUT changes.
function(tessera_embed_file input output name)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
  file(READ "${input}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
  get_filename_component(_from "${input}" NAME)
  set(_text "// Generated from ${_from}. Do not edit.\n#pragma once\n\nnamespace tessera::embedded {\ninline constexpr unsigned char ${name}[] = {\n${_bytes}};\n}  // namespace tessera::embedded\n")
  if(EXISTS "${output}")
    file(READ "${output}" _old)
    if(_old STREQUAL _text)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${_text}")
endfunction()

tessera_embed_file("${CMAKE_CURRENT_SOURCE_DIR}/src/tessera/codex/builtin_model_catalog.json"
  "${PATHWELL_GENERATED_DIR}/codex/tessera/codex/builtin_model_catalog_json.h" kBuiltinModelCatalogJson)
