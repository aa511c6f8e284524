tarnwell_fuzz(mcp_line_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mcp_line_fuzz.cpp LIBS mcp_server)
