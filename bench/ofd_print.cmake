# Printing through the document service's CUPS device to a private cupsd, and how soon a job ends
# against a loopback print server that misbehaves (test helpers, so only with the tests).
if(TARNWELL_TESTS)
  tarnwell_bench(ofd_print_bench SOURCES ofd_print_bench.cpp LIBS ofd_service_core tarnwell_private_cupsd)
  tarnwell_bench(ofd_print_cancel_bench SOURCES ofd_print_cancel_bench.cpp
    LIBS ofd_service_core tarnwell_fake_print_server)
endif()
