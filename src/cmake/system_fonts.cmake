# Installed fonts: the sfnt reader and the installed-font catalogue with its two commands.
add_library(system_fonts STATIC
  ${CMAKE_SOURCE_DIR}/src/system_fonts/sfnt.cpp
  ${CMAKE_SOURCE_DIR}/src/system_fonts/system_fonts.cpp)
target_link_libraries(system_fonts PUBLIC base)

tarnwell_test(system_fonts_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/src/system_fonts/sfnt_test.cpp
    ${CMAKE_SOURCE_DIR}/src/system_fonts/system_fonts_test.cpp
  LIBS system_fonts)
