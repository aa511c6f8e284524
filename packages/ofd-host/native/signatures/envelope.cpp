/*
 * Checks a signed value against the descriptor it should cover and collects the outcome in a
 * SignedValueCheck. Input that parses as PKCS#7 signed data takes the CMS path; other input is
 * read as an SES envelope, so its errors come from that path. A signature that does not hold gives
 * false flags or a notice, while a structure that cannot be read gives an error. The element views
 * point into the caller's bytes or a local re-encoding, which must outlive them. OpenSSL's error
 * queue is cleared where a failure has been turned into an answer.
 */
#include "packages/ofd-host/native/signatures/envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/utf8.hpp"
#include "packages/ofd-host/native/signatures/signed_data.hpp"
#include "packages/ofd-host/native/signatures/timestamp.hpp"
#include "packages/ofd-host/native/signatures/trust.hpp"

namespace ofd {

namespace {

constexpr std::string_view kTimestampAttributeOid = "1.2.840.113549.1.9.16.2.14";

// The sizes must match first because CRYPTO_memcmp reads the same count from both sides. Two empty
// views are equal, and the shortcut keeps their possibly null pointers out of the call.
bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// d2i_X509 of an element's content, with the SM2 signer identity attached.
base::Result<Certificate> certificate_from(const DerElement& element) {
  // d2i_X509 takes its length as a long, which can be narrower than size_t, so the size is checked
  // before the cast.
  if (element.content.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return base::fail("Certificate is too large");
  }
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = element.content.data();
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(element.content.size()));
  if (certificate == nullptr) return fail_openssl();
  // SM2 verification hashes the signer's identity along with the message, so it must be attached
  // before the key is used.
  attach_sm2_signer_id(certificate);
  return adopt_certificate(certificate);
}

// ---- CMS --------------------------------------------------------------------------------------

base::Result<SignedValueCheck> verify_cms(PKCS7* p7, ByteView descriptor, X509_STORE* store) {
  X509StackPtr extra(sk_X509_new_null());
  if (!extra) return fail_openssl();
  bool matches = false;
  // A failed verification leaves matches false. After a successful one the verified content must
  // still equal the descriptor, so a good signature over other content does not count.
  if (auto content = verify_pkcs7_signatures(p7, extra.get(), store, descriptor)) {
    matches = same_bytes(*content, descriptor);
  }
  ERR_clear_error();  // a signature that does not verify is an answer here

  SignedValueCheck out;
  // Unlike a failed signature, signers that cannot be determined end the call with an error.
  auto signers = pkcs7_signers(p7, extra.get());
  if (!signers) return std::unexpected(signers.error());
  out.signers = std::move(*signers);
  out.certificates = pkcs7_certificates(p7);

  // With a null output pointer i2d_PKCS7 allocates the buffer itself. It is copied into der, which
  // backs the element views below, and then freed.
  unsigned char* encoded = nullptr;
  const int len = i2d_PKCS7(p7, &encoded);
  if (len <= 0) return fail_openssl();
  const Bytes der(encoded, encoded + len);
  OPENSSL_free(encoded);

  // The walk goes from ContentInfo to its second child, the wrapper, then to SignedData and its
  // last child. Taking the last child finds the signer infos whether or not the optional
  // certificate and CRL fields precede them.
  auto content_info = read_der_whole(der);
  if (!content_info) return std::unexpected(content_info.error());
  auto info_children = read_der_children(*content_info);
  if (!info_children) return std::unexpected(info_children.error());
  if (info_children->size() < 2) return base::fail("Missing SignedData");
  auto wrapper = read_der_children((*info_children)[1]);
  if (!wrapper) return std::unexpected(wrapper.error());
  if (wrapper->empty()) return base::fail("Missing SignedData");
  auto signed_data = read_der_children(wrapper->front());
  if (!signed_data) return std::unexpected(signed_data.error());
  if (signed_data->empty()) return base::fail("Missing signer infos");
  auto signer_infos = read_der_children(signed_data->back());
  if (!signer_infos) return std::unexpected(signer_infos.error());
  for (const DerElement& signer_info : *signer_infos) {
    auto fields = read_der_children(signer_info);
    if (!fields) return std::unexpected(fields.error());
    // A SignerInfo starts with version, signer identifier and digest algorithm, so index 2 needs
    // at least three fields.
    if (fields->size() <= 2) return base::fail("Missing signer digest");
    auto algorithm = read_der_children((*fields)[2]);
    if (!algorithm) return std::unexpected(algorithm.error());
    if (algorithm->empty()) return base::fail("Missing signer digest OID");
    auto oid = read_der_oid(algorithm->front());
    if (!oid) return std::unexpected(oid.error());
    // These are the MD5 and SHA-1 identifiers. The flag is never reset, so one such signer marks
    // the whole envelope.
    if (*oid == "1.2.840.113549.2.5" || *oid == "1.3.14.3.2.26") out.legacy = true;
  }

  out.timestamp = read_cms_signed_data(der, store);
  out.format = kCmsFormat;
  // The signer check keeps an envelope that names no signer from counting as signed.
  out.signatureValid = matches && !out.signers.empty();
  return out;
}

// ---- SES --------------------------------------------------------------------------------------

std::string ses_format(const DerElement& version) {
  // Only the last content octet counts: 01 04 gives "SES v4", and empty content gives "SES v0".
  const unsigned last = version.content.empty() ? 0u : version.content.back();
  return "SES v" + std::to_string(last);
}

base::Result<SignedValueCheck> verify_ses(ByteView signed_value, ByteView descriptor, X509_STORE* store) {
  auto root = read_der_whole(signed_value);
  if (!root) return std::unexpected(root.error());
  auto top = read_der_children(*root);
  if (!top) return std::unexpected(top.error());
  if (top->empty()) return base::fail("Missing SES signed data");
  const DerElement& to_sign_element = (*top)[0];
  auto to_sign = read_der_children(to_sign_element);
  if (!to_sign) return std::unexpected(to_sign.error());
  // Five children with a leading INTEGER are the least both layouts share. This also covers the
  // reads of indexes 0, 1 and 3 below.
  if (to_sign->size() < 5 || (*to_sign)[0].tag != 0x02) return base::fail("Unsupported SignedValue envelope");

  const DerElement* cert = nullptr;
  const DerElement* algorithm = nullptr;
  const DerElement* signature = nullptr;
  // An OCTET STRING in second place is the certificate of the version 4 layout. In the earlier
  // layout the signature stands there, and certificate and algorithm are children 5 and 6 of the
  // signed part.
  if (top->size() >= 2 && (*top)[1].tag == 0x04) {
    if (top->size() == 2) return base::fail("Missing SES algorithm");
    if (top->size() == 3) return base::fail("Missing SES signature");
    cert = &(*top)[1];
    algorithm = &(*top)[2];
    signature = &(*top)[3];
  } else {
    if (to_sign->size() == 5) return base::fail("Missing SES certificate");
    if (to_sign->size() == 6) return base::fail("Missing SES algorithm");
    if (top->size() == 1) return base::fail("Missing SES signature");
    cert = &(*to_sign)[5];
    algorithm = &(*to_sign)[6];
    signature = &(*top)[1];
  }

  auto certificate = certificate_from(*cert);
  if (!certificate) return std::unexpected(certificate.error());
  auto oid = read_der_oid(*algorithm);
  if (!oid) return std::unexpected(oid.error());
  // The signature algorithm also fixes the digest for the descriptor, so a hash made with another
  // digest does not match.
  auto digest_name = digest_name_for_signature_algorithm(*oid);
  if (!digest_name) return std::unexpected(digest_name.error());

  auto data_hash = read_signature_bit_string((*to_sign)[3]);
  if (!data_hash) return std::unexpected(data_hash.error());
  auto digest = compute_digest(*digest_name, descriptor);
  if (!digest) return std::unexpected(digest.error());
  // The signature covers only the signed part, and this digest inside it is the link to the
  // descriptor. Both checks are therefore needed for signatureValid.
  const bool bound = same_bytes(*data_hash, *digest);

  auto bits = read_signature_bit_string(*signature);
  if (!bits) return std::unexpected(bits.error());
  // The signed bytes are the element's full encoding, tag and length included. An error here means
  // the check could not be made; a plain false is kept as an answer.
  auto valid = verify_signature_value(certificate->get(), *oid, to_sign_element.encoding, *bits);
  if (!valid) return std::unexpected(valid.error());

  SignedValueCheck out;
  if (!bound) out.issues.push_back(kDescriptorDigestMismatchText);
  // A seal that cannot be read becomes a notice and sealValid false. It neither ends the call nor
  // changes signatureValid.
  if (auto seal = read_seal((*to_sign)[1], certificate->get())) {
    out.sealValid = seal->valid;
    out.sealMaker = std::move(seal->maker);
  } else {
    out.issues.push_back(kSealFailurePrefix + seal.error().message);
    out.sealValid = false;
  }
  ERR_clear_error();

  std::optional<ByteView> token;
  // The time stamp is the fifth top-level element. It is checked against the signature bits, since
  // those are what the token has to cover.
  if (top->size() >= 5) token = read_ses_timestamp((*top)[4]);
  out.timestamp = token ? verify_timestamp_token(*token, *bits, store) : timestamp_not_present();

  out.format = ses_format((*to_sign)[0]);
  out.signatureValid = bound && *valid;
  out.legacy = *digest_name == "SHA1";
  out.signers = {*certificate};
  out.certificates = {*certificate};
  return out;
}

}  // namespace

base::Result<SignedValueCheck> verify_signed_value(ByteView signed_value, ByteView descriptor, X509_STORE* store) {
  // The type test comes before verify_cms because a PKCS7 object can also hold other content
  // types, which fall through to SES.
  if (auto p7 = read_pkcs7(signed_value); p7 && OBJ_obj2nid((*p7)->type) == NID_pkcs7_signed) {
    return verify_cms(p7->get(), descriptor, store);
  }
  // The failed PKCS#7 attempt may have left errors on the thread's queue, where they would mix
  // with those of the SES path.
  ERR_clear_error();
  return verify_ses(signed_value, descriptor, store);
}

TimestampStatus read_cms_signed_data(ByteView der, X509_STORE* store) {
  auto content_info = read_der_whole(der);
  if (!content_info) return timestamp_not_present();
  auto info_children = read_der_children(*content_info);
  if (!info_children || info_children->size() < 2) return timestamp_not_present();
  auto wrapper = read_der_children((*info_children)[1]);
  if (!wrapper || wrapper->empty()) return timestamp_not_present();
  auto signed_data = read_der_children(wrapper->front());
  if (!signed_data || signed_data->empty()) return timestamp_not_present();
  auto signer_infos = read_der_children(signed_data->back());
  // With two or more signer infos it would be unclear whose signature the token covers, so the
  // answer is notPresent.
  if (!signer_infos || signer_infos->size() != 1) return timestamp_not_present();
  const DerElement& signer_info = signer_infos->front();
  auto fields = read_der_children(signer_info);
  if (!fields) return timestamp_not_present();
  // The search runs from the end because the signature value is the last OCTET STRING of a
  // SignerInfo, with only the unsigned attributes after it.
  auto value = std::find_if(fields->rbegin(), fields->rend(), [](const DerElement& e) { return e.tag == 0x04; });
  if (value == fields->rend()) return timestamp_not_present();
  auto attribute = find_der_sequence_by_oid(signer_info, kTimestampAttributeOid, 0);
  if (!attribute || attribute->size() < 2) return timestamp_not_present();
  // An attribute is an identifier followed by a set of values. The first value, with tag and
  // length, is the token, and an empty set means no time stamp.
  auto values = read_der_children((*attribute)[1]);
  if (!values || values->empty()) return timestamp_not_present();
  return verify_timestamp_token(values->front().encoding, value->content, store);
}

std::optional<ByteView> read_ses_timestamp(const DerElement& element) {
  const DerElement* bit_string = &element;
  // Declared outside the branch because bit_string may point into it until the return.
  std::vector<DerElement> children;
  if (element.tag == 0xA0) {
    auto read = read_der_children(element);
    if (!read || read->empty()) return std::nullopt;
    children = std::move(*read);
    bit_string = &children.front();
  }
  // The first content octet counts unused bits and must be 0. Content 00 30 03 02 01 07 yields the
  // token 30 03 02 01 07.
  if (bit_string->tag != 0x03 || bit_string->content.empty() || bit_string->content[0] != 0) return std::nullopt;
  return bit_string->content.subspan(1);
}

base::Result<SealVerdict> read_seal(const DerElement& eseal, X509* signer) {
  auto seal = read_der_children(eseal);
  if (!seal) return std::unexpected(seal.error());
  if (seal->empty()) return base::fail("Missing seal info");
  const DerElement& seal_info = (*seal)[0];

  std::vector<DerElement> items;
  // Certificate, algorithm and signature come either in a nested SEQUENCE or directly after the
  // seal info. Both forms end up as items 0, 1 and 2.
  if (seal->size() > 1 && (*seal)[1].tag == 0x30) {
    auto nested = read_der_children((*seal)[1]);
    if (!nested) return std::unexpected(nested.error());
    items = std::move(*nested);
  } else {
    items.assign(seal->begin() + 1, seal->end());
  }
  if (items.size() < 3) return base::fail("Incomplete seal signature");

  auto maker = certificate_from(items[0]);
  if (!maker) return std::unexpected(maker.error());
  auto oid = read_der_oid(items[1]);
  if (!oid) return std::unexpected(oid.error());
  if (items[2].tag != 0x03 || items[2].content.empty() || items[2].content[0] != 0) {
    return base::fail("Invalid signature BIT STRING");
  }
  // The result is held back so that a bad maker signature still leads to a verdict that carries
  // the maker.
  auto seal_signed = verify_signature_value(maker->get(), *oid, seal_info.encoding, items[2].content.subspan(1));
  if (!seal_signed) return std::unexpected(seal_signed.error());

  auto info = read_der_children(seal_info);
  if (!info) return std::unexpected(info.error());
  if (info->size() < 3) return base::fail("Missing seal properties");
  auto property = read_der_children((*info)[2]);
  if (!property) return std::unexpected(property.error());
  // An INTEGER at index 2 is the list type and moves the list to index 3, with validity at 5 and
  // 6. Without it the list is at 2 and validity at 4 and 5.
  const std::size_t list_at = property->size() >= 3 && (*property)[2].tag == 0x02 ? 3 : 2;
  if (list_at >= property->size()) return base::fail("Missing authorized signer list");

  auto signer_der = certificate_der(signer);
  if (!signer_der) return std::unexpected(signer_der.error());
  const bool digest_list = list_at == 3 && (*property)[2].content.size() == 1 && (*property)[2].content[0] == 2;

  auto entries = read_der_children((*property)[list_at]);
  if (!entries) return std::unexpected(entries.error());
  bool authorized = false;
  // The loop does not stop at a match, so an unreadable digest entry after it still fails the
  // call. Digest entries without exactly two parts are skipped.
  for (const DerElement& entry : *entries) {
    if (digest_list) {
      auto pair = read_der_children(entry);
      if (!pair) return std::unexpected(pair.error());
      if (pair->size() != 2) continue;
      std::string name;
      if ((*pair)[0].tag == 0x06) {
        auto named = read_der_oid((*pair)[0]);
        if (!named) return std::unexpected(named.error());
        name = std::move(*named);
      } else {
        name = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>((*pair)[0].content.data()),
                                                 (*pair)[0].content.size()));
      }
      // The digest is taken over the signer's whole certificate, with the algorithm the entry
      // itself names by identifier or text.
      auto digest = compute_digest(name, *signer_der);
      if (!digest) return std::unexpected(digest.error());
      if (same_bytes(*digest, (*pair)[1].content)) authorized = true;
    } else if (entry.tag == 0x04 && same_bytes(entry.content, *signer_der)) {
      authorized = true;
    }
  }

  if (list_at + 2 >= property->size()) return base::fail("Missing seal validity start");
  if (list_at + 3 >= property->size()) return base::fail("Missing seal validity end");

  const std::int64_t now = unix_now();
  bool valid = false;
  // Dates are read only when signature and authorization hold, and the end only once the start has
  // passed. Both limits are inclusive.
  if (*seal_signed && authorized) {
    auto start = read_signing_time((*property)[list_at + 2]);
    if (!start) return std::unexpected(start.error());
    if (*start <= now) {
      auto end = read_signing_time((*property)[list_at + 3]);
      if (!end) return std::unexpected(end.error());
      valid = now <= *end;
    }
  }
  return SealVerdict{valid, std::move(*maker)};
}

}  // namespace ofd
