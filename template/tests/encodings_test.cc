// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of escapes, URL form, letter case, UTF-8 cuts and the sort locale.
#include "zrtemplate/encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zr::tmpl {
namespace {

// The second argument picks the set: false escapes <, >, & and the double quote, while true also
// turns $ and # into numeric references, so "$5 #1" becomes "&#36;5 &#35;1".
TEST(TranslateForHTML, FullAndReducedSets) {
  struct Case {
    std::string text;
    std::string reduced;
    std::string full;
  };
  // The rows fix which entities pass through: &nbsp;, &amp;, &lt; and &gt; stay as written, while
  // the & of &quot; is escaped like a bare one. An entity cut short, such as &nbs, counts as plain
  // text too.
  const Case cases[] = {
      {"a<b & c", "a&lt;b &amp; c", "a&lt;b &amp; c"},
      {"&nbsp;x", "&nbsp;x", "&nbsp;x"},
      {"$5 #1", "$5 #1", "&#36;5 &#35;1"},
      {"&quot;", "&amp;quot;", "&amp;quot;"},
      {"&amp;&lt;&gt;&nbs", "&amp;&lt;&gt;&amp;nbs", "&amp;&lt;&gt;&amp;nbs"},
      {"say \"hi\" >", "say &quot;hi&quot; &gt;", "say &quot;hi&quot; &gt;"},
      {"&", "&amp;", "&amp;"},
      {"&l", "&amp;l", "&amp;l"},
      {"čaj < ž", "čaj &lt; ž", "čaj &lt; ž"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateForHTML(c.text, false), c.reduced) << c.text;
    EXPECT_EQ(TranslateForHTML(c.text, true), c.full) << c.text;
  }
}

TEST(UrlForm, EscapesAllButLettersAndDigits) {
  struct Case {
    std::string text, want;
  };
  // Escaping goes byte by byte, so č gives two escapes, %C4 and %8D. The last row passes an
  // explicit length of 2, because a plain literal would end at its zero byte.
  const Case cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"č", "%C4%8D"},
      {"AZaz09", "AZaz09"},
      {"-_.~", "%2D%5F%2E%7E"},
      {std::string("\0\xFF", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlForm(c.text), c.want) << c.text;
}

TEST(TranslateBackslash, Escapes) {
  struct Case {
    std::string text, want;
  };
  // Pairs are taken from left to right: two backslashes followed by t give one backslash and a t,
  // not a tab. A backslash with nothing after it is dropped.
  const Case cases[] = {
      {"\\t;\\x", "\t;x"}, {"\\\\", "\\"},     {"\\n\\b\\v", "\n\b\v"},
      {"a\\", "a"},        {"\\r\\,", "r,"},  // no escape for r: the letter stays
      {"\\č", "č"},        {"plain", "plain"}, {"\\\\t", "\\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslateBackslash(c.text), c.want) << c.text;
}

TEST(LetterCase, Windows1250PairsInUtf8) {
  struct Case {
    std::string lower, upper;
  };
  const Case cases[] = {
      {"žluť", "ŽLUŤ"},
      {"příliš žluťoučký kůň úpěl ďábelské ódy", "PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ ÚPĚL ĎÁBELSKÉ ÓDY"},
      {"śźłąşľżŕăĺćçęëíîđńőöűüýţ", "ŚŹŁĄŞĽŻŔĂĹĆÇĘËÍÎĐŃŐÖŰÜÝŢ"},
      {"abc xyz 123", "ABC XYZ 123"},
  };
  for (const Case& c : cases) {
    std::string s = c.lower;
    ToUpperInPlace(s);
    EXPECT_EQ(s, c.upper);
    // The string is refilled from the expected upper-case text, so the lowering is checked
    // independently of what ToUpperInPlace produced.
    s = c.upper;
    ToLowerInPlace(s);
    EXPECT_EQ(s, c.lower);
  }
}

TEST(LetterCase, CharactersOutsideThePairsStay) {
  // ß, ÷/× and ÿ are not pairs in Windows-1250; Cyrillic, Greek and stray bytes are none.
  const std::string kept[] = {"ß", "÷×", "ÿ", "жЖ", "αΑ", "\xC4", "\x9A\x8A", "ŉ"};
  for (const std::string& text : kept) {
    std::string upper = text, lower = text;
    ToUpperInPlace(upper);
    ToLowerInPlace(lower);
    EXPECT_EQ(upper, text);
    EXPECT_EQ(lower, text);
  }
  // A byte that is not valid UTF-8 must not stop the conversion: x and ž on either side of 0xFF
  // still change, and the lead byte at the end, which has nothing after it, is kept.
  std::string mixed = "x\xFFž\xC4";
  ToUpperInPlace(mixed);
  EXPECT_EQ(mixed, "X\xFFŽ\xC4");
}

TEST(LetterCase, EqualIgnoringCase) {
  EXPECT_TRUE(EqualIgnoringCase("ŽLUŤ kůň", "žluť KŮŇ"));
  EXPECT_TRUE(EqualIgnoringCase("", ""));
  // Only case is ignored: accents still count, and ß is not expanded to SS.
  EXPECT_FALSE(EqualIgnoringCase("žluť", "zlut"));
  EXPECT_FALSE(EqualIgnoringCase("ß", "SS"));
  EXPECT_FALSE(EqualIgnoringCase("a", "ab"));
}

TEST(Utf8, DecodeAndAppend) {
  struct Case {
    std::string bytes;
    std::size_t len;
    char32_t c;
  };
  // A length of 0 means that no character could be decoded, whether the bytes are malformed, cut
  // short or absent.
  const Case cases[] = {
      {"a", 1, U'a'},
      {"č", 2, U'č'},
      {"€", 3, U'€'},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\x80", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // continuation byte
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t got = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &got), c.len) << c.bytes;
    // Only accepted input has a code point worth comparing. Encoding it again must give the same
    // bytes, which ties AppendUtf8 to DecodeUtf8.
    if (c.len > 0) {
      EXPECT_EQ(got, c.c);
      std::string back;
      AppendUtf8(got, &back);
      EXPECT_EQ(back, c.bytes);
    }
  }
  std::string bad;
  // A surrogate has no UTF-8 form, so U+FFFD is written in its place, as the bytes EF BF BD.
  AppendUtf8(0xD800, &bad);
  EXPECT_EQ(bad, "\xEF\xBF\xBD");
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string text = "ač€\xF0\x9F\x98\x80z";  // offsets: a 0, č 1-2, € 3-5, emoji 6-9, z 10
  // One expected start per offset. The text has 11 bytes, so the entries for 11 and 12 lie at and
  // past the end, and both give the size, 11.
  const std::size_t starts[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (std::size_t pos = 0; pos < std::size(starts); ++pos) {
    EXPECT_EQ(Utf8CharStart(text, pos), starts[pos]) << pos;
  }
  // Stray continuation bytes and cut characters are characters of their own.
  EXPECT_EQ(Utf8CharStart("a\x80\x80", 2), 2u);
  EXPECT_EQ(Utf8CharStart("\xE2\x82", 1), 1u);
  // No lead byte precedes the last of these five bytes, so stepping back finds no character to
  // join and the byte is its own start.
  EXPECT_EQ(Utf8CharStart("\x80\x80\x80\x80\xA8", 4), 4u);
  EXPECT_EQ(Utf8Cut(text, 0, 2), "a");
  EXPECT_EQ(Utf8Cut(text, 2, 5), "č");
  EXPECT_EQ(Utf8Cut(text, 4, 100), "€\xF0\x9F\x98\x80z");
  EXPECT_EQ(Utf8Cut(text, 5, 4), "");
}

TEST(SortLocale, WindowsNamesMapToInstalledLocales) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  // The expected names need the Czech, German and US English UTF-8 locales on the machine that
  // runs the test.
  const Case cases[] = {
      {".1250", "cs_CZ.UTF-8"},  {"Czech_Czech Republic.1250", "cs_CZ.UTF-8"},
      {"german", "de_DE.UTF-8"}, {".1252", "en_US.UTF-8"},
      {"cs_CZ", "cs_CZ.UTF-8"},  {"cs_CZ.UTF-8", "cs_CZ.UTF-8"},
      {"C", "C.UTF-8"},          {".9999", nullptr},
      {"xx_NOWHERE", nullptr},   {"../../etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    auto loc = SortLocale::Make(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(loc, nullptr) << c.name;
    } else {
      // This has to be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(loc, nullptr) << c.name;
      EXPECT_EQ(loc->name(), c.want);
    }
  }
}

TEST(SortLocale, CzechCollationAndClasses) {
  auto cs = SortLocale::Make(".1250");
  auto c = SortLocale::Make("C");
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(c, nullptr);
  // In Czech "ch" sorts after "h", and "č" between "c" and "d"; bytewise it is otherwise.
  EXPECT_GT(cs->Compare("chata", "hrad"), 0);
  EXPECT_LT(c->Compare("chata", "hrad"), 0);
  EXPECT_LT(cs->Compare("čaj", "dům"), 0);
  EXPECT_GT(cs->Compare("čaj", "cukr"), 0);
  EXPECT_EQ(cs->Compare("abc", "abc"), 0);
  // Text counts only up to its first zero byte, so the x behind it makes no difference.
  EXPECT_EQ(cs->Compare(std::string("ab\0x", 4), "ab"), 0);
  EXPECT_TRUE(cs->IsAlpha(U'ž'));
  EXPECT_FALSE(cs->IsAlpha(U'1'));
  EXPECT_TRUE(cs->IsSpace(U' '));
  EXPECT_FALSE(cs->IsSpace(U'x'));
}

TEST(SortLocale, ProcessWideOrderIsReplacedAsAWhole) {
  ASSERT_EQ(SetSortOrder(".1250"), 0);
  EXPECT_EQ(CurrentSortLocale()->name(), "cs_CZ.UTF-8");
  EXPECT_GT(SortCompare("chata", "hrad"), 0);
  EXPECT_EQ(SetSortOrder("xx_NOWHERE"), -1);
  EXPECT_EQ(CurrentSortLocale()->name(), "cs_CZ.UTF-8") << "an unknown name changes nothing";

  // Sorting on several threads while another thread switches the order stays safe.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        std::vector<std::string> words = {"hrad", "chata", "čaj", "cukr", "dům"};
        // The locale is fetched once per sort and used for every comparison in it. std::sort needs
        // one consistent order, which fetching the current locale inside the comparator would
        // break when a switch comes in the middle.
        auto loc = CurrentSortLocale();
        std::sort(words.begin(), words.end(), [&](const std::string& a, const std::string& b) {
          return loc->Compare(a, b) < 0;
        });
        // The resulting order depends on which locale was current, so only the number of words can
        // be checked.
        ASSERT_EQ(words.size(), 5u);
      }
    });
  }
  // Even rounds choose Czech and odd ones C, so the loop ends with C in force.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(SetSortOrder(i % 2 ? "C" : ".1250"), 0);
  for (auto& t : threads) t.join();

  InitSortOrder();
  EXPECT_NE(CurrentSortLocale(), nullptr);
  EXPECT_FALSE(CurrentSortLocale()->name().empty());
}

}  // namespace
}  // namespace zr::tmpl
