# What connections without the token can make the control endpoint hold: resident memory and
# threads of the control harness under a flood of them, and the time a valid request takes.
if(TARGET control_harness)
  tarnwell_bench(control_flood SOURCES control_flood.cpp LIBS cli_protocol base)
  if(TARGET control_flood)
    add_dependencies(control_flood control_harness)
  endif()
endif()
