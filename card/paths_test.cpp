// Paths taken apart and put together by one rule, a root kept whole: the
// checks that keep --to DEST and --report off the card once trimmed
// "C:\" to "C:" in one place and kept it in another.
#include "card/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support.h"

namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// One path, and each name of it as the helpers give them.
struct PathCase {
  PathStyle style;
  const char* path;
  size_t root;
  const char* trimmed;
  const char* parent;
  const char* last;
};

const PathCase kPaths[] = {
    {P, "/", 1, "/", "", ""},
    {P, "//", 1, "/", "", ""},
    {P, "/card/", 1, "/card", "/", "card"},
    {P, "/media/card//", 1, "/media/card", "/media", "card"},
    {P, "card", 0, "card", "", "card"},
    {P, "rel/card/", 0, "rel/card", "rel", "card"},
    {P, "a//b", 0, "a//b", "a", "b"},
    // On a POSIX system "C:" is a name like any other, and '\' a character of one.
    {P, "C:/", 0, "C:", "", "C:"},
    {P, "C:\\", 0, "C:\\", "", "C:\\"},
    {W, "C:\\", 3, "C:\\", "", ""},
    {W, "C:/", 3, "C:/", "", ""},
    {W, "C:\\\\", 3, "C:\\", "", ""},
    {W, "C:", 2, "C:", "", ""},
    {W, "C:card", 2, "C:card", "C:", "card"},
    {W, "E:\\DCIM\\", 3, "E:\\DCIM", "E:\\", "DCIM"},
    {W, "E:/DCIM/A001", 3, "E:/DCIM/A001", "E:/DCIM", "A001"},
    {W, "\\", 1, "\\", "", ""},
    {W, "\\card\\", 1, "\\card", "\\", "card"},
    {W, "\\\\server\\share", 14, "\\\\server\\share", "", ""},
    {W, "\\\\server\\share\\", 15, "\\\\server\\share\\", "", ""},
    {W, "\\\\server\\share\\\\", 15, "\\\\server\\share\\", "", ""},
    {W, "\\\\server\\share\\card\\", 15, "\\\\server\\share\\card", "\\\\server\\share\\", "card"},
    {W, "\\\\?\\C:\\", 7, "\\\\?\\C:\\", "", ""},
    {W, "\\\\?\\C:\\card", 7, "\\\\?\\C:\\card", "\\\\?\\C:\\", "card"},
    {W, "\\\\?\\UNC\\server\\share\\x", 21, "\\\\?\\UNC\\server\\share\\x",
     "\\\\?\\UNC\\server\\share\\", "x"},
    {W, "card\\", 0, "card", "", "card"},
};

TEST(CardPaths, EachPartOfAPathKeepsItsRootWhole) {
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(std::string(c.style == W ? "Windows " : "POSIX ") + c.path);
    EXPECT_EQ(rootLength(c.path, c.style), c.root);
    EXPECT_EQ(withoutTrailingSeparators(c.path, c.style), c.trimmed);
    EXPECT_EQ(parentOf(c.path, c.style), c.parent);
    EXPECT_EQ(lastName(c.path, c.style), c.last);
    // Trimming twice changes nothing, and the path lies within itself.
    EXPECT_EQ(withoutTrailingSeparators(c.trimmed, c.style), c.trimmed);
    EXPECT_TRUE(nameLiesWithin(c.path, c.trimmed, c.style));
    EXPECT_TRUE(nameLiesWithin(c.trimmed, c.path, c.style));
  }
}

struct WithinCase {
  PathStyle style;
  const char* inner;
  const char* outer;
  bool within;
};

// What the --to and --report checks ask: a DEST or report inside the card
// is refused, one beside it is not. A drive root as the card is where the
// two old trims disagreed.
const WithinCase kWithin[] = {
    {W, "C:\\rescue", "C:\\", true},
    {W, "C:\\rescue", "C:/", true},
    {W, "C:/rescue/r.html", "C:\\", true},
    {W, "C:\\", "C:\\\\", true},
    {W, "D:\\rescue", "C:\\", false},
    {W, "C:\\card\\A001", "C:\\card\\", true},
    {W, "C:\\cardB\\A001", "C:\\card", false},
    {W, "C:\\card", "C:\\card\\A001", false},
    {W, "\\\\server\\share\\rescue", "\\\\server\\share\\", true},
    {W, "\\\\server\\share\\rescue", "\\\\server\\share", true},
    {W, "\\\\server\\shareB\\rescue", "\\\\server\\share", false},
    {W, "\\\\server\\shareB", "\\\\server\\share\\", false},
    {P, "/", "/", true},
    {P, "/media/card/rescue", "/", true},
    {P, "/media/card/rescue", "/media/card//", true},
    {P, "/media/cardB", "/media/card", false},
    {P, "/media", "/media/card", false},
    {P, "C:/rescue", "C:/", true},
    {P, "C:B/rescue", "C:/", false},
};

TEST(CardPaths, LiesWithinAgreesWithTheTrim) {
  for (const WithinCase& c : kWithin) {
    SCOPED_TRACE(std::string(c.inner) + " in " + c.outer);
    EXPECT_EQ(nameLiesWithin(c.inner, c.outer, c.style), c.within);
  }
}

TEST(CardPaths, JoinsWithOneSeparator) {
  EXPECT_EQ(joinPath("C:\\", "rescue", W), "C:\\rescue");
  EXPECT_EQ(joinPath("C:/", "rescue", W), "C:/rescue");
  EXPECT_EQ(joinPath("C:\\card", "A001", W), "C:\\card\\A001");
  EXPECT_EQ(joinPath("\\\\server\\share\\", "x", W), "\\\\server\\share\\x");
  EXPECT_EQ(joinPath("/", "card", P), "/card");
  EXPECT_EQ(joinPath("card", "A001", P), "card/A001");
  EXPECT_EQ(joinPath("card\\", "A001", P), "card\\/A001");
  EXPECT_EQ(joinPath("/card", "", P), "/card/");
  // Entries of the card are named with '/' on every system.
  EXPECT_EQ(joinEntry("", "A001"), "A001");
  EXPECT_EQ(joinEntry("DCIM/A001", "clip.mov"), "DCIM/A001/clip.mov");
}

TEST(CardPaths, ARealFolderIsNamedThroughItsParentUntilItIsMade) {
  testing_support::TempDir dir;
  const std::string real = realFolder(dir.path);
  EXPECT_EQ(realFolder(dir.path + "/"), real);
  EXPECT_EQ(realFolder(dir.path + "//new//"), real + "/new");
  EXPECT_EQ(realFolder(dir.path + "/new/deeper"), dir.path + "/new/deeper");
  EXPECT_EQ(realFolder("/"), "/");
}

}  // namespace
