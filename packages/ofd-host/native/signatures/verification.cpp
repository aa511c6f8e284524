/*
 * Verifies the signatures listed in an open document session and gives each one a trust verdict.
 * verify_signatures takes one trust snapshot, builds a certificate store from it and walks the
 * signature lists, handing each element to a single Verification object that holds the snapshot,
 * store and start time for the whole run. For each signature the reference digests come first,
 * then the signed value, the time stamp, the signers and the seal maker, and the verdict is drawn
 * from what those steps recorded. At the end the trust store's revision is compared again, so a
 * report never mixes two trust configurations.
 */
#include "packages/ofd-host/native/signatures/verification.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"
#include "packages/ofd-host/native/signatures/envelope.hpp"
#include "packages/ofd-host/native/signatures/platform_trust.hpp"

namespace ofd {

namespace {

// A null node and a missing attribute both give an empty string, so callers can chain element
// lookups without testing each one.
std::string attribute_text(pugi::xml_node node, std::string_view name) {
  if (!node) return {};
  return std::string(plain_attribute(node, name).value_or(std::string_view()));
}

// MD5 and SHA-1 under any spelling the upper-case form maps to one of the legacy names.
bool is_legacy_check_method(std::string_view method) {
  // Builds the upper-case form one code point at a time: "md5" becomes "MD5", and "sha1" written
  // with a long s becomes "SHA1". Malformed UTF-8 ends the comparison with false.
  std::string upper;
  for (std::size_t pos = 0; pos < method.size();) {
    auto cp = base::utf8_next(method, pos);
    if (!cp) return false;
    if (*cp >= U'a' && *cp <= U'z') {
      upper.push_back(static_cast<char>(*cp - U'a' + U'A'));
    } else if (*cp == U'\u017F') {  // LATIN SMALL LETTER LONG S: upper case is "S"
      upper.push_back('S');
    } else if (*cp < 0x80) {
      upper.push_back(static_cast<char>(*cp));
    } else {
      return false;  // no other upper-case form is ASCII
    }
  }
  return upper == "MD5" || upper == "SHA1" || upper == "SHA-1" || upper == "1.3.14.3.2.26";
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Two
// empty views are equal without the call, so a possibly null data pointer is never passed to it.
bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// One call's working state.
class Verification {
 public:
  Verification(const DocumentSession& session, const std::filesystem::path& cache_folder,
               const std::atomic<bool>& cancel, const VerificationEnvironment& environment, TrustConfig snapshot,
               X509StorePtr store)
      : session_(session),
        cache_folder_(cache_folder),
        cancel_(cancel),
        env_(environment),
        snapshot_(std::move(snapshot)),
        store_(std::move(store)),
        started_(env_.monotonic_now()) {}

  // The caller's own snapshot is moved into this object, so the revision has to be read back
  // through here.
  const TrustConfig& snapshot() const { return snapshot_; }
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }

  // Steps 3 to 12 for one Signature element of the signature list `list_part`.
  void verify(pugi::xml_node element, const std::string& list_part, std::uint64_t document_index,
              SignatureResult& result) {
    result.id = attribute_text(element, "ID");
    result.documentIndex = document_index;
    State state;
    // A failure becomes an issue on this signature and does not stop the run, so the other
    // signatures still get a result. The fields filled before the failure stay in place. Trust is
    // forced to "invalid" only if the reference check had already found integrity broken;
    // otherwise it keeps its initial value.
    if (auto done = verify_body(element, list_part, result, state); !done) {
      result.issues.push_back(done.error().message);
      if (result.integrity == "invalid") result.trust = "invalid";
    }
  }

 private:
  // Findings gathered across the steps of one signature and read once, when the verdict is chosen.
  // A later good signer cannot undo an earlier bad one: all_signers_ok is only combined with
  // "and", and the any_ flags are only ever set.
  struct State {
    bool legacy = false;
    bool all_signers_ok = true;
    bool any_revoked = false;
    bool any_unknown = false;
  };

  // Counts from the construction of the run, so all signatures share one clock. The cast drops
  // fractions: 10.9 seconds gives 10, which a "greater than 10" test does not yet count as over.
  std::int64_t elapsed_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(env_.monotonic_now() - started_).count();
  }

  // The platform's second opinion on a chain the store accepted: nothing, or its refusal.
  base::Status second_opinion(const std::vector<Certificate>& chain) const {
    return verify_chain_with_windows(chain, snapshot_);
  }

  base::Status verify_body(pugi::xml_node element, const std::string& list_part, SignatureResult& result,
                           State& state) {
    // The signature file.
    auto name = resolve_package_path(list_part, attribute_text(element, "BaseLoc"));
    if (!name) return std::unexpected(name.error());
    auto descriptor = read_package_part(session_, *name);
    if (!descriptor) return std::unexpected(descriptor.error());
    auto tree = parse_xml_part(**descriptor);
    if (!tree) return std::unexpected(tree.error());
    const pugi::xml_node root = root_element(**tree);
    const pugi::xml_node signed_info = first_element_named(root, "SignedInfo");
    if (!signed_info) return base::fail("Missing SignedInfo");
    result.provider = attribute_text(first_element_named(signed_info, "Provider"), "ProviderName");
    result.claimedTime = truncate_chars(find_element_text(signed_info, "SignatureDateTime"),
                                        kClaimedTimeLength);
    const pugi::xml_node references = first_element_named(signed_info, "References");
    if (!references) return base::fail("Missing protected references");
    const std::string check_method = attribute_text(references, "CheckMethod");
    // A legacy digest method is noted, not refused. The references are still checked with it, and
    // the flag later keeps the verdict from reaching "trusted".
    state.legacy = is_legacy_check_method(check_method);

    // A digest mismatch is not a failure here; it is recorded in integrity, and the signed value
    // is still examined. Only too many references or a cancellation ends the signature at this
    // point.
    if (auto checked = check_references(references, check_method, result); !checked) return checked;

    // The signed value.
    auto value_name = resolve_package_path(*name, find_element_text(root, "SignedValue"));
    if (!value_name) return std::unexpected(value_name.error());
    auto value = read_package_part(session_, *value_name);
    if (!value) return std::unexpected(value.error());
    // The signed value is checked against the descriptor's bytes as read from the package, not
    // against the parsed tree. Those bytes contain the reference digests, which ties the
    // referenced parts to the signature.
    auto check = verify_signed_value(byte_view(**value), byte_view(**descriptor), store_.get());
    if (!check) return std::unexpected(check.error());
    result.format = check->format;
    result.cryptographicValidity = check->signatureValid ? "valid" : "invalid";
    result.issues.insert(result.issues.end(), check->issues.begin(), check->issues.end());
    state.legacy = state.legacy || check->legacy;
    result.sealValid = check->sealValid;
    // Only the time stamp is moved out; the signers, certificates and seal maker in check are
    // still needed below.
    result.timestamp = std::move(check->timestamp);

    // This may lower the status of the stamp in place, so it has to run before the verdict reads
    // that status.
    if (auto checked = check_timestamp_authority(*result.timestamp); !checked) return checked;
    for (const Certificate& signer : check->signers) {
      if (auto checked = check_signer(signer, check->certificates, result, state); !checked) return checked;
    }
    if (check->sealMaker) {
      auto chain = verify_certificate_chain(check->sealMaker.get(), check->certificates, store_.get());
      if (!chain) return std::unexpected(chain.error());
      bool valid = chain->valid;
      if (valid && !second_opinion(chain->chain)) valid = false;
      result.sealChainValid = valid;
      // A seal maker whose chain fails counts like a failing signer, so it leads to "untrusted"
      // rather than "invalid".
      state.all_signers_ok = state.all_signers_ok && valid;
      if (!valid) result.issues.push_back(kSealChainUntrustedText);
    }
    if (state.legacy) result.issues.push_back(kLegacyAlgorithmText);

    const TimestampStatus& stamp = *result.timestamp;
    // The order of the tests is the order of severity, and the first match wins: a signature with
    // both a revoked signer and an untrusted chain is "invalid". An absent sealValid does not
    // equal false, so a signature without a seal result is not penalised for it.
    if (result.integrity != "valid" || result.cryptographicValidity != "valid" || state.any_revoked ||
        stamp.status == kTimestampInvalid || result.sealValid == std::optional<bool>(false)) {
      result.trust = "invalid";
    } else if (!state.all_signers_ok) {
      result.trust = "untrusted";
    } else if (state.legacy || timestamp_status_is_doubtful(stamp.status) ||
               (state.any_unknown && snapshot_.requireRevocation)) {
      result.trust = "unknown";
    } else {
      result.trust = "trusted";
    }
    return {};
  }

  base::Status check_references(pugi::xml_node references, const std::string& check_method, SignatureResult& result) {
    for (pugi::xml_node reference : elements_named(references, "Reference")) {
      // Tested before the entry is added, so the list never grows past the limit. Returning here
      // or on cancellation also leaves integrity unset, as it is assigned only after the loop.
      if (result.references.size() >= MAX_REFERENCES_PER_SIGNATURE) return base::fail(kTooManyReferencesText);
      if (cancelled()) return base::fail(kVerificationCancelledText);
      ReferenceResult& out = result.references.emplace_back();
      out.path = attribute_text(reference, "FileRef");
      // A path without a leading slash gets an error on its own entry, and the loop goes on, so
      // the remaining references are still reported.
      if (out.path.empty() || out.path.front() != '/') {
        out.error = kRelativeFileRefText;
        continue;
      }
      // The lambda gathers the possible failures of one reference into a single result. An
      // unreadable part or a bad CheckValue gives an error text, while a digest that merely
      // differs gives valid = false with no error.
      auto digest = [&]() -> base::Result<bool> {
        auto part = resolve_package_path("", out.path);
        if (!part) return std::unexpected(part.error());
        auto expected = decode_base64(find_element_text(reference, "CheckValue"));
        if (!expected) return std::unexpected(expected.error());
        auto data = read_package_part(session_, *part);
        if (!data) return std::unexpected(data.error());
        auto actual = env_.digest(check_method, byte_view(**data));
        if (!actual) return std::unexpected(actual.error());
        return same_bytes(*actual, *expected);
      }();
      if (digest) {
        out.valid = *digest;
      } else {
        out.error = digest.error().message;
      }
    }
    const bool all_valid = std::all_of(result.references.begin(), result.references.end(),
                                       [](const ReferenceResult& r) { return r.valid; });
    // std::all_of is true for an empty range, so the explicit empty test is what makes a signature
    // that protects nothing "invalid".
    result.integrity = !result.references.empty() && all_valid ? "valid" : "invalid";
    return {};
  }

  // The time-stamp authority of a verified time stamp: the platform's opinion on each chain, the
  // validity ends of its certificates, and revocation.
  base::Status check_timestamp_authority(TimestampStatus& stamp) {
    // Other statuses are left as they are, and such a stamp gets no end of validity from this
    // function.
    if (stamp.status != kTimestampVerified) return {};
    // Starts at the recheck interval from now and is only lowered afterwards, by certificate ends
    // and by the ends of revocation answers.
    std::int64_t limit = env_.unix_now() + RECHECK_INTERVAL;
    for (const std::vector<Certificate>& chain : stamp.chains) {
      if (auto accepted = second_opinion(chain); !accepted) {
        // A revoked authority stays invalid; the refusal only ends the loop then.
        if (stamp.status != kTimestampInvalid) {
          stamp.status = kTimestampUntrusted;
          stamp.detail = accepted.error().message;
        }
        break;
      }
      for (const Certificate& certificate : chain) {
        auto view = inspect_certificate(certificate.get());
        if (!view) return std::unexpected(view.error());
        limit = std::min(limit, view->validUntil);
      }
      // Each certificate is checked together with its issuer, the next one in the chain. A chain
      // of three gives the pairs (0, 1) and (1, 2); the last certificate has no issuer here and is
      // skipped. Writing i + 1 < size() also avoids the unsigned wrap of size() - 1 on an empty
      // chain.
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        const RevocationStatus status = env_.revocation(chain[i].get(), chain[i + 1].get(), store_.get(), snapshot_,
                                                        cache_folder_, cancel_, &tsa_fetches_);
        if (status.validUntil) limit = std::min(limit, *status.validUntil);
        if (status.status == kRevocationRevoked) {
          stamp.status = kTimestampInvalid;
          stamp.detail = kTsaRevokedText;
        } else if (status.status == kRevocationUnknown && snapshot_.requireRevocation &&
                   stamp.status != kTimestampInvalid) {
          stamp.status = kTimestampUnknown;
          stamp.detail = kTsaRevocationUnknownText;
        }
      }
    }
    stamp.validUntil = limit;
    return {};
  }

  base::Status check_signer(const Certificate& signer, const std::vector<Certificate>& certificates,
                            SignatureResult& result, State& state) {
    auto chain = verify_certificate_chain(signer.get(), certificates, store_.get());
    if (!chain) return std::unexpected(chain.error());
    bool valid = chain->valid;
    std::optional<std::string> chain_detail = chain->detail;
    if (valid) {
      if (auto accepted = second_opinion(chain->chain); !accepted) {
        valid = false;
        chain_detail = accepted.error().message;
      }
    }
    auto usage = check_certificate_usage(signer.get(), CertificateRole::Signer);

    SignerResult out;
    if (valid) {
      // Works on a copy, so that switching online revocation off leaves the shared snapshot
      // untouched. As the clock covers the whole run, once the budget is spent each later signer
      // is also checked without online lookups.
      TrustConfig config = snapshot_;
      if (elapsed_seconds() > ONLINE_REVOCATION_BUDGET) config.onlineRevocation = false;
      // Runs only for an accepted chain, over the same certificate and issuer pairs as for time
      // stamps. The flags are read before the status is moved into the result.
      for (std::size_t i = 0; i + 1 < chain->chain.size(); ++i) {
        RevocationStatus status = env_.revocation(chain->chain[i].get(), chain->chain[i + 1].get(), store_.get(),
                                                  config, cache_folder_, cancel_, nullptr);
        if (status.status == kRevocationRevoked) state.any_revoked = true;
        if (status.status == kRevocationUnknown) state.any_unknown = true;
        out.revocation.push_back(std::move(status));
      }
    }
    auto view = inspect_certificate(signer.get());
    if (!view) return std::unexpected(view.error());
    out.certificate = std::move(*view);
    // The chain is described even when it was rejected, so the result shows what was tried.
    for (const Certificate& link : chain->chain) {
      auto link_view = inspect_certificate(link.get());
      if (!link_view) return std::unexpected(link_view.error());
      out.chain.push_back(std::move(*link_view));
    }
    out.chainValid = valid;
    out.usageValid = usage.has_value();
    // A usage error takes precedence over the chain's detail; if both fail, only the usage message
    // is kept here.
    out.detail = usage ? chain_detail : std::optional<std::string>(usage.error().message);
    result.signers.push_back(std::move(out));
    state.all_signers_ok = state.all_signers_ok && valid && usage.has_value();
    return {};
  }

  // The reference members are borrowed from the caller and must outlive this object. Members are
  // initialised in declaration order, so env_ has to stay above started_, whose initial value is
  // read from it.
  const DocumentSession& session_;
  const std::filesystem::path& cache_folder_;
  const std::atomic<bool>& cancel_;
  const VerificationEnvironment& env_;
  TrustConfig snapshot_;
  X509StorePtr store_;
  std::chrono::steady_clock::time_point started_;
  // Handed to the revocation calls for time-stamp chains and kept for the whole run, so it is
  // shared between signatures. Signer checks pass null instead.
  RevocationFetchMemo tsa_fetches_;
};

}  // namespace

// Takes the smallest end over signer chains, revocation answers and time stamps; ends of 500, 300
// and 400 give 300. With no end at all the result is empty, not zero.
std::optional<std::int64_t> earliest_valid_until(const std::vector<SignatureResult>& signatures) {
  std::optional<std::int64_t> earliest;
  auto consider = [&](std::int64_t t) { earliest = earliest ? std::min(*earliest, t) : t; };
  for (const SignatureResult& signature : signatures) {
    for (const SignerResult& signer : signature.signers) {
      for (const CertificateView& view : signer.chain) consider(view.validUntil);
      for (const RevocationStatus& status : signer.revocation) {
        if (status.validUntil) consider(*status.validUntil);
      }
    }
    if (signature.timestamp && signature.timestamp->validUntil) consider(*signature.timestamp->validUntil);
  }
  return earliest;
}

base::Result<VerificationReport> verify_signatures(const DocumentSession& session, TrustStore& trust,
                                                   const std::filesystem::path& cache_folder,
                                                   const std::atomic<bool>& cancel,
                                                   const std::optional<std::string>& signature_id,
                                                   const VerificationEnvironment& environment) {
  auto snapshot = trust_snapshot(trust);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto store = build_certificate_store(*snapshot);
  if (!store) return std::unexpected(store.error());
  Verification run(session, cache_folder, cancel, environment, std::move(*snapshot), std::move(*store));

  VerificationReport report;
  for (const SignatureListRef& list : session.signature_lists) {
    auto bytes = read_package_part(session, list.part);
    // Unlike a failure inside one signature, an unreadable or malformed list fails the whole
    // request.
    if (!bytes) return std::unexpected(bytes.error());
    auto tree = parse_xml_part(**bytes);
    if (!tree) return std::unexpected(tree.error());
    for (pugi::xml_node element : elements_named(root_element(**tree), "Signature")) {
      // The filter comes before the limit, so skipped signatures do not count towards it. Several
      // elements with the same ID are all verified, and an ID that matches nothing leaves the
      // report empty.
      if (signature_id && attribute_text(element, "ID") != *signature_id) continue;
      if (report.signatures.size() >= MAX_SIGNATURES_PER_REQUEST) return base::fail(kTooManySignaturesText);
      if (run.cancelled()) return base::fail(kVerificationCancelledText);
      SignatureResult& result = report.signatures.emplace_back();
      run.verify(element, list.part, list.document_index, result);
      // OpenSSL keeps its errors in a per-thread queue; emptying it stops leftovers of this
      // signature from being taken for errors of the next.
      ERR_clear_error();
    }
  }

  // A cancellation inside a signature was recorded only as an issue there. This test turns it into
  // a failure of the request, even when it came during the last signature.
  if (run.cancelled()) return base::fail(kVerificationCancelledText);
  auto second = trust_snapshot(trust);
  if (!second) return std::unexpected(second.error());
  // The verdicts rest on the first snapshot. If the trust store changed meanwhile, the report is
  // dropped rather than returned with outdated verdicts.
  if (second->revision != run.snapshot().revision) return base::fail(kTrustChangedDuringVerificationText);

  const std::int64_t now = environment.unix_now();
  const std::int64_t cap = now + RECHECK_INTERVAL;
  const auto earliest = earliest_valid_until(report.signatures);
  // The recheck falls due at the earliest end found, but never later than the cap: with a cap of
  // 400, an end of 300 gives 300 and an end of 900 gives 400.
  report.recheckAfter = earliest ? std::min(cap, *earliest) : cap;
  report.checkedAt = environment.unix_now();
  report.documentHash = session.hash;
  report.trustRevision = run.snapshot().revision;
  return report;
}

}  // namespace ofd
