# The control protocol: records, frames and the handshake, linked into both programs.
add_library(cli_protocol STATIC ${CMAKE_CURRENT_LIST_DIR}/../cli_protocol.cpp)
target_link_libraries(cli_protocol PUBLIC base)

tarnwell_test(cli_protocol_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../cli_protocol_test.cpp
  LIBS cli_protocol)
