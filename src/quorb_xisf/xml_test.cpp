// Tests of the header document reader and the element tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_xisf/image_element.hpp"
#include "quorb_xisf/xml.hpp"

namespace quorb_xisf {
namespace {
using namespace std::string_view_literals;

// Gives the root's text, or the error text marked with ERROR so a failed parse shows in the
// mismatch message.
std::string root_text(std::string_view doc) {
  auto root = xml::parse_tree(doc);
  return root ? root->text : "ERROR " + root.error().message();
}

// Gives "ok" on success so every result compares as a string.
std::string error_of(std::string_view doc) {
  auto root = xml::parse_tree(doc);
  return root ? std::string("ok") : root.error().message();
}

TEST(ParseTree, TextCdataAndReferencesConcatenate) {
  // Plain text, a resolved reference and CDATA content concatenate into one string, with the '<'
  // from CDATA left as text.
  EXPECT_EQ(root_text("<xisf>a&amp;b<![CDATA[<c>]]></xisf>"), "a&b<c>");
  // A byte order mark, white space before the root, a declaration and a comment leave nothing in
  // the text.
  EXPECT_EQ(root_text("\xEF\xBB\xBF  <?xml version=\"1.0\"?><xisf>&#65;&#x42;<!-- c --></xisf>"),
            "AB");
  // The parent's text is its own runs joined, with nothing from the child element.
  EXPECT_EQ(root_text("<xisf>x<y/>z</xisf>"), "xz");
  EXPECT_EQ(root_text("<xisf>&lt;&gt;&amp;&apos;&quot;</xisf>"), "<>&'\"");
}

TEST(ParseTree, RootChoice) {
  // The sv literal keeps the trailing NULs in the view. <foo/> is skipped, the prefixed x:xisf
  // becomes the root, and the later xisf is ignored.
  auto r = xml::parse_tree("<foo/><x:xisf version=\"1\"><a/></x:xisf><xisf id=\"2\"/>\0\0\0"sv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "x:xisf");
  EXPECT_EQ(r->children.size(), 1u);
  // Root matching is case-sensitive, and an xisf that never closes counts as missing.
  EXPECT_EQ(error_of("<XISF/>"), "malformed XISF: missing xisf root element");
  EXPECT_EQ(error_of("<xisf><a/>"), "malformed XISF: missing xisf root element");
}

TEST(ParseTree, Errors) {
  // Only message prefixes are checked. The cases cover a reference to code point 0, mismatched end
  // names, a stray '&', unquoted or valueless attributes and an unterminated quote.
  const std::pair<const char*, const char*> cases[] = {
      {"<xisf>&nbsp;</xisf>", "malformed XISF: undefined XML entity &nbsp;"},
      {"<xisf>&#0;</xisf>", "malformed XISF: invalid XML reference: "},
      {"<!DOCTYPE x><xisf/>", "unsupported XISF: XML document types"},
      {"<xisf></xisff>", "malformed XISF: invalid XML header: "},
      {"<x:xisf></y:xisf>", "malformed XISF: invalid XML header: "},
      {"</xisf>", "malformed XISF: invalid XML header: "},
      {"<xisf>a & b</xisf>", "malformed XISF: invalid XML header: "},
      {"<xisf a=\"1\" a=\"2\"/>", "malformed XISF: invalid XML attribute: "},
      {"<xisf a=1/>", "malformed XISF: invalid XML attribute: "},
      {"<xisf a/>", "malformed XISF: invalid XML attribute: "},
      {"<xisf a=\"&foo;\"/>", "malformed XISF: invalid XML attribute: "},
      {"<xisf a=\"1/>", "malformed XISF: invalid XML attribute: "},
      {"<xisf>\xFF</xisf>", "malformed XISF: invalid XML header: "},
  };
  for (const auto& [doc, prefix] : cases)
    EXPECT_THAT(error_of(doc), testing::StartsWith(prefix)) << doc;
}

TEST(ParseTree, EndTagsMayHaveBlanksAndAttributesAreNormalised) {
  // The tab, the LF, the CR LF pair and the lone CR each become one space, while &#9; yields a
  // real tab and &lt; a '<'.
  auto r = xml::parse_tree("<xisf a=\"x\ty\nz\r\nw\rv&#9;&lt;\" b='q'></xisf  >");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->attribute("a"), "x y z w v\t<");
  EXPECT_EQ(*r->attribute("b"), "q");
}

TEST(ParseTree, DeepNestingIsRefusedNotOverflowed) {
  std::string doc = "<xisf>";
  // 5000 open tags pass kMaxDepth long before the input ends, so the nesting error comes first.
  for (int i = 0; i < 5000; ++i) doc += "<a>";
  EXPECT_THAT(error_of(doc), testing::HasSubstr("nested deeper"));
}

TEST(ParseXml, VersionAndImages) {
  const BlockSource src = MonolithicSource{100, 100};
  // The version text is trimmed, so " 1.0 " passes and the no-images check is reached, while
  // "1.00" and a missing version are refused.
  const std::pair<const char*, const char*> cases[] = {
      {"<xisf version=\" 1.0 \"/>", "malformed XISF: file contains no images"},
      {"<xisf version=\"1.00\"/>", "unsupported XISF: XISF version Some(\"1.00\")"},
      {"<xisf/>", "unsupported XISF: XISF version None"},
      {"<xisf version=\"1.0\"><Metadata/></xisf>", "malformed XISF: file contains no images"},
  };
  for (const auto& [doc, want] : cases) {
    auto r = parse_xml(doc, src);
    ASSERT_FALSE(r) << doc;
    EXPECT_ERROR(r, want);
  }
}

TEST(ParseXml, UidsReferencesAndUnitMetadata) {
  // The reference to p finds the first Property, whose uid is written " p ", so uids are compared
  // trimmed and the later duplicate does not replace it.
  const char* doc =
      "<xisf version=\"1.0\" id=\"u\" creator=\"me\" xmlns=\"n\">"
      "<Property uid=\" p \" id=\"Observation:Object:Name\" type=\"String\" value=\"first\"/>"
      "<Property uid=\"p\" id=\"Observation:Object:Name\" type=\"String\" value=\"second\"/>"
      "<Metadata><Property id=\"XISF:CreatorApplication\" type=\"String\" value=\"w\"/></Metadata>"
      "<Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline:hex\" id=\"a\">07"
      "<Reference uid=\"q\" ref=\"p\"/></Image>"
      "<Image geometry=\"1:1:1\" id=\"b\" sampleFormat=\"UInt8\" location=\"inline:hex\">"
      "<Reference ref=\"q\"/></Image>"
      "</xisf>";
  auto r = parse_xml(doc, MonolithicSource{100, 100});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->images.size(), 1u);
  ASSERT_EQ(r->images[0].info.properties.size(), 1u);
  EXPECT_EQ(r->images[0].info.properties[0].value, "first");
  // Image b fails alone: it is left out of images and listed with its index and id.
  ASSERT_EQ(r->failed_images.size(), 1u);
  EXPECT_EQ(r->failed_images[0].index, 1u);
  EXPECT_EQ(r->failed_images[0].id, "b");
  // A Reference's own uid is not registered.
  EXPECT_EQ(r->failed_images[0].error.message(),
            "malformed XISF: Reference to undefined element \"q\"");
  EXPECT_EQ(r->unit.properties.size(), 1u);
  EXPECT_EQ(r->unit.elements.size(), 0u);  // both root Properties carry a uid
  // Of the root attributes only creator is kept; version, id and xmlns are not.
  EXPECT_EQ(r->unit.attributes, (AttributeMap{{"creator", "me"}}));
}

}  // namespace
}  // namespace quorb_xisf
