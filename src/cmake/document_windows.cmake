# Document windows and native tabs: the window registry and the tab model.
add_library(document_windows STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../document_windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../native_tabs.cpp)
target_link_libraries(document_windows PUBLIC framework window_label base)

tarnwell_test(document_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../document_windows_test.cpp
  LIBS document_windows)
