tarnwell_fuzz(control_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_frame_fuzz.cpp LIBS cli_protocol)
