# The app's control endpoint, request routing and renderer status, reached through ControlHost.
add_library(window_label STATIC ${CMAKE_CURRENT_LIST_DIR}/../window_label.cpp)
target_link_libraries(window_label PUBLIC tarnwell_options)

add_library(cli_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../cli_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../control_routing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../renderer_status.cpp)
target_link_libraries(cli_control PUBLIC cli_protocol window_label base)

tarnwell_test(cli_control_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../cli_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../renderer_status_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../window_label_test.cpp
  LIBS cli_control)
