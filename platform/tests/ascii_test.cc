// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/ascii.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <string_view>

namespace zr {
namespace {

struct Case {
  std::string_view a;
  std::string_view b;
  bool equal;
};

// Only A-Z and a-z fold: bytes next to the letter ranges, digits and non-ASCII bytes stay as they
// are, so that "@" (before 'A') and "`" (before 'a') never match a letter.
constexpr Case kCases[] = {
    {"", "", true},
    {"UpdateDo", "updatedo", true},
    {"VDKVGWKEY", "VdkVgwKey", true},
    {"abc", "abcd", false},
    {"abc", "abd", false},
    {"@", "`", false},
    {"[", "{", false},
    {"Z", "z", true},
    {"a1-_", "A1-_", true},
    {"\xc3\x81", "\xc3\xa1", false},  // Á and á in UTF-8: not ASCII letters
    {"\xc1", "\xe1", false},          // Á and á in Latin-1
};

TEST(AsciiTest, EqualsFoldsOnlyAsciiLetters) {
  for (const Case& c : kCases) {
    EXPECT_EQ(zr::EqualsAsciiNoCase(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(zr::EqualsAsciiNoCase(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(AsciiTest, LocaleDoesNotChangeTheResult) {
  // A Latin-1 locale would fold 0xC1 and 0xE1 with tolower; these functions never do.
  const char* old = setlocale(LC_CTYPE, nullptr);
  std::string saved = old != nullptr ? old : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) setlocale(LC_CTYPE, "C");
  EXPECT_FALSE(zr::EqualsAsciiNoCase("\xc1", "\xe1"));
  EXPECT_TRUE(zr::EqualsAsciiNoCase("K", "k"));
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(AsciiTest, StartsAndEndsWith) {
  struct Affix {
    std::string_view text;
    std::string_view affix;
    bool starts;
    bool ends;
  };
  const Affix kAffixes[] = {
      {"Report.HTS", ".hts", false, true},
      {"report.hts", ".HTS", false, true},
      {"report.htsx", ".hts", false, false},
      {".hts", ".hts", true, true},
      {"ts", ".hts", false, false},
      {"#OPENCOLL x", "#opencoll", true, false},
      {"anything", "", true, true},
      {"", "", true, true},
      {"", "a", false, false},
  };
  for (const Affix& c : kAffixes) {
    EXPECT_EQ(zr::StartsWithAsciiNoCase(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
    EXPECT_EQ(zr::EndsWithAsciiNoCase(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
  }
}

TEST(AsciiTest, LowerTurnsOnlyCapitals) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
    EXPECT_EQ(zr::AsciiLower(ch), want) << "byte " << c;
  }
}

}  // namespace
}  // namespace zr
