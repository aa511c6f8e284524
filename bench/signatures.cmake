# Digest throughput of the document service's signature library.
tarnwell_bench(signature_digest_bench SOURCES signature_digest_bench.cpp LIBS ofd_signatures)
