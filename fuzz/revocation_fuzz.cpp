// The OCSP and CRL response checks on arbitrary bodies, for two fixed authorities (ECDSA and SM2)
// and two of their certificates each: every answer is a status word with a validity end, or an
// error text, and no call leaves anything in OpenSSL's error queue. The seeds are genuine
// responses and CRLs of these authorities (fuzz/corpus/revocation_fuzz).
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "packages/ofd-host/native/signatures/revocation_checks.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace {

// The issuer handed to both checks for the ECDSA subjects, and also the sole anchor of that
// authority's store.
constexpr const char* kEcCa = R"(-----BEGIN CERTIFICATE-----
MIIBXDCCAQGgAwIBAgIBATAKBggqhkjOPQQDAjAVMRMwEQYDVQQDDApGdXp6IGVj
IENBMB4XDTI2MTIxNzAzMzMxOFoXDTM2MTIxNDAzMzMxOFowFTETMBEGA1UEAwwK
RnV6eiBlYyBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABPAjTB+LMndFwEJ8
Z+kJG/z2GrGHtKRRmJ2UFb5dCdU1ixpyl7RasVHkfs1VyxH4l5nmYZY8GvI4rYzW
Nq5y65WjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0GA1Ud
DgQWBBSJmhcg5sKLwerovUmNEiiTl+NCOjAKBggqhkjOPQQDAgNJADBGAiEArgo1
Lx1O4EgGwM6OEAsGa04t6p5ewmrrsitmSnlpEhQCIQCBzD9PM9QER7I2bLTkaPTZ
pPqln5x48eJIEoaZRCCzrw==
-----END CERTIFICATE-----
)";
constexpr const char* kEcLeaf = R"(-----BEGIN CERTIFICATE-----
MIIB1DCCAXugAwIBAgIBCzAKBggqhkjOPQQDAjAVMRMwEQYDVQQDDApGdXp6IGVj
IENBMB4XDTI2MTIxNzAzMzMxOFoXDTM2MTIxNDAzMzMxOFowFzEVMBMGA1UEAwwM
RnV6eiBlYyBsZWFmMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA+I6+ch6DMUn
c06UJyJ6p86e+BfLOyY++QQn3nsQ7VVqBirws9bmSVQmOlmiI7D6mc+mz30RoU8a
aQYsJWoDW6OBuTCBtjAJBgNVHRMEAjAAMA4GA1UdDwEB/wQEAwIHgDAfBgNVHSME
GDAWgBSJmhcg5sKLwerovUmNEiiTl+NCOjAuBggrBgEFBQcBAQQiMCAwHgYIKwYB
BQUHMAGGEmh0dHA6Ly8xOTguNTIuMC4xLzApBgNVHR8EIjAgMB6gHKAahhhodHRw
Oi8vMTk4LjUyLjAuMS9jYS5jcmwwHQYDVR0OBBYEFHjICm6dXQrmY/LjDAykqumk
E0vXMAoGCCqGSM49BAMCA0cAMEQCIBawf7dUxBa7qqS3ZLDtHPfGlCLkAJym6+sR
6W+JMvAhAiA0TNKAMGZdX7TRcKfneSrqVTPrcjJWBHEhwr81MbZVrQ==
-----END CERTIFICATE-----
)";
constexpr const char* kEcRevoked = R"(-----BEGIN CERTIFICATE-----
MIIB2DCCAX6gAwIBAgIBDDAKBggqhkjOPQQDAjAVMRMwEQYDVQQDDApGdXp6IGVj
IENBMB4XDTI2MTIxNzAzMzMxOFoXDTM2MTIxNDAzMzMxOFowGjEYMBYGA1UEAwwP
RnV6eiBlYyByZXZva2VkMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEK+fmXVwq
m5f8nquFMFL8e6Uvjn57WIbIGaLGwuIeUcWdymdFI6qff5SmfQPNCbGREBDfy2Rq
8eOunLm2mh0WHqOBuTCBtjAJBgNVHRMEAjAAMA4GA1UdDwEB/wQEAwIHgDAfBgNV
HSMEGDAWgBSJmhcg5sKLwerovUmNEiiTl+NCOjAuBggrBgEFBQcBAQQiMCAwHgYI
KwYBBQUHMAGGEmh0dHA6Ly8xOTguNTIuMC4xLzApBgNVHR8EIjAgMB6gHKAahhho
dHRwOi8vMTk4LjUyLjAuMS9jYS5jcmwwHQYDVR0OBBYEFN7WMX3IznxCyMxM6RQI
dmqC+t5zMAoGCCqGSM49BAMCA0gAMEUCIDzzp8yQIr8CY50Lj5Z5GpmK/OPXi1uv
GWyrMB+fp2NiAiEApq8KiW7/WxORhGxKYQP4WvchcJZO4663tDMoQ4s0YII=
-----END CERTIFICATE-----
)";
// Plays the same part as kEcCa for the SM2 subjects. The two authorities have separate stores, so
// neither is an anchor for the other's certificates.
constexpr const char* kSm2Ca = R"(-----BEGIN CERTIFICATE-----
MIIBXjCCAQOgAwIBAgIBATAKBggqgRzPVQGDdTAWMRQwEgYDVQQDDAtGdXp6IHNt
MiBDQTAeFw0yNjEyMTcwMzMzMTlaFw0zNjEyMTQwMzMzMTlaMBYxFDASBgNVBAMM
C0Z1enogc20yIENBMFkwEwYHKoZIzj0CAQYIKoEcz1UBgi0DQgAENCJLm0ekAChP
w+z39PYJNsykJkeV2WxNpIKhiRA+27gVpFrebOTxo/iiyxlDEOuYOl1hHirq9Cjm
T8w2GgZvWqNCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYD
VR0OBBYEFMYiksk2nAe73fzephyS0sb14JDlMAoGCCqBHM9VAYN1A0kAMEYCIQC9
Gf/6FJF9JRN6oOpBgUeuFrwWf6V4IbhxfPNgJVoDnwIhAOpZdx7uKZnG57qF+XOb
xFR52+IQ4YOK2BW48RLVUEoi
-----END CERTIFICATE-----
)";
constexpr const char* kSm2Leaf = R"(-----BEGIN CERTIFICATE-----
MIIB1zCCAX2gAwIBAgIBCzAKBggqgRzPVQGDdTAWMRQwEgYDVQQDDAtGdXp6IHNt
MiBDQTAeFw0yNjEyMTcwMzMzMjBaFw0zNjEyMTQwMzMzMjBaMBgxFjAUBgNVBAMM
DUZ1enogc20yIGxlYWYwWTATBgcqhkjOPQIBBggqgRzPVQGCLQNCAAQ9atWgyt+K
Fo5GJFVF7y1jMoXBtVWjfSeBVrVYBO19NGIO42VHHlJ5zaEjFCRi97FjyPFUWACp
MULWF64Uu59zo4G5MIG2MAkGA1UdEwQCMAAwDgYDVR0PAQH/BAQDAgeAMB8GA1Ud
IwQYMBaAFMYiksk2nAe73fzephyS0sb14JDlMC4GCCsGAQUFBwEBBCIwIDAeBggr
BgEFBQcwAYYSaHR0cDovLzE5OC41Mi4wLjEvMCkGA1UdHwQiMCAwHqAcoBqGGGh0
dHA6Ly8xOTguNTIuMC4xL2NhLmNybDAdBgNVHQ4EFgQUEY9KAjYg7MJXBfLcI0+x
6eCvWiEwCgYIKoEcz1UBg3UDSAAwRQIhALdGPKmBp/f6CZrIujrE5jV1iHzedGri
KgwcadELAyi4AiA8aPxG4yXfy606tqGTgtav9YN5exuJS4mPUZgGGiPOkw==
-----END CERTIFICATE-----
)";
constexpr const char* kSm2Revoked = R"(-----BEGIN CERTIFICATE-----
MIIB2zCCAYCgAwIBAgIBDDAKBggqgRzPVQGDdTAWMRQwEgYDVQQDDAtGdXp6IHNt
MiBDQTAeFw0yNjEyMTcwMzMzMjBaFw0zNjEyMTQwMzMzMjBaMBsxGTAXBgNVBAMM
EEZ1enogc20yIHJldm9rZWQwWTATBgcqhkjOPQIBBggqgRzPVQGCLQNCAARnIbrV
L9lWr1D5DpJ7fwi98cI+QMUby6rmZ+cLOswPHwmBhvuYUidZ2vtYiz5fdIS3LohJ
d+Ao+X5rDEzExlq7o4G5MIG2MAkGA1UdEwQCMAAwDgYDVR0PAQH/BAQDAgeAMB8G
A1UdIwQYMBaAFMYiksk2nAe73fzephyS0sb14JDlMC4GCCsGAQUFBwEBBCIwIDAe
BggrBgEFBQcwAYYSaHR0cDovLzE5OC41Mi4wLjEvMCkGA1UdHwQiMCAwHqAcoBqG
GGh0dHA6Ly8xOTguNTIuMC4xL2NhLmNybDAdBgNVHQ4EFgQUk121SRVs+Fx9Pnws
wE5ZKbhsyIQwCgYIKoEcz1UBg3UDSQAwRgIhAM7XyogyeKcE1Xa7HXsTAm5NNSqy
BfCWVg95AACpC37eAiEA7xMDP/qq1rZJJF0t567xoTW0YKAV3+oAt+exWi7V6FE=
-----END CERTIFICATE-----
)";

// What one round of checks needs: the issuer, the certificates asked about and the store that the
// OCSP check gets. It owns all three, and the checks borrow raw pointers from it, so it must
// outlive each call.
struct Authority {
  ofd::Certificate ca;
  std::vector<ofd::Certificate> subjects;
  ofd::X509StorePtr store;
};

// Parses one of the PEM constants above. A failure here means a broken constant or setup and has
// nothing to do with the fuzz input, so it aborts at once and does not return an error.
ofd::Certificate certificate(std::string_view pem) {
  auto cert = ofd::parse_certificate(ofd::byte_view(pem));
  if (!cert) std::abort();
  return *cert;
}

// Builds the fixed side of the checks once: parsed certificates plus a store made from the same CA
// text. The order of the subjects is kept but carries no meaning for the loop that uses them.
Authority authority(const char* ca_pem, const std::vector<const char*>& subjects) {
  Authority a;
  a.ca = certificate(ca_pem);
  for (const char* pem : subjects) a.subjects.push_back(certificate(pem));
  ofd::TrustConfig config;
  // With the system's roots left out, the outcome for an input does not depend on the machine, so
  // a crashing input can be replayed elsewhere.
  config.systemRoots = false;
  config.anchors.push_back(ofd::Anchor{"", "", ca_pem, 0});
  auto store = ofd::build_certificate_store(config);
  if (!store) std::abort();
  a.store = std::move(*store);
  return a;
}

// A check answers a status word, or an error text; either way the error queue is left empty.
void expect_answer(const base::Result<ofd::StatusCheck>& check) {
  // Good, revoked and unknown are the whole set of status words; a new one must be added here or
  // the fuzzer will abort on it.
  if (check) {
    if (check->status != ofd::kRevocationGood && check->status != ofd::kRevocationRevoked &&
        check->status != ofd::kRevocationUnknown) {
      std::abort();
    }
  } else if (check.error().message.empty()) {
    // A failed check must say why, so an error with an empty message counts as a broken answer.
    std::abort();
  }
  // Peeking leaves the entry in place, which is enough because a non-empty queue ends the process.
  // The queue is not cleared between checks, so an entry is caught right after the call that left
  // it.
  if (ERR_peek_error() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Function statics are built on the first input and reused for all later ones, which keeps
  // certificate parsing and store building out of each run. They are built before the first check,
  // so an error left in the queue by this setup would be reported as if that check had left it.
  static Authority ec = authority(kEcCa, {kEcLeaf, kEcRevoked});
  static Authority sm2 = authority(kSm2Ca, {kSm2Leaf, kSm2Revoked});
  const ofd::ByteView body(data, size);
  // Each input goes through eight calls: two authorities, two subjects each, and two checks per
  // subject.
  for (Authority* a : {&ec, &sm2}) {
    for (const ofd::Certificate& subject : a->subjects) {
      // The same bytes go to both checks without a guess at their format, so a body that suits one
      // reader also drives the other's error path. The OCSP check takes the store as well, while
      // the CRL check works from the subject and its issuer alone.
      expect_answer(ofd::check_ocsp_response(body, subject.get(), a->ca.get(), a->store.get()));
      expect_answer(ofd::check_crl(body, subject.get(), a->ca.get()));
    }
  }
  return 0;
}
