# `tarnwell`, the command-line client: its modules as a library (the MCP server builds on them)
# and the program.
add_library(tarnwell_cli STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_doctor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/client_identity.cpp)
target_link_libraries(tarnwell_cli PUBLIC cli_protocol base)

add_executable(tarnwell
  ${CMAKE_CURRENT_LIST_DIR}/../bin/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../bin/mcp_entry_unbuilt.cpp)
target_link_libraries(tarnwell PRIVATE tarnwell_cli)

tarnwell_test(tarnwell_cli_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_entry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_options_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bin/cli_requests_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../bin/client_identity_test.cpp
  LIBS tarnwell_cli)
