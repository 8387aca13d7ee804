# Reads the application record in app/app.json (shared with the interface's build) and the built-in hosts,
# and writes them as a header for the program.
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/app/app.json" PATHWELL_APP_JSON)
string(JSON PATHWELL_PRODUCT_NAME GET "${PATHWELL_APP_JSON}" productName)
string(JSON PATHWELL_VERSION GET "${PATHWELL_APP_JSON}" version)
string(JSON PATHWELL_DESCRIPTION GET "${PATHWELL_APP_JSON}" description)
string(JSON PATHWELL_PROJECT_NAME GET "${PATHWELL_APP_JSON}" projectName)
string(JSON PATHWELL_COMPANY_NAME GET "${PATHWELL_APP_JSON}" companyName)
string(JSON PATHWELL_USER_AGENT GET "${PATHWELL_APP_JSON}" userAgent)
string(JSON PATHWELL_WINDOW_LABEL GET "${PATHWELL_APP_JSON}" window label)
string(JSON PATHWELL_WINDOW_WIDTH GET "${PATHWELL_APP_JSON}" window width)
string(JSON PATHWELL_WINDOW_HEIGHT GET "${PATHWELL_APP_JSON}" window height)
string(JSON PATHWELL_WINDOW_MIN_WIDTH GET "${PATHWELL_APP_JSON}" window minWidth)
string(JSON PATHWELL_WINDOW_MIN_HEIGHT GET "${PATHWELL_APP_JSON}" window minHeight)
string(JSON PATHWELL_CSP GET "${PATHWELL_APP_JSON}" contentSecurityPolicy)
string(JSON PATHWELL_DOWNLOAD_URL GET "${PATHWELL_APP_JSON}" links download)
string(JSON PATHWELL_SOURCE_URL GET "${PATHWELL_APP_JSON}" links source)
string(JSON PATHWELL_UPDATE_PATH GET "${PATHWELL_APP_JSON}" updater manifestPath)
# The update public key: the record's, a maker's own (PATHWELL_UPDATE_PUBKEY_FILE) or a test build's.
include(UpdateKey)

# The application identifier: the maker's domain back to front, then "assistant".
string(REPLACE "." ";" _labels "${PATHWELL_DOMAIN}")
list(REVERSE _labels)
list(APPEND _labels assistant)
list(JOIN _labels "." PATHWELL_APP_ID)

set(PATHWELL_GENERATED_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_config.h.in"
  "${PATHWELL_GENERATED_DIR}/tessera/build_config.h" @ONLY)
# The same values for the interface's build.
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/app-config.json.in"
  "${PATHWELL_GENERATED_DIR}/app-config.json" @ONLY)
add_custom_target(tessera_generated)
