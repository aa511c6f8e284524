// The OFD package reader: source limits, ZIP entries unpacked into memory within the expansion
// budget, the documents of OFD.xml with their pages, titles and permissions, and the session.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zip.h>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "packages/ofd-host/native/src/document.hpp"

namespace ofd {

namespace {

// The text belongs to the error object, so it is copied into a string here, before the callers
// release the error with zip_error_fini.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Gives refusals made in this file the wording libzip uses for the same code. ZIP_ER_ENCRNOTSUPP,
// for one, reads "Encryption method not supported", which the tests compare literally.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An archive opened over a buffer the caller keeps alive.
class ZipView {
 public:
  ZipView() = default;
  ZipView(const ZipView&) = delete;
  ZipView& operator=(const ZipView&) = delete;
  ~ZipView() {
    // The archive is only read, so it is discarded rather than closed. This also releases the
    // source it took over, but not the caller's buffer.
    if (archive_ != nullptr) zip_discard(archive_);
  }

  base::Status open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The zero tells libzip not to free the buffer. It reads from these bytes for as long as the
    // archive is open, so they must outlive this object.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
      std::string text = zip_error_text(&error);
      zip_error_fini(&error);
      return base::fail(text);
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
      // A successful open hands the source to the archive. After a failed one it still belongs to
      // this function and would leak without this call.
      zip_source_free(source);
      std::string text = zip_error_text(&error);
      zip_error_fini(&error);
      return base::fail(text);
    }
    zip_error_fini(&error);
    return {};
  }

  zip_t* get() const { return archive_; }
  // Needs a successful open() first, because the text is taken from the archive handle.
  std::string error_text() const { return zip_strerror(archive_); }

 private:
  zip_t* archive_ = nullptr;
};

// Closes an opened entry on every way out of the loop body in unpack_parts, including its early
// returns, and so before the archive itself is discarded.
class ZipEntry {
 public:
  explicit ZipEntry(zip_file_t* file) : file_(file) {}
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;
  ~ZipEntry() {
    if (file_ != nullptr) zip_fclose(file_);
  }
  zip_file_t* get() const { return file_; }

 private:
  zip_file_t* file_;
};

// Reads the entry's data, at most `cap` bytes; the reader checks the CRC when it reaches the end.
base::Result<std::string> read_entry(zip_file_t* file, std::uint64_t declared, std::uint64_t cap) {
  // The declared size is read straight into place; anything past it goes through a small
  // buffer, so an honest entry costs exactly its size.
  std::string data;
  // Bounds the first allocation by the cap, whatever size the directory record claims.
  const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(declared, cap));
  std::size_t filled = 0;
  base::Status status;
  // Sizes the string without zero-filling it first. The lambda can only return the length to keep,
  // so a read error leaves through `status`, which is checked right after.
  data.resize_and_overwrite(expected, [&](char* out, std::size_t size) {
    while (filled < size) {
      const zip_int64_t n = zip_fread(file, out + filled, size - filled);
      if (n < 0) {
        status = base::fail(zip_file_strerror(file));
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  });
  if (!status) return std::unexpected(status.error());
  if (filled < expected) return data;  // ended early; the caller compares with the declared size

  char chunk[65536];
  // Runs even when the declared size was filled exactly: that extra read lets libzip reach the end
  // of the data and check the CRC. An honest entry gets 0 here and stops. One with more data keeps
  // growing up to `cap`, where the caller sees that it is too large.
  while (data.size() < cap) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, cap - data.size()));
    const zip_int64_t n = zip_fread(file, chunk, want);
    if (n < 0) return base::fail(zip_file_strerror(file));
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

// ---- Raw entry names ------------------------------------------------------------------------
// The ZIP reader hands out names as C strings, with a NUL byte shown as a space, so a name
// holding one would name another part than the archive says. The central directory is walked here for
// the names as stored; the walk must agree with the reader entry by entry.

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  // ZIP fields are little-endian: the bytes 50 4B 01 02 give 0x02014b50. The cast through unsigned
  // char keeps bytes from 0x80 up from being sign-extended. The caller makes sure that `width`
  // bytes exist at `at`.
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

bool has_signature(std::string_view bytes, std::uint64_t at, std::uint32_t signature) {
  return at + 4 <= bytes.size() && le(bytes, static_cast<std::size_t>(at), 4) == signature;
}

// The names of the central directory that the end record at `eocd` describes.
std::optional<std::vector<std::string_view>> walk_directory(std::string_view zip, std::size_t eocd) {
  // In the end record the total entry count is at offset 10 and the directory's offset at 16. A
  // field filled with ones means that the real value is in the ZIP64 record.
  std::uint64_t count = le(zip, eocd + 10, 2);
  std::uint64_t offset = le(zip, eocd + 16, 4);
  if (count == 0xFFFF || offset == 0xFFFFFFFF) {
    // ZIP64: the locator sits right before the end record and points at the ZIP64 record.
    if (eocd < 20 || !has_signature(zip, eocd - 20, 0x07064b50)) return std::nullopt;
    // The locator is 20 bytes long and holds the ZIP64 record's position at offset 8. That record
    // has the entry count at 32 and the directory offset at 48, each eight bytes wide.
    const std::uint64_t record = le(zip, eocd - 20 + 8, 8);
    if (!has_signature(zip, record, 0x06064b50) || record + 56 > zip.size()) return std::nullopt;
    count = le(zip, static_cast<std::size_t>(record) + 32, 8);
    offset = le(zip, static_cast<std::size_t>(record) + 48, 8);
  }
  std::vector<std::string_view> names;
  std::uint64_t pos = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > zip.size() || !has_signature(zip, pos, 0x02014b50)) return std::nullopt;
    const auto at = static_cast<std::size_t>(pos);
    const std::uint64_t name_length = le(zip, at + 28, 2);
    // A directory record is 46 fixed bytes, then name, extra field and comment. With lengths 10, 4
    // and 0, `rest` is 14 and the next record starts 60 bytes further on.
    const std::uint64_t rest = name_length + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    if (pos + 46 + rest > zip.size()) return std::nullopt;
    // The names are views into the archive bytes, with any NUL kept, so they are valid no longer
    // than the source buffer.
    names.push_back(zip.substr(at + 46, static_cast<std::size_t>(name_length)));
    pos += 46 + rest;
  }
  return names;
}

// The reader's raw name against the stored one; the reader shows a NUL byte as a space.
bool same_name(std::string_view seen, std::string_view stored) {
  if (seen.size() != stored.size()) return false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != stored[i] && !(stored[i] == '\0' && seen[i] == ' ')) return false;
  }
  return true;
}

// The stored names, in directory order, from the end record whose directory matches what the
// reader found; nullopt when none does.
std::optional<std::vector<std::string_view>> raw_entry_names(std::string_view zip, zip_t* archive,
                                                             std::uint64_t count) {
  if (zip.size() < 22) return std::nullopt;
  // An end record is 22 bytes plus a comment of at most 65535, so it can't start earlier than
  // this. In a 100000-byte archive the search stops at offset 34443.
  const std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  // Searches backwards from the last possible position. The loop has no condition of its own
  // because `eocd` is unsigned: the test against `lowest` comes before the decrement, so it can't
  // wrap below zero.
  for (std::size_t eocd = zip.size() - 22;; --eocd) {
    if (has_signature(zip, eocd, 0x06054b50)) {
      auto names = walk_directory(zip, eocd);
      // A signature alone proves little, since a comment may contain the same four bytes. A
      // candidate counts when it yields as many names as libzip found and each one matches at the
      // same index; otherwise the search goes on.
      bool agrees = names && names->size() == count;
      for (std::uint64_t i = 0; agrees && i < count; ++i) {
        const char* seen = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
        const std::string_view stored = (*names)[static_cast<std::size_t>(i)];
        agrees = seen != nullptr && same_name(seen, stored);
      }
      if (agrees) return names;
    }
    if (eocd == lowest) return std::nullopt;
  }
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

base::Result<XmlPart> read_xml(const PartMap& parts, std::string_view name) {
  auto bytes = read_package_part(parts, name);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_xml_part(**bytes);
}

// The first Version child of Versions whose Current, trimmed, is "true" or "1".
pugi::xml_node find_current_version(pugi::xml_node versions) {
  // Non-element nodes and versions without a Current attribute are passed over. With no match the
  // empty node tests false, and read_document stays with the DocRoot of the body.
  for (pugi::xml_node c = versions.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_name(c) != "Version") continue;
    if (auto current = plain_attribute(c, "Current")) {
      const std::string_view trimmed = base::trim_unicode(*current);
      if (trimmed == "true" || trimmed == "1") return c;
    }
  }
  return {};
}

base::Result<DocumentEntry> read_document(const PartMap& parts, pugi::xml_node body,
                                          std::uint64_t index) {
  // The body's DocRoot must resolve even when a current version replaces it below, so a bad one
  // fails the document either way.
  auto path = resolve_package_path("OFD.xml", find_child_element(body, "DocRoot"));
  if (!path) return std::unexpected(path.error());

  if (pugi::xml_node versions = child_element(body, "Versions")) {
    if (pugi::xml_node current = find_current_version(versions)) {
      auto version_part =
          resolve_package_path("OFD.xml", plain_attribute(current, "BaseLoc").value_or(""));
      if (!version_part) return std::unexpected(version_part.error());
      auto version = read_xml(parts, *version_part);
      if (!version) return std::unexpected(version.error());
      // This DocRoot is read from the version part, so that part's path is the base here, not
      // OFD.xml.
      auto root = resolve_package_path(
          *version_part, find_child_element(root_element(**version), "DocRoot"));
      if (!root) return std::unexpected(root.error());
      path = std::move(root);
    }
  }

  auto doc = read_xml(parts, *path);
  if (!doc) return std::unexpected(doc.error());
  // pugixml nodes are handles into the parsed tree, so `doc` has to stay alive until the
  // permissions at the end have been read.
  const pugi::xml_node doc_root = root_element(**doc);
  const pugi::xml_node pages = child_element(doc_root, "Pages");
  if (!pages) return base::fail("Document has no page list");

  DocumentEntry entry;
  entry.index = index;
  entry.path = std::move(*path);
  for (pugi::xml_node c = pages.first_child(); c; c = c.next_sibling()) {
    // Direct children count, nothing deeper: a Page inside a Group under Pages is not seen, and a
    // list of nothing else fails as empty.
    if (c.type() != pugi::node_element || local_name(c) != "Page") continue;
    // Tested before the page is added, so exactly kMaxPages pages pass and the next one fails
    // without the list growing further.
    if (entry.page_ids.size() == kMaxPages) return base::fail("Invalid OFD page count");
    // A page without an ID is kept as an empty string, so that positions in the list still match
    // the order of the pages.
    entry.page_ids.emplace_back(plain_attribute(c, "ID").value_or(""));
  }
  if (entry.page_ids.empty()) return base::fail("Invalid OFD page count");

  if (pugi::xml_node info = child_element(body, "DocInfo")) {
    entry.title = find_child_element(info, "Title");
  }
  // Called even without a Permissions element, with an empty node, which leaves the defaults to
  // parse_permissions.
  auto policy = parse_permissions(child_element(doc_root, "Permissions"));
  if (!policy) return std::unexpected(policy.error());
  entry.policy = *policy;
  return entry;
}

// Unpacks every entry into the part map within the expansion budget.
base::Status unpack_parts(std::string_view source, OfdPackage& package) {
  ZipView zip;
  if (auto opened = zip.open(source); !opened) return opened;

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return base::fail(zip.error_text());
  // Directory entries count towards this limit too. It is checked before any entry is opened or
  // unpacked.
  if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) {
    return base::fail("Too many OFD parts");
  }
  // Index i means the same entry here and in libzip, because the names were matched one by one.
  // The NUL check below relies on that.
  const auto stored_names = raw_entry_names(source, zip.get(), static_cast<std::uint64_t>(count));
  if (!stored_names) return base::fail(zip_error_text(ZIP_ER_INCONS));

  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Strict decoding takes a name as UTF-8 if the entry is flagged so and as code page 437
    // otherwise, without guessing. The call for the name below uses the same flag.
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_STRICT, &st) != 0) {
      return base::fail(zip.error_text());
    }
    // Stored and deflated entries only, never encrypted ones.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return base::fail(zip_error_text(ZIP_ER_ENCRNOTSUPP));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      return base::fail(zip_error_text(ZIP_ER_COMPNOTSUPP));
    }
    zip_file_t* opened = zip_fopen_index(zip.get(), i, 0);
    if (opened == nullptr) return base::fail(zip.error_text());
    ZipEntry entry(opened);

    const char* raw_name = zip_get_name(zip.get(), i, ZIP_FL_ENC_STRICT);
    if (raw_name == nullptr) return base::fail(zip.error_text());
    const std::string_view name = raw_name;
    // Must look at the stored name, as libzip's own shows the NUL as a space. It comes before the
    // directory test, so that a directory name with a NUL is refused as well.
    if ((*stored_names)[i].find('\0') != std::string_view::npos) {
      return base::fail("Invalid package resource path");
    }
    if (is_directory_name(name)) continue;

    auto canonical = resolve_package_path("", name);
    if (!canonical) return std::unexpected(canonical.error());
    // A name is refused rather than normalised, so "Doc_0/./x.xml" can't become a second spelling
    // of "Doc_0/x.xml". What passes serves unchanged as the key in the part map.
    if (*canonical != name || package.parts.contains(name)) {
      return base::fail("Non-canonical or duplicate OFD part");
    }

    // Can't wrap: `total` grows only by sizes that were checked against what remained.
    const std::uint64_t remaining = kExpansionBudget - total;
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > remaining) return base::fail("OFD expansion budget exceeded");
    // The extra byte tells an exact fit from an overflow. With 10 bytes remaining the cap is 11:
    // an entry of 10 passes, and one of 50 stops at 11 and is refused below.
    auto data = read_entry(entry.get(), declared, remaining + 1);
    if (!data) return std::unexpected(data.error());
    if (data->size() > remaining) return base::fail("OFD expansion budget exceeded");
    // The entry must hold what its directory record says, not more and not less.
    if ((st.valid & ZIP_STAT_SIZE) && data->size() != declared) {
      return base::fail(zip_error_text(ZIP_ER_INCONS));
    }
    total += data->size();
    package.parts.emplace(std::string(name), std::make_shared<const std::string>(std::move(*data)));
  }
  package.expanded_bytes = total;
  return {};
}

base::Status read_documents(OfdPackage& package) {
  auto ofd = read_xml(package.parts, "OFD.xml");
  if (!ofd) return std::unexpected(ofd.error());
  const pugi::xml_node root = root_element(**ofd);
  // Compares the local name, so the namespace prefix is free: "x:OFD" passes as well.
  if (local_name(root) != "OFD") return base::fail("Not an OFD document");

  std::uint64_t index = 0;
  for (pugi::xml_node body = root.first_child(); body; body = body.next_sibling()) {
    if (body.type() != pugi::node_element || local_name(body) != "DocBody") continue;
    auto entry = read_document(package.parts, body, index);
    if (!entry) return std::unexpected(entry.error());
    package.documents.push_back(std::move(*entry));
    // The path is resolved but the part is not looked up, so a list naming an absent part doesn't
    // stop the package from opening.
    const std::string signatures = find_child_element(body, "Signatures");
    if (!signatures.empty()) {
      auto part = resolve_package_path("OFD.xml", signatures);
      if (!part) return std::unexpected(part.error());
      package.signature_lists.push_back({index, std::move(*part)});
    }
    // Advanced after both uses, so the index equals the document's position in `documents` and
    // ties a signature list to its body. Bodies without signatures leave gaps in the lists'
    // indices.
    ++index;
  }
  if (package.documents.empty()) return base::fail("OFD has no document bodies");
  return {};
}

// Reads the whole descriptor from its start, refusing more than `limit` bytes.
base::Result<std::string> read_source(int fd, std::uint64_t size, std::uint64_t limit) {
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer always grows before the next read, because a read of zero bytes would return 0
    // and look like the end of the file. A file of exactly `limit` bytes gets room for one more,
    // reads 0 and is accepted.
    if (filled == bytes.size()) {
      // The file may have grown since it was measured: read on, one byte past the limit.
      if (filled > limit) return base::fail("OFD source exceeds 64 MiB");
      bytes.resize(std::min<std::size_t>(filled + 65536, static_cast<std::size_t>(limit) + 1));
    }
    const ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                              static_cast<off_t>(filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since building the text may change errno.
      const int err = errno;
      return base::fail(base::os_error_text(err), err);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return base::fail("OFD source exceeds 64 MiB");
  // Cuts off the unused tail of the buffer, so that the size and hash taken later cover the file's
  // bytes alone.
  bytes.resize(filled);
  return bytes;
}

constexpr std::string_view kFolderAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// "ofd-session-" + six random letters or digits, created exclusively (0700).
base::Result<SessionFolder> create_session_folder(const std::filesystem::path& sessions_folder) {
  // mkdir itself is the test for a free name: EEXIST leads to a new draw, and any other error ends
  // the loop.
  for (;;) {
    std::string name = "ofd-session-";
    // The prefix has 12 characters and the random part 6. Bytes may be rejected below, so another
    // 16 are drawn if one batch doesn't fill the name.
    while (name.size() < 18) {
      auto bytes = base::random_bytes(16);
      if (!bytes) return std::unexpected(bytes.error());
      for (std::uint8_t b : *bytes) {
        // 248 = 4 * 62: values above it would favour the first letters.
        if (b < 248 && name.size() < 18) name.push_back(kFolderAlphabet[b % 62]);
      }
    }
    const std::filesystem::path path = sessions_folder / name;
    if (::mkdir(path.c_str(), 0700) == 0) return SessionFolder(path);
    if (errno != EEXIST) {
      const int err = errno;
      return base::fail(base::os_error_text(err), err);
    }
  }
}

}  // namespace

// Forms a version 4 UUID from 16 random bytes. The high half of byte 6 becomes 4 (0xAB turns into
// 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF). Dashes split the 32 hex
// digits 8-4-4-4-12, 36 characters in total.
base::Result<std::string> new_session_id() {
  auto bytes = base::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  auto& b = *bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = base::hex_lower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

base::Result<OfdPackage> read_ofd_package(std::string source) {
  OfdPackage package;
  package.size = source.size();
  package.hash = base::sha256_hex(source);
  // Size and hash are taken above because the source is dropped once it is unpacked. The parts
  // hold their own copies, and the archive reading from the buffer is closed when unpack_parts
  // returns.
  if (auto unpacked = unpack_parts(source, package); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  // Only the parts stay.
  std::string().swap(source);
  if (auto read = read_documents(package); !read) return std::unexpected(read.error());
  return package;
}

base::Result<std::shared_ptr<DocumentSession>> open_ofd_package(
    SourceFile source, std::string name, const std::filesystem::path& sessions_folder) {
  struct stat st {};
  // Measures the open descriptor, not the path, so the size belongs to the same file that is then
  // read, even if the path is replaced meanwhile.
  if (::fstat(source.fd(), &st) != 0) {
    const int err = errno;
    return base::fail(base::os_error_text(err), err);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kSourceLimit) {
    return base::fail("OFD source exceeds 64 MiB");
  }
  auto bytes = read_source(source.fd(), static_cast<std::uint64_t>(st.st_size), kSourceLimit);
  if (!bytes) return std::unexpected(bytes.error());

  auto package = read_ofd_package(std::move(*bytes));
  if (!package) return std::unexpected(package.error());

  // Created only after the package has been accepted, so that a refused file leaves no folder
  // behind.
  auto folder = create_session_folder(sessions_folder);
  if (!folder) return std::unexpected(folder.error());
  auto id = new_session_id();
  if (!id) return std::unexpected(id.error());

  auto session = std::make_shared<DocumentSession>();
  session->id = std::move(*id);
  session->hash = std::move(package->hash);
  session->name = truncate_chars(name, kMaxSessionName);
  session->documents = std::move(package->documents);
  session->size = package->size;
  session->source_path = source.path();
  session->signature_lists = std::move(package->signature_lists);
  session->folder = std::move(*folder);
  session->parts = std::move(package->parts);
  session->expanded_bytes = package->expanded_bytes;
  return session;
}

base::Result<std::shared_ptr<DocumentSession>> open_ofd_package(
    const std::filesystem::path& source_path, std::string name,
    const std::filesystem::path& sessions_folder) {
  // A symbolic link is refused at this point with ELOOP, as the tests show.
  auto source = SourceFile::open(source_path);
  if (!source) return std::unexpected(source.error());
  return open_ofd_package(std::move(*source), std::move(name), sessions_folder);
}

}  // namespace ofd
