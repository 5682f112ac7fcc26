// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the code-page catalogue and Translate.
#include "zrtemplate/codepages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace zr::tmpl {
namespace {

int PageIndex(std::string_view name) { return FindCodePage(name); }

// The byte at the catalogue position of character c in the named page.
int ByteOf(char32_t c, std::string_view page) {
  auto positions = CodePagePositions();
  for (std::size_t p = 0; p < positions.size(); ++p) {
    if (positions[p] == c) return CodePageCatalogue()[PageIndex(page)].column[p];
  }
  return -1;
}

TEST(CodePageCatalogue, HasTheFortyPagesInOrder) {
  auto catalogue = CodePageCatalogue();
  ASSERT_EQ(catalogue.size(), 40u);
  EXPECT_STREQ(catalogue[0].name, "cp1250");
  EXPECT_STREQ(catalogue[26].name, "cp895");
  EXPECT_STREQ(catalogue[29].name, "iso8859.10");
  EXPECT_STREQ(catalogue[38].name, "koi8-r");
  EXPECT_STREQ(catalogue[39].name, "ascii7");
  EXPECT_EQ(CodePagePositions().size(), 1327u);
  // No character appears twice, so every conversion is well defined.
  std::set<char32_t> seen(CodePagePositions().begin(), CodePagePositions().end());
  EXPECT_EQ(seen.size(), CodePagePositions().size());
}

TEST(CodePageCatalogue, SamplePositions) {
  struct Case {
    char32_t c;
    int cp1250, cp852, cp895, iso8859_2, cp437, cp1252, koi8r, ascii7;
  };
  const Case cases[] = {
      {U'č', 0xE8, 0x9F, 0x87, 0xE8, 0x63, 0x63, 0x63, 0x63},
      {U'ř', 0xF8, 0xFD, 0xA9, 0xF8, 0x72, 0x72, 0x72, 0x72},
      {U'š', 0x9A, 0xE7, 0xA8, 0xB9, 0x73, 0x9A, 0x73, 0x73},
      {U'é', 0xE9, 0x82, 0x82, 0xE9, 0x82, 0xE9, 0x65, 0x65},
      {U'ü', 0xFC, 0x81, 0x81, 0xFC, 0x81, 0xFC, 0x75, 0x75},
      {U'€', 0x80, 0x20, 0x20, 0x20, 0x20, 0x80, 0x20, 0x20},
      {U'\u201C', 0x93, 0x22, 0x22, 0x22, 0x22, 0x93, 0x22, 0x22},
      {U'\u2013', 0x96, 0x2D, 0x2D, 0x2D, 0x2D, 0x96, 0x2D, 0x2D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(ByteOf(c.c, "cp1250"), c.cp1250);
    EXPECT_EQ(ByteOf(c.c, "cp852"), c.cp852);
    EXPECT_EQ(ByteOf(c.c, "cp895"), c.cp895);
    EXPECT_EQ(ByteOf(c.c, "iso8859.2"), c.iso8859_2);
    EXPECT_EQ(ByteOf(c.c, "cp437"), c.cp437);
    EXPECT_EQ(ByteOf(c.c, "cp1252"), c.cp1252);
    EXPECT_EQ(ByteOf(c.c, "koi8-r"), c.koi8r);
    EXPECT_EQ(ByteOf(c.c, "ascii7"), c.ascii7);
  }
}

TEST(CodePageCatalogue, ColumnsAreConsistent) {
  auto catalogue = CodePageCatalogue();
  auto positions = CodePagePositions();
  for (const CodePageColumn& page : catalogue) {
    SCOPED_TRACE(page.name);
    // A byte of the upper half stands for at most one character, and substitutes are ASCII.
    std::set<unsigned char> upper;
    std::size_t count = 0;
    for (std::size_t p = 0; p < positions.size(); ++p) {
      if (page.column[p] >= 0x80) {
        ++count;
        EXPECT_TRUE(upper.insert(page.column[p]).second) << "byte used twice at position " << p;
      }
    }
    // Every single-byte page except ascii7 assigns a good part of its upper half.
    if (std::string_view(page.name) == "ascii7") {
      EXPECT_EQ(count, 0u);
    } else {
      EXPECT_GE(count, 48u);  // iso8859.6 assigns the fewest: 51
    }
  }
  EXPECT_EQ(0, std::memcmp(catalogue[PageIndex("iso8859")].column,
                           catalogue[PageIndex("iso8859.1")].column, positions.size()));
}

// The two pages written out by hand share their box drawings with pages that iconv defines.
TEST(CodePageCatalogue, HandWrittenPagesAgreeWithTheirFamily) {
  auto positions = CodePagePositions();
  const unsigned char* cp895 = CodePageCatalogue()[PageIndex("cp895")].column;
  const unsigned char* cp437 = CodePageCatalogue()[PageIndex("cp437")].column;
  const unsigned char* cp853 = CodePageCatalogue()[PageIndex("cp853")].column;
  const unsigned char* cp850 = CodePageCatalogue()[PageIndex("cp850")].column;
  int shared = 0;
  for (std::size_t p = 0; p < positions.size(); ++p) {
    if (cp437[p] >= 0xB0) {
      EXPECT_EQ(cp895[p], cp437[p]) << "U+" << std::hex << static_cast<unsigned>(positions[p]);
      ++shared;
    }
    if (positions[p] >= 0x2500 && positions[p] <= 0x25FF && cp850[p] >= 0x80) {
      EXPECT_EQ(cp853[p], cp850[p]) << "U+" << std::hex << static_cast<unsigned>(positions[p]);
      ++shared;
    }
  }
  EXPECT_GT(shared, 80 + 20);
}

TEST(CodePageNames, Normalise) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"8859-2", "iso8859.2"}, {"852", "cp852"},           {"1250", "cp1250"},
      {"koi8-r", "koi8-r"},    {"iso8859_2", "iso8859.2"}, {"cp-1-2", "cp.1-2"},
      {"65001", "cp65001"},    {"utf-8", "utf.8"},         {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseCodePageName(c.in), c.out) << c.in;
}

TEST(CodePageNames, Find) {
  EXPECT_EQ(FindCodePage("CP1250"), 0);
  EXPECT_EQ(FindCodePage("ISO8859.2"), 30);
  EXPECT_EQ(FindCodePage("KOI8-R"), 38);
  EXPECT_EQ(FindCodePage("cp65001"), kUtf8Page);
  EXPECT_EQ(FindCodePage("utf.8"), kUtf8Page);
  EXPECT_EQ(FindCodePage("UTF8"), kUtf8Page);
  EXPECT_EQ(FindCodePage("cp1250x"), -1);
  EXPECT_EQ(FindCodePage("nosuchpage"), -1);
}

TEST(CodePageTable, Results) {
  std::array<unsigned char, 256> table{};
  table.fill(7);
  EXPECT_EQ(CodePageTable("", "cp852", table), 1);
  EXPECT_EQ(CodePageTable("1250", "", table), 1);
  EXPECT_EQ(CodePageTable("1250", "nosuchpage", table), -1);
  EXPECT_EQ(CodePageTable("1250", "65001", table), -1);
  EXPECT_EQ(CodePageTable(std::string(60, '1'), "852", table), -1);
  EXPECT_EQ(table[0], 7) << "a failed call left the table alone";

  ASSERT_EQ(CodePageTable("1250", "852", table), 0);
  for (int b = 0; b < 128; ++b) EXPECT_EQ(table[b], b);
  EXPECT_EQ(table[0xE8], 0x9F);  // č
  EXPECT_EQ(table[0x9A], 0xE7);  // š
  EXPECT_EQ(table[0x80], 0x20);  // € has no substitute in cp852
  EXPECT_EQ(table[0x93], 0x22);  // left double quote
  EXPECT_EQ(table[0x81], 0x81);  // unassigned in cp1250: stays

  EXPECT_EQ(CodePageTable("8859-2", "cp-1250", table), -1);  // "cp-1250" is "cp.1250"
  ASSERT_EQ(CodePageTable("8859-2", "cp1250", table), 0);
  EXPECT_EQ(table[0xB9], 0x9A);  // š

  ASSERT_EQ(CodePageTable("895", "1250", table), 0);  // Kamenický written out by hand
  EXPECT_EQ(table[0x87], 0xE8);
  EXPECT_EQ(table[0xA9], 0xF8);
  EXPECT_EQ(table[0x80], 0xC8);  // Č

  ASSERT_EQ(CodePageTable("1250", "cp1250", table), 0);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(table[b], b) << b;
}

TEST(Translate, CodePagesAndMaps) {
  struct Case {
    std::string text, from, to, want;
  };
  const Case cases[] = {
      // UTF-8 in, single-byte out.
      {"čaj", "65001", "ascii7", "caj"},
      {"čaj", "65001", "1250",
       "\xE8"
       "aj"},
      {"Žluťoučký kůň", "65001", "852", "\xA6lu\x9Cou\x9Fk\xEC k\x85\xE5"},
      {"€ – “x”", "65001", "ascii7", "  - \"x\""},
      {"Мир", "65001", "ascii7", "Mir"},
      {"Мир", "65001", "koi8-r", "\xED\xC9\xD2"},
      {"a\xFF"
       "b",
       "65001", "1250", "a b"},                    // not UTF-8: a blank
      {"a\xE2\x82", "65001", "1250", "a  "},       // cut character: a blank per byte
      {"\xF0\x9F\x98\x80", "65001", "1250", " "},  // outside the catalogue
      // Single-byte in, UTF-8 out.
      {"\xE8"
       "aj",
       "1250", "utf-8", "čaj"},
      {"\x87"
       "aj",
       "895", "utf8", "čaj"},
      {"\x81", "1250", "65001", "\xEF\xBF\xBD"},  // unassigned byte
      // Between single-byte pages, and code page names with digits.
      {"\xE8"
       "aj",
       "1250", "ascii7", "caj"},
      {"\xE8"
       "aj",
       "1250", "8859-2",
       "\xE8"
       "aj"},
      {"\xB9", "8859-2", "1250", "\x9A"},
      {"čaj", "65001", "65001", "čaj"},
      // Unknown names leave the text unchanged.
      {"x", "1250", "nosuchpage", "x"},
      {"x", "1250", "", "x"},
      // Character maps: from does not begin with a digit.
      {"abc", "ab", "xy", "xyc"},
      {"abc", "cp1250", "ascii7", "aba"},
      {"aaa", "aa", "xy", "yyy"},  // a later pair for the same character wins
      {"abc", "abc", "x", "xbc"},  // pairs stop at the shorter of from and to
      {"čaj", "čj", "cJ", "caJ"},  // UTF-8 characters map as characters
      {"abc", "a", "ž", "žbc"},
      {"abc", "", "xyz", "abc"},
      {"a\xFF\xC4", "\xFF\xC4", "xy", "axy"},  // stray bytes map as characters of their own
      {"žaž", "ža", "Zč", "ZčZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Translate(c.text, c.from, c.to), c.want)
        << "Translate('" << c.text << "', " << c.from << ", " << c.to << ")";
  }
}

TEST(Translate, RoundTripsEveryPageThroughUtf8) {
  for (const CodePageColumn& page : CodePageCatalogue()) {
    std::string name = page.name;
    if (name == "ascii7") continue;
    SCOPED_TRACE(name);
    std::string all;
    for (std::size_t p = 0; p < CodePagePositions().size(); ++p) {
      if (page.column[p] >= 0x80) all.push_back(static_cast<char>(page.column[p]));
    }
    std::string utf8, back;
    ASSERT_EQ(ConvertCodePage(all, name, "cp65001", &utf8), 0);
    ASSERT_EQ(ConvertCodePage(utf8, "cp65001", name, &back), 0);
    EXPECT_EQ(back, all);
  }
}

}  // namespace
}  // namespace zr::tmpl
