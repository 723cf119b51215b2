/*
 * Google Test cases for the XML helpers. They check which strings xmlCanHold accepts, that
 * xmlEscaped text parses back unchanged in both attributes and element text, and what parseXml
 * makes of a document with a byte order mark, declaration, prefixes, references, comments and
 * CDATA. They also check that parseXml refuses damaged, incomplete or overly deep documents.
 */
#include "card/mhl_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MhlXml, HoldsOnlyWhatXmlCanCarry) {
  struct Case {
    std::string text;
    bool holds;
  };
  // The invalid cases cover the three ways nextChar fails (a bad lead byte, an overlong form, a
  // cut-off sequence) as well as the characters isXmlChar refuses.
  const Case cases[] = {
      {"A001/C0001.mov", true},
      {"tab\there\nline\rreturn", true},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC", true},  // é, 日本, 🎬
      {std::string("nul\0here", 8), false},
      {"bell\x07", false},
      {"esc\x1B[0m", false},
      {"latin1 caf\xE9", false},                // not UTF-8
      {"overlong \xC0\xAF", false},             // '/' in two bytes
      {"surrogate \xED\xA0\x80", false},        // U+D800
      {"not a character \xEF\xBF\xBE", false},  // U+FFFE
      {"beyond \xF4\x90\x80\x80", false},       // U+110000
      {"cut short \xE6\x97", false},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlCanHold(c.text), c.holds) << c.text;
}

TEST(MhlXml, EscapedTextReadsBackAsItWas) {
  const std::string texts[] = {"a & b <c> \"d\" 'e'", "tab\tline\nreturn\r\nend",
                               "]]> and &amp; literally", " lead", "caf\xC3\xA9"};
  for (const std::string& text : texts) {
    // The same text goes into a double-quoted attribute and into element text. A sibling with a
    // single-quoted attribute checks that child() returns the first "t".
    const std::string document =
        "<r a=\"" + xmlEscaped(text) + "\"><t>" + xmlEscaped(text) + "</t><t a='x'/></r>";
    XmlElement root;
    ASSERT_TRUE(parseXml(document, root)) << document;
    ASSERT_NE(root.attribute("a"), nullptr);
    EXPECT_EQ(*root.attribute("a"), text);
    ASSERT_NE(root.child("t"), nullptr);
    EXPECT_EQ(root.child("t")->text, text);
  }
}

TEST(MhlXml, ReadsNamespacesReferencesCommentsAndCdata) {
  const std::string document =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
      "<m:list xmlns:m=\"urn:x\" m:version='2.0'>\n"
      "  <m:item>&#65;&#x42;&lt;<![CDATA[<raw & kept>]]><!-- gone --></m:item>\n"
      "  <empty/>\n"
      "</m:list>\n<?trailing pi?>\n";
  XmlElement root;
  ASSERT_TRUE(parseXml(document, root));
  EXPECT_EQ(root.name, "list");
  ASSERT_NE(root.attribute("version"), nullptr);
  EXPECT_EQ(*root.attribute("version"), "2.0");
  // White space between the children goes into root.text, so only the two elements are counted.
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].name, "item");
  // &#65; gives A, &#x42; gives B and &lt; gives '<'. The CDATA content is kept verbatim and the
  // comment adds nothing.
  EXPECT_EQ(root.children[0].text, "AB<<raw & kept>");
  EXPECT_EQ(root.children[1].name, "empty");
}

// What a damaged or hostile record may hold; none may be taken as a
// record, and none may make the reader expand or recurse without end.
TEST(MhlXml, RefusesWhatIsNotAWholeDocument) {
  std::string deep;
  // A hundred thousand nested elements go far past kDeepest, so the depth bound must fail the
  // parse before the recursion grows deep.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  const std::string documents[] = {
      "",
      "just text",
      "<a>",
      "<a></b>",
      "<a><b></a></b>",
      "<a x=1/>",
      "<a x=\"1/>",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a>&#x110000;</a>",
      "<a>& loose</a>",
      "<a/><b/>",
      "<a/>trailing",
      "<!DOCTYPE a [<!ENTITY x \"yy\">]><a>&x;</a>",
      "<a>\x01</a>",
      "<a>caf\xE9</a>",
      "<a><!-- never closed </a>",
      "<a><![CDATA[ never closed </a>",
      deep,
  };
  for (const std::string& document : documents) {
    XmlElement root;
    EXPECT_FALSE(parseXml(document, root)) << document.substr(0, 60);
  }
}

}  // namespace
