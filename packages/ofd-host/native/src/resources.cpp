// Document resources and package info: the media resource lookup through the resource files a
// document and one of its pages declare, and the JSON forms of PackageInfo and DocumentEntry.
#include <unordered_map>

#include "base/utf8.hpp"
#include "packages/ofd-host/native/src/document.hpp"

namespace ofd {

namespace {

// Parses each distinct part once for the length of one lookup.
class PartCache {
 public:
  // Only references are kept, so the session and the flag must outlive the cache; here it is a
  // local of the lookup that received both.
  PartCache(const DocumentSession& session, const CancelFlag& cancel)
      : session_(session), cancel_(cancel) {}

  // A part already parsed is returned before the cancel flag is looked at, so a caller that may be
  // served from the cache has to call check_cancel itself. Failures are not stored: asking again
  // for a name that failed would read it again, but the callers here give up at the first error.
  base::Result<XmlPart> get(const std::string& name) {
    if (auto it = parsed_.find(name); it != parsed_.end()) return it->second;
    if (is_cancelled(cancel_)) return base::fail("操作已取消");
    auto bytes = read_package_part(session_, name);
    if (!bytes) return std::unexpected(bytes.error());
    auto xml = parse_xml_part(**bytes);
    if (!xml) return std::unexpected(xml.error());
    parsed_.emplace(name, *xml);
    return *xml;
  }

  base::Status check_cancel() const {
    if (is_cancelled(cancel_)) return base::fail("操作已取消");
    return {};
  }

 private:
  const DocumentSession& session_;
  const CancelFlag& cancel_;
  std::unordered_map<std::string, XmlPart> parsed_;
};

struct Match {
  std::string part;
  std::string format;
};

// Looks through the resource files that `file` declares, in the order PublicRes, DocumentRes,
// PageRes; a later match replaces an earlier one.
base::Status search_file(PartCache& cache, const std::string& file, std::string_view resource_id,
                         std::optional<Match>& match) {
  // The entry document is already in the cache when the search starts, so get would not notice a
  // cancellation for it.
  if (auto ok = cache.check_cancel(); !ok) return ok;
  auto xml = cache.get(file);
  if (!xml) return std::unexpected(xml.error());
  const pugi::xml_node root = root_element(**xml);
  // The outer loop runs over the kinds, so precedence does not depend on where the declarations
  // stand in the XML: a PublicRes written after a DocumentRes still loses to it.
  for (const char* kind : {"PublicRes", "DocumentRes", "PageRes"}) {
    for (pugi::xml_node declaration : elements_named(root, kind)) {
      const std::string reference(base::trim_unicode(element_text(declaration).value_or("")));
      // The reference is relative to the declaring file: R.xml in Doc_0/Document.xml means
      // Doc_0/R.xml. An unusable reference ends the whole lookup, even when a match was already
      // found.
      auto res_name = resolve_package_path(file, reference);
      if (!res_name) return std::unexpected(res_name.error());
      if (auto ok = cache.check_cancel(); !ok) return ok;
      auto res = cache.get(*res_name);
      if (!res) return std::unexpected(res.error());
      const pugi::xml_node res_root = root_element(**res);
      const std::string base_loc(plain_attribute(res_root, "BaseLoc").value_or(""));
      for (pugi::xml_node media : elements_named(res_root, "MultiMedia")) {
        // IDs are compared exactly, without trimming, and a missing ID counts as empty. The loop
        // goes on after a match, so the last of several equal IDs in one file wins.
        if (plain_attribute(media, "ID").value_or("") != resource_id) continue;
        const std::string media_file = find_child_element(media, "MediaFile");
        // BaseLoc is put in front only of a relative MediaFile: Res and v.mp4 give Res/v.mp4,
        // while /Doc_0/v.mp4 stays as it is. With no BaseLoc the slash must be left out, or the
        // path would become absolute.
        const std::string candidate = (!media_file.empty() && media_file.front() == '/') ||
                                              base_loc.empty()
                                          ? media_file
                                          : base_loc + "/" + media_file;
        // The base is the resource file, not the document or page that declared it. A match that a
        // later one would replace must still resolve, or the lookup fails.
        auto part = resolve_package_path(*res_name, candidate);
        if (!part) return std::unexpected(part.error());
        // Just the part name is recorded; the media bytes are read once, after the winner is
        // known.
        match = Match{std::move(*part), std::string(plain_attribute(media, "Format").value_or(""))};
      }
    }
  }
  return {};
}

}  // namespace

base::Result<MediaResource> read_document_resources(const DocumentSession& session,
                                                    std::uint64_t index,
                                                    const std::optional<std::string>& page_id,
                                                    std::string_view resource_id,
                                                    const CancelFlag& cancel) {
  // Checked on the 64-bit value, before the cast to size_t below could narrow it.
  if (index >= session.documents.size()) return base::fail("Unknown document index");
  const DocumentEntry& entry = session.documents[static_cast<std::size_t>(index)];

  PartCache cache(session, cancel);
  auto doc = cache.get(entry.path);
  if (!doc) return std::unexpected(doc.error());

  // The order sets the precedence: the page's content file is searched after the document and
  // shares the same match, so what it declares replaces the document's choice.
  std::vector<std::string> files{entry.path};
  if (page_id) {
    for (pugi::xml_node page : elements_named(root_element(**doc), "Page")) {
      // An ID that no page has is not an error: the list then holds the document alone. When
      // several pages share the ID, the first one is used.
      if (plain_attribute(page, "ID").value_or("") != *page_id) continue;
      auto content = resolve_package_path(entry.path, plain_attribute(page, "BaseLoc").value_or(""));
      if (!content) return std::unexpected(content.error());
      files.push_back(std::move(*content));
      break;
    }
  }

  std::optional<Match> match;
  for (const std::string& file : files) {
    if (auto searched = search_file(cache, file, resource_id, match); !searched) {
      return std::unexpected(searched.error());
    }
  }
  if (!match) return base::fail("Unknown OFD media resource");
  // Media is not XML, so it is read directly and not through the cache. Existence is checked for
  // the winning part only; a missing file behind a replaced match goes unnoticed.
  auto bytes = read_package_part(session, match->part);
  if (!bytes) return std::unexpected(bytes.error());
  return MediaResource{std::move(match->format), std::move(*bytes)};
}

base::Json write_document_entry(const DocumentEntry& entry) {
  base::Json out = base::Json::object();
  out["index"] = entry.index;
  out["path"] = entry.path;
  out["title"] = entry.title;
  out["pageIds"] = entry.page_ids;
  out["policy"] = write_document_policy(entry.policy);
  return out;
}

// accept_document returns this as its answer to an upload. Later requests send the id back as
// documentId, and find_session compares an optional documentHash with the hash given here.
base::Json write_package_info(const DocumentSession& session) {
  base::Json documents = base::Json::array();
  for (const DocumentEntry& entry : session.documents) {
    documents.push_back(write_document_entry(entry));
  }
  base::Json out = base::Json::object();
  out["id"] = session.id;
  out["hash"] = session.hash;
  out["name"] = session.name;
  out["documents"] = std::move(documents);
  out["size"] = session.size;
  return out;
}

}  // namespace ofd
