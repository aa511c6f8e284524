# Local documents: the recent-files store and artifact watching.
add_library(recent_files STATIC ${CMAKE_CURRENT_LIST_DIR}/../recent_files.cpp)
target_link_libraries(recent_files PUBLIC base)

add_library(artifact_watch STATIC ${CMAKE_CURRENT_LIST_DIR}/../artifact_watch.cpp)
target_link_libraries(artifact_watch PUBLIC base)
