// SPDX-License-Identifier: GPL-3.0-or-later
// Field patterns of the directory feeder: the keywords a pattern may name and how a pattern text
// is read.
#include <cstring>
#include <string>

#include "feed_internal.h"

namespace zr::feed {

namespace {

// Words must be in capitals, since ParsePattern raises the keyword to capitals before it compares.
struct Keyword {
  const char* word;
  int kind;
};
constexpr Keyword kKeywords[] = {
    {"CONSTANT", kFieldConstant}, {"DIRPATH", kFieldDirPath},   {"FILENAME", kFieldFileName},
    {"FILEPATH", kFieldFilePath}, {"FILEDATE", kFieldFileDate}, {"FILESIZE", kFieldFileSize},
    {"PATTERN", kFieldPattern},   {"DIRNAME", kFieldDirName},   {"FILEEXT", kFieldFileExt},
    {"FILEUSR", kFieldFileUsr},   {"LABEL", kFieldLabel},       {"DRVTYPE", kFieldDrvType},
    {"DATE", kFieldDate},
};

}  // namespace

FieldPattern ParsePattern(const char* name, const char* pattern_text) {
  FieldPattern pattern;
  pattern.name = name;
  // Text past kMaxPatternText bytes is cut off without notice; pattern_text must not be null.
  std::string text(pattern_text, strnlen(pattern_text, kMaxPatternText));
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  text = text.substr(begin, end - begin);
  // IsBlank knows only space and tab, so inner line breaks become spaces first and can then end a
  // keyword.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  size_t pos = 0;
  while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != '-') ++pos;
  std::string keyword = text.substr(0, pos);
  // Only one ending character is skipped, so a hyphen right after the keyword is not a sign:
  // "DIRNAME-2" gives 2, while "DIRNAME -2" and "DIRNAME--2" give -2.
  if (pos < text.size()) ++pos;  // the character that ended the keyword
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  std::string argument = text.substr(pos);
  // One pair of quotes is removed, which lets an argument keep blanks at its ends. The size test
  // stops a lone quote from counting as both.
  if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
    argument = argument.substr(1, argument.size() - 2);
  for (char& c : keyword) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  pattern.kind = 0;
  for (const Keyword& k : kKeywords) {
    if (keyword == k.word) pattern.kind = k.kind;
  }
  switch (pattern.kind) {
    case kFieldConstant:
    case kFieldPattern:
      // The length is taken before the move, which leaves `argument` unspecified.
      pattern.number = static_cast<int64_t>(argument.size());
      pattern.text = std::move(argument);
      break;
    case kFieldFileDate:
    case kFieldDate:
      if (!argument.empty()) pattern.text = std::move(argument);
      break;
    case kFieldDirName: {
      // A decimal integer with an optional sign; no digits read as 0.
      size_t i = 0;
      bool negative = false;
      if (i < argument.size() && (argument[i] == '+' || argument[i] == '-'))
        negative = argument[i++] == '-';
      int64_t value = 0;
      // Capping at each digit keeps the product far from int64_t overflow: 9999999999 ends as
      // 2147483647.
      for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i)
        value = std::min<int64_t>(value * 10 + (argument[i] - '0'), INT32_MAX);
      pattern.number = negative ? -value : value;
      break;
    }
    // An unknown or empty keyword is no error; the field becomes a constant with empty text.
    case 0:
      pattern.kind = kFieldConstant;
      pattern.text = std::string();
      break;
    default:
      break;
  }
  return pattern;
}

// 7 gives "07" and 2024 gives "24". The value must not be negative, or the characters would not be
// digits.
void AppendTwoDigits(std::string* out, int value) {
  out->push_back(static_cast<char>('0' + (value / 10) % 10));
  out->push_back(static_cast<char>('0' + value % 10));
}

}  // namespace zr::feed

namespace zr {

// Pairs of field name and pattern, closed by a single null pointer. The date pattern ends its
// keyword with a blank, so the hyphens in its format survive ParsePattern.
const char* const kDocumentFieldTable[] = {
    "Date",          "FILEDATE ${dd}-${mon}-${yyyy} ${hh}:${mi}:${ss}",
    "Folder",        "DIRPATH",
    "FileExtension", "FILEEXT",
    "DisplayName",   "FILENAME",
    "VdkVgwKey",     "FILEPATH",
    "FileSize",      "FILESIZE",
    "Label",         "LABEL",
    "DriveType",     "DRVTYPE",
    nullptr};

}  // namespace zr
