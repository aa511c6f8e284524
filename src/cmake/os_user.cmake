add_library(os_user STATIC ${CMAKE_CURRENT_LIST_DIR}/../os_user.cpp)
target_link_libraries(os_user PUBLIC base)
tarnwell_test(os_user_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/../os_user_test.cpp LIBS os_user)
