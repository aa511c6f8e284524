// Package paths and XML access: the shared rules every reader of package content follows.
#include "packages/ofd-host/native/src/document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/utf8.hpp"

namespace ofd {

namespace {

constexpr const char* kInvalidPath = "Invalid package resource path";

// ---- the tree budget -----------------------------------------------------------------------

// What the parse running on this thread has allocated and may allocate; null outside a parse.
struct TreeBudget {
  // Stays at or below `limit`, so `limit - used` in allocate_xml cannot wrap around.
  std::size_t used = 0;
  std::size_t limit = 0;
};
// Points at the innermost BudgetScope of this thread. While it is null, allocate_xml is a plain
// malloc with no counting.
thread_local TreeBudget* t_tree_budget = nullptr;
// Bytes allocated by all parses running now.
std::atomic<std::size_t> g_tree_bytes_in_parses{0};

// Refuses by returning null, which the reader reports as out of memory; parse_xml_part then turns
// that into an ordinary error.
void* allocate_xml(std::size_t size) {
  if (TreeBudget* budget = t_tree_budget) {
    // Compares with what is left instead of adding, so a huge `size` cannot overflow. With a limit
    // of 100 and 90 used, a request for 20 fails because 20 > 10.
    if (size > budget->limit - budget->used) return nullptr;
    // Reserves first and checks afterwards: two threads that each read the total before adding
    // could together pass the shared limit. A refused request takes its reservation back.
    const std::size_t before = g_tree_bytes_in_parses.fetch_add(size, std::memory_order_relaxed);
    if (before + size > kXmlTreeBudgetShared) {
      g_tree_bytes_in_parses.fetch_sub(size, std::memory_order_relaxed);
      return nullptr;
    }
    // Grows only once both limits have passed, so it equals this scope's share of the global
    // counter, which the destructor gives back.
    budget->used += size;
  }
  return std::malloc(size);
}

// Gives nothing back to a budget: `used` counts what a parse has allocated in total, not what is
// live. A tree may also be freed when no budget is active.
void deallocate_xml(void* block) { std::free(block); }

// Set before main, while no other thread can be using the reader. The functions allocate
// as the reader's own defaults do, so trees made either way are freed alike.
[[maybe_unused]] const bool kXmlAllocatorInstalled = [] {
  pugi::set_memory_management_functions(&allocate_xml, &deallocate_xml);
  return true;
}();

// Counts this thread's allocations against a budget for as long as it lives.
class BudgetScope {
 public:
  // Scopes may nest. The inner one counts against its own limit alone, and the outer one is
  // remembered so that it can resume.
  explicit BudgetScope(std::size_t limit) : budget_{0, limit}, outer_(t_tree_budget) { t_tree_budget = &budget_; }
  ~BudgetScope() {
    t_tree_budget = outer_;
    // The shared total covers running parses only; a finished tree stops counting here even though
    // it may live on.
    g_tree_bytes_in_parses.fetch_sub(budget_.used, std::memory_order_relaxed);
  }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  TreeBudget budget_;
  TreeBudget* outer_;
};

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Split at every "/", each piece passed to `fn` (empty pieces included).
template <class Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  // "a//b" gives "a", "" and "b"; an empty text gives one empty piece, and a trailing "/" gives an
  // empty last piece.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// ---- XML checks the reader itself does not make -------------------------------------------

bool is_xml_char(std::uint32_t cp) {
  // The Char rule of XML 1.0: surrogates, U+FFFE, U+FFFF and control characters other than tab,
  // line feed and carriage return are out.
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Length of a valid reference at text[pos] == '&' (through its ';'), or 0. Only the five
// predefined entities and character references exist without a DTD.
std::size_t reference_length(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find(';', pos);
  // A ';' more than 16 bytes after the '&' counts as missing, so a stray '&' is not matched with a
  // distant semicolon.
  if (end == std::string_view::npos || end - pos > 16) return 0;
  const std::string_view body = text.substr(pos + 1, end - pos - 1);
  if (body == "amp" || body == "lt" || body == "gt" || body == "quot" || body == "apos") {
    return end - pos + 1;
  }
  if (body.size() < 2 || body[0] != '#') return 0;
  // Only a lower-case 'x' marks hexadecimal. In "&#X41;" the 'X' is read as a decimal digit and
  // refused below.
  const bool hex = body[1] == 'x';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return 0;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    // Checked after each digit, so the next step starts from at most 0x10FFFF and cannot overflow
    // 32 bits, however many digits follow.
    if (value > 0x10FFFF) return 0;
  }
  // For "&#65;" the ';' is 4 bytes after the '&', so the length is 5. "&#0;" parses as a number
  // but names no XML character.
  return is_xml_char(value) ? end - pos + 1 : 0;
}

// Every "&" outside comments, CDATA sections and processing instructions must start a valid
// reference: the XML reader leaves unknown references in the text instead of refusing them.
std::optional<std::string> check_references(std::string_view text) {
  std::size_t pos = 0;
  // Moves `pos` past the next `close`, or to the end of the text when there is none, which ends
  // the main loop.
  auto skip_to = [&](std::string_view close) {
    const std::size_t at = text.find(close, pos);
    pos = at == std::string_view::npos ? text.size() : at + close.size();
  };
  while (pos < text.size()) {
    const std::size_t next = text.find_first_of("<&", pos);
    if (next == std::string_view::npos) break;
    pos = next;
    if (text[pos] == '&') {
      const std::size_t len = reference_length(text, pos);
      if (len == 0) return "invalid character or entity reference at offset " + std::to_string(pos);
      pos += len;
    } else if (text.substr(pos, 4) == "<!--") {
      // The opener is passed before the search, so the dashes of "<!-->" cannot serve as part of
      // the closing "-->".
      pos += 4;
      skip_to("-->");
    } else if (text.substr(pos, 9) == "<![CDATA[") {
      pos += 9;
      skip_to("]]>");
    } else if (text.substr(pos, 2) == "<?") {
      pos += 2;
      skip_to("?>");
    } else {
      // Steps over the '<' alone, so references inside the tag's attribute values are still
      // checked.
      ++pos;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Both views point into the parsed tree, so a binding must not outlive the document.
struct Binding {
  std::string_view prefix;
  std::string_view uri;
};

// Splits "p:l" into prefix and local name; false for a malformed qualified name.
bool split_qname(std::string_view name, std::string_view& prefix, std::string_view& local) {
  // "a:b" gives "a" and "b", and "b" gives an empty prefix; "a:", ":b" and "a:b:c" are malformed.
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    prefix = {};
    local = name;
    return !name.empty();
  }
  prefix = name.substr(0, colon);
  local = name.substr(colon + 1);
  return !prefix.empty() && !local.empty() && local.find(':') == std::string_view::npos;
}

std::optional<std::string_view> lookup(const std::vector<Binding>& bindings,
                                       std::string_view prefix) {
  // The prefix "xml" is bound without any declaration.
  if (prefix == "xml") return kXmlNamespace;
  // Searches from the newest binding back, so an inner declaration hides an outer one of the same
  // prefix.
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (it->prefix == prefix) return it->uri;
  }
  return std::nullopt;
}

// Opens one element's scope: namespace declarations, bound prefixes, unique attributes.
std::optional<std::string> enter_element(pugi::xml_node element, std::vector<Binding>& bindings) {
  std::string_view prefix, local;
  const std::string_view name = element.name();
  if (!split_qname(name, prefix, local)) {
    return "invalid element name '" + std::string(name) + "'";
  }
  // Declarations are collected in a pass of their own because they also cover the element's own
  // name and attributes written before them, as in <a:b a:c="1" xmlns:a="u">.
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view an = a.name();
    if (an.substr(0, 6) != "xmlns:") continue;
    const std::string_view declared = an.substr(6);
    const std::string_view uri = a.value();
    // A prefix cannot be bound to an empty URI, "xmlns" cannot be declared, and "xml" and its
    // namespace may only appear together: either one without the other is refused.
    if (declared.empty() || declared.find(':') != std::string_view::npos ||
        declared == "xmlns" || uri.empty() || (declared == "xml") != (uri == kXmlNamespace)) {
      return "invalid namespace declaration '" + std::string(an) + "'";
    }
    bindings.push_back({declared, uri});
  }
  if (!prefix.empty() && !lookup(bindings, prefix)) {
    return "unknown namespace prefix '" + std::string(prefix) + "'";
  }
  // Attribute names, expanded with their namespace, must be unique.
  std::vector<std::string> keys;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view an = a.name();
    if (an == "xmlns" || an.substr(0, 6) == "xmlns:") {
      // The leading \x01 keeps declarations apart from unprefixed attributes, whose keys begin
      // with a zero byte. A repeated declaration still shows up as a duplicate.
      keys.push_back("\x01" + std::string(an));
      continue;
    }
    std::string_view ap, al;
    if (!split_qname(an, ap, al)) return "invalid attribute name '" + std::string(an) + "'";
    std::string key;
    // An attribute without a prefix has no namespace, so the default "xmlns" is not applied to it.
    if (!ap.empty()) {
      auto uri = lookup(bindings, ap);
      if (!uri) return "unknown namespace prefix '" + std::string(ap) + "'";
      key.append(*uri);
    }
    // The zero byte separates URI from local name, so "ab" + "c" and "a" + "bc" differ. With
    // prefixes a and b bound to one URI, a:x and b:x get the same key and are refused.
    key.push_back('\0');
    key.append(al);
    keys.push_back(std::move(key));
  }
  // Sorting puts equal keys side by side, which avoids comparing each attribute with every other.
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return "duplicate attribute in element '" + std::string(name) + "'";
  }
  return std::nullopt;
}

// One root element, nothing but white space beside it, and namespaces that resolve.
std::optional<std::string> check_tree(const pugi::xml_document& doc) {
  // The reader runs in fragment mode, which accepts several roots, none at all, or text at the top
  // level, so these are refused here. Comments and processing instructions beside the root are
  // allowed.
  std::size_t roots = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      ++roots;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      if (!base::trim_unicode(n.value()).empty()) return "text outside the root element";
    }
  }
  if (roots != 1) return roots == 0 ? "no root element" : "more than one root element";

  std::vector<Binding> bindings;
  // One entry for each open element: the number of bindings before it was entered. Cutting
  // `bindings` back to it on leaving drops exactly that element's declarations.
  std::vector<std::size_t> marks;
  pugi::xml_node node = root_element(doc);
  const pugi::xml_node top = node;
  // Walks by parent and sibling links instead of recursion, so deep nesting does not use up the
  // call stack.
  while (node) {
    marks.push_back(bindings.size());
    if (auto error = enter_element(node, bindings)) return error;
    // Descend to the first child element, else leave elements until one has a next sibling.
    pugi::xml_node next = node.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
    // Each turn closes the scope of `node`. In <r><b/><c/></r>, leaving b finds c; leaving c finds
    // no sibling, so the next turn closes r and ends the walk.
    while (!next) {
      bindings.resize(marks.back());
      marks.pop_back();
      if (node == top) return std::nullopt;
      for (pugi::xml_node s = node.next_sibling(); s; s = s.next_sibling()) {
        if (s.type() == pugi::node_element) {
          next = s;
          break;
        }
      }
      if (!next) node = node.parent();
    }
    node = next;
  }
  return std::nullopt;
}

}  // namespace

// From base "Doc_0/Document.xml", "../Res/a.png" gives "Res/a.png" and "Res/a.png" gives
// "Doc_0/Res/a.png"; "/Res/a.png" ignores the base.
base::Result<std::string> resolve_package_path(std::string_view base, std::string_view reference) {
  if (reference.empty()) return base::fail(kInvalidPath);
  // The whole reference is checked before it is split, and utf8_next moves `pos` forward.
  // Ill-formed UTF-8, ':', '\' and control characters are refused anywhere in it.
  for (std::size_t pos = 0; pos < reference.size();) {
    auto cp = base::utf8_next(reference, pos);
    if (!cp || *cp == U':' || *cp == U'\\' || is_control(*cp)) return base::fail(kInvalidPath);
  }

  std::vector<std::string_view> components;
  if (reference.front() != '/') {
    const std::size_t last = base.rfind('/');
    if (last != std::string_view::npos) {
      // The last piece of the base is its file name and is dropped. The other pieces are taken as
      // they stand, so the base must already be canonical.
      for_each_piece(base.substr(0, last), [&](std::string_view piece) {
        components.push_back(piece);
      });
    }
  }
  // The callback cannot stop the walk, so this flag makes it ignore the remaining pieces. A path
  // that climbs above the root fails even if later pieces would lead back in.
  bool escapes = false;
  for_each_piece(reference, [&](std::string_view piece) {
    if (escapes || piece.empty() || piece == ".") return;
    if (piece == "..") {
      if (components.empty()) {
        escapes = true;
      } else {
        components.pop_back();
      }
      return;
    }
    components.push_back(piece);
  });
  if (escapes) return base::fail("Resource path escapes the package");

  // May end up empty without an error: "/" names the package root itself.
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(components[i]);
  }
  return out;
}

base::Result<XmlPart> parse_xml_part(std::string_view bytes, std::size_t tree_budget) {
  if (!base::utf8_valid(bytes)) return base::fail("Native verification requires UTF-8 OFD XML");
  // A search of the raw bytes, so these strings are refused even inside a comment or a CDATA
  // section.
  if (bytes.find("<!DOCTYPE") != std::string_view::npos ||
      bytes.find("<!ENTITY") != std::string_view::npos) {
    return base::fail("DTD/entity declarations are forbidden");
  }
  auto doc = std::make_shared<pugi::xml_document>();
  // Comments and white-space text stay in the tree as nodes, which decides what element_text sees
  // as the first child. Fragment mode leaves the check for a single root to check_tree.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                pugi::parse_ws_pcdata | pugi::parse_fragment;
  pugi::xml_parse_result parsed;
  {
    // load_buffer copies the text, so its size is added to the allowance. The block ends the scope
    // right after the parse, releasing the shared budget before the checks below.
    BudgetScope budget(bytes.size() + tree_budget);
    parsed = doc->load_buffer(bytes.data(), bytes.size(), kOptions, pugi::encoding_utf8);
  }
  if (!parsed) {
    return base::fail(std::string("XML error: ") + parsed.description() + " at offset " +
                      std::to_string(parsed.offset));
  }
  // Works on the original bytes, because in the tree valid references are already replaced by
  // their characters.
  if (auto error = check_references(bytes)) return base::fail("XML error: " + *error);
  if (auto error = check_tree(*doc)) return base::fail("XML error: " + *error);
  return XmlPart(std::move(doc));
}

pugi::xml_node root_element(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) return n;
  }
  return {};
}

std::string_view local_name(pugi::xml_node node) {
  const std::string_view name = node.name();
  // Returns a view into the tree, valid only while the document lives: "ofd:Page" gives "Page".
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_element(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

std::optional<std::string> element_text(pugi::xml_node node) {
  auto is_text = [](pugi::xml_node n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
  };
  // Only the first child is looked at: <a>x<!-- -->y</a> gives "x", while <a><!-- -->x</a> gives
  // nullopt because the comment comes first.
  const pugi::xml_node c = node.first_child();
  if (!c || !is_text(c)) return std::nullopt;
  return std::string(c.value());
}

namespace {

// The element's text trimmed of Unicode white space; empty for no element or no text.
std::string trimmed_element_text(pugi::xml_node node) {
  if (!node) return {};
  auto text = element_text(node);
  return text ? std::string(base::trim_unicode(*text)) : std::string();
}

}  // namespace

// Looks at direct children only, where find_element_text searches the whole subtree. An absent
// child and a blank one give the same empty string.
std::string find_child_element(pugi::xml_node node, std::string_view name) {
  return trimmed_element_text(child_element(node, name));
}

// Visits nodes in document order by following links, without recursion.
pugi::xml_node first_element_named(pugi::xml_node top, std::string_view name) {
  if (!top) return {};
  pugi::xml_node node = top;
  for (;;) {
    if (node.type() == pugi::node_element && local_name(node) == name) return node;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    // Back at `top` the subtree is exhausted; stopping here keeps the walk from running into the
    // siblings of `top`.
    if (node == top) return {};
    node = node.next_sibling();
  }
}

// The first match decides: when its text is blank the result is empty, even if a later element of
// that name has text.
std::string find_element_text(pugi::xml_node node, std::string_view name) {
  return trimmed_element_text(first_element_named(node, name));
}

std::optional<std::string_view> plain_attribute(pugi::xml_node node, std::string_view name) {
  // Compares the name as written, so "ofd:ID" does not match "ID". The returned view lives as long
  // as the tree.
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (std::string_view(a.name()) == name) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::vector<pugi::xml_node> elements_named(pugi::xml_node top, std::string_view name) {
  std::vector<pugi::xml_node> out;
  if (!top) return out;
  pugi::xml_node node = top;
  for (;;) {
    if (node.type() == pugi::node_element && local_name(node) == name) out.push_back(node);
    // Goes down into a matching element too, so matches nested inside one another are all listed.
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != top && !node.next_sibling()) node = node.parent();
    if (node == top) return out;
    node = node.next_sibling();
  }
}

// Cuts between characters, never inside a well-formed one: the first 2 characters of "héllo" take
// 3 bytes.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    if (!base::utf8_next(text, pos)) ++pos;  // an ill-formed byte counts as one character
  }
  return std::string(text.substr(0, pos));
}

base::Result<PartBlock> read_package_part(const PartMap& parts, std::string_view name) {
  auto it = parts.find(name);
  if (it == parts.end()) return base::fail("Missing OFD part " + std::string(name));
  // Copies the shared pointer, not the bytes, so the block stays valid even if the map goes away
  // first.
  return it->second;
}

// ---- Session folder and source file --------------------------------------------------------

SessionFolder& SessionFolder::operator=(SessionFolder&& other) noexcept {
  // Without this test, a self-move would hand the folder to `gone` and delete it.
  if (this != &other) {
    // Takes over the old folder and removes it at the end of this block, once the new path is in
    // place.
    SessionFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SessionFolder::~SessionFolder() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the
  // failure is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak. The test is >= 0 because 0 is
    // a valid descriptor and -1 means none.
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 behind so that the destructor of `other` does not close the descriptor a second
    // time.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<SourceFile> SourceFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    return base::fail(base::os_error_text(err), err);
  }
  // From here the SourceFile owns the descriptor and closes it.
  return SourceFile(fd, path);
}

}  // namespace ofd
