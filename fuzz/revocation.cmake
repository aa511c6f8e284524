# The document service's OCSP and CRL response checks.
tarnwell_fuzz(revocation_fuzz SOURCES revocation_fuzz.cpp LIBS ofd_signatures)
