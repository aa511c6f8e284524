// The OFD package reader and XML access on arbitrary bytes. A ZIP ("PK") input goes through the
// whole package reader and, when it opens, through package info and media lookups; any other
// input is one XML part read with the access helpers and the permission reader. Every path must
// answer a value or an error, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/ofd-host/native/src/document.hpp"

namespace {

void exercise_package(std::string bytes) {
  auto package = ofd::read_ofd_package(std::move(bytes));
  if (!package) return;
  ofd::DocumentSession session;
  session.id = "fuzz";
  session.hash = package->hash;
  session.documents = std::move(package->documents);
  session.parts = std::move(package->parts);
  session.signature_lists = std::move(package->signature_lists);
  session.expanded_bytes = package->expanded_bytes;
  (void)ofd::write_package_info(session);
  for (const auto& doc : session.documents) {
    for (const char* id : {"m1", "", "1"}) {
      (void)ofd::read_document_resources(session, doc.index, std::nullopt, id);
      if (!doc.page_ids.empty()) {
        (void)ofd::read_document_resources(session, doc.index, doc.page_ids.front(), id);
      }
    }
  }
}

void exercise_xml(std::string_view bytes) {
  // The first line doubles as a part reference.
  const std::string_view reference = bytes.substr(0, bytes.find('\n'));
  (void)ofd::resolve_package_path("Doc_0/Document.xml", reference);
  (void)ofd::truncate_chars(bytes, 17);

  auto part = ofd::parse_xml_part(bytes);
  if (!part) return;
  const pugi::xml_node root = ofd::root_element(**part);
  (void)ofd::find_child_element(root, "Title");
  (void)ofd::plain_attribute(root, "ID");
  for (pugi::xml_node node : ofd::elements_named(root, "Permissions")) {
    auto policy = ofd::parse_permissions(node);
    if (policy) (void)ofd::write_document_policy(*policy);
  }
  for (pugi::xml_node node : ofd::elements_named(root, "MultiMedia")) {
    (void)ofd::find_child_element(node, "MediaFile");
    (void)ofd::element_text(node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.substr(0, 2) == "PK") {
    exercise_package(std::string(bytes));
  } else {
    exercise_xml(bytes);
  }
  return 0;
}
