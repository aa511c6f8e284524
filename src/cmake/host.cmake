# The desktop host: start-up, hooks, pending documents, the command dispatcher and the program
# tarnwell-app. Set TARNWELL_HEADLESS=1 in its environment to run it on the headless backend
# (driven by JSON lines on standard input and output), as the end-to-end tests do.
add_library(host_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../control_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../framework_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../pending_documents.cpp)
target_link_libraries(host_core PUBLIC
  framework app_config app_web_assets cli_control os_user system_fonts
  document_windows recent_files artifact_watch profile_service ai_connect base)

add_executable(tarnwell-app ${CMAKE_CURRENT_LIST_DIR}/../main.cpp)
target_link_libraries(tarnwell-app PRIVATE host_core)

tarnwell_test(host_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../lib_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../pending_documents_test.cpp
  LIBS host_core)
