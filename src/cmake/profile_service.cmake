# The document service host's state and the stopping of a running document service.
add_library(profile_service STATIC ${CMAKE_CURRENT_LIST_DIR}/../profile_service.cpp)
target_link_libraries(profile_service PUBLIC framework base)

tarnwell_test(profile_service_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/../profile_service_test.cpp
  LIBS profile_service)
