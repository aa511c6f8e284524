# The document service: its core library (request protocol, dispatch, package reader,
# permissions, resources, media engines, jobs; the trust methods come from ofd_signatures) and
# the program tarnwell-ofd-service.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(pugixml REQUIRED)

set(ofd_src ${CMAKE_CURRENT_SOURCE_DIR}/src)

# The params readers that every method uses, the trust methods of the signature library included.
add_library(ofd_params STATIC ${ofd_src}/params.cpp)
target_link_libraries(ofd_params PUBLIC base)

add_library(ofd_service_core STATIC
  ${ofd_src}/document.cpp
  ${ofd_src}/jobs.cpp
  ${ofd_src}/media.cpp
  ${ofd_src}/package_reader.cpp
  ${ofd_src}/permissions.cpp
  ${ofd_src}/printing.cpp
  ${ofd_src}/protocol.cpp
  ${ofd_src}/resources.cpp
  ${ofd_src}/service.cpp)
target_link_libraries(ofd_service_core PUBLIC tarnwell_options base ofd_params ofd_signatures pugixml::pugixml
  PkgConfig::LIBZIP)

add_executable(tarnwell-ofd-service ${ofd_src}/main.cpp)
target_link_libraries(tarnwell-ofd-service PRIVATE ofd_service_core)

tarnwell_test(ofd_service_tests
  SOURCES
    ${ofd_src}/document_test.cpp
    ${ofd_src}/jobs_test.cpp
    ${ofd_src}/media_test.cpp
    ${ofd_src}/package_reader_test.cpp
    ${ofd_src}/params_test.cpp
    ${ofd_src}/permissions_test.cpp
    ${ofd_src}/protocol_test.cpp
    ${ofd_src}/resources_test.cpp
    ${ofd_src}/service_test.cpp
  LIBS ofd_service_core ofd_test_support)
