# Printing through the document service's CUPS device to a private cupsd (a test helper, so only
# with the tests).
if(TARNWELL_TESTS)
  tarnwell_bench(ofd_print_bench SOURCES ofd_print_bench.cpp LIBS ofd_service_core tarnwell_private_cupsd)
endif()
