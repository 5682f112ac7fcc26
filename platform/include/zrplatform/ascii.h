// SPDX-License-Identifier: GPL-3.0-or-later
// Case-insensitive ASCII comparison for names, keys and file extensions.
//
// Only the letters A-Z and a-z fold; every other byte (digits, punctuation, UTF-8 sequences,
// code-page letters) compares as is, whatever the locale. Pure functions, safe from any thread.
#ifndef ZRPLATFORM_ASCII_H_
#define ZRPLATFORM_ASCII_H_

#include <string_view>

namespace zr {

// |c| with A-Z turned into a-z.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when |a| and |b| have the same length and differ only in the case of ASCII letters.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

// True when |text| begins (ends) with |affix|, ASCII letters compared without case.
bool StartsWithAsciiNoCase(std::string_view text, std::string_view affix);
bool EndsWithAsciiNoCase(std::string_view text, std::string_view affix);

}  // namespace zr

#endif  // ZRPLATFORM_ASCII_H_
