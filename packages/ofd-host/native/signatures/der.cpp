/*
 * Decodes DER by slicing the input. read_der_element checks one header and its length against the
 * bytes at hand; read_der_whole, read_der_children and the recursive OID search are built on it.
 * Reader errors travel up unchanged, except that the search takes a first child that is no
 * readable OID as a mere mismatch.
 */
#include "packages/ofd-host/native/signatures/der.hpp"

#include <limits>

namespace ofd {

namespace {

// a + b, or false when the sum does not fit std::size_t.
bool checked_add(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

base::Result<DerRead> read_der_element(ByteView input) {
  if (input.size() < 2) return base::fail("Truncated ASN.1 value");
  const std::uint8_t tag = input[0];
  // Five set low bits mean that the tag number follows in further octets, which would otherwise be
  // read as the length.
  if ((tag & 0x1F) == 0x1F) return base::fail("Unsupported ASN.1 high tag");

  const std::uint8_t first = input[1];
  std::size_t length = 0;
  std::size_t header = 2;
  if ((first & 0x80) == 0) {
    length = first;
  } else {
    const std::size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The size check must come
    // before the loop reads the octets. For 82 01 00 the count is 2, the length 256 and the header
    // 4 bytes.
    if (count < 1 || count > 4 || input.size() < count + 2) return base::fail("Invalid DER length");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | input[2 + i];
    if (value > std::numeric_limits<std::size_t>::max()) return base::fail("DER overflow");
    length = static_cast<std::size_t>(value);
    header = count + 2;
  }
  std::size_t total = 0;
  // Where std::size_t has 32 bits, a length of 0xFFFFFFFF plus 6 header bytes would wrap to 5 and
  // pass the next check.
  if (!checked_add(header, length, total)) return base::fail("DER overflow");
  if (total > input.size()) return base::fail("Truncated DER payload");

  DerRead out;
  out.element.tag = tag;
  out.element.content = input.subspan(header, length);
  out.element.encoding = input.first(total);
  out.rest = input.subspan(total);
  return out;
}

base::Result<DerElement> read_der_whole(ByteView input) {
  auto read = read_der_element(input);
  if (!read) return std::unexpected(read.error());
  if (!read->rest.empty()) return base::fail("Trailing ASN.1 data");
  return read->element;
}

base::Result<std::vector<DerElement>> read_der_children(const DerElement& element) {
  if (!element.constructed()) return base::fail("Expected ASN.1 container");
  std::vector<DerElement> children;
  ByteView rest = element.content;
  while (!rest.empty()) {
    // Tested before each read, so exactly kDerMaxChildren children pass and one more fails.
    if (children.size() >= kDerMaxChildren) return base::fail("ASN.1 node budget exceeded");
    auto read = read_der_element(rest);
    if (!read) return std::unexpected(read.error());
    children.push_back(read->element);
    rest = read->rest;
  }
  return children;
}

base::Result<ByteView> read_signature_bit_string(const DerElement& element) {
  // The first content octet counts the unused bits and must be 0. Comparing the whole tag also
  // refuses the constructed form 0x23.
  if (element.tag != 0x03 || element.content.empty() || element.content[0] != 0) {
    return base::fail("Invalid signature BIT STRING");
  }
  return element.content.subspan(1);
}

base::Result<std::string> read_der_oid(const DerElement& element) {
  if (element.tag != 0x06) return base::fail("Expected algorithm OID");
  std::vector<std::uint64_t> subidentifiers;
  std::uint64_t value = 0;
  for (std::uint8_t octet : element.content) {
    // Below 2^57 the shift by 7 still fits 64 bits.
    if (value >= (std::uint64_t{1} << 57)) return base::fail("OID overflow");
    value = (value << 7) | (octet & 0x7F);
    if ((octet & 0x80) == 0) {
      subidentifiers.push_back(value);
      value = 0;
    }
  }
  // The last octet must end a number. Empty content is caught by the first condition, before
  // back() is called.
  if (subidentifiers.empty() || (element.content.back() & 0x80) != 0) {
    return base::fail("Invalid OID");
  }
  // The first number packs two arcs as 40 * a + b, where b may exceed 39 only under 2: 42 gives
  // 1.2 and 1079 gives 2.999.
  const std::uint64_t first = subidentifiers.front();
  std::string text;
  if (first < 40) {
    text = "0." + std::to_string(first);
  } else if (first < 80) {
    text = "1." + std::to_string(first - 40);
  } else {
    text = "2." + std::to_string(first - 80);
  }
  for (std::size_t i = 1; i < subidentifiers.size(); ++i) {
    text += '.';
    text += std::to_string(subidentifiers[i]);
  }
  return text;
}

base::Result<std::vector<DerElement>> find_der_sequence_by_oid(const DerElement& element,
                                                               std::string_view oid,
                                                               unsigned depth) {
  if (depth > kDerMaxSearchDepth) return base::fail("ASN.1 nesting budget exceeded");
  if (!element.constructed()) return std::vector<DerElement>{};
  auto children = read_der_children(element);
  if (!children) return std::unexpected(children.error());
  if (!children->empty()) {
    auto head = read_der_oid(children->front());
    if (head && *head == oid) return std::move(*children);
  }
  for (const DerElement& child : *children) {
    if (!child.constructed()) continue;
    auto found = find_der_sequence_by_oid(child, oid, depth + 1);
    if (!found) return std::unexpected(found.error());
    // A match holds at least its OID, so an empty list can stand for "not found".
    if (!found->empty()) return found;
  }
  return std::vector<DerElement>{};
}

}  // namespace ofd
