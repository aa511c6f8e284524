// ofd-signed-package-gen OUT_DIR [SIGNATURES] [REFERENCES] [REFERENCE_BYTES] [KIND]: writes
// OUT_DIR/signed.ofd, a package whose SIGNATURES (default 50) signatures each protect the same
// REFERENCES (default 10) parts of REFERENCE_BYTES (default 1 MiB), and OUT_DIR/ca.pem, the CA
// that issued the signer. KIND "cms" (the default): RSA-2048 CMS signatures over SHA-256 digests;
// "seal": SM2 SES signatures with a seal of an SM2 maker under the same CA, over SM3 digests;
// "expired-seal": the same with a seal whose validity period has ended. Keys and certificates
// are made with `openssl` in OUT_DIR/pki.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include "base/atomic_file.hpp"
#include "packages/ofd-host/native/signatures/test_signing.hpp"
#include "tests/ofd-service/support/zip_writer.hpp"

int main(int argc, char** argv) {
  using namespace ofd::testing;
  if (argc < 2) {
    std::cerr << "usage: ofd-signed-package-gen OUT_DIR [SIGNATURES] [REFERENCES] [REFERENCE_BYTES] [KIND]\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::size_t signatures = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const std::size_t references = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  const std::size_t reference_bytes = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1048576;
  const std::string kind = argc > 5 ? argv[5] : "cms";
  auto fail = [](const std::string& what) {
    std::cerr << "ofd-signed-package-gen: " << what << "\n";
    return 1;
  };

  if (kind != "cms" && kind != "seal" && kind != "expired-seal") return fail("unknown kind " + kind);
  const bool sealed = kind != "cms";
  const KeyKind key = sealed ? KeyKind::Sm2 : KeyKind::Rsa;

  std::filesystem::create_directories(out / "pki");
  Pki pki(out / "pki");
  auto ca = pki.self_signed("ca", {key}, "/C=CN/O=Tarnwell Bench/CN=Bench CA");
  if (!ca) return fail(ca.error().message);
  auto signer = pki.issue("signer", {key}, "/C=CN/CN=Bench Signer", *ca);
  if (!signer) return fail(signer.error().message);
  std::optional<Issued> maker;
  SesSpec seal;
  if (sealed) {
    auto made = pki.issue("maker", {key}, "/C=CN/CN=Bench Seal Maker", *ca);
    if (!made) return fail(made.error().message);
    maker = std::move(*made);
    if (kind == "expired-seal") {
      seal.valid_from = now_seconds() - 86400 * 10;
      seal.valid_to = now_seconds() - 86400;
    }
  }

  std::vector<Part> data;
  std::vector<std::string> names;
  std::mt19937_64 random(7);
  for (std::size_t j = 0; j < references; ++j) {
    std::string bytes(reference_bytes, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    names.push_back("Doc_0/Res/data_" + std::to_string(j) + ".bin");
    data.emplace_back(names.back(), std::move(bytes));
  }
  std::vector<SignatureSpec> specs;
  for (std::size_t i = 0; i < signatures; ++i) {
    SignatureSpec spec;
    spec.id = "s" + std::to_string(i);
    spec.references = names;
    if (sealed) {
      spec.check_method = "1.2.156.10197.1.401";  // SM3
      spec.sign = [&](std::string_view descriptor) { return ses_sign(pki, *signer, *maker, descriptor, seal); };
    } else {
      spec.sign = [&](std::string_view descriptor) { return cms_sign(pki, *signer, descriptor); };
    }
    specs.push_back(std::move(spec));
  }
  auto parts = signed_ofd_parts(specs, data);
  if (!parts) return fail(parts.error().message);

  std::vector<ZipEntrySpec> entries;
  for (auto& [name, bytes] : *parts) {
    const bool stored = name.starts_with("Doc_0/Res/");  // random bytes do not compress
    entries.push_back({.name = name, .data = std::move(bytes), .deflate = !stored});
  }
  write_file(out / "signed.ofd", build_zip(entries));
  std::filesystem::copy_file(ca->cert, out / "ca.pem", std::filesystem::copy_options::overwrite_existing);
  return 0;
}
