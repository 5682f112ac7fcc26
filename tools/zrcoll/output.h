// SPDX-License-Identifier: GPL-3.0-or-later
// Names and field values in zrcoll's line-based output: one value never spans lines or columns.
#ifndef ZR_TOOLS_ZRCOLL_OUTPUT_H_
#define ZR_TOOLS_ZRCOLL_OUTPUT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace zr {

// The value with "\" written "\\", a tab "\t", a line feed "\n", a carriage return "\r", other
// control bytes and bytes that are not part of valid UTF-8 "\xHH".
inline std::string EscapeForLine(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  auto hex = [&out](unsigned char c) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    out += text;
  };
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
      out += '\\';
      out += c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      hex(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a UTF-8 sequence and the range its second byte must lie in (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool valid = length > 0 && i + length <= value.size();
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char n = static_cast<unsigned char>(value[i + k]);
      valid = k == 1 ? (n >= low && n <= high) : (n >= 0x80 && n <= 0xBF);
    }
    if (!valid) {
      hex(c);
      ++i;
      continue;
    }
    out.append(value.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace zr

#endif  // ZR_TOOLS_ZRCOLL_OUTPUT_H_
