# The document service's signed-value envelope and seal readers.
tarnwell_fuzz(envelope_fuzz SOURCES envelope_fuzz.cpp LIBS ofd_signatures)
