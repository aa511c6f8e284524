/*
 * Feeds the DER reader hand-built bytes and compares the decoded parts or the exact error text.
 * Small inputs are written out as octets; repeat, wrap and nested_sequences build the long and
 * deep ones that probe the limits on children and nesting. The tests go from single elements
 * through child lists, OIDs and bit strings to the OID search, which relies on all of these except
 * bit strings. error_of turns a result into text, so an unexpected success shows up as "<ok>" in
 * the failure output.
 */
#include "packages/ofd-host/native/signatures/der.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ofd {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeat(const Bytes& unit, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A constructed element with the given tag around `content`, with a minimal length.
Bytes wrap(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // The short form ends at 127, since 0x80 in the length octet would mean the indefinite form: 128
  // bytes are written as 81 80, and 20,002 as 82 4E 22. The last form keeps 24 bits, so content
  // must stay within 0xFFFFFF bytes.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// `levels` SEQUENCEs nested inside each other, the innermost holding `inner`.
Bytes nested_sequences(std::size_t levels, const Bytes& inner = {}) {
  Bytes out = inner;
  // Built from the inside out: two levels around nothing give 30 02 30 00, and zero levels return
  // `inner` as it is.
  for (std::size_t i = 0; i < levels; ++i) out = wrap(0x30, out);
  return out;
}

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

TEST(DerReader, ElementForms) {
  struct Case {
    Bytes input;
    std::string error;  // empty: accepted
    std::uint8_t tag = 0;
    Bytes content;
    std::size_t rest = 0;
  };
  // The refused lengths each break a different limit: 0x80 announces no length octets, 0x85 five
  // and 0xFF 127, while 0x82 announces two with only one present. The length FF FF FF FF is well
  // formed but far larger than the six bytes given.
  const Case cases[] = {
      {{0x30, 0x00}, "", 0x30, {}, 0},
      {{0x30, 0x80, 0x00, 0x00}, "Invalid DER length"},
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, "Invalid DER length"},
      {{0x30, 0x82, 0x00}, "Invalid DER length"},
      {{0x30, 0xFF, 0x00}, "Invalid DER length"},
      {{0x30, 0x81, 0x03, 0x05, 0x00, 0x00}, "", 0x30, {0x05, 0x00, 0x00}, 0},
      {{0x04, 0x82, 0x00, 0x01, 0xAB, 0xCD}, "", 0x04, {0xAB}, 1},  // leading zero octet accepted
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, "Truncated DER payload"},
      {{0x1F, 0x01, 0x00}, "Unsupported ASN.1 high tag"},
      {{0x9F, 0x22, 0x00}, "Unsupported ASN.1 high tag"},
      {{0x02, 0x05, 0x00, 0x00}, "Truncated DER payload"},
      {{0x02}, "Truncated ASN.1 value"},
      {{}, "Truncated ASN.1 value"},
      {{0x05, 0x00, 0x05, 0x00}, "", 0x05, {}, 2},
      {{0xA0, 0x03, 0x02, 0x01, 0x07}, "", 0xA0, {0x02, 0x01, 0x07}, 0},
      {{0xC5, 0x01, 0x42}, "", 0xC5, {0x42}, 0},  // private class, primitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto read = read_der_element(c.input);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(read), c.error);
      // A refused input has no element, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->element.tag, c.tag);
    EXPECT_EQ(Bytes(read->element.content.begin(), read->element.content.end()), c.content);
    EXPECT_EQ(read->rest.size(), c.rest);
    // Views point into the caller's buffer; the encoding spans header and content.
    EXPECT_EQ(read->element.encoding.data(), c.input.data());
    // For 04 82 00 01 AB CD the encoding is 6 - 1 = 5 bytes, and the last byte is left as the
    // rest. Content and encoding must end at the same address, or the next element would be read
    // from the wrong place.
    EXPECT_EQ(read->element.encoding.size(), c.input.size() - c.rest);
    EXPECT_EQ(read->element.content.data() + read->element.content.size(),
              read->element.encoding.data() + read->element.encoding.size());
  }
}

TEST(DerReader, WholeAndChildren) {
  const Bytes two_nulls{0x05, 0x00, 0x05, 0x00};
  EXPECT_EQ(error_of(read_der_whole(two_nulls)), "Trailing ASN.1 data");
  EXPECT_EQ(error_of(read_der_whole(Bytes{0x02})), "Truncated ASN.1 value");
  ASSERT_TRUE(read_der_whole(Bytes{0x05, 0x00}));

  // The outer length of 3 is right, so the element itself reads well. Inside, 05 00 takes two
  // bytes and leaves a single 00, too short for a header: damage in the content shows only when
  // the children are read.
  const Bytes long_form{0x30, 0x81, 0x03, 0x05, 0x00, 0x00};
  auto element = read_der_whole(long_form);
  ASSERT_TRUE(element);
  EXPECT_EQ(error_of(read_der_children(*element)), "Truncated ASN.1 value");

  auto empty = read_der_whole(Bytes{0x30, 0x00});
  ASSERT_TRUE(empty);
  auto none = read_der_children(*empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto primitive = read_der_whole(Bytes{0x04, 0x00});
  ASSERT_TRUE(primitive);
  EXPECT_EQ(error_of(read_der_children(*primitive)), "Expected ASN.1 container");

  // Three children of 3, 4 and 2 bytes. Their order and the size of the second, header included,
  // show that each one starts where the last one ended.
  const Bytes seq = wrap(0x30, {0x02, 0x01, 0x05, 0x04, 0x02, 0xAA, 0xBB, 0x30, 0x00});
  auto parent = read_der_whole(seq);
  ASSERT_TRUE(parent);
  auto kids = read_der_children(*parent);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 3u);
  EXPECT_EQ((*kids)[0].tag, 0x02);
  EXPECT_EQ((*kids)[1].tag, 0x04);
  EXPECT_EQ((*kids)[1].encoding.size(), 4u);
  EXPECT_EQ((*kids)[2].tag, 0x30);
}

TEST(DerReader, NodeBudget) {
  // One count at the budget and one just above it. They are written as numbers, so a change to
  // kDerMaxChildren makes this test fail.
  for (std::size_t count : {std::size_t{10'001}, std::size_t{10'002}}) {
    const Bytes seq = wrap(0x30, repeat({0x05, 0x00}, count));
    auto element = read_der_whole(seq);
    ASSERT_TRUE(element);
    auto kids = read_der_children(*element);
    if (count == 10'001) {
      ASSERT_TRUE(kids) << kids.error().message;
      EXPECT_EQ(kids->size(), 10'001u);
    } else {
      EXPECT_EQ(error_of(kids), "ASN.1 node budget exceeded");
    }
  }
}

TEST(DerReader, ObjectIdentifiers) {
  // Each 0xFF adds seven one bits and asks for more. After nine of them the value is 2^63 - 1, too
  // large for another shift, so the tenth octet overflows. With eight, the ninth octet ends the
  // number at 2^63 - 1, which still fits.
  Bytes nine_ff = repeat({0xFF}, 9);
  nine_ff.push_back(0x7F);
  Bytes eight_ff = repeat({0xFF}, 8);
  eight_ff.push_back(0x7F);
  struct Case {
    Bytes input;
    std::string expected;  // OID text or error text
  };
  // 0x27, 0x28 and 0x50 are 39, 40 and 80, the edges where the first arc changes from 0 to 1 to 2.
  // In 86 48 the value is 6 * 128 + 72 = 840. The rows ending in 0x80 or 0x86 stop in the middle
  // of a number, which is refused even when a complete number came before.
  const Case cases[] = {
      {{0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E},
       "1.2.840.113549.1.9.16.2.14"},
      {{0x06, 0x00}, "Invalid OID"},
      {{0x06, 0x01, 0x80}, "Invalid OID"},
      {{0x06, 0x02, 0x2A, 0x86}, "Invalid OID"},
      {{0x06, 0x03, 0x2A, 0x86, 0x48}, "1.2.840"},
      {{0x06, 0x01, 0x28}, "1.0"},
      {{0x06, 0x01, 0x50}, "2.0"},
      {{0x06, 0x01, 0x27}, "0.39"},
      {{0x06, 0x02, 0x88, 0x37}, "2.999"},
      {{0x06, 0x03, 0x2A, 0x80, 0x01}, "1.2.1"},  // leading 0x80 octet accepted
      {wrap(0x06, nine_ff), "OID overflow"},
      {wrap(0x06, eight_ff), "2.9223372036854775727"},  // 2^63 - 1 - 80
      {{0x04, 0x00}, "Expected algorithm OID"},
      {{0x26, 0x00}, "Expected algorithm OID"},  // constructed form of tag 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto element = read_der_whole(c.input);
    ASSERT_TRUE(element);
    auto oid = read_der_oid(*element);
    // One field can hold both outcomes, because an OID text has only digits and dots and cannot be
    // mistaken for an error message.
    EXPECT_EQ(oid ? *oid : oid.error().message, c.expected);
  }
}

TEST(DerReader, SignatureBitStrings) {
  struct Case {
    Bytes input;
    bool ok;
    Bytes bits;
  };
  // A lone zero octet is a valid string of no bits, whereas empty content lacks the count of
  // unused bits and is refused. A count of 7 fails as well, since only whole octets are accepted.
  const Case cases[] = {
      {{0x03, 0x01, 0x00}, true, {}},
      {{0x03, 0x03, 0x00, 0xAB, 0xCD}, true, {0xAB, 0xCD}},
      {{0x03, 0x00}, false, {}},
      {{0x03, 0x02, 0x07, 0x80}, false, {}},
      {{0x23, 0x03, 0x03, 0x01, 0x00}, false, {}},  // constructed BIT STRING
      {{0x04, 0x01, 0x00}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    auto element = read_der_whole(c.input);
    ASSERT_TRUE(element);
    auto bits = read_signature_bit_string(*element);
    if (c.ok) {
      ASSERT_TRUE(bits);
      EXPECT_EQ(Bytes(bits->begin(), bits->end()), c.bits);
    } else {
      EXPECT_EQ(error_of(bits), "Invalid signature BIT STRING");
    }
  }
}

// A complete element with its header, so it can be wrapped as it is or have further children
// appended.
const Bytes kWantedOid{0x06, 0x03, 0x2A, 0x86, 0x48};  // 1.2.840

TEST(DerReader, OidSearchNestingBudget) {
  // The start and 33 levels below it: the innermost constructed element is out of reach.
  const Bytes deep34 = nested_sequences(34);
  auto start = read_der_whole(deep34);
  ASSERT_TRUE(start);
  EXPECT_EQ(error_of(find_der_sequence_by_oid(*start, "1.2.840", 0)), "ASN.1 nesting budget exceeded");

  // With 33 levels the innermost call runs at depth 32, equal to the budget, and finds an empty
  // SEQUENCE. So the walk ends without a match and without an error.
  const Bytes deep33 = nested_sequences(33);
  start = read_der_whole(deep33);
  ASSERT_TRUE(start);
  auto none = find_der_sequence_by_oid(*start, "1.2.840", 0);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  // A match that the walk reaches before the deep chain ends the search first.
  Bytes match = wrap(0x30, kWantedOid);
  // The order matters: with the 40 levels in front, the search would run into the budget before it
  // reached the match.
  Bytes both = match;
  const Bytes deep = nested_sequences(40);
  both.insert(both.end(), deep.begin(), deep.end());
  const Bytes outer = wrap(0x30, both);
  start = read_der_whole(outer);
  ASSERT_TRUE(start);
  auto found = find_der_sequence_by_oid(*start, "1.2.840", 0);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);

  // A depth beyond the budget fails before anything is read.
  auto leaf = read_der_whole(Bytes{0x05, 0x00});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(error_of(find_der_sequence_by_oid(*leaf, "1.2.840", 33)), "ASN.1 nesting budget exceeded");
}

TEST(DerReader, OidSearchOrderAndMatches) {
  // SEQUENCE { INTEGER 1, SEQUENCE { OID 1.2.840, INTEGER 7 }, SEQUENCE { OID 1.2.840, NULL } }
  Bytes inner1 = kWantedOid;
  inner1.insert(inner1.end(), {0x02, 0x01, 0x07});
  Bytes inner2 = kWantedOid;
  inner2.insert(inner2.end(), {0x05, 0x00});
  Bytes content{0x02, 0x01, 0x01};
  for (const Bytes& part : {wrap(0x30, inner1), wrap(0x30, inner2)}) {
    content.insert(content.end(), part.begin(), part.end());
  }
  const Bytes outer = wrap(0x30, content);
  auto start = read_der_whole(outer);
  ASSERT_TRUE(start);
  auto found = find_der_sequence_by_oid(*start, "1.2.840", 0);
  ASSERT_TRUE(found);
  // Both candidates have two children, so the size does not tell which one was returned. The
  // second child does: INTEGER (0x02) in the first, NULL (0x05) in the other.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].tag, 0x06);  // the OID itself comes first
  EXPECT_EQ((*found)[1].tag, 0x02);  // the first match in encoding order wins

  auto absent = find_der_sequence_by_oid(*start, "1.2.841", 0);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());

  // A broken OID at the head of an element is no error, just no match; the search goes on.
  const Bytes bad_head = wrap(0x30, {0x06, 0x01, 0x80, 0x30, 0x05, 0x06, 0x03, 0x2A, 0x86, 0x48});
  // The head 06 01 80 is a sound element, but its number never ends, so read_der_oid fails. The
  // sibling SEQUENCE after it holds the wanted OID as its only child.
  start = read_der_whole(bad_head);
  ASSERT_TRUE(start);
  found = find_der_sequence_by_oid(*start, "1.2.840", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);

  // A damaged child anywhere on the walk fails the whole search with the reader's text.
  const Bytes damaged = wrap(0x30, {0x02, 0x01, 0x01, 0x30, 0x02, 0x05, 0x05});
  // The inner 05 05 claims five content bytes where none are left. The outer lengths are right, so
  // reading the whole succeeds and the error appears only when the search opens the inner
  // SEQUENCE.
  start = read_der_whole(damaged);
  ASSERT_TRUE(start);
  EXPECT_EQ(error_of(find_der_sequence_by_oid(*start, "1.2.840", 0)), "Truncated DER payload");

  // A primitive start is simply not found.
  auto primitive = read_der_whole(kWantedOid);
  // Even the wanted OID by itself is no match, because the search returns the children of a
  // container and a primitive element has none.
  ASSERT_TRUE(primitive);
  auto nothing = find_der_sequence_by_oid(*primitive, "1.2.840", 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace ofd
