// The DER reader on arbitrary bytes: every answer is a value or an error, every view stays
// inside the input, and the OID search respects its budgets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "packages/ofd-host/native/signatures/der.hpp"

namespace {

// An empty view passes wherever its pointer lies, since it gives access to no byte.
void check_inside(ofd::ByteView outer, ofd::ByteView inner) {
  if (inner.empty()) return;
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) std::abort();
}

// Checks nesting link by link: each encoding must lie in the whole input and each content in its
// own encoding.
void walk(const ofd::DerElement& element, ofd::ByteView input, int depth) {
  check_inside(input, element.encoding);
  check_inside(element.encoding, element.content);
  (void)ofd::read_der_oid(element);
  (void)ofd::read_signature_bit_string(element);
  // The root is depth 0, so elements down to depth 41 still get the checks above; only the descent
  // stops, which bounds the recursion.
  if (depth > 40) return;
  auto children = ofd::read_der_children(element);
  if (!children) return;
  if (children->size() > ofd::kDerMaxChildren) std::abort();
  for (const auto& child : *children) walk(child, input, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ofd::ByteView input(data, size);
  auto read = ofd::read_der_element(input);
  if (!read) return 0;
  // The element and the rest must split the input without gap or overlap: 10 bytes with a 7-byte
  // element leave a rest of 3.
  if (read->element.encoding.size() + read->rest.size() != size) std::abort();
  walk(read->element, input, 0);
  for (const char* oid : {"1.2.840.113549.1.7.2", "1.2.156.10197.6.1.4.2.1", "1.2.840"}) {
    auto found = ofd::find_der_sequence_by_oid(read->element, oid, 0);
    // An error or an empty list is a valid answer; a list with entries must start with the OID
    // that was asked for.
    if (found && !found->empty()) {
      auto head = ofd::read_der_oid(found->front());
      if (!head || *head != oid) std::abort();
    }
  }
  (void)ofd::read_der_whole(input);
  return 0;
}
