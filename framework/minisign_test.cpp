/*
 * Signs text with keys that last for the whole process, edits the resulting files line by line,
 * and checks what the parser and the verifier make of them. Most cases take one path: sign, alter
 * a line, parse, then verify against a decoded public key. A refusal at any stage comes back as a
 * message that is compared word for word or by its beginning, so rewording an error in the library
 * breaks these tests.
 */
#include "framework/minisign.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"
#include "framework/updater_test_support.hpp"

namespace framework::minisign {
namespace {

using testing::MinisignKey;

// The signature file with one line replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Splitting drops each line end and the join puts one back after every line, so a file without a
  // final line end gains one. An index past the last line throws from at(), so a case cannot run
  // on an unaltered file by mistake.
  std::vector<std::string> lines;
  std::istringstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Lines count from 0: index 1 is the Base64 line in a key file and in a signature file alike.
std::string line_of(const std::string& file, std::size_t index) {
  std::istringstream in(file);
  std::string l;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

class Minisign : public ::testing::Test {
 protected:
  // Built on first use and kept until the process ends. A new object on each call would pair a
  // signature with the public key of a different key.
  static MinisignKey& key() {
    static MinisignKey k;
    return k;
  }
  // A static of its own, apart from the one in key(), so its signatures carry another key id.
  static MinisignKey& other() {
    static MinisignKey k;
    return k;
  }
  // A failed decode is recorded but does not stop the test: the default key is returned, so
  // nothing dereferences an error.
  static PublicKey public_key(const MinisignKey& k) {
    auto p = decode_public_key(k.pub_base64());
    EXPECT_TRUE(p) << p.error().message;
    return p.value_or(PublicKey{});
  }
  // Parse errors and verify errors leave through the same status, so a caller can compare one
  // message whichever stage refused.
  static base::Status check(const MinisignKey& k, const std::string& signature_file, const std::string& data) {
    auto sig = parse_signature(signature_file);
    if (!sig) return std::unexpected(sig.error());
    return verify(public_key(k), *sig, base::as_bytes(data));
  }
};

TEST_F(Minisign, SignaturesOfTheCommandVerifyInBothForms) {
  const std::string data = "program folder bytes\n";
  // The legacy form signs the data itself, the newer one a hash of it, so prehashed must be the
  // opposite of the flag.
  for (bool legacy : {false, true}) {
    const std::string file = key().sign_text(data, "timestamp:1 file:update.zip", legacy);
    auto sig = parse_signature(file);
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:update.zip");
    EXPECT_TRUE(check(key(), file, data)) << "legacy " << legacy;
    // The Base64 form a feed carries, and the check over an open file.
    auto decoded = decode_signature(base::base64_encode(file));
    ASSERT_TRUE(decoded);
    base::testing::TempDir dir;
    ASSERT_TRUE(base::atomic_write_file(dir / "update.zip", data));
    base::UniqueFd fd(::open((dir / "update.zip").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(verify_file(public_key(key()), *decoded, fd.get()));
    // One byte added after the signed content must be enough for a refusal, so the check has to
    // cover the file to its end. The file is opened anew because the first descriptor may still
    // refer to the content before the replacement.
    ASSERT_TRUE(base::atomic_write_file(dir / "update.zip", data + "x"));
    base::UniqueFd longer(::open((dir / "update.zip").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(verify_file(public_key(key()), *decoded, longer.get()));
  }
  // The key id is the number the command prints in the public key's comment. The command leaves
  // out leading zeros (about one key in sixteen has one), so the two are compared as numbers:
  // this run's key and a key the command wrote whose id begins with a zero.
  const std::string leading_zero =
      "untrusted comment: minisign public key 1E2C05DA9670001\n"
      "RWQBAGepXcDiAfQjadF7qWcEQ7WgXJdO0dyWvrCWIPeLTUJ0uefcu1Vp\n";
  // Gives nothing for a wrong prefix, for no digits, or for a character outside upper-case hex.
  // The limit of 16 digits is what 64 bits can hold, so stoull below cannot overflow.
  auto printed_id = [](const std::string& pub) -> std::optional<std::uint64_t> {
    constexpr std::string_view kComment = "untrusted comment: minisign public key ";
    if (!pub.starts_with(kComment)) return std::nullopt;
    // Without a line end find() gives npos and the length is merely huge; substr then stops at the
    // end of the text.
    const std::string digits = pub.substr(kComment.size(), pub.find('\n') - kComment.size());
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(digits, nullptr, 16);
  };
  for (const std::string& pub : {key().pub_text(), leading_zero}) {
    auto parsed = parse_public_key(pub);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const std::string id = key_id_text(parsed->key_id);
    EXPECT_EQ(id.size(), 16u) << id;
    // An empty optional equals no number, so a comment that cannot be read fails here instead of
    // passing.
    EXPECT_EQ(printed_id(pub), std::stoull(id, nullptr, 16)) << pub << id;
  }
  // The command printed 15 digits for this key; the text form must put the zero back to reach 16.
  EXPECT_EQ(key_id_text(parse_public_key(leading_zero)->key_id), "01E2C05DA9670001");
}

TEST_F(Minisign, EveryAlterationIsRefusedWithItsReason) {
  const std::string data(100000, 'u');
  const std::string good = key().sign_text(data, "release 1.9.0");
  std::string flipped_data = data;
  // Changes one bit and keeps the length, so only the content can give the change away.
  flipped_data[5000] ^= 1;
  const std::string foreign = other().sign_text(data, "release 1.9.0");
  // Another key's signature carrying this key's id: the id check passes, the signature does not.
  const std::string own_id_line = line_of(good, 1);
  auto foreign_bytes = *base::base64_decode_strict(line_of(foreign, 1));
  auto own_bytes = *base::base64_decode_strict(own_id_line);
  // The decoded line is 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  // Copying bytes 2 to 9 changes the id and leaves the foreign signature as it was.
  std::copy_n(own_bytes.begin() + 2, 8, foreign_bytes.begin() + 2);
  const std::string disguised = with_line(foreign, 1, base::base64_encode(foreign_bytes));

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one flipped byte", good, flipped_data, "the signature does not match the update's bytes"},
      {"another key", foreign, data,
       "the update was signed by another key (key id " + key_id_text(public_key(other()).key_id) +
           "; the configured key is " + key_id_text(public_key(key()).key_id) + ")"},
      {"another key under this key's id", disguised, data, "the signature does not match the update's bytes"},
      {"a changed trusted comment", with_line(good, 2, "trusted comment: release 9.9.9"), data,
       "the signature's trusted comment does not verify"},
  };
  for (const Case& c : cases) {
    auto r = check(key(), c.signature, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // The trusted comment is checked on its own, before any data is at hand.
  EXPECT_TRUE(verify_trusted_comment(public_key(key()), *parse_signature(good)));
  EXPECT_EQ(verify_trusted_comment(public_key(key()), *parse_signature(with_line(good, 2, "trusted comment: release 9.9.9")))
                .error()
                .message,
            "the signature's trusted comment does not verify");
  EXPECT_EQ(verify_trusted_comment(public_key(key()), *parse_signature(disguised)).error().message,
            "the signature's trusted comment does not verify");
  // rfind() with position 0 can match only at the start, which makes this a prefix test; the key
  // ids that follow are not compared.
  EXPECT_EQ(verify_trusted_comment(public_key(key()), *parse_signature(foreign)).error().message.rfind(
                "the update was signed by another key", 0),
            0u);
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefused) {
  const std::string pub = key().pub_text();
  const std::string key_line = line_of(pub, 1);
  auto raw = *base::base64_decode_strict(key_line);
  // Changes an algorithm byte but keeps the length and valid Base64, so only the algorithm check
  // can refuse the key.
  raw[1] = 'D';
  // The 42 key bytes take 56 Base64 characters. Dropping the first 4 removes 3 bytes, hence the 39
  // in the expected text.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "expected two lines, an untrusted comment and the key"},
      {key_line + "\n", "expected two lines, an untrusted comment and the key"},
      {"comment\n" + key_line + "\n", "the first line is not an untrusted comment"},
      {"untrusted comment: x\n" + key_line.substr(4) + "\n", "the key line holds 39 bytes, not 42"},
      {"untrusted comment: x\n" + key_line + "!\n", "the key line is not Base64"},
      {"untrusted comment: x\n" + base::base64_encode(raw) + "\n", "the key is not an Ed25519 key"},
  };
  for (const auto& [text, why] : keys) {
    auto k = parse_public_key(text);
    ASSERT_FALSE(k) << text;
    EXPECT_EQ(k.error().message, "the public key is malformed: " + why) << text;
  }
  EXPECT_TRUE(parse_public_key(pub));
  EXPECT_FALSE(decode_public_key(pub)) << "the settings carry the file's Base64, not the file";
  auto not_base64 = decode_public_key("%%%%");
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error().message.rfind("the public key is not Base64", 0), 0u) << not_base64.error().message;

  const std::string sig = key().sign_text("x");
  auto sig_bytes = *base::base64_decode_strict(line_of(sig, 1));
  sig_bytes[1] = 'X';
  // "AAAA" is valid Base64 for 3 bytes, so it passes the decoding and reaches the length check,
  // while "not base64" stops at the decoding.
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"", "expected four lines, not 0"},
      {with_line(sig, 0, "comment"), "the first line is not an untrusted comment"},
      {with_line(sig, 1, "AAAA"), "the signature line holds 3 bytes, not 74"},
      {with_line(sig, 1, base::base64_encode(sig_bytes)), "unknown signature algorithm"},
      {with_line(sig, 2, "comment: x"), "the third line is not a trusted comment"},
      {with_line(sig, 3, "AAAA"), "the global signature holds 3 bytes, not 64"},
      {with_line(sig, 3, "not base64"), "the global signature line is not Base64"},
      {sig + "extra\n", "expected four lines, not 5"},
  };
  for (const auto& [text, why] : signatures) {
    auto s = parse_signature(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, "the signature is malformed: " + why) << text;
  }
  // Line ends: CR LF is read like LF, and the last line may lack its end.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_signature(crlf));
  EXPECT_TRUE(parse_signature(sig.substr(0, sig.size() - 1)));
}

}  // namespace
}  // namespace framework::minisign
