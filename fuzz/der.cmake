# The document service's DER reader.
tarnwell_fuzz(der_fuzz SOURCES der_fuzz.cpp LIBS ofd_signatures)
