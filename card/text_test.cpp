// The three forms of a name, byte by byte: what a terminal gets, what the
// JSON holds, and its width on screen.
#include "card/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameForms {
  const char* bytes;
  const char* visible;
  const char* json;
  bool utf8;
};

const NameForms kForms[] = {
    {"A001C001", "A001C001", "\"A001C001\"", true},
    {"a\nb", "a\\nb", "\"a\\u000ab\"", true},
    {"a\rb\tc", "a\\rb\\tc", "\"a\\u000db\\u0009c\"", true},
    {"\x1b[31m", "\\033[31m", "\"\\u001b[31m\"", true},
    {"del\x7f", "del\\177", "\"del\\u007f\"", true},
    {"a\\b\"c", "a\\\\b\"c", "\"a\\\\b\\\"c\"", true},
    // C1's CSI, the line separator and a direction override, as UTF-8.
    {"\xc2\x9b", "\\302\\233", "\"\xc2\x9b\"", true},
    {"\xe2\x80\xa8", "\\342\\200\\250", "\"\\u2028\"", true},
    {"\xe2\x80\xae", "\\342\\200\\256", "\"\xe2\x80\xae\"", true},
    {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", true},
    // Not UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
    {"a\xff"
     "b",
     "a\\377b",
     "\"a\xef\xbf\xbd"
     "b\"",
     false},
    {"\xe6\x97", "\\346\\227", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
    {"\xc0\xaf", "\\300\\257", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},
    {"\xed\xa0\x80", "\\355\\240\\200", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},
};

TEST(CardText, NamesAreEscapedForTheTerminalAndStrictForJson) {
  for (const NameForms& form : kForms) {
    SCOPED_TRACE(form.visible);
    EXPECT_EQ(visibleText(form.bytes), form.visible);
    EXPECT_EQ(jsonString(form.bytes), form.json);
    EXPECT_EQ(isUtf8(form.bytes), form.utf8);
    EXPECT_TRUE(isUtf8(visibleText(form.bytes)));
    EXPECT_TRUE(isUtf8(jsonString(form.bytes)));
  }
  EXPECT_EQ(hexBytes(std::string("a\xff\n", 3)), "61ff0a");
  EXPECT_EQ(hexBytes(std::string("\0", 1)), "00");
}

TEST(CardText, WideCharactersTakeTwoColumnsAndMarksNone) {
  EXPECT_EQ(displayColumns("A001C001"), 8u);
  EXPECT_EQ(displayColumns("\xe6\x92\xae\xe5\xbd\xb1"), 4u);  // 撮影
  EXPECT_EQ(displayColumns("e\xcc\x81"), 1u);                 // e and a combining acute
  EXPECT_EQ(displayColumns("\\033"), 4u);
}

}  // namespace
