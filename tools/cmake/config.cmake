# tarnwell-embed: compiles the web application and the default window icon into the program.
add_library(embedder STATIC ${CMAKE_SOURCE_DIR}/tools/embed/embedder.cpp)
target_link_libraries(embedder PUBLIC config_core PkgConfig::TW_PNG)
add_executable(tarnwell-embed ${CMAKE_SOURCE_DIR}/tools/embed/main.cpp)
target_link_libraries(tarnwell-embed PRIVATE embedder)

tarnwell_test(embedder_tests
  SOURCES ${CMAKE_SOURCE_DIR}/tools/embed/embedder_test.cpp
  LIBS embedder)

# tarnwell-config-inspect: prints the assembled application context and answers access checks.
add_executable(tarnwell-config-inspect ${CMAKE_SOURCE_DIR}/tools/config_inspect/main.cpp)
target_link_libraries(tarnwell-config-inspect PRIVATE app_web_assets app_config host_framework_context)
if(TARNWELL_TESTS)
  target_compile_definitions(embedder_tests PRIVATE TARNWELL_TEST_BRAND_DIR="${TARNWELL_BRAND_DIR}")
endif()
