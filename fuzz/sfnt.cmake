# The sfnt reader of the installed-font catalogue.
tarnwell_fuzz(sfnt_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sfnt_fuzz.cpp
  LIBS system_fonts
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/sfnt_fuzz)
