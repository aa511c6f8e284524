# AI connections and the temporary AI resource folder.
add_library(ai_connect STATIC ${CMAKE_CURRENT_LIST_DIR}/../ai_connect.cpp)
target_link_libraries(ai_connect PUBLIC base)
