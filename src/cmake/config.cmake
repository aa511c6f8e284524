# Application configuration: the application description, the content-security policy, the
# command access table, the permission catalogue, the embedded web assets and the context
# assembly (src/config/).

pkg_check_modules(TW_BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
pkg_check_modules(TW_PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
find_package(CURL REQUIRED)

set(TARNWELL_WEB_DIST "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH
    "Built web application compiled into the program")
set(TARNWELL_BRAND_DIR "${CMAKE_SOURCE_DIR}/brand/tarnwell" CACHE PATH
    "Brand profile folder: profile.json, icons/, updater-pubkey.txt")
set(TARNWELL_APP_VERSION "1.8.1" CACHE STRING "Version text of the desktop program")
option(TARNWELL_DEVELOPMENT_BUILD "Carry the development-server address (development runs only)" OFF)
set(TARNWELL_DEV_SERVER_URL "http://127.0.0.1:1420/" CACHE STRING
    "Development-server address, used only by development builds")
set(TARNWELL_ASSET_BROTLI_QUALITY 11 CACHE STRING "Brotli quality of the embedded web assets (0-11)")

set(TARNWELL_CONFIG_GENERATED ${CMAKE_BINARY_DIR}/generated/config)

add_library(config_core STATIC
  ${CMAKE_SOURCE_DIR}/src/config/access_table.cpp
  ${CMAKE_SOURCE_DIR}/src/config/app_description.cpp
  ${CMAKE_SOURCE_DIR}/src/config/brand.cpp
  ${CMAKE_SOURCE_DIR}/src/config/brotli_stream.cpp
  ${CMAKE_SOURCE_DIR}/src/config/capability.cpp
  ${CMAKE_SOURCE_DIR}/src/config/content_security_policy.cpp
  ${CMAKE_SOURCE_DIR}/src/config/context.cpp
  ${CMAKE_SOURCE_DIR}/src/config/context_json.cpp
  ${CMAKE_SOURCE_DIR}/src/config/embedded_assets.cpp
  ${CMAKE_SOURCE_DIR}/src/config/glob.cpp
  ${CMAKE_SOURCE_DIR}/src/config/perfect_hash.cpp
  ${CMAKE_SOURCE_DIR}/src/config/permission_catalogue.cpp
  ${CMAKE_SOURCE_DIR}/src/config/semver.cpp
  ${CMAKE_SOURCE_DIR}/src/config/window_config.cpp)
target_link_libraries(config_core PUBLIC base PkgConfig::TW_BROTLI CURL::libcurl)

# The build constants of one build: the brand profile, the version text, the development
# settings and the update-signing key, with the code that reads them (build_inputs.cpp).
# Tests make variants with constants that do not parse.
#   tarnwell_config_constants(NAME VERSION text DEVELOPMENT ON|OFF DEV_SERVER_URL url)
function(tarnwell_config_constants name)
  cmake_parse_arguments(C "" "VERSION;DEVELOPMENT;DEV_SERVER_URL" "" ${ARGN})
  file(READ ${TARNWELL_BRAND_DIR}/profile.json profile)
  foreach(pair displayName:DISPLAY_NAME identifier:IDENTIFIER cliProgram:CLI_PROGRAM
               desktopExecutable:DESKTOP_EXECUTABLE)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 var)
    string(JSON value ERROR_VARIABLE missing GET "${profile}" ${key})
    if(missing)
      set(value "")
    endif()
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(TW_BRAND_${var} "${value}")
  endforeach()
  file(READ ${TARNWELL_BRAND_DIR}/updater-pubkey.txt TW_UPDATER_PUBKEY)
  string(STRIP "${TW_UPDATER_PUBKEY}" TW_UPDATER_PUBKEY)
  string(REPLACE "\"" "\\\"" TW_VERSION_TEXT "${C_VERSION}")
  string(REPLACE "\"" "\\\"" TW_DEV_SERVER_URL "${C_DEV_SERVER_URL}")
  if(C_DEVELOPMENT)
    set(TW_DEVELOPMENT_BUILD true)
  else()
    set(TW_DEVELOPMENT_BUILD false)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/src/config/build_constants.cpp.in
                 ${TARNWELL_CONFIG_GENERATED}/${name}.cpp @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${TARNWELL_BRAND_DIR}/profile.json ${TARNWELL_BRAND_DIR}/updater-pubkey.txt)
  add_library(${name} STATIC ${TARNWELL_CONFIG_GENERATED}/${name}.cpp ${CMAKE_SOURCE_DIR}/src/config/build_inputs.cpp)
  target_link_libraries(${name} PUBLIC config_core config_icon)
endfunction()

# The default window icon, from the brand's 32x32 icon.
add_custom_command(
  OUTPUT ${TARNWELL_CONFIG_GENERATED}/default_icon.cpp
  COMMAND tarnwell-embed icon ${TARNWELL_BRAND_DIR}/icons/32x32.png ${TARNWELL_CONFIG_GENERATED}/default_icon.cpp
  DEPENDS tarnwell-embed ${TARNWELL_BRAND_DIR}/icons/32x32.png
  COMMENT "Embedding the default window icon"
  VERBATIM)
add_library(config_icon STATIC ${TARNWELL_CONFIG_GENERATED}/default_icon.cpp)
target_link_libraries(config_icon PUBLIC tarnwell_options)

tarnwell_config_constants(config_constants
  VERSION "${TARNWELL_APP_VERSION}"
  DEVELOPMENT ${TARNWELL_DEVELOPMENT_BUILD}
  DEV_SERVER_URL "${TARNWELL_DEV_SERVER_URL}")

# What the host links: the configuration with this build's constants.
add_library(app_config INTERFACE)
target_link_libraries(app_config INTERFACE config_constants)

# tarnwell_embed_assets(NAME DIST folder FUNCTION name): a library holding the web application
# of DIST, reached through `config::AssetSource config::<name>()`.
function(tarnwell_embed_assets name)
  cmake_parse_arguments(E "" "DIST;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${E_DIST}/*")
  set(out ${CMAKE_BINARY_DIR}/generated/assets/${name})
  add_custom_command(
    OUTPUT ${out}.cpp ${out}.bin
    COMMAND tarnwell-embed assets ${E_DIST} ${out}.cpp ${out}.bin ${E_FUNCTION} ${TARNWELL_ASSET_BROTLI_QUALITY}
    DEPENDS tarnwell-embed ${dist_files}
    COMMENT "Embedding the web application of ${E_DIST}"
    VERBATIM)
  set_source_files_properties(${out}.cpp PROPERTIES OBJECT_DEPENDS ${out}.bin)
  add_library(${name} STATIC ${out}.cpp)
  target_link_libraries(${name} PUBLIC config_core)
endfunction()

tarnwell_embed_assets(app_web_assets DIST ${TARNWELL_WEB_DIST} FUNCTION embedded_web_assets)

tarnwell_test(config_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/src/config/access_table_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/app_description_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/brand_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/content_security_policy_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/context_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/embedded_assets_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/glob_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/perfect_hash_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/permission_catalogue_test.cpp
    ${CMAKE_SOURCE_DIR}/src/config/semver_test.cpp
  LIBS app_config app_web_assets PkgConfig::TW_PNG)
if(TARNWELL_TESTS)
  target_compile_definitions(config_tests PRIVATE TARNWELL_TEST_WEB_DIST="${TARNWELL_WEB_DIST}"
                             TARNWELL_TEST_BRAND_DIR="${TARNWELL_BRAND_DIR}")
endif()
