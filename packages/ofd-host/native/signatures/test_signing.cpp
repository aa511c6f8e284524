/*
 * Builds signed test material: DER values put together by hand, CMS signatures and time-stamp
 * tokens made through `openssl`, seal structures signed with SM2, and OFD packages as lists of
 * named parts. The DER helpers return complete encodings that nest by concatenation; der_children
 * takes such an encoding apart again, which lets the CMS functions read and rebuild existing
 * messages. signed_ofd_parts digests the parts, writes each signature's XML and passes exactly
 * those bytes to a signing callback. Authorities creates the certificates that tests share, each
 * on first use.
 */
#include "packages/ofd-host/native/signatures/test_signing.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "packages/ofd-host/native/signatures/der.hpp"

namespace ofd::testing {

namespace fs = std::filesystem;

namespace {

// A DER length: below 128 a single octet, otherwise 0x80 plus the number of length octets, then
// the length in big-endian order without leading zeros. 127 gives 7F, 128 gives 81 80, and 300
// (0x012C) gives 82 01 2C.
std::string length_octets(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// Formats in UTC, which the trailing Z of the callers' formats promises. The text must fit 32
// bytes with its terminator; the longest one used here has 15 characters.
std::string time_text(std::int64_t unix_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A fresh file name in the scratch folder (tests of one process may make many).
fs::path scratch(const Pki& pki, const std::string& stem) {
  // One counter serves all stems and folders, and it is atomic, so two calls never get the same
  // number even from different threads.
  static std::atomic<unsigned> counter{0};
  return pki.dir() / (stem + "-" + std::to_string(++counter));
}

base::Status write(const fs::path& file, std::string_view bytes) { return base::atomic_write_file(file, bytes); }

// Joins the PEM texts in the given order into one file, the form that `-certfile` and `-chain`
// read.
base::Result<fs::path> write_certs(const Pki& pki, const std::vector<Issued>& certs) {
  std::string pem;
  for (const Issued& cert : certs) {
    auto text = Pki::pem(cert);
    if (!text) return std::unexpected(text.error());
    pem += *text;
  }
  fs::path file = scratch(pki, "certs") ;
  // += appends to the file name itself, giving for example certs-7.pem, where /= would add a path
  // component.
  file += ".pem";
  if (auto st = write(file, pem); !st) return std::unexpected(st.error());
  return file;
}

// The content octets without tag and length. `element` must be one whole DER element; otherwise
// the test fails and the result is empty.
std::string content_of(std::string_view element) {
  auto read = read_der_whole(byte_view(element));
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  if (!read) return {};
  return std::string(reinterpret_cast<const char*>(read->content.data()), read->content.size());
}

// The first octet is the whole tag for the low tag numbers used here; an empty element gives 0.
std::uint8_t tag_of(std::string_view element) { return element.empty() ? 0 : static_cast<std::uint8_t>(element[0]); }

// Keeps the tag and computes the length anew from the children. A change deep inside an element
// therefore needs one rebuild for each level around it, from the inside out.
std::string rebuild(std::string_view element, const std::vector<std::string>& children) {
  std::string content;
  for (const std::string& child : children) content += child;
  return der(tag_of(element), content);
}

const EVP_MD* digest_by_name(const std::string& name) {
  // A digest may be given by OID or by name. Hyphens are removed for OpenSSL's lookup, so
  // "SHA-256" is looked up as "SHA256"; an unknown name yields null.
  static const std::map<std::string, std::string> kOids{{"1.2.156.10197.1.401", "SM3"},
                                                         {"1.3.14.3.2.26", "SHA1"},
                                                         {"2.16.840.1.101.3.4.2.1", "SHA256"}};
  std::string wanted = kOids.contains(name) ? kOids.at(name) : name;
  std::erase(wanted, '-');
  return EVP_get_digestbyname(wanted.c_str());
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Single quotes can stay as they are because the attributes written here are enclosed in
    // double quotes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kNs = "xmlns:ofd=\"http://www.ofdspec.org/2016\"";

}  // namespace

// ---- DER -------------------------------------------------------------------------------------

std::string der(std::uint8_t tag, std::string_view content) {
  // The tag is one octet, and the length is taken from `content`, which must already be complete.
  return std::string(1, static_cast<char>(tag)) + length_octets(content.size()) + std::string(content);
}

// The explicit vector selects the overload below; passing the braced list on would call this one
// again.
std::string der_seq(std::initializer_list<std::string> items) { return der_seq(std::vector<std::string>(items)); }

std::string der_seq(const std::vector<std::string>& items) {
  std::string content;
  for (const std::string& item : items) content += item;
  return der(0x30, content);
}

// Items stay in the given order. DER wants the elements of a SET OF sorted by their encoding, so
// the caller has to pass them that way.
std::string der_set(std::initializer_list<std::string> items) {
  std::string content;
  for (const std::string& item : items) content += item;
  return der(0x31, content);
}

// Expects digits and dots with at least two arcs, since arcs[0] and arcs[1] are read without a
// check.
std::string der_oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t value = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  arcs.push_back(value);
  // The first two arcs share one number, 40 * first + second: 1.2 becomes 42, the octet 2A.
  std::vector<std::uint64_t> subs{arcs[0] * 40 + arcs[1]};
  subs.insert(subs.end(), arcs.begin() + 2, arcs.end());
  std::string content;
  for (std::uint64_t sub : subs) {
    // Each number is written in base 128 with the high bit set on all octets but the last. 840 is
    // 6 * 128 + 72, so the group starts as 48 and the loop puts 86 in front of it.
    std::string group(1, static_cast<char>(sub & 0x7F));
    for (sub >>= 7; sub > 0; sub >>= 7) group.insert(group.begin(), static_cast<char>(0x80 | (sub & 0x7F)));
    content += group;
  }
  return der(0x06, content);
}

std::string der_int(std::int64_t value) {
  std::string bytes;
  // Starts from all eight octets of the two's complement value. The loop below drops a leading 00
  // or FF as long as the next octet's high bit still shows the same sign: 40 becomes 28, 128 keeps
  // 00 80, -1 becomes FF, and 0 keeps one octet.
  for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (i * 8)) & 0xFF));
  while (bytes.size() > 1 && ((bytes[0] == 0 && (bytes[1] & 0x80) == 0) ||
                              (static_cast<unsigned char>(bytes[0]) == 0xFF && (bytes[1] & 0x80) != 0))) {
    bytes.erase(bytes.begin());
  }
  return der(0x02, bytes);
}

std::string der_octets(std::string_view bytes) { return der(0x04, bytes); }
// The leading zero octet is the count of unused bits in the last octet; whole bytes are passed, so
// none are unused.
std::string der_bits(std::string_view bytes) { return der(0x03, std::string(1, '\0') + std::string(bytes)); }
std::string der_ia5(std::string_view text) { return der(0x16, text); }
std::string der_utf8(std::string_view text) { return der(0x0C, text); }
std::string der_generalized_time(std::int64_t t) { return der(0x18, time_text(t, "%Y%m%d%H%M%SZ")); }
// UTCTime has a two-digit year, GeneralizedTime above a four-digit one; otherwise the two texts
// are alike.
std::string der_utc_time(std::int64_t t) { return der(0x17, time_text(t, "%y%m%d%H%M%SZ")); }

// Returns each child with its tag and length, so a child can go straight back into der_children,
// rebuild or a new sequence. Unreadable input fails the test and gives an empty list; callers that
// index the result rely on well-formed input.
std::vector<std::string> der_children(std::string_view element) {
  std::vector<std::string> out;
  auto read = read_der_whole(byte_view(element));
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  if (!read) return out;
  auto children = read_der_children(*read);
  EXPECT_TRUE(children) << (children ? "" : children.error().message);
  if (!children) return out;
  for (const DerElement& child : *children) {
    out.emplace_back(reinterpret_cast<const char*>(child.encoding.data()), child.encoding.size());
  }
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The raw digest octets, not hex text. `name` may take any form digest_by_name accepts.
std::string digest_bytes(const std::string& name, std::string_view data) {
  const EVP_MD* md = digest_by_name(name);
  if (md == nullptr) return {};  // a digest nobody knows: an empty CheckValue
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// ---- CMS and time stamps ---------------------------------------------------------------------

base::Result<std::string> cms_sign(Pki& pki, const Issued& signer, std::string_view content, const std::string& digest,
                                   const std::vector<Issued>& extra_certs) {
  const fs::path in = scratch(pki, "content");
  const fs::path out = scratch(pki, "cms");
  if (auto st = write(in, content); !st) return std::unexpected(st.error());
  // -binary keeps openssl from converting line ends, so the digest covers the exact bytes. Without
  // -nodetach the content stays out of the result, and a verifier has to be given it separately.
  std::vector<std::string> args{"cms", "-sign", "-binary", "-in", in.string(), "-signer", signer.cert.string(),
                                "-inkey", signer.key.string(), "-md", digest, "-outform", "DER", "-out", out.string()};
  if (!extra_certs.empty()) {
    auto certs = write_certs(pki, extra_certs);
    if (!certs) return std::unexpected(certs.error());
    args.insert(args.end(), {"-certfile", certs->string()});
  }
  if (auto run = run_openssl(args); !run) return std::unexpected(run.error());
  return base::read_file(out);
}

base::Result<std::string> sm2_cms_sign(Pki& pki, const Issued& signer, std::string_view content) {
  // The message is assembled by hand around a signature from Pki::sign, which applies the SM2
  // identity. Just the digest of `content` goes in, so the signature is detached.
  auto cert = Pki::der(signer);
  if (!cert) return std::unexpected(cert.error());
  const std::vector<std::string> tbs = der_children(der_children(*cert)[0]);
  // The version field, tagged [0] (0xA0), is absent from version 1 certificates. With it the
  // serial number and issuer stand at positions 1 and 3, without it at 0 and 2; the signature
  // algorithm lies between them.
  const bool versioned = tag_of(tbs[0]) == 0xA0;
  const std::string serial = tbs[versioned ? 1 : 0];
  const std::string issuer = tbs[versioned ? 3 : 2];
  const std::string sm3 = der_seq({der_oid("1.2.156.10197.1.401")});
  // The first attribute has 24 content octets (30 18) and the second, with its 32-octet SM3
  // digest, 47 (30 2F). This order is therefore the sorted one that DER asks of a SET OF.
  const std::string attributes =
      der_seq({der_oid("1.2.840.113549.1.9.3"), der_set({der_oid("1.2.840.113549.1.7.1")})}) +
      der_seq({der_oid("1.2.840.113549.1.9.4"), der_set({der_octets(digest_bytes("SM3", content))})});
  // The signature is made over the attributes as a SET (0x31), while the signer info below stores
  // the same octets under 0xA0. verify_sm2_signer_info turns them back into the SET before it
  // checks.
  auto signature = pki.sign(signer, "sm3", der(0x31, attributes));
  if (!signature) return std::unexpected(signature.error());
  // Issuer and serial number are the certificate's own encodings, copied unchanged, because a
  // verifier uses them to find the signer's certificate among those carried below.
  const std::string signer_info =
      der_seq({der_int(1), der_seq({issuer, serial}), sm3, der(0xA0, attributes),
               der_seq({der_oid("1.2.156.10197.1.501")}), der_octets(*signature)});
  const std::string signed_data = der_seq({der_int(1), der_set({sm3}), der_seq({der_oid("1.2.840.113549.1.7.1")}),
                                           der(0xA0, *cert), der_set({signer_info})});
  return der_seq({der_oid("1.2.840.113549.1.7.2"), der(0xA0, signed_data)});
}

std::string cms_signature_value(std::string_view cms) {
  const auto info = der_children(cms);
  // The path runs from the second item of the outer sequence through its [0] wrapper to the
  // SignedData. The signer infos are its last child whether or not certificates or CRLs stand
  // before them; the first signer info is used.
  const auto signed_data = der_children(der_children(info[1])[0]);
  const auto signer_info = der_children(der_children(signed_data.back())[0]);
  // Searching from the end finds the signature value whether or not unsigned attributes (0xA1)
  // follow it.
  for (auto it = signer_info.rbegin(); it != signer_info.rend(); ++it) {
    if (tag_of(*it) == 0x04) return content_of(*it);
  }
  ADD_FAILURE() << "no signature value";
  return {};
}

std::string cms_with_timestamp(std::string_view cms, std::string_view token) {
  auto info = der_children(cms);
  auto wrapper = der_children(info[1]);
  auto signed_data = der_children(wrapper[0]);
  auto signer_infos = der_children(signed_data.back());
  auto signer_info = der_children(signer_infos[0]);
  // The token goes in as an unsigned attribute after the signature value. The signature does not
  // cover that place, so it stays valid. The first signer info is the one extended, and it must
  // not have unsigned attributes yet, as a second [1] field would be added.
  signer_info.push_back(der(0xA1, der_seq({der_oid("1.2.840.113549.1.9.16.2.14"), der_set({std::string(token)})})));
  // Every enclosing length changes, so the levels are rebuilt from the inside out: signer info,
  // the set of them, SignedData, the wrapper, then the outer sequence.
  signer_infos[0] = rebuild(signer_infos[0], signer_info);
  signed_data.back() = rebuild(signed_data.back(), signer_infos);
  wrapper[0] = rebuild(wrapper[0], signed_data);
  info[1] = rebuild(info[1], wrapper);
  return rebuild(cms, info);
}

base::Result<std::string> timestamp_token(Pki& pki, const Issued& tsa, std::string_view data, const std::string& digest,
                                          const std::vector<Issued>& extra_certs) {
  const fs::path in = scratch(pki, "stamped");
  const fs::path query = scratch(pki, "query");
  const fs::path token = scratch(pki, "token");
  const fs::path serial = scratch(pki, "tsa-serial");
  const fs::path config = scratch(pki, "tsa-config");
  if (auto st = write(in, data); !st) return std::unexpected(st.error());
  // openssl takes the token's serial number from this file and updates it. With a fresh file for
  // each call, calls do not depend on each other, and their tokens carry the same serial number.
  if (auto st = write(serial, "01\n"); !st) return std::unexpected(st.error());
  // `digests` lists what the authority accepts in a query, so `digest` has to be one of them.
  // signer_digest is separate: it is used for the token's own signature, whatever digest the query
  // has.
  const std::string config_text = "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = " + serial.string() +
                                  "\ncrypto_device = builtin\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                  "digests = md5, sha1, sha256, sha384, sha512, sm3\naccuracy = secs:1\n"
                                  "ordering = no\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n";
  if (auto st = write(config, config_text); !st) return std::unexpected(st.error());
  // -cert asks for the authority's certificate inside the token, so a verifier can find the signer
  // there. Without a nonce the query depends only on the data and the digest.
  if (auto run = run_openssl({"ts", "-query", "-data", in.string(), "-" + digest, "-cert", "-no_nonce", "-out",
                              query.string()});
      !run) {
    return std::unexpected(run.error());
  }
  // -token_out writes the bare token; without it the output would be the whole response, with a
  // status around the token.
  std::vector<std::string> reply{"ts", "-reply", "-config", config.string(), "-queryfile", query.string(),
                                 "-signer", tsa.cert.string(), "-inkey", tsa.key.string(), "-token_out",
                                 "-out", token.string()};
  if (!extra_certs.empty()) {
    auto certs = write_certs(pki, extra_certs);
    if (!certs) return std::unexpected(certs.error());
    reply.insert(reply.end(), {"-chain", certs->string()});
  }
  if (auto run = run_openssl(reply); !run) return std::unexpected(run.error());
  return base::read_file(token);
}

// ---- SES ---------------------------------------------------------------------------------------

base::Result<std::string> ses_sign(Pki& pki, const Issued& signer, const Issued& maker, std::string_view descriptor,
                                   const SesSpec& spec) {
  // Two signatures are made, the inner one first: the maker's over the seal information, then the
  // signer's over a structure that holds the finished seal. spec.v4 chooses between two layouts,
  // which differ in time types, nesting and the place of the signer's certificate.
  constexpr const char* kSm2 = "1.2.156.10197.1.501";
  auto signer_der = Pki::der(signer);
  if (!signer_der) return std::unexpected(signer_der.error());
  auto maker_der = Pki::der(maker);
  if (!maker_der) return std::unexpected(maker_der.error());

  // The seal: who may use it, and when.
  std::string authorized = spec.authorize_signer ? *signer_der : *maker_der;
  std::vector<std::string> property{der_int(1), der_utf8("测试印章")};
  if (spec.v4) {
    property.push_back(der_int(spec.cert_list_type));
    // Type 2 lists the SM3 digest of the authorized certificate, any other value the certificate
    // itself. With authorize_signer false that certificate is the maker's, so a separate signer is
    // not on the list.
    if (spec.cert_list_type == 2) {
      // Tag 0x13 writes the algorithm's name as a PrintableString where the other form has its
      // OID.
      const std::string algorithm = spec.digest_name_as_text ? der(0x13, "SM3") : der_oid("1.2.156.10197.1.401");
      property.push_back(der_seq({der_seq({algorithm, der_octets(digest_bytes("SM3", authorized))})}));
    } else {
      property.push_back(der_seq({der_octets(authorized)}));
    }
    // The first of the three times lies 10 seconds before the validity period begins. This layout
    // writes GeneralizedTime, the other one UTCTime.
    property.insert(property.end(), {der_generalized_time(spec.valid_from - 10), der_generalized_time(spec.valid_from),
                                     der_generalized_time(spec.valid_to)});
  } else {
    property.push_back(der_seq({der_octets(authorized)}));
    property.insert(property.end(),
                    {der_utc_time(spec.valid_from - 10), der_utc_time(spec.valid_from), der_utc_time(spec.valid_to)});
  }
  const std::string header = der_seq({der_ia5("ES"), der_int(spec.v4 ? 4 : 1), der_ia5("tarnwell")});
  const std::string picture = der_seq({der_ia5("png"), der_octets("\x89PNG"), der_int(40), der_int(40)});
  const std::string seal_info = der_seq({header, der_ia5("seal-0001"), der_seq(property), picture});
  // seal_signed_by replaces the signing key alone. The certificate stored beside the signature is
  // still the maker's, so with another key the seal's signature does not verify against it.
  auto maker_signature = pki.sign(spec.seal_signed_by != nullptr ? *spec.seal_signed_by : maker, "sm3", seal_info);
  if (!maker_signature) return std::unexpected(maker_signature.error());
  const std::string seal_signature_items = der_octets(*maker_der) + der_oid(kSm2) + der_bits(*maker_signature);
  // In the v4 layout certificate, algorithm and signature follow seal_info in the same sequence;
  // in the other they form a sequence of their own.
  const std::string seal = spec.v4 ? der(0x30, seal_info + seal_signature_items)
                                   : der_seq({seal_info, der(0x30, seal_signature_items)});

  // The signed part and its signature.
  const std::string data_hash = spec.data_hash ? *spec.data_hash : digest_bytes("SM3", descriptor);
  // This version comes from spec.version, while the seal's header takes 4 or 1 from spec.v4, so
  // the two can differ. A given spec.data_hash takes the place of the descriptor's digest, which
  // makes a mismatch possible without touching the signature.
  std::vector<std::string> to_sign{der_int(spec.version), seal,
                                   spec.v4 ? der_generalized_time(now_seconds()) : der_bits(time_text(now_seconds(), "%Y%m%d%H%M%SZ")),
                                   der_bits(data_hash), der_ia5("/Doc_0/Signs/Sign_0/Signature.xml")};
  // Here the signer's certificate and the algorithm are part of the signed bytes; in the v4 layout
  // they stand outside them, in `root` below.
  if (!spec.v4) to_sign.insert(to_sign.end(), {der_octets(*signer_der), der_oid(kSm2)});
  // Encoded once, so the bytes that are signed and the bytes that are stored are the same.
  // Encoding again could pick up a later second from now_seconds.
  const std::string to_sign_der = der_seq(to_sign);
  auto signature = pki.sign(signer, "sm3", to_sign_der);
  if (!signature) return std::unexpected(signature.error());
  if (!spec.v4) return der_seq({to_sign_der, der_bits(*signature)});

  std::vector<std::string> root{to_sign_der, der_octets(*signer_der), der_oid(kSm2), der_bits(*signature)};
  // The callback gets the signature value, so the token stamps the signature and not the document.
  // It is added after signing, outside the signed bytes. The other layout has already returned, so
  // spec.stamp is not called for it.
  if (spec.stamp) {
    auto token = spec.stamp(*signature);
    if (!token) return std::unexpected(token.error());
    root.push_back(der(0xA0, der_bits(*token)));
  }
  return der_seq(root);
}

// ---- Shared certificates -----------------------------------------------------------------

Authorities& Authorities::get() {
  // Constructed on the first call and kept until the process ends, so the certificates are shared
  // by all suites in it. The slots are filled without a lock, so callers must not use it from
  // several threads at once.
  static Authorities instance;
  return instance;
}

// dir_ has to be declared before pki_, because members are initialized in declaration order and
// pki_ takes its path from dir_.
Authorities::Authorities() : pki_(dir_.path()) {}

const Issued& Authorities::made(std::optional<Issued>& slot, const std::function<base::Result<Issued>()>& make) {
  // A failure is stored as an empty Issued. It is thus reported once and not tried again, and
  // later callers get empty paths whose use fails in turn.
  if (!slot) {
    auto issued = make();
    if (!issued) ADD_FAILURE() << issued.error().message;
    slot = issued ? *issued : Issued{};
  }
  return *slot;
}

const Issued& Authorities::root() {
  return made(root_, [&] { return pki_.self_signed("root", {KeyKind::Ec}, "/C=CN/O=Tarnwell Test/CN=Test Root"); });
}
const Issued& Authorities::rsa_signer() {
  return made(rsa_signer_, [&] {
    // Calling root() here creates the issuer on demand, so callers need not ask for certificates
    // in a certain order.
    return pki_.issue("rsa-signer", {KeyKind::Rsa}, "/C=CN/CN=RSA Signer", root());
  });
}
const Issued& Authorities::ec_signer() {
  return made(ec_signer_, [&] { return pki_.issue("ec-signer", {KeyKind::Ec}, "/C=CN/CN=ECDSA Signer", root()); });
}
const Issued& Authorities::tsa() {
  return made(tsa_, [&] {
    // `openssl ts` refuses a signer certificate without the time-stamping purpose, so the usual
    // signer extensions would not do.
    return pki_.issue("tsa", {KeyKind::Ec}, "/C=CN/O=Tarnwell Test/CN=Time Stamping", root(), kTsaExtensions);
  });
}
const Issued& Authorities::sm2_root() {
  return made(sm2_root_, [&] { return pki_.self_signed("sm2-root", {KeyKind::Sm2}, "/C=CN/O=测试机构/CN=SM2 根证书"); });
}
const Issued& Authorities::sm2_signer() {
  // The SM2 certificates have a root of their own, which keeps their chains SM2 from end to end.
  return made(sm2_signer_, [&] { return pki_.issue("sm2-signer", {KeyKind::Sm2}, "/C=CN/CN=签章人", sm2_root()); });
}
const Issued& Authorities::sm2_maker() {
  return made(sm2_maker_, [&] { return pki_.issue("sm2-maker", {KeyKind::Sm2}, "/C=CN/CN=制章单位", sm2_root()); });
}

// ---- Signed OFD packages -------------------------------------------------------------------

base::Result<std::vector<Part>> signed_ofd_parts(const std::vector<SignatureSpec>& signatures,
                                                 const std::vector<Part>& extra_parts, std::size_t pages) {
  // The order of appending matters: a reference's digest is computed from the parts already in the
  // list. Documents, pages and extra parts come first, so signatures can cover them. A signature
  // can also cover the files of an earlier one, but not those of a later one, nor Signatures.xml,
  // which is added at the end.
  std::vector<Part> parts;
  parts.emplace_back("OFD.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:OFD ") + kNs +
                                    " Version=\"1.0\" DocType=\"OFD\"><ofd:DocBody><ofd:DocInfo><ofd:DocID>d0"
                                    "</ofd:DocID><ofd:Title>Signed</ofd:Title></ofd:DocInfo><ofd:DocRoot>"
                                    "Doc_0/Document.xml</ofd:DocRoot><ofd:Signatures>Doc_0/Signs/Signatures.xml"
                                    "</ofd:Signatures></ofd:DocBody></ofd:OFD>");
  std::string document = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Document ") + kNs +
                         "><ofd:CommonData><ofd:MaxUnitID>10</ofd:MaxUnitID><ofd:PageArea><ofd:PhysicalBox>"
                         "0 0 210 297</ofd:PhysicalBox></ofd:PageArea></ofd:CommonData><ofd:Pages>";
  for (std::size_t i = 0; i < pages; ++i) {
    // Page IDs count from 1 and folders from 0: the second page has ID 2 and lies in Page_1. The
    // loop below must use the same folder names.
    document += "<ofd:Page ID=\"" + std::to_string(i + 1) + "\" BaseLoc=\"Pages/Page_" + std::to_string(i) +
                "/Content.xml\"/>";
  }
  document += "</ofd:Pages></ofd:Document>";
  parts.emplace_back("Doc_0/Document.xml", document);
  for (std::size_t i = 0; i < pages; ++i) {
    parts.emplace_back("Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml",
                       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Page ") + kNs +
                           "><ofd:Content><ofd:Layer ID=\"" + std::to_string(i + 2) +
                           "\"><ofd:TextObject ID=\"3\" Boundary=\"10 10 100 10\" Font=\"1\" Size=\"4\">"
                           "<ofd:TextCode X=\"0\" Y=\"4\">第 " + std::to_string(i + 1) +
                           " 页</ofd:TextCode></ofd:TextObject></ofd:Layer></ofd:Content></ofd:Page>");
  }
  parts.insert(parts.end(), extra_parts.begin(), extra_parts.end());
  // The first match wins, so an extra part that repeats a generated name is not the one digested.
  // The pointer leads into `parts` and is valid only until the next append, so it has to be used
  // at once.
  auto find = [&](const std::string& name) -> const std::string* {
    for (const Part& part : parts) {
      if (part.first == name) return &part.second;
    }
    return nullptr;
  };

  std::string list = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Signatures ") + kNs +
                     "><ofd:MaxSignId>" + std::to_string(signatures.size()) + "</ofd:MaxSignId>";
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const SignatureSpec& spec = signatures[i];
    const std::string folder = "Doc_0/Signs/Sign_" + std::to_string(i) + "/";
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ofd:Signature ") + kNs +
                      "><ofd:SignedInfo><ofd:Provider ProviderName=\"" + xml_escape(spec.provider) +
                      "\" Version=\"1.0\"/><ofd:SignatureMethod>1.2.156.10197.1.501</ofd:SignatureMethod>"
                      "<ofd:SignatureDateTime>" + xml_escape(spec.date_time) + "</ofd:SignatureDateTime>"
                      "<ofd:References CheckMethod=\"" + xml_escape(spec.check_method) + "\">";
    for (std::size_t r = 0; r < spec.references.size(); ++r) {
      const std::string& name = spec.references[r];
      // file_refs changes just the text written for the reference at the same index; the digest
      // still comes from the part named in `references`. Without an entry, Doc_0/Document.xml is
      // written as /Doc_0/Document.xml.
      const std::string file_ref = r < spec.file_refs.size() ? spec.file_refs[r] : "/" + name;
      const std::string* data = find(name);
      // A name that matches no part gives an empty CheckValue instead of an error, so a package
      // can refer to a part it lacks.
      const std::string check = data != nullptr ? base::base64_encode(digest_bytes(spec.check_method, *data)) : "";
      xml += "<ofd:Reference FileRef=\"" + xml_escape(file_ref) + "\"><ofd:CheckValue>" + check +
             "</ofd:CheckValue></ofd:Reference>";
    }
    xml += "</ofd:References></ofd:SignedInfo>";
    // Written before the callback runs, because the signature has to cover this element too.
    if (spec.sign) xml += "<ofd:SignedValue>SignedValue.dat</ofd:SignedValue>";
    xml += "</ofd:Signature>";
    if (spec.sign) {
      // The callback signs these exact bytes, and they are stored unchanged as Signature.xml
      // below. Any edit to `xml` after this call would break the signature. Without a callback the
      // package has neither a SignedValue element nor the file.
      auto value = spec.sign(xml);
      if (!value) return std::unexpected(value.error());
      parts.emplace_back(folder + "SignedValue.dat", std::move(*value));
    }
    parts.emplace_back(folder + "Signature.xml", std::move(xml));
    // BaseLoc is relative to the folder of Signatures.xml, so it leaves out the Doc_0/Signs/ that
    // the part's name carries.
    list += "<ofd:Signature ID=\"" + xml_escape(spec.id) + "\" Type=\"Seal\" BaseLoc=\"Sign_" + std::to_string(i) +
            "/Signature.xml\"/>";
  }
  list += "</ofd:Signatures>";
  parts.emplace_back("Doc_0/Signs/Signatures.xml", std::move(list));
  return parts;
}

}  // namespace ofd::testing
