#pragma once
// OFD packages: canonical part names, guarded XML parsing and access, the package reader that
// turns an upload into an immutable DocumentSession, and what the service hands out about an
// open package (package info, embedded media resources).
//
// XML access rules shared by every reader of package XML:
// - elements are matched by local name only (prefix and namespace ignored);
// - attributes are looked up by plain name and match only attributes written without a prefix;
// - the text of an element is its first child node when that node is character data (text or a
//   CDATA section, taken alone: character data after it is not added);
// - "every element named X" means every element of the part with that local name, any depth,
//   document order, the root included.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "packages/ofd-host/native/src/jobs.hpp"
#include "packages/ofd-host/native/src/permissions.hpp"

namespace ofd {

// ---- Package paths and XML access ---------------------------------------------------------

// The canonical part name that `reference` names, seen from the part `base` (empty: the package
// root). Errors: "Invalid package resource path", "Resource path escapes the package".
base::Result<std::string> resolve_package_path(std::string_view base, std::string_view reference);

// A parsed XML part. The tree refers to nothing outside itself.
using XmlPart = std::shared_ptr<const pugi::xml_document>;

// Parses one part: UTF-8 only ("Native verification requires UTF-8 OFD XML"), no document type
// or entity declaration anywhere ("DTD/entity declarations are forbidden"), well-formed with
// every namespace prefix declared; otherwise the XML reader's description of the error.
//
// A parsed tree costs many times its text (a node per "<a/>"), so each parse may allocate its
// copy of the text plus at most `tree_budget` bytes, and all parses running at once at most
// kXmlTreeBudgetShared together; past either, the reader's out-of-memory error is answered.
inline constexpr std::size_t kXmlTreeBudget = std::size_t{256} << 20;
inline constexpr std::size_t kXmlTreeBudgetShared = std::size_t{1} << 30;
base::Result<XmlPart> parse_xml_part(std::string_view bytes, std::size_t tree_budget = kXmlTreeBudget);

// The root element of a parsed part.
pugi::xml_node root_element(const pugi::xml_document& doc);

// The name of an element without its prefix.
std::string_view local_name(pugi::xml_node node);

// The first direct child element whose local name is `name`; an empty node when none.
pugi::xml_node child_element(pugi::xml_node node, std::string_view name);

// The text of the element as the access rules define it; nullopt when it has none.
std::optional<std::string> element_text(pugi::xml_node node);

// The text of child_element(node, name), trimmed of Unicode white space; empty when the child is
// absent or has no text.
std::string find_child_element(pugi::xml_node node, std::string_view name);

// The first element with local name `name` among `top` itself and its descendants, in document
// order; an empty node when none.
pugi::xml_node first_element_named(pugi::xml_node top, std::string_view name);

// The text of first_element_named(node, name), trimmed of Unicode white space; empty when there is
// no such element or it has no text. The signature verifier reads its values this way.
std::string find_element_text(pugi::xml_node node, std::string_view name);

// The value of the attribute written `name` without a prefix; nullopt when absent.
std::optional<std::string_view> plain_attribute(pugi::xml_node node, std::string_view name);

// Every element with local name `name` under `top` (top included), in document order.
std::vector<pugi::xml_node> elements_named(pugi::xml_node top, std::string_view name);

// The first n Unicode scalar values of the text (all of it when shorter).
std::string truncate_chars(std::string_view text, std::size_t n);

// ---- Sessions -------------------------------------------------------------------------------

inline constexpr std::uint64_t kSourceLimit = 67108864;       // 64 MiB
inline constexpr std::uint64_t kMaxPackageEntries = 10000;
inline constexpr std::uint64_t kExpansionBudget = 134217728;  // 128 MiB
inline constexpr std::size_t kMaxPages = 1000;
inline constexpr std::size_t kMaxSessionName = 255;

// One part's bytes, shared read-only.
using PartBlock = std::shared_ptr<const std::string>;
// Canonical part name -> bytes, ordered by the bytes of the name.
using PartMap = std::map<std::string, PartBlock, std::less<>>;

struct DocumentEntry {
  std::uint64_t index = 0;
  std::string path;  // canonical name of the document's root part
  std::string title;
  std::vector<std::string> page_ids;
  DocumentPolicy policy;
};

struct SignatureListRef {
  std::uint64_t document_index = 0;
  std::string part;  // canonical part name; the part need not exist
};

// A session's private folder, removed with its content when the owner goes away.
class SessionFolder {
 public:
  SessionFolder() = default;
  explicit SessionFolder(std::filesystem::path path) : path_(std::move(path)) {}
  SessionFolder(SessionFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SessionFolder& operator=(SessionFolder&& other) noexcept;
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;
  ~SessionFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// What a package holds once read and checked: everything of a session but its identity and
// folder.
struct OfdPackage {
  std::string hash;  // SHA-256 of the source, lower-case hex
  std::uint64_t size = 0;
  std::vector<DocumentEntry> documents;
  std::vector<SignatureListRef> signature_lists;
  PartMap parts;
  std::uint64_t expanded_bytes = 0;
};

// One open package. Immutable once built; shared by reference between the sessions table and
// the requests that use it. Its folder goes when the last reference does.
struct DocumentSession {
  std::string id;    // UUID v4, lower-case hyphenated
  std::string hash;  // SHA-256 of the source, lower-case hex
  std::string name;  // at most 255 characters
  std::vector<DocumentEntry> documents;
  std::uint64_t size = 0;
  std::filesystem::path source_path;
  std::vector<SignatureListRef> signature_lists;
  SessionFolder folder;
  PartMap parts;
  std::uint64_t expanded_bytes = 0;
};

// An upload opened once, without following a link; the package is read from this descriptor.
class SourceFile {
 public:
  SourceFile() = default;
  SourceFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  SourceFile(SourceFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // Opens the path for reading with O_NOFOLLOW (a link gives ELOOP) and without blocking on a
  // FIFO; the error is the OS text.
  static base::Result<SourceFile> open(const std::filesystem::path& path);

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Checks and reads the bytes of a package (steps after the source is in memory). Nothing touches
// the file system.
base::Result<OfdPackage> read_ofd_package(std::string source);

// Reads the source from its descriptor (at most 64 MiB), checks the package and creates the
// session with its folder inside `sessions_folder`. A failure leaves nothing behind.
base::Result<std::shared_ptr<DocumentSession>> open_ofd_package(
    SourceFile source, std::string name, const std::filesystem::path& sessions_folder);
// The same, opening `source_path` first.
base::Result<std::shared_ptr<DocumentSession>> open_ofd_package(
    const std::filesystem::path& source_path, std::string name,
    const std::filesystem::path& sessions_folder);

// The bytes of a part, or "Missing OFD part <name>".
base::Result<PartBlock> read_package_part(const PartMap& parts, std::string_view name);
inline base::Result<PartBlock> read_package_part(const DocumentSession& session,
                                                 std::string_view name) {
  return read_package_part(session.parts, name);
}

// Random parts of a session.
base::Result<std::string> new_session_id();

// ---- Resources and package info -------------------------------------------------------------

struct MediaResource {
  std::string format;  // the MultiMedia's Format attribute as written
  PartBlock bytes;     // the media part, shared with the session
};

// Finds the media resource `resource_id` through the resource files of the document and, when a
// page id is given, of that page. Each distinct part is parsed once per lookup; with a cancel
// flag, the flag is looked at before each file ("操作已取消").
base::Result<MediaResource> read_document_resources(const DocumentSession& session,
                                                    std::uint64_t index,
                                                    const std::optional<std::string>& page_id,
                                                    std::string_view resource_id,
                                                    const CancelFlag& cancel = nullptr);

base::Json write_document_entry(const DocumentEntry& entry);
base::Json write_package_info(const DocumentSession& session);

}  // namespace ofd
