# The readers of AI client configurations: JSON that keeps its numbers, the TOML managed block.
tarnwell_fuzz(ai_config_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ai_config_fuzz.cpp LIBS ai_connect
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/ai_config_fuzz)
