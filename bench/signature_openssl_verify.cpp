// The OpenSSL side of bench/signature_verify.sh, in one process: per signature of an unzipped
// signed package, what the service's verification of it comes down to with plain OpenSSL calls:
// the CMS SignedValue checked over its Signature.xml with the signer's chain verified against the
// CA (one RSA check for the signature, one for the certificate), and the SHA-256 digest of every
// part the signature protects. The files are read again each round, from the page cache.
//
// signature_openssl_verify TREE CA_PEM SIGNATURES ROUNDS
//   prints "<best wall seconds> <mean CPU seconds>" of one round over all signatures, after one
//   round of warm-up.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "signature_openssl_verify: %s\n", message.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) die("cannot read " + path.string());
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) die("cannot read " + path.string());
  return bytes;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void verify_one(const fs::path& sign, const std::vector<fs::path>& parts, X509_STORE* store) {
  const std::string der = read_file(sign / "SignedValue.dat");
  const std::string content = read_file(sign / "Signature.xml");
  BIO* in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  if (cms == nullptr) die("unreadable CMS in " + sign.string());
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const int ok = CMS_verify(cms, nullptr, store, data, nullptr, CMS_BINARY);
  BIO_free(data);
  CMS_ContentInfo_free(cms);
  if (ok != 1) die("the signature in " + sign.string() + " does not verify");
  for (const fs::path& part : parts) {
    const std::string bytes = read_file(part);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: signature_openssl_verify TREE CA_PEM SIGNATURES ROUNDS\n");
    return 2;
  }
  const fs::path tree = argv[1];
  const int signatures = std::atoi(argv[3]);
  const int rounds = std::max(1, std::atoi(argv[4]));

  X509_STORE* store = X509_STORE_new();
  {
    const std::string pem = read_file(argv[2]);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca == nullptr || X509_STORE_add_cert(store, ca) != 1) die("cannot load the CA");
    X509_free(ca);
    // The service judges a signer by its own rules, not by the S/MIME purpose.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  }
  std::vector<fs::path> parts;
  for (const auto& entry : fs::directory_iterator(tree / "Doc_0" / "Res")) {
    if (entry.path().filename().string().starts_with("data_")) parts.push_back(entry.path());
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) die("no protected parts under " + (tree / "Doc_0" / "Res").string());

  auto round = [&] {
    for (int i = 0; i < signatures; ++i) {
      verify_one(tree / "Doc_0" / "Signs" / ("Sign_" + std::to_string(i)), parts, store);
    }
  };
  round();  // warm-up
  double best_wall = 1e300, cpu_total = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double start_cpu = cpu_seconds();
    round();
    best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu_total += cpu_seconds() - start_cpu;
  }
  X509_STORE_free(store);
  std::printf("%.6f %.6f\n", best_wall, cpu_total / rounds);
  return 0;
}
