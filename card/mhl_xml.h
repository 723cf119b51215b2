// The little XML that ASC MHL records need: text made safe to write, and a
// reader of whole documents into a tree. It reads what our writer and the
// format's reference implementation write (elements, attributes, text,
// character references, comments, CDATA) and refuses what a record never
// holds (a DOCTYPE and its entities), so that a hostile file cannot make it
// expand or recurse without end.
#pragma once

#include <string>
#include <utility>
#include <vector>

// Whether text can stand in an XML document: UTF-8, of characters XML
// allows (no NUL or other C0 control but tab, line feed and carriage
// return, no surrogates, no U+FFFE or U+FFFF).
bool xmlCanHold(const std::string& text);
// text with the characters that XML would take as markup, or would change
// on reading (a carriage return; tabs and line ends in attributes), written
// as references. For element text and attribute values alike.
std::string xmlEscaped(const std::string& text);

struct XmlElement {
  std::string name;  // without its namespace prefix
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  // the element's own character data, references resolved
  std::vector<XmlElement> children;
  // The attribute's value, or null.
  const std::string* attribute(const std::string& name) const;
  // The first child of that name, or null.
  const XmlElement* child(const std::string& name) const;
};

// Parses a whole document into root; false when it is not well-formed XML
// of the kind described above, or nests deeper than a record does.
bool parseXml(const std::string& document, XmlElement& root);
