# Digest throughput of the document service's signature library.
tarnwell_bench(signature_digest_bench SOURCES signature_digest_bench.cpp LIBS ofd_signatures)
# The OpenSSL side of bench/signature_verify.sh: the same verifications with plain OpenSSL calls in
# one process. A helper of the script, so it stays out of build/benchmarks, whose programs
# scripts/run-benchmarks runs one by one.
if(TARNWELL_BENCH)
  find_package(OpenSSL 3 REQUIRED)
  add_executable(signature_openssl_verify signature_openssl_verify.cpp)
  target_link_libraries(signature_openssl_verify PRIVATE tarnwell_options OpenSSL::Crypto)
  set_target_properties(signature_openssl_verify PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-tools)
endif()
