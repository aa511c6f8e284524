/*
 * Checks the encoders and the strict decoder against fixed texts, and random_bytes by length and
 * by comparing two draws. Accepted Base64 rows run in both directions, so one row covers decoder
 * and encoder.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_lower(std::string_view("abc")), "616263");
  // 0x00 and 0x0f show that leading zero digits are kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fff");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zg=", nullptr},        // length not a multiple of four
      {"Zg", nullptr},         // missing padding
      {"Zh==", nullptr},       // non-zero trailing bits
      {"Zm9=", nullptr},       // non-zero trailing bits
      {"Z===", nullptr},       // too much padding
      {"Zg==Zg==", nullptr},   // padding in the middle
      {"Zm9v\n", nullptr},     // white space
      {"Zm 9", nullptr},
      {"Zm-_", nullptr},       // URL alphabet
      {"=Zm9", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base64_decode_strict(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(r) << c.text;
    } else {
      // ASSERT leaves the test at once, so a failed result is not dereferenced below.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
      EXPECT_EQ(base64_encode(std::string_view(c.decoded)), c.text);
    }
  }
}

TEST(Base64, RoundTripsEveryByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths go 0, 37, 74 and on to 222. As 37 % 3 is 1, they pass through all three remainders and
  // so through groups with no, one and two pads.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    auto back = base64_decode_strict(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
}

TEST(Sha256, KnownVector) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Random, FillsRequestedLength) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // random_bytes starts from zeroed buffers, so two buffers left unfilled would compare equal
  // here.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace base
