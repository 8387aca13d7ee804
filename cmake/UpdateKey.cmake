# The update public key that the program verifies packages with, which is also the "pubkey" of the
# application configuration's updater section: the 152-character standard Base64 of a whole minisign
# public-key file (PATHWELL_UPDATE_PUBKEY).
#
# PATHWELL_UPDATE_PUBKEY_FILE names a key file as `minisign -G` writes it: a maker builds releases with its
# own key. Left empty, a test build makes a key pair of its own in the build tree (the secret half never
# leaves it), and every other build takes the key of the application record. A file that is not a
# minisign public key stops the configuration.
set(PATHWELL_UPDATE_PUBKEY_FILE "" CACHE FILEPATH
  "minisign public-key file for update signatures (empty: the application record's key)")

set(_key_dir "${CMAKE_CURRENT_BINARY_DIR}/update-key")
file(MAKE_DIRECTORY "${_key_dir}")
if(PATHWELL_UPDATE_PUBKEY_FILE)
  set(_key_source "${PATHWELL_UPDATE_PUBKEY_FILE}")
elseif(PATHWELL_TESTING)
  set(_key_source "${_key_dir}/test.pub")
  set(PATHWELL_TEST_UPDATE_SECRET_KEY "${_key_dir}/test.key")
  if(NOT EXISTS "${_key_source}" OR NOT EXISTS "${PATHWELL_TEST_UPDATE_SECRET_KEY}")
    find_program(PATHWELL_MINISIGN minisign REQUIRED)
    execute_process(COMMAND "${PATHWELL_MINISIGN}" -G -f -W -p "${_key_source}" -s "${PATHWELL_TEST_UPDATE_SECRET_KEY}"
      INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test builds' update key pair")
    endif()
  endif()
else()
  string(JSON _record_key GET "${PATHWELL_APP_JSON}" updater pubkey)
  file(WRITE "${_key_dir}/record.txt" "${_record_key}")
  set(_key_source "${_key_dir}/record.pub")
  execute_process(COMMAND base64 -d "${_key_dir}/record.txt" OUTPUT_FILE "${_key_source}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "The application record's updater pubkey is not Base64")
  endif()
endif()

# A comment line, then the Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key, each line ended
# by a line feed.
file(READ "${_key_source}" _key_text)
set(_key_refused "${_key_source} is not a minisign public-key file (untrusted comment line, key line)")
# file(READ) drops carriage returns: a text shorter than the file had some (or other bytes it cannot hold).
file(SIZE "${_key_source}" _key_size)
string(LENGTH "${_key_text}" _key_length)
if(NOT _key_size EQUAL _key_length OR NOT _key_text MATCHES "^untrusted comment: [^\n]*\n([A-Za-z0-9+/]+)\n$")
  message(FATAL_ERROR "${_key_refused}")
endif()
set(_key_line "${CMAKE_MATCH_1}")
string(LENGTH "${_key_line}" _length)
if(NOT _length EQUAL 56)
  message(FATAL_ERROR "${_key_refused}")
endif()
file(WRITE "${_key_dir}/key-line.txt" "${_key_line}")
execute_process(COMMAND base64 -d "${_key_dir}/key-line.txt" OUTPUT_FILE "${_key_dir}/key-line.bin"
  RESULT_VARIABLE _rc)
file(READ "${_key_dir}/key-line.bin" _key_hex HEX)
string(LENGTH "${_key_hex}" _length)
if(NOT _rc EQUAL 0 OR NOT _length EQUAL 84 OR NOT _key_hex MATCHES "^4564")
  message(FATAL_ERROR "${_key_refused}")
endif()

# The comment is written again as minisign words it, with the key id as all 16 hexadecimal digits of its
# little-endian value: minisign itself drops leading zeros, and the text must be 152 characters whatever
# the key.
set(_key_id "")
foreach(_i RANGE 0 7)
  math(EXPR _at "4 + 2 * ${_i}")
  string(SUBSTRING "${_key_hex}" ${_at} 2 _byte)
  string(PREPEND _key_id "${_byte}")
endforeach()
string(TOUPPER "${_key_id}" _key_id)
set(PATHWELL_UPDATE_KEY_FILE "${CMAKE_CURRENT_BINARY_DIR}/generated/update-key.pub")
file(WRITE "${PATHWELL_UPDATE_KEY_FILE}" "untrusted comment: minisign public key ${_key_id}\n${_key_line}\n")
execute_process(COMMAND base64 -w0 "${PATHWELL_UPDATE_KEY_FILE}" OUTPUT_VARIABLE PATHWELL_UPDATE_PUBKEY
  RESULT_VARIABLE _rc)
string(LENGTH "${PATHWELL_UPDATE_PUBKEY}" _length)
if(NOT _rc EQUAL 0 OR NOT _length EQUAL 152)
  message(FATAL_ERROR "${_key_refused}")
endif()
