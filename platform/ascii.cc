// SPDX-License-Identifier: GPL-3.0-or-later
// Case-insensitive ASCII comparison.
#include "zrplatform/ascii.h"

namespace zr {

// Compares byte by byte after lower-casing both sides with AsciiLower; the prefix and suffix tests
// cut out a piece and pass it on here.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithAsciiNoCase(std::string_view text, std::string_view affix) {
  return text.size() >= affix.size() && EqualsAsciiNoCase(text.substr(0, affix.size()), affix);
}

bool EndsWithAsciiNoCase(std::string_view text, std::string_view affix) {
  // The size test must come first, or the subtraction below would wrap around for a shorter text.
  return text.size() >= affix.size() &&
         EqualsAsciiNoCase(text.substr(text.size() - affix.size()), affix);
}

}  // namespace zr
