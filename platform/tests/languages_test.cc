// SPDX-License-Identifier: GPL-3.0-or-later
// Server/LanguageList as the notification icon's menu and the pages read it.
#include "zrplatform/languages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zr {
namespace {

// Checks how a language setting becomes a list of choices and how a code is then found in that
// list. ParseLanguageList reads codes split by blanks or commas, which get built-in names, or
// code|label pairs, which bring their own labels. Invalid codes drop out in both forms, and the
// order of the setting is kept, so the positions FindLanguage returns follow it.
TEST(ParseLanguageListTest, Lists) {
  using Choices = std::vector<LanguageChoice>;
  const std::string kCs = "Čeština";
  struct Case {
    const char* name;
    std::string_view setting;
    Choices expected;
  };
  // "pl||en|Anglicky" splits into "pl", "", "en" and "Anglicky": the empty label falls back on the
  // built-in name, Polski. In "en cs EN" the third code repeats the first but for letter case, so
  // the first stays.
  const Case cases[] = {
      // Nothing to offer: the choice is not shown at all.
      {"empty", "", {}},
      {"blanks only", " , \t", {}},
      {"nothing valid", "e, 12, toolongcode", {}},
      {"a code alone in pair form", "|", {}},
      {"commas", "en,cs,de", {{"en", "English"}, {"cs", kCs}, {"de", "Deutsch"}}},
      {"blanks", "fr  de", {{"fr", "Français"}, {"de", "Deutsch"}}},
      {"mixed", " de, fr\tcs ", {{"de", "Deutsch"}, {"fr", "Français"}, {"cs", kCs}}},
      {"unknown code keeps its code", "en xx", {{"en", "English"}, {"xx", "xx"}}},
      {"known code in capitals", "DE", {{"DE", "Deutsch"}}},
      {"invalid codes skipped", "en, c, d3, cs", {{"en", "English"}, {"cs", kCs}}},
      {"repeated code", "en cs EN", {{"en", "English"}, {"cs", kCs}}},
      {"pairs", "en|English|cs|Cesky", {{"en", "English"}, {"cs", "Cesky"}}},
      {"pairs with blanks",
       " de | Deutsch (Schweiz) | fr | Français ",
       {{"de", "Deutsch (Schweiz)"}, {"fr", "Français"}}},
      // A trailing code without its label is not offered; the pairs before it are.
      {"trailing code", "en|English|cs", {{"en", "English"}}},
      {"trailing empty piece", "en|English|", {{"en", "English"}}},
      {"only a code and a bar", "cs|", {{"cs", kCs}}},
      {"pair with empty label", "pl||en|Anglicky", {{"pl", "Polski"}, {"en", "Anglicky"}}},
      {"pair with invalid code", "e-n|English|sk|Slovak", {{"sk", "Slovak"}}},
  };
  for (const Case& c : cases) {
    // Whole lists are compared, so order, label and the code's spelling count: "DE" finds the name
    // Deutsch but stays in capitals.
    EXPECT_EQ(ParseLanguageList(c.setting), c.expected) << c.name;
  }
}

TEST(FindLanguageTest, ByCodeWithoutLetterCase) {
  std::vector<LanguageChoice> choices = ParseLanguageList("en cs de");
  EXPECT_EQ(FindLanguage(choices, "en"), 0);
  EXPECT_EQ(FindLanguage(choices, "CS"), 1);
  EXPECT_EQ(FindLanguage(choices, "de"), 2);
  EXPECT_EQ(FindLanguage(choices, "fr"), -1);
  EXPECT_EQ(FindLanguage(choices, ""), -1);
  // A code has to match in full; the beginning of "en" is not enough.
  EXPECT_EQ(FindLanguage(choices, "e"), -1);
}

}  // namespace
}  // namespace zr
