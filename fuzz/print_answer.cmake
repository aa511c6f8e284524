# The document service's reading of a print server's IPP answers.
tarnwell_fuzz(print_answer_fuzz SOURCES print_answer_fuzz.cpp LIBS ofd_service_core)
