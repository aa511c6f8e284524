# The configuration's text readers: versions, glob patterns, permission identifiers, policies.
tarnwell_fuzz(config_parsers_fuzz SOURCES config_parsers_fuzz.cpp LIBS config_core
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/config_parsers_fuzz)
