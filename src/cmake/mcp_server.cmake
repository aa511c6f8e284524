# The MCP server of the command-line program: the JSON-RPC loop, the tool catalogue and the tool
# calls. It reaches the desktop app through an AppChannel that the program provides.
add_library(mcp_server STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/mcp_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mcp_tool_calls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mcp_tools.cpp)
target_link_libraries(mcp_server PUBLIC cli_protocol base)

tarnwell_test(mcp_server_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_server_test.cpp
  LIBS mcp_server)
if(TARGET mcp_server_test)
  target_compile_definitions(mcp_server_test PRIVATE
    MCP_TOOLS_LIST_ANSWER="${CMAKE_SOURCE_DIR}/tests/mcp/tools-list.answer.json")
endif()
