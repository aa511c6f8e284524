# Signature foundations of the document service: the DER reader, digests and signature checks,
# the trust store with certificate chains, and the platform chain check.
find_package(OpenSSL 3 REQUIRED)

add_library(ofd_signatures STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/der.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/crypto.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/platform_trust.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/trust.cpp)
target_link_libraries(ofd_signatures PUBLIC base ofd_params OpenSSL::Crypto)

if(TARNWELL_TESTS)
  add_library(ofd_signatures_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/test_pki.cpp)
  target_link_libraries(ofd_signatures_test_support PUBLIC ofd_signatures GTest::gtest)
endif()

tarnwell_test(ofd_signatures_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/der_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/crypto_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/platform_trust_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/trust_test.cpp
  LIBS ofd_signatures ofd_signatures_test_support)
