// Package paths and XML access.
#include "packages/ofd-host/native/src/document.hpp"

#include <gtest/gtest.h>

namespace ofd {
namespace {

// Each row sets exactly one of `expected` and `error`. An empty `expected` is still a success: "/"
// resolves to the package root, written "", so the loop has to test for nullptr and not for
// emptiness.
struct PathCase {
  const char* base;
  const char* reference;
  const char* expected;  // nullptr: error
  const char* error;
};

// A relative reference starts from the base's folder, so the base's last segment goes first. With
// "Doc_0/Document.xml", "../a" drops Document.xml, then Doc_0, and gives "a"; a second ".." finds
// nothing left to drop and is an error. A leading "/" ignores the base.
TEST(PackagePaths, ResolveAgainstBase) {
  // Some literals are split, as in "a\x01" "b", because a hex escape takes every hex digit that
  // follows it and would swallow the b.
  const PathCase cases[] = {
      {"Doc_0/Document.xml", "Pages/Page_0/Content.xml", "Doc_0/Pages/Page_0/Content.xml", nullptr},
      {"Doc_0/Document.xml", "/Res/a.png", "Res/a.png", nullptr},
      {"Doc_0/Document.xml", "../a", "a", nullptr},
      {"Doc_0/Document.xml", "../../a", nullptr, "Resource path escapes the package"},
      {"Doc_0/Document.xml", "", nullptr, "Invalid package resource path"},
      {"Doc_0/Document.xml", "a\\b", nullptr, "Invalid package resource path"},
      {"Doc_0/Document.xml", "c:x", nullptr, "Invalid package resource path"},
      {"Doc_0/Document.xml", "a\x01" "b", nullptr, "Invalid package resource path"},
      {"Doc_0/Document.xml", "a\xC2\x85" "b", nullptr, "Invalid package resource path"},  // U+0085
      {"Doc_0/Document.xml", "a\x7F", nullptr, "Invalid package resource path"},
      {"Doc_0/Document.xml", "/", "", nullptr},
      {"Doc_0/Document.xml", ".", "Doc_0", nullptr},
      {"", ".", "", nullptr},
      {"", "a//b/./c", "a/b/c", nullptr},
      {"OFD.xml", "Doc_0/Document.xml", "Doc_0/Document.xml", nullptr},
      {"a/b/c.xml", "../../x/../y", "y", nullptr},
      {"", "资源/图片.png", "资源/图片.png", nullptr},
      {"", "Ab/%41", "Ab/%41", nullptr},  // no percent-decoding, no case folding
  };
  for (const auto& c : cases) {
    auto got = resolve_package_path(c.base, c.reference);
    if (c.expected != nullptr) {
      // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
      // The streamed message is evaluated only on failure, when there is an error to read.
      ASSERT_TRUE(got) << c.reference << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected) << c.reference;
    } else {
      ASSERT_FALSE(got) << c.reference;
      EXPECT_EQ(got.error().message, c.error) << c.reference;
    }
  }
}

TEST(PackagePaths, ANulInTheReferenceIsRefused) {
  // The length is given because construction from a plain C string would stop at the NUL and leave
  // "a", a valid reference.
  const std::string reference("a\0b", 3);
  EXPECT_EQ(resolve_package_path("", reference).error().message, "Invalid package resource path");
}

// The last case has its declaration inside a comment, where XML gives it no meaning. It is refused
// all the same, so the guard goes by the text and not by parsed markup.
TEST(XmlParts, GuardsComeBeforeParsing) {
  struct Case {
    // A std::string, since the UTF-16 case holds NULs: its ten bytes would end after "<" as a C
    // string.
    std::string bytes;
    const char* error;
  } cases[] = {
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), "Native verification requires UTF-8 OFD XML"},
      {"<a>\xC3</a>", "Native verification requires UTF-8 OFD XML"},
      {"<!DOCTYPE a><a/>", "DTD/entity declarations are forbidden"},
      {"<a><!-- <!ENTITY x 'y'> --></a>", "DTD/entity declarations are forbidden"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_xml_part(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(XmlParts, MalformedXmlGivesTheReadersDescription) {
  // Two rows turn on namespaces: an undeclared prefix is an error, and p:x with q:x is a duplicate
  // attribute because both prefixes are bound to 'u'.
  const char* cases[] = {
      "",
      "<a>",
      "<a></b>",
      "<a/><b/>",
      "text<a/>",
      "<a x='1' x='2'/>",
      "<p:a/>",
      "<a p:x='1'/>",
      "<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a:b:c xmlns:a='u'/>",
  };
  for (const char* text : cases) {
    auto parsed = parse_xml_part(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().message.empty()) << text;
  }
}

TEST(XmlParts, WellFormedPartsParse) {
  // Legal oddities that must not be refused: a byte order mark, x beside p:x (an unprefixed
  // attribute has no namespace), the predeclared xml prefix, and a bare "&" in a comment or
  // processing instruction.
  const char* cases[] = {
      "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\r\n<a/>\n",
      "<a xmlns:p='u' p:x='1' x='2'><p:b/></a>",
      "<a xml:lang='zh'>&amp;&lt;&#x4E2D;&#25991;<![CDATA[&x]]></a>",
      "<a><!-- & --><?pi & ?></a>",
  };
  for (const char* text : cases) {
    auto parsed = parse_xml_part(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
  }
}

// "<a/>" costs four bytes of text and a whole node of tree: a part of nothing else must stop at
// the tree budget instead of taking memory without bound.
TEST(XmlParts, TreeBudgetStopsAPartOfEmptyElements) {
  // The text comes to 3 + 800,000 + 4 = 800,007 bytes, less than the 1,048,576 of the budget, so
  // it is the nodes that exceed it.
  std::string text = "<r>";
  for (int i = 0; i < 200'000; ++i) text += "<a/>";
  text += "</r>";
  auto refused = parse_xml_part(text, std::size_t{1} << 20);
  ASSERT_FALSE(refused);
  // rfind from position 0 finds only a prefix, which leaves the rest of the message free.
  EXPECT_EQ(refused.error().message.rfind("XML error: Could not allocate memory", 0), 0u) << refused.error().message;
  // The budget is per parse: the same part within the default budget parses, and so does the
  // next one after a refusal (nothing of the refused parse stays counted).
  EXPECT_TRUE(parse_xml_part(text));
  EXPECT_TRUE(parse_xml_part("<a/>", std::size_t{1} << 20));
}

TEST(XmlAccess, LocalNamesPlainAttributesAndText) {
  auto parsed = parse_xml_part(
      "<ofd:Root xmlns:ofd='urn:o' xmlns:x='urn:x' ID='r'>"
      "<x:Title>  \xE3\x80\x80 Hello \n</x:Title>"
      "<Title>second</Title>"
      "<ofd:Item x:ID='prefixed'/>"
      "<Note><!-- c -->text</Note>"
      "<Mixed>a<![CDATA[b]]>c<i/>d</Mixed>"
      "<Empty/>"
      "<Nested><Item ID='deep'/></Nested>"
      "</ofd:Root>");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Nodes are handles into the parsed document, so `parsed` has to outlive `root` and all nodes
  // taken from it.
  const pugi::xml_node root = root_element(**parsed);
  EXPECT_EQ(local_name(root), "Root");
  EXPECT_EQ(plain_attribute(root, "ID").value_or("?"), "r");

  // The first child of that local name, text trimmed of Unicode white space (U+3000 included).
  EXPECT_EQ(find_child_element(root, "Title"), "Hello");
  // Prefixes are ignored on elements but not on attributes: x:ID does not count as ID.
  EXPECT_FALSE(plain_attribute(child_element(root, "Item"), "ID"));
  // The comment is the first child, so the text after it is not reached.
  EXPECT_EQ(find_child_element(root, "Note"), "");
  // The first child alone: character data after a CDATA section is not added.
  EXPECT_EQ(element_text(child_element(root, "Mixed")).value_or("?"), "a");
  EXPECT_FALSE(element_text(child_element(root, "Empty")));
  EXPECT_EQ(find_child_element(root, "Missing"), "");
  // Direct children only.
  EXPECT_EQ(find_child_element(child_element(root, "Nested"), "Title"), "");

  // Unlike the child lookups, this one goes through all descendants in document order and, as the
  // Root count below shows, includes the starting element.
  const auto items = elements_named(root, "Item");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(plain_attribute(items[1], "ID").value_or("?"), "deep");
  EXPECT_EQ(elements_named(root, "Root").size(), 1u);
}

// The first match in document order decides, even when it yields no text: the row with a leading
// comment gives "" and not "later".
TEST(XmlAccess, ElementTextFromTheElementOrItsDescendants) {
  struct Case {
    const char* xml;
    const char* text;
  };
  const Case cases[] = {
      {"<Reference><Wrap><CheckValue>QUJD</CheckValue></Wrap></Reference>", "QUJD"},
      {"<Reference><CheckValue>QU<![CDATA[JD]]></CheckValue></Reference>", "QU"},
      {"<Reference><CheckValue><![CDATA[ QU ]]>JD</CheckValue></Reference>", "QU"},
      {"<ofd:CheckValue xmlns:ofd='urn:o'> QUJD </ofd:CheckValue>", "QUJD"},  // the element itself
      {"<Reference><A><CheckValue>first</CheckValue></A><CheckValue>second</CheckValue></Reference>", "first"},
      {"<Reference><CheckValue><!-- c -->QUJD</CheckValue><CheckValue>later</CheckValue></Reference>", ""},
      {"<Reference><Other>QUJD</Other></Reference>", ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_xml_part(c.xml);
    ASSERT_TRUE(parsed) << c.xml << ": " << parsed.error().message;
    EXPECT_EQ(find_element_text(root_element(**parsed), "CheckValue"), c.text) << c.xml;
  }
  EXPECT_EQ(find_element_text(pugi::xml_node(), "CheckValue"), "");
}

TEST(XmlAccess, TruncateCharsCountsScalarValues) {
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");  // U+1F600 counts once
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\xE6\x96\x87";  // 文
  // Each character takes three bytes, so the cut keeps 765 of 900 bytes and splits none.
  EXPECT_EQ(truncate_chars(long_name, 255).size(), 255u * 3);
}

// Parsing and searching must both cope with 100,000 open levels, where a recursive call for each
// level could overflow the stack. The expected count includes the root.
TEST(XmlAccess, DeepNestingDoesNotExhaustTheStack) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  for (int i = 0; i < 100000; ++i) text += "</a>";
  auto parsed = parse_xml_part(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(elements_named(root_element(**parsed), "a").size(), 100000u);
}

}  // namespace
}  // namespace ofd
