// SPDX-License-Identifier: GPL-3.0-or-later
// The interface languages the user may choose: the setting Server/LanguageList, read the same
// way by the notification icon's menu and by the pages' language choice.
//
// Pure functions, safe from any thread.
#ifndef ZRPLATFORM_LANGUAGES_H_
#define ZRPLATFORM_LANGUAGES_H_

#include <string>
#include <string_view>
#include <vector>

namespace zr {

// One language the user may choose.
struct LanguageChoice {
  std::string code;   // what the server stores as Server/Language
  std::string label;  // what the choice shows
  bool operator==(const LanguageChoice&) const = default;
};

// The languages of Server/LanguageList, in list order. A list with "|" is read as code and label
// pairs ("en|English|cs|Čeština") until the pieces run out or a code has no label: a trailing code
// is not offered ("en|English|cs" offers English only). An empty label of a pair takes a known
// language's own name, else the code. A list without "|" is codes alone, separated by commas or
// blanks ("en, cs de"), each labelled by its known name, else by itself. A code is 2 to 8 ASCII
// letters, as the server accepts it; other entries and repeated codes (letter case not
// significant) are skipped. An empty list, or one without a valid code, offers nothing: then
// there is no choice to show, and the language stays as it is.
std::vector<LanguageChoice> ParseLanguageList(std::string_view setting);

// The index of |code| in |choices| (letter case not significant), or -1.
int FindLanguage(const std::vector<LanguageChoice>& choices, std::string_view code);

}  // namespace zr

#endif  // ZRPLATFORM_LANGUAGES_H_
