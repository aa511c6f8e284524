/*
 * Keeps the file-backed list of trust anchors with its policy switches, and does the OpenSSL work
 * on certificates: parsing, rendering, usage checks and chain verification. A change takes a
 * snapshot of the TrustStore, edits that copy and passes it to save_trust_store, which compares
 * revisions under the lock, writes the file and then updates memory. Chain checks need a store
 * from build_certificate_store, which turns the saved configuration into an X509_STORE. The
 * service methods at the end decode parameters, call these functions and shape the JSON replies.
 * Helpers clear the OpenSSL error queue when they turn a failure into their own text or ignore it,
 * so that later calls do not see stale errors.
 */
#include "packages/ofd-host/native/signatures/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "packages/ofd-host/native/src/params.hpp"
#include "packages/ofd-host/native/signatures/platform_trust.hpp"

namespace ofd {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Trust store file reader. A streaming record reader over the JSON reader's events, so that
// members of unknown names are skipped whatever they hold, a known member given twice is an
// error, and records may come as objects (any member order) or as arrays in field order.

constexpr std::array<std::string_view, 5> kConfigFields{"revision", "systemRoots", "onlineRevocation",
                                                        "requireRevocation", "anchors"};
constexpr std::array<std::string_view, 4> kAnchorFields{"fingerprint", "subject", "pem", "addedAt"};

// The index has three uses: bit position in Level::seen, case number in config_want and
// anchor_want, and field number in the setters. Reordering a field array therefore means changing
// those switches too.
int field_index(std::string_view key, auto const& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Holds one Level for each open object or array. Every value event asks next_slot what may stand
// at this place, then stores the value, opens a frame or fails. Returning false stops the parse,
// with the reason in error_. A reader serves one document, since its state is not reset.
class TrustConfigReader {
 public:
  // Null is accepted under unknown names alone; for a known member it is a type error, not a
  // default.
  bool null() { return scalar("null", [](Want) { return false; }); }
  bool boolean(bool v) {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", [&](Want w) {
      if (w != Want::Bool) return false;
      set_bool(v);
      return true;
    });
  }
  bool number_integer(std::int64_t v) {
    // Only negative integers arrive here.
    const std::string what = "integer `" + std::to_string(v) + "`";
    return scalar(what, [&](Want w) {
      if (w == Want::I64) {
        set_i64(v);
        return true;
      }
      // A negative revision has the right JSON type but the wrong range, so it is reported as an
      // invalid value. scalar sees that error_ is set and does not overwrite it with a type error.
      if (w == Want::U64) return invalid_value(what, "u64");
      return false;
    });
  }
  bool number_unsigned(std::uint64_t v) {
    const std::string what = "integer `" + std::to_string(v) + "`";
    return scalar(what, [&](Want w) {
      if (w == Want::U64) {
        // The revision is the one u64 in the format, so the field number need not be looked at.
        config_.revision = v;
        return true;
      }
      if (w == Want::I64) {
        // Without this bound the cast would wrap: 9223372036854775808 would be stored as a
        // negative addedAt.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return invalid_value(what, "i64");
        }
        set_i64(static_cast<std::int64_t>(v));
        return true;
      }
      return false;
    });
  }
  // No known member takes a float, so 1.0 is refused for revision and addedAt even though it is a
  // whole number.
  bool number_float(double, const std::string& text) {
    return scalar("floating point `" + text + "`", [](Want) { return false; });
  }
  // The message text is built from v before the lambda runs, so moving v into the configuration
  // cannot empty the message.
  bool string(std::string& v) {
    return scalar("string \"" + v + "\"", [&](Want w) {
      if (w != Want::String) return false;
      set_string(std::move(v));
      return true;
    });
  }
  // The SAX interface requires this callback; JSON text never raises it.
  bool binary(std::vector<std::uint8_t>&) { return scalar("bytes", [](Want) { return false; }); }

  // Opening an object does not count as a finished value. The parent's count rises in end_object,
  // after the frame has been popped.
  bool start_object(std::size_t) {
    const Slot slot = next_slot();
    if (!slot.ok) return fail_trailing();
    switch (slot.want) {
      case Want::Config: return push(Frame::ConfigObject);
      case Want::Anchor:
        // The previous anchor was moved from, so the scratch record starts afresh for each new
        // one.
        anchor_ = Anchor{};
        return push(Frame::AnchorObject);
      // Everything below an unknown member is given a Skip frame of its own, so that the end
      // events still match the stack however deep the nesting goes.
      case Want::Ignored: return push(Frame::Skip);
      default: return invalid_type("map", slot.want);
    }
  }
  bool start_array(std::size_t) {
    const Slot slot = next_slot();
    if (!slot.ok) return fail_trailing();
    switch (slot.want) {
      case Want::Config: return push(Frame::ConfigArray);
      case Want::Anchors:
        config_.anchors.clear();
        return push(Frame::AnchorList);
      case Want::Anchor:
        anchor_ = Anchor{};
        return push(Frame::AnchorArray);
      case Want::Ignored: return push(Frame::Skip);
      default: return invalid_type("sequence", slot.want);
    }
  }
  // Remembers the member name for the value event that follows. Names inside a Skip frame are not
  // looked up, so an ignored object may repeat a known name, and unknown names may repeat
  // anywhere.
  bool key(std::string& k) {
    Level& top = stack_.back();
    top.key = k;
    int index = -1;
    if (top.frame == Frame::ConfigObject) index = field_index(k, kConfigFields);
    if (top.frame == Frame::AnchorObject) index = field_index(k, kAnchorFields);
    if (index >= 0) {
      // Each known member owns one bit. For example, systemRoots has index 1 and sets 0b00010;
      // meeting it again finds the bit set and fails.
      if ((top.seen & (1u << index)) != 0) return fail("duplicate field `" + k + "`");
      top.seen |= 1u << index;
    }
    return true;
  }
  // Checks the finished record while its Level is still at hand, naming the first missing field in
  // the order of the field array. All known members are required; none falls back to a default.
  bool end_object() {
    Level done = stack_.back();
    stack_.pop_back();
    if (done.frame == Frame::ConfigObject) {
      for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
        if ((done.seen & (1u << i)) == 0) return fail("missing field `" + std::string(kConfigFields[i]) + "`");
      }
    } else if (done.frame == Frame::AnchorObject) {
      for (std::size_t i = 0; i < kAnchorFields.size(); ++i) {
        if ((done.seen & (1u << i)) == 0) return fail("missing field `" + std::string(kAnchorFields[i]) + "`");
      }
      config_.anchors.push_back(std::move(anchor_));
    }
    return value_done();
  }
  bool end_array() {
    Level done = stack_.back();
    stack_.pop_back();
    // Only a short array can be caught here. One that is too long was already stopped by next_slot
    // when its extra element began.
    if (done.frame == Frame::ConfigArray && done.index < kConfigFields.size()) {
      return fail("invalid length " + std::to_string(done.index) + ", expected struct TrustConfig with 5 elements");
    }
    if (done.frame == Frame::AnchorArray) {
      if (done.index < kAnchorFields.size()) {
        return fail("invalid length " + std::to_string(done.index) + ", expected struct Anchor with 4 elements");
      }
      config_.anchors.push_back(std::move(anchor_));
    }
    return value_done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string what = ex.what();
      if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
        what = what.substr(pos + 2);
      }
      error_ = what;
    }
    return false;
  }

  const std::string& error() const { return error_; }
  // Moves the result out, so it is to be called once, after a successful parse. After a failure
  // the configuration may be half filled.
  TrustConfig take() { return std::move(config_); }

 private:
  // Want says what kind of value may come next; Frame says what kind of container is open. Config
  // and Anchor each have an object and an array frame because both spellings of a record are
  // accepted.
  enum class Want { Config, Anchors, Anchor, U64, Bool, I64, String, Ignored };
  enum class Frame { ConfigObject, ConfigArray, AnchorList, AnchorObject, AnchorArray, Skip };
  struct Level {
    Frame frame;
    std::size_t index = 0;  // elements completed (array frames)
    std::string key;        // current member (object frames)
    unsigned seen = 0;      // known members seen (object frames)
  };
  // What next_slot decides about the coming value. The field stays -1 where the value is no member
  // of a record, as for the root, a list entry or skipped content.
  struct Slot {
    Want want = Want::Ignored;
    int field = -1;
    bool ok = true;  // false: an array record has too many elements
  };

  // Case numbers are positions in kConfigFields. The -1 of an unknown name falls to the default
  // and is ignored.
  static Want config_want(int field) {
    switch (field) {
      case 0: return Want::U64;
      case 1: case 2: case 3: return Want::Bool;
      case 4: return Want::Anchors;
      default: return Want::Ignored;
    }
  }
  static Want anchor_want(int field) {
    switch (field) {
      case 0: case 1: case 2: return Want::String;
      case 3: return Want::I64;
      default: return Want::Ignored;
    }
  }

  // Answers from the stack alone and changes nothing. An empty stack means the document's root,
  // which must be the configuration record itself.
  Slot next_slot() const {
    if (stack_.empty()) return {Want::Config};
    const Level& top = stack_.back();
    switch (top.frame) {
      case Frame::ConfigObject: {
        const int f = field_index(top.key, kConfigFields);
        return {config_want(f), f};
      }
      case Frame::ConfigArray: {
        // With five elements complete, a sixth has no field to go to. The slot is marked as not
        // ok, which its callers report as trailing elements.
        if (top.index >= kConfigFields.size()) return {Want::Ignored, -1, false};
        const int f = static_cast<int>(top.index);
        return {config_want(f), f};
      }
      case Frame::AnchorList: return {Want::Anchor};
      case Frame::AnchorObject: {
        const int f = field_index(top.key, kAnchorFields);
        return {anchor_want(f), f};
      }
      case Frame::AnchorArray: {
        if (top.index >= kAnchorFields.size()) return {Want::Ignored, -1, false};
        const int f = static_cast<int>(top.index);
        return {anchor_want(f), f};
      }
      case Frame::Skip: return {Want::Ignored};
    }
    return {};
  }

  // Supplies the second half of the type error texts, for example "invalid type: null, expected a
  // boolean".
  static std::string expected_text(Want w) {
    switch (w) {
      case Want::Config: return "struct TrustConfig";
      case Want::Anchor: return "struct Anchor";
      case Want::Anchors: return "a sequence";
      case Want::U64: return "u64";
      case Want::I64: return "i64";
      case Want::Bool: return "a boolean";
      case Want::String: return "a string";
      case Want::Ignored: return "any value";
    }
    return "a value";
  }

  // Shared path of all scalar events. The accept callback stores the value and returns true, or
  // returns false for a wrong type; it may also set a more exact error first, which is then kept.
  // It is not called for ignored values, which just count as complete.
  template <class Accept>
  bool scalar(const std::string& what, Accept accept) {
    const Slot slot = next_slot();
    if (!slot.ok) return fail_trailing();
    // Must be set before accept runs, because set_bool and set_string choose their target by it.
    current_field_ = slot.field;
    if (slot.want != Want::Ignored && !accept(slot.want)) {
      return error_.empty() ? invalid_type(what, slot.want) : false;
    }
    return value_done();
  }

  void set_bool(bool v) {
    switch (current_field_) {
      case 1: config_.systemRoots = v; break;
      case 2: config_.onlineRevocation = v; break;
      case 3: config_.requireRevocation = v; break;
      default: break;
    }
  }
  // addedAt is the one i64 in the format, so no field number is needed.
  void set_i64(std::int64_t v) { anchor_.addedAt = v; }
  // Field numbers here are positions in kAnchorFields. The configuration record has no string
  // members, so 0 cannot be confused with its revision.
  void set_string(std::string v) {
    switch (current_field_) {
      case 0: anchor_.fingerprint = std::move(v); break;
      case 1: anchor_.subject = std::move(v); break;
      case 2: anchor_.pem = std::move(v); break;
      default: break;
    }
  }

  // A value of the top frame is complete.
  bool value_done() {
    // The end events pop their frame before this, so the count goes to the parent. After the root
    // value the stack is empty and there is nothing to count.
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }
  bool push(Frame frame) {
    stack_.push_back(Level{frame});
    return true;
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool invalid_type(const std::string& what, Want want) {
    return fail("invalid type: " + what + ", expected " + expected_text(want));
  }
  bool invalid_value(const std::string& what, const std::string& expected) {
    return fail("invalid value: " + what + ", expected " + expected);
  }
  // Reads the top frame without an emptiness check, which holds because only the two array record
  // frames produce a slot that is not ok.
  bool fail_trailing() {
    return fail(stack_.back().frame == Frame::ConfigArray
                    ? "trailing elements, expected struct TrustConfig with 5 elements"
                    : "trailing elements, expected struct Anchor with 4 elements");
  }

  std::vector<Level> stack_;
  TrustConfig config_;
  // One scratch record is enough, as anchors cannot nest. It moves to the configuration when its
  // object or array ends with every field present.
  Anchor anchor_;
  int current_field_ = -1;
  std::string error_;
};

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::os_error_text(errno), errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::fail(base::os_error_text(err), err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Certificate helpers.

BioPtr memory_bio(ByteView bytes) {
  // The BIO reads from the caller's buffer without copying it, so the bytes must outlive the BIO.
  // The narrowing to int relies on the size check in parse_certificate.
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Copies the text out, since the data pointer belongs to the BIO and dies with it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Reads one extension of the certificate: nullptr when absent, an error when present twice or
// undecodable.
template <class T>
base::Result<T*> read_extension(X509* certificate, int nid, const char* name) {
  // A null result alone is ambiguous, so OpenSSL reports the reason through this variable: -1 for
  // an absent extension, -2 for a repeated one, and another value when decoding failed. A value
  // that is returned belongs to the caller, who must free it.
  int critical = 0;
  void* value = X509_get_ext_d2i(certificate, nid, &critical, nullptr);
  if (value != nullptr) return static_cast<T*>(value);
  ERR_clear_error();
  if (critical == -1) return static_cast<T*>(nullptr);
  if (critical == -2) return base::fail(std::string("X.509 extension ") + name + " appears more than once");
  return base::fail(std::string("X.509 extension ") + name + " cannot be decoded");
}

// Key usage bits (bit 0 digitalSignature ...); nullopt when the extension is absent.
base::Result<std::optional<std::uint32_t>> read_key_usage(X509* certificate) {
  auto ext = read_extension<ASN1_BIT_STRING>(certificate, NID_key_usage, "keyUsage");
  if (!ext) return std::unexpected(ext.error());
  if (*ext == nullptr) return std::optional<std::uint32_t>{};
  OpensslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> owned(*ext);
  std::uint32_t bits = 0;
  // KeyUsage defines bits 0 to 8, and a bit beyond the end of a short string reads as zero. Each
  // keeps its number in the mask, so keyCertSign, bit 5, becomes 0x20.
  for (int i = 0; i < 9; ++i) {
    if (ASN1_BIT_STRING_get_bit(owned.get(), i) != 0) bits |= 1u << i;
  }
  return std::optional<std::uint32_t>(bits);
}

// OpensslPtr needs a function of one argument, while freeing the stack together with its objects
// takes two.
void free_eku(EXTENDED_KEY_USAGE* eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }

// The purposes of the extended-key-usage extension in dotted form; nullopt when absent.
base::Result<std::optional<std::vector<std::string>>> read_extended_key_usage(X509* certificate) {
  auto ext = read_extension<EXTENDED_KEY_USAGE>(certificate, NID_ext_key_usage, "extendedKeyUsage");
  if (!ext) return std::unexpected(ext.error());
  if (*ext == nullptr) return std::optional<std::vector<std::string>>{};
  OpensslPtr<EXTENDED_KEY_USAGE, free_eku> owned(*ext);
  // An extension that lists no purposes gives an empty vector, not nullopt.
  // check_certificate_usage refuses the former for both roles but lets a signer pass with the
  // latter.
  std::vector<std::string> purposes;
  for (int i = 0; i < sk_ASN1_OBJECT_num(owned.get()); ++i) {
    purposes.push_back(oid_text(sk_ASN1_OBJECT_value(owned.get(), i)));
  }
  return std::optional<std::vector<std::string>>(std::move(purposes));
}

base::Result<std::int64_t> asn1_time_seconds(const ASN1_TIME* time) {
  struct tm tm {};
  // The null test comes first because ASN1_TIME_to_tm takes null to mean the current time, which
  // would pass for a genuine validity date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return base::fail("Invalid X.509 validity time");
  }
  // tm_year counts from 1900 and tm_mon from 0. For 2024-01-02T03:04:05Z they are 124 and 0; the
  // date is day 19724, and 19724 * 86400 + 11045 = 1704164645.
  const std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

constexpr const char* kInvalidNameText = "<X509Error: Invalid X.509 name>";

// The fixed table wins over OpenSSL's own short names, so an e-mail attribute shows as Email
// instead of emailAddress. Objects outside the table use the short name, and those unknown to
// OpenSSL show their dotted form.
std::string issuer_attribute_name(const ASN1_OBJECT* object) {
  struct Known {
    std::string_view oid, name;
  };
  static constexpr std::array<Known, 8> kKnown{{
      {"2.5.4.3", "CN"}, {"2.5.4.6", "C"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"}, {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"}, {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.9.1", "Email"},
  }};
  const std::string dotted = oid_text(object);
  for (const Known& k : kKnown) {
    if (k.oid == dotted) return std::string(k.name);
  }
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  return dotted;
}

std::string upper_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// UTF-16 big-endian to UTF-8; nullopt for an odd length or an unpaired surrogate.
std::optional<std::string> decode_bmp(ByteView bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = (char32_t{bytes[i]} << 8) | bytes[i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs two more bytes, at i + 2 and i + 3. Without this test a string that
      // ends in one would be read past its end.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = (char32_t{bytes[i + 2]} << 8) | bytes[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
      // below skips the low half, which would otherwise be refused as unpaired on the next turn.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    base::utf8_append(out, unit);
  }
  return out;
}

// One attribute value of an issuer name; nullopt when a text value does not decode.
std::optional<std::string> issuer_attribute_value(const ASN1_STRING* value) {
  const ByteView data(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  // The text types share one rule: their bytes must already be valid UTF-8, whatever character set
  // the type names. BMPString is converted from UTF-16, and the remaining types are shown as
  // upper-case hex.
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_OBJECT_DESCRIPTOR:
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING: {
      std::string text(reinterpret_cast<const char*>(data.data()), data.size());
      if (!base::utf8_valid(text)) return std::nullopt;
      return text;
    }
    case V_ASN1_BMPSTRING:
      return decode_bmp(data);
    case V_ASN1_SEQUENCE:
    case V_ASN1_SET:
    case V_ASN1_OTHER: {
      // OpenSSL keeps these whole, header included: show the content only.
      auto element = read_der_whole(data);
      return upper_hex(element ? element->content : data);
    }
    default:
      return upper_hex(data);
  }
}

// Attributes of the same relative name are joined with " + " and separate ones with ", ", as in
// "CN=A + OU=B, O=C". A single value that does not decode replaces the whole text by
// kInvalidNameText, so no partial issuer is shown.
std::string render_issuer(const X509_NAME* name) {
  std::string out;
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    auto value = issuer_attribute_value(X509_NAME_ENTRY_get_data(entry));
    if (!value) return kInvalidNameText;
    out += issuer_attribute_name(X509_NAME_ENTRY_get_object(entry));
    out += '=';
    out += *value;
  }
  return out;
}

// Decodes the "certificate" parameter and refuses an oversized certificate.
base::Result<Bytes> certificate_param(const base::Json& params) {
  auto text = required_string_param(params, "certificate");
  if (!text) return std::unexpected(text.error());
  auto bytes = decode_base64(*text);
  if (!bytes) return std::unexpected(bytes.error());
  // The limit applies to the decoded bytes, so white space and base64 growth in the parameter do
  // not count against it.
  if (bytes->size() > MAX_CERTIFICATE_SIZE) return base::fail("Certificate is too large");
  return bytes;
}

// Takes the Result itself, so the service methods can pass on a store call directly and its error
// reaches the caller unchanged.
base::Result<base::Json> config_reply(base::Result<TrustConfig> config) {
  if (!config) return std::unexpected(config.error());
  return write_trust_config(*config);
}

}  // namespace

// ---- the store ----

base::Result<TrustConfig> read_trust_config(std::string_view text) {
  // The record reader runs on the JSON library's own events, not through base::json_read_strict
  // (its rules for unknown and repeated members differ), so the byte-order mark that the library
  // would skip is refused here: the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("expected value at line 1 column 1");
  TrustConfigReader reader;
  bool ok = false;
  try {
    // The final argument makes the parse strict: anything but white space after the first value is
    // an error.
    ok = base::Json::sax_parse(text.begin(), text.end(), &reader, base::Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return base::fail(ex.what());
  }
  // A callback that returned false left its reason in the reader; the generic text covers a stop
  // that gave none.
  if (!ok) return base::fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return reader.take();
}

// The text saved to disk, with members in the order of kConfigFields and kAnchorFields. It must
// write every known member, because TrustConfigReader refuses a file that lacks one.
std::string trust_config_file_text(const TrustConfig& config) {
  base::OrderedJson anchors = base::OrderedJson::array();
  for (const Anchor& anchor : config.anchors) {
    base::OrderedJson a = base::OrderedJson::object();
    a["fingerprint"] = anchor.fingerprint;
    a["subject"] = anchor.subject;
    a["pem"] = anchor.pem;
    a["addedAt"] = anchor.addedAt;
    anchors.push_back(std::move(a));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["revision"] = config.revision;
  out["systemRoots"] = config.systemRoots;
  out["onlineRevocation"] = config.onlineRevocation;
  out["requireRevocation"] = config.requireRevocation;
  out["anchors"] = std::move(anchors);
  return base::json_pretty(out);
}

// The form used in service replies. It carries the same members as the file, including the full
// PEM of each anchor.
base::Json write_trust_config(const TrustConfig& config) {
  base::Json anchors = base::Json::array();
  for (const Anchor& anchor : config.anchors) {
    anchors.push_back(base::Json{{"addedAt", anchor.addedAt},
                                 {"fingerprint", anchor.fingerprint},
                                 {"pem", anchor.pem},
                                 {"subject", anchor.subject}});
  }
  return base::Json{{"anchors", std::move(anchors)},
                    {"onlineRevocation", config.onlineRevocation},
                    {"requireRevocation", config.requireRevocation},
                    {"revision", config.revision},
                    {"systemRoots", config.systemRoots}};
}

base::Result<std::shared_ptr<TrustStore>> load_trust_store(const fs::path& state_dir) {
  fs::path path = state_dir / kTrustStoreFileName;
  // Copies that a save killed mid-write left behind are of no use to anyone.
  if (auto removed = base::remove_stale_temp_files(path, kTrustStoreTempPrefix); !removed) {
    // Failing to clear leftovers is only logged; the store itself can still be loaded.
    std::fprintf(stderr, "tarnwell-ofd-service: %s\n", removed.error().message.c_str());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Only a file that is not there gives the defaults; any other failure must not lead to the
    // user's anchors being replaced by an empty store on the next save.
    if (err == ENOENT || err == ENOTDIR) return std::make_shared<TrustStore>(std::move(path), TrustConfig{});
    return base::fail(base::os_error_text(err), err);
  }
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error());
  auto config = read_trust_config(*text);
  // A damaged file is an error and not a reason to start with defaults, since the next save would
  // then overwrite the user's anchors.
  if (!config) return base::fail("Invalid trust store: " + config.error().message);
  return std::make_shared<TrustStore>(std::move(path), std::move(*config));
}

// Returns a copy made under the lock, so callers can edit it freely. The copy carries its
// revision, by which save_trust_store later recognises whether it is still current.
base::Result<TrustConfig> trust_snapshot(TrustStore& store) {
  auto guard = store.config_.lock();
  if (!guard) return base::fail(kTrustLockPoisonedText);
  return **guard;
}

// Holds the lock from the revision check through the file write to the update of memory, so two
// saves cannot interleave. If two callers both start from revision 7, the first stores 8 and the
// second, still holding 7, is refused and must take a new snapshot.
base::Result<TrustConfig> save_trust_store(TrustStore& store, TrustConfig changed) {
  auto guard = store.config_.lock();
  if (!guard) return base::fail(kTrustLockPoisonedText);
  if (changed.revision != (*guard)->revision) return base::fail(kTrustChangedText);
  // Raising the largest value would wrap to 0 and let revisions repeat, which would break the
  // comparison above.
  if (changed.revision == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail("Trust store revision cannot be raised further");
  }
  changed.revision += 1;

  const fs::path dir = store.path_.parent_path();
  if (dir.empty()) return base::fail("Missing state directory");
  std::error_code ec;
  // A directory that already exists is no error here, so this also serves every save after the
  // first.
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error_text(ec.value()), ec.value());

  base::AtomicWriteOptions options;
  options.temp_prefix = kTrustStoreTempPrefix;
  // Once the rename has replaced the file, the change has happened: memory follows the file.
  options.on_folder_sync_failure = [](const base::Error& error) {
    std::fprintf(stderr, "tarnwell-ofd-service: trust store saved, but %s\n", error.message.c_str());
  };
  // On failure the function leaves before memory is touched, so the store stays at its old
  // revision and the caller can try again.
  if (auto written = base::atomic_write_file(store.path_, trust_config_file_text(changed), options); !written) {
    // The OS's own text goes to the caller, as at load, without the writer's context.
    const int err = written.error().os_error;
    if (err != 0) return base::fail(base::os_error_text(err), err);
    return std::unexpected(written.error());
  }
  **guard = changed;
  // The caller gets the raised revision, ready for its next change.
  return changed;
}

// Admits a certificate only if it is marked as a CA and may sign certificates, and then saves it.
// The lock is not held between the snapshot and the save; a change made in between is caught by
// the revision check.
base::Result<TrustConfig> import_trust_anchor(TrustStore& store, ByteView certificate_bytes) {
  if (certificate_bytes.size() > MAX_CERTIFICATE_SIZE) return base::fail("Certificate is too large");
  auto certificate = parse_certificate(certificate_bytes);
  if (!certificate) return std::unexpected(certificate.error());
  X509* cert = certificate->get();
  if (auto der = certificate_der(cert); !der) return std::unexpected(der.error());

  auto is_ca = certificate_is_ca(cert);
  if (!is_ca) return std::unexpected(is_ca.error());
  // A certificate without basicConstraints gives nullopt and is refused just like one that says it
  // is no CA.
  if (!is_ca->value_or(false)) return base::fail(kNotCaText);
  auto usage = read_key_usage(cert);
  if (!usage) return std::unexpected(usage.error());
  // Bit 5 is keyCertSign. A CA certificate with no keyUsage extension at all is accepted.
  if (usage->has_value() && (**usage & (1u << 5)) == 0) return base::fail("CA certificate cannot sign certificates");

  auto fingerprint = certificate_fingerprint(cert);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto snapshot = trust_snapshot(store);
  if (!snapshot) return std::unexpected(snapshot.error());
  for (const Anchor& anchor : snapshot->anchors) {
    // Importing a known anchor succeeds without a write and without a new revision. This stands
    // before the limit check, so it also works when the list is full.
    if (anchor.fingerprint == *fingerprint) return snapshot;
  }
  if (snapshot->anchors.size() >= MAX_TRUST_ANCHORS) return base::fail("Too many trust anchors");

  auto pem = certificate_pem(cert);
  if (!pem) return std::unexpected(pem.error());
  // The PEM is encoded anew from the parsed certificate, so a DER import is stored in the same
  // form and text around a PEM block is dropped.
  snapshot->anchors.push_back(Anchor{*fingerprint, certificate_subject_text(cert), *pem, now_unix_seconds()});
  return save_trust_store(store, std::move(*snapshot));
}

// The fingerprint is compared as text, so it must be lower-case hex as certificate_fingerprint
// writes it. An unknown one removes nothing, yet the save still goes through and raises the
// revision.
base::Result<TrustConfig> remove_trust_anchor(TrustStore& store, std::string_view fingerprint) {
  auto snapshot = trust_snapshot(store);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::erase_if(snapshot->anchors, [&](const Anchor& a) { return a.fingerprint == fingerprint; });
  return save_trust_store(store, std::move(*snapshot));
}

// Sets all three switches together and leaves the anchors as they were in the snapshot.
base::Result<TrustConfig> configure_trust(TrustStore& store, bool systemRoots, bool onlineRevocation,
                                          bool requireRevocation) {
  auto snapshot = trust_snapshot(store);
  if (!snapshot) return std::unexpected(snapshot.error());
  snapshot->systemRoots = systemRoots;
  snapshot->onlineRevocation = onlineRevocation;
  snapshot->requireRevocation = requireRevocation;
  return save_trust_store(store, std::move(*snapshot));
}

// ---- certificates ----

base::Result<Bytes> decode_base64(std::string_view text) {
  // Drop every White_Space character; other bytes (even ill-formed ones) stay for the decoder
  // to refuse.
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = pos;
    auto cp = base::utf8_next(text, next);
    if (cp && base::is_unicode_white_space(*cp)) {
      pos = next;
      continue;
    }
    // An ill-formed byte is copied alone, so the scan always advances and the decoder below can
    // name that byte.
    const std::size_t len = cp ? next - pos : 1;
    compact.append(text.substr(pos, len));
    pos += len;
  }

  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto value = [](char c) -> int {
    const std::size_t at = kAlphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  // Shows the byte as a decimal number, so '=' appears as 61. Offsets count in the compacted text,
  // without the white space of the input.
  auto invalid_symbol = [](const char* what, char c, std::size_t offset) {
    return base::fail(std::string(what) + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                      std::to_string(offset) + ".");
  };

  // The number of characters before the padding. While it equals the full size, no '=' has been
  // met.
  std::size_t symbols = compact.size();
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '=') {
      if (symbols == compact.size()) symbols = i;
      // Padding can only stand in the last two places of a group of four.
      if (i % 4 < 2) return invalid_symbol("Invalid symbol ", c, i);
      continue;
    }
    // A character after padding blames the first '=', not itself: "QQ=A" reports symbol 61 at
    // offset 2.
    if (symbols != compact.size()) return invalid_symbol("Invalid symbol ", '=', symbols);
    if (value(c) < 0) return invalid_symbol("Invalid symbol ", c, i);
  }
  const std::size_t padding = compact.size() - symbols;
  // One symbol left over carries six bits, too few for a byte. Two or three left over are fine but
  // must be padded to a full group, so "QQ" and "QQ=" are refused and "QQ==" is accepted.
  if (symbols % 4 == 1) return base::fail("Invalid input length: " + std::to_string(symbols));
  if ((symbols + padding) % 4 != 0 || (padding > 0 && symbols % 4 == 0)) return base::fail("Invalid padding");

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  // Collects six bits per symbol and emits a byte once eight are there. For "QQ==", Q is 16: after
  // two symbols acc is 16 * 64 + 16 = 1040 with 12 bits, 1040 >> 4 gives 65, and the four bits
  // kept are 0.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(compact[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits must be zero, so that one byte string has one spelling. "QR==" would also give
  // 65 but leaves 1 over, and is refused with symbol 82 at offset 1. Empty input leaves acc at 0,
  // so the index below is never taken from zero symbols.
  if (acc != 0) return invalid_symbol("Invalid last symbol ", compact[symbols - 1], symbols - 1);
  return out;
}

// Tries PEM first and DER second, so callers need not say which they have. With PEM, the first
// certificate found is the result. The size check comes first because the BIO takes an int length.
base::Result<Certificate> parse_certificate(ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::fail("Certificate is too large");
  }
  {
    BioPtr bio = memory_bio(bytes);
    if (!bio) return fail_openssl();
    if (X509* pem = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      attach_sm2_signer_id(pem);
      return adopt_certificate(pem);
    }
  }
  // The failed PEM attempt left errors on the queue; without this a DER failure would be reported
  // together with them, and a success would leave them behind.
  ERR_clear_error();
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = bytes.data();
  X509* der = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (der == nullptr) return fail_openssl();
  attach_sm2_signer_id(der);
  return adopt_certificate(der);
}

// The SHA-256 digest of the encoded certificate as 64 lower-case hex digits. Anchors are matched
// by this text when they are imported or removed.
base::Result<std::string> certificate_fingerprint(X509* certificate) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(certificate, EVP_sha256(), md, &len) != 1) return fail_openssl();
  return base::hex_lower(ByteView(md, len));
}

// Unlike issuer_attribute_value, this ignores the string type and hands the raw bytes to
// utf8_lossy, so a subject never fails to render.
std::string name_entry_text(const X509_NAME_ENTRY* entry) {
  const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
  const char* sn = OBJ_nid2sn(nid);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<std::size_t>(ASN1_STRING_length(value)));
  return std::string(sn != nullptr ? sn : "OID") + "=" + base::utf8_lossy(raw);
}

// Joins all entries with ", " in certificate order, without the " + " that render_issuer puts
// between attributes of one relative name.
std::string certificate_subject_text(X509* certificate) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    if (i > 0) out += ", ";
    out += name_entry_text(X509_NAME_get_entry(name, i));
  }
  return out;
}

// Several functions call this before anything else and drop the bytes: a certificate that cannot
// be encoded again is refused up front.
base::Result<Bytes> certificate_der(X509* certificate) { return der_encode(i2d_X509, certificate); }

base::Result<std::string> certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return fail_openssl();
  return base::utf8_lossy(bio_text(bio.get()));
}

// Tells three cases apart: nullopt without the extension, false when it is there but denies CA
// status, and true. Callers here fold the first two with value_or(false).
base::Result<std::optional<bool>> certificate_is_ca(X509* certificate) {
  auto ext = read_extension<BASIC_CONSTRAINTS>(certificate, NID_basic_constraints, "basicConstraints");
  if (!ext) return std::unexpected(ext.error());
  if (*ext == nullptr) return std::optional<bool>{};
  OpensslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> owned(*ext);
  return std::optional<bool>(owned->ca != 0);
}

base::Result<X509StorePtr> build_certificate_store(const TrustConfig& config) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return fail_openssl();
  // The first flag prefers issuers from the store over those supplied with a signature. The second
  // makes OpenSSL check the self-signature of a root, which it skips by default.
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_CHECK_SS_SIGNATURE) != 1) {
    return fail_openssl();
  }
  if (config.systemRoots) {
    for (const Certificate& root : load_system_root_certificates()) {
      // A system root that cannot be added is passed over, since one odd entry should not disable
      // every check. An anchor the user chose is handled strictly below: if it cannot be parsed or
      // added, the whole build fails.
      if (X509_STORE_add_cert(store.get(), root.get()) != 1) ERR_clear_error();
    }
  }
  for (const Anchor& anchor : config.anchors) {
    auto cert = parse_certificate(byte_view(anchor.pem));
    if (!cert) return std::unexpected(cert.error());
    if (X509_STORE_add_cert(store.get(), cert->get()) != 1) return fail_openssl();
  }
  return store;
}

// An untrusted chain is a normal result, with valid false and OpenSSL's reason as detail; an error
// is returned only when the check could not be carried out. The supplied certificates are used as
// possible intermediates and gain no trust from being supplied.
base::Result<ChainVerification> verify_certificate_chain(X509* certificate, const std::vector<Certificate>& supplied,
                                                         X509_STORE* store) {
  auto free_stack = [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> untrusted(sk_X509_new_null(), free_stack);
  if (!untrusted) return fail_openssl();
  for (const Certificate& cert : supplied) {
    attach_sm2_signer_id(cert.get());
    // The stack's deleter drops one reference for each certificate, so each needs one of its own.
    // When the push fails the stack does not hold it, and the reference is released by hand.
    if (X509_up_ref(cert.get()) != 1) return fail_openssl();
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) {
      X509_free(cert.get());
      return fail_openssl();
    }
  }
  attach_sm2_signer_id(certificate);
  // The context borrows the untrusted stack. It is declared after that stack and therefore
  // destroyed before it.
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, certificate, untrusted.get()) != 1) return fail_openssl();

  const int rc = X509_verify_cert(ctx.get());
  if (rc < 0) return fail_openssl();
  ChainVerification out;
  out.valid = rc == 1;
  if (!out.valid) {
    out.detail = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    // A refused chain may leave entries on the error queue; the outcome is already in detail, so
    // they are removed.
    ERR_clear_error();
  }
  // The chain is copied for failed checks too, so the caller can show how far it got. It belongs
  // to the context, so each certificate goes through share_certificate before the context is
  // freed.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) out.chain.push_back(share_certificate(sk_X509_value(chain, i)));
  }
  return out;
}

// Looks for the documentSigning purpose, compared in dotted form.
bool has_document_signing_eku(const std::vector<std::string>& purposes) {
  for (const std::string& purpose : purposes) {
    if (purpose == "1.3.6.1.5.5.7.3.36") return true;
  }
  return false;
}

// Checks what the certificate may be used for, not whether it is trusted. Key usage is checked
// before extended key usage, so a certificate failing both reports the former.
base::Status check_certificate_usage(X509* certificate, CertificateRole role) {
  if (auto der = certificate_der(certificate); !der) return std::unexpected(der.error());
  auto usage = read_key_usage(certificate);
  if (!usage) return std::unexpected(usage.error());
  // Bit 0 is digitalSignature and bit 1 nonRepudiation; either is enough. A certificate with
  // keyCertSign alone has 0x20, and 0x20 & 3 is 0, so it is refused. An absent extension sets no
  // limit.
  if (usage->has_value() && (**usage & 0b11u) == 0) {
    return base::fail("Certificate key usage does not permit signatures");
  }
  auto eku = read_extended_key_usage(certificate);
  if (!eku) return std::unexpected(eku.error());
  // Without the extension a signer is unrestricted, whereas a time-stamping authority must name
  // its purpose explicitly.
  if (!eku->has_value()) {
    if (role == CertificateRole::Signer) return {};
    return base::fail("Timestamp signer lacks the timeStamping EKU");
  }
  const std::vector<std::string>& purposes = **eku;
  auto lists = [&](std::string_view oid) {
    for (const std::string& p : purposes) {
      if (p == oid) return true;
    }
    return false;
  };
  // 2.5.29.37.0 is anyExtendedKeyUsage. It satisfies a document signer but not an authority, which
  // must list timeStamping itself.
  const bool permitted = role == CertificateRole::Signer
                             ? lists("2.5.29.37.0") || has_document_signing_eku(purposes)
                             : lists("1.3.6.1.5.5.7.3.8");
  if (!permitted) return base::fail("Certificate extended key usage does not permit this signature purpose");
  return {};
}

// Collects display data and makes no judgement on trust or expiry. An issuer that does not decode
// becomes a placeholder text, while an unreadable validity date fails the whole view.
base::Result<CertificateView> inspect_certificate(X509* certificate) {
  if (auto der = certificate_der(certificate); !der) return std::unexpected(der.error());
  CertificateView view;
  auto fingerprint = certificate_fingerprint(certificate);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  view.fingerprint = std::move(*fingerprint);
  view.subject = certificate_subject_text(certificate);
  view.issuer = render_issuer(X509_get_issuer_name(certificate));
  auto from = asn1_time_seconds(X509_get0_notBefore(certificate));
  if (!from) return std::unexpected(from.error());
  auto until = asn1_time_seconds(X509_get0_notAfter(certificate));
  if (!until) return std::unexpected(until.error());
  view.validFrom = *from;
  view.validUntil = *until;
  auto pem = certificate_pem(certificate);
  if (!pem) return std::unexpected(pem.error());
  view.pem = std::move(*pem);
  return view;
}

// Both validity members are written as whole Unix seconds, as asn1_time_seconds computed them.
base::Json write_certificate_view(const CertificateView& view) {
  return base::Json{{"fingerprint", view.fingerprint}, {"issuer", view.issuer},       {"pem", view.pem},
                    {"subject", view.subject},         {"validFrom", view.validFrom}, {"validUntil", view.validUntil}};
}

// ---- service methods ----

base::Result<base::Json> trust_list_method(TrustStore& store) { return config_reply(trust_snapshot(store)); }

// Does not use certificate_param, because import_trust_anchor applies the same size limit to the
// decoded bytes.
base::Result<base::Json> trust_import_method(TrustStore& store, const base::Json& params) {
  auto text = required_string_param(params, "certificate");
  if (!text) return std::unexpected(text.error());
  auto bytes = decode_base64(*text);
  if (!bytes) return std::unexpected(bytes.error());
  return config_reply(import_trust_anchor(store, *bytes));
}

base::Result<base::Json> trust_remove_method(TrustStore& store, const base::Json& params) {
  auto fingerprint = required_string_param(params, "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return config_reply(remove_trust_anchor(store, *fingerprint));
}

// All three switches are required and read before the store is touched, so an incomplete request
// changes nothing.
base::Result<base::Json> trust_configure_method(TrustStore& store, const base::Json& params) {
  auto system_roots = required_bool_param(params, "systemRoots");
  if (!system_roots) return std::unexpected(system_roots.error());
  auto online = required_bool_param(params, "onlineRevocation");
  if (!online) return std::unexpected(online.error());
  auto require = required_bool_param(params, "requireRevocation");
  if (!require) return std::unexpected(require.error());
  return config_reply(configure_trust(store, *system_roots, *online, *require));
}

// Takes no TrustStore: a certificate can be looked at before it is imported, and nothing is saved.
// isCa is false both for a missing basicConstraints extension and for one that denies CA status. A
// true value does not promise that an import will succeed, since key usage is checked only there.
base::Result<base::Json> trust_inspect_method(const base::Json& params) {
  auto bytes = certificate_param(params);
  if (!bytes) return std::unexpected(bytes.error());
  auto certificate = parse_certificate(*bytes);
  if (!certificate) return std::unexpected(certificate.error());
  X509* cert = certificate->get();
  if (auto der = certificate_der(cert); !der) return std::unexpected(der.error());
  auto is_ca = certificate_is_ca(cert);
  if (!is_ca) return std::unexpected(is_ca.error());
  auto view = inspect_certificate(cert);
  if (!view) return std::unexpected(view.error());
  return base::Json{{"certificate", write_certificate_view(*view)}, {"isCa", is_ca->value_or(false)}};
}

}  // namespace ofd
