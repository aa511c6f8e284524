#pragma once
// A small, bounded DER reader for the signed values the document service walks itself (seal
// signatures, CMS signer information, time-stamp tokens). Elements are views into the caller's
// buffer: nothing is copied, and the buffer must outlive every element and child list taken
// from it. Hostile input is bounded by two budgets: at most 10,001 children per constructed
// element and at most 32 levels below the start for the OID search.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ofd {

using ByteView = std::span<const std::uint8_t>;

inline ByteView byte_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One decoded element.
struct DerElement {
  // The identifier octet as encoded: class in the top two bits, 0x20 for constructed, the tag
  // number in the low five bits.
  std::uint8_t tag = 0;
  // The value octets.
  ByteView content;
  // The whole element: identifier, length octets and value.
  ByteView encoding;

  bool constructed() const { return (tag & 0x20) != 0; }
};

struct DerRead {
  DerElement element;
  // The bytes after the element.
  ByteView rest;
};

inline constexpr std::size_t kDerMaxChildren = 10'001;
inline constexpr unsigned kDerMaxSearchDepth = 32;

// The element at the start of `input` and what follows it.
base::Result<DerRead> read_der_element(ByteView input);
// Exactly one element: bytes after it fail with "Trailing ASN.1 data".
base::Result<DerElement> read_der_whole(ByteView input);
// The children of a constructed element, in encoding order.
base::Result<std::vector<DerElement>> read_der_children(const DerElement& element);
// The bits of a universal primitive BIT STRING without unused bits.
base::Result<ByteView> read_signature_bit_string(const DerElement& element);
// The dotted decimal text of an OBJECT IDENTIFIER.
base::Result<std::string> read_der_oid(const DerElement& element);
// The children of the first constructed element (pre-order, from `element` itself) whose first
// child is the OID `oid`; an empty list when there is none. Callers pass depth 0.
base::Result<std::vector<DerElement>> find_der_sequence_by_oid(const DerElement& element,
                                                               std::string_view oid,
                                                               unsigned depth);

}  // namespace ofd
