// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/languages.h"

#include <cstddef>

#include "zrplatform/ascii.h"

namespace zr {
namespace {

// The result is a view into the caller's buffer. LF is not among the blanks, so a code that ends
// in one later fails ValidCode.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

// The server stores only codes of 2 to 8 ASCII letters.
bool ValidCode(std::string_view code) {
  if (code.size() < 2 || code.size() > 8) return false;
  for (char c : code) {
    // Hyphens and digits fail here, so "en-US" is refused as a whole, not shortened to "en".
    if (AsciiLower(c) < 'a' || AsciiLower(c) > 'z') return false;
  }
  return true;
}

struct KnownLanguage {
  std::string_view code;
  std::string_view label;
};

// Each language by its own name.
constexpr KnownLanguage kKnownLanguages[] = {
    {"en", "English"},    {"cs", "Čeština"},   {"de", "Deutsch"}, {"fr", "Français"},
    {"es", "Español"},    {"it", "Italiano"},  {"pl", "Polski"},  {"sk", "Slovenčina"},
    {"nl", "Nederlands"}, {"pt", "Português"}, {"hu", "Magyar"},  {"ru", "Русский"},
};

// The match ignores case, so "DE" gives "Deutsch"; a code outside the table serves as its own
// label.
std::string LabelOf(std::string_view code) {
  for (const KnownLanguage& known : kKnownLanguages) {
    if (EqualsAsciiNoCase(known.code, code)) return std::string(known.label);
  }
  return std::string(code);
}

void AddChoice(std::string_view code, std::string_view label,
               std::vector<LanguageChoice>* choices) {
  code = Trim(code);
  label = Trim(label);
  // Bad codes are skipped silently, and the first of two codes differing only in case wins, with
  // its spelling and label.
  if (!ValidCode(code) || FindLanguage(*choices, code) >= 0) return;
  choices->push_back({std::string(code), label.empty() ? LabelOf(code) : std::string(label)});
}

}  // namespace

std::vector<LanguageChoice> ParseLanguageList(std::string_view setting) {
  std::vector<LanguageChoice> choices;
  // A single "|" anywhere selects the code and label pair form, where labels may hold commas and
  // blanks.
  if (setting.find('|') != std::string_view::npos) {
    std::vector<std::string_view> parts;
    for (;;) {
      size_t bar = setting.find('|');
      parts.push_back(setting.substr(0, bar));
      if (bar == std::string_view::npos) break;
      setting.remove_prefix(bar + 1);
    }
    // A last part without a partner is dropped: "en|English|de" splits into three parts and yields
    // only "en".
    for (size_t i = 0; i + 1 < parts.size(); i += 2) AddChoice(parts[i], parts[i + 1], &choices);
  } else {
    constexpr std::string_view kSeparators = ", \t\r";
    for (;;) {
      size_t start = setting.find_first_not_of(kSeparators);
      if (start == std::string_view::npos) break;
      setting.remove_prefix(start);
      std::string_view code = setting.substr(0, setting.find_first_of(kSeparators));
      // This moves only the start of the setting view, so the code view taken before it stays
      // valid.
      setting.remove_prefix(code.size());
      AddChoice(code, {}, &choices);
    }
  }
  return choices;
}

// Returns the index of the first match, or -1, which AddChoice takes to mean the code is new.
int FindLanguage(const std::vector<LanguageChoice>& choices, std::string_view code) {
  for (size_t i = 0; i < choices.size(); ++i) {
    if (EqualsAsciiNoCase(choices[i].code, code)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zr
