// SPDX-License-Identifier: GPL-3.0-or-later
// History lists of the directory feeder: their file names and lines.
//
// History list format. One plain-text file per folder in the history folder, named by
// HistoryFileName. Line 1 is ";" followed by the folder path (ending with "/"). A file whose name
// was shortened (it starts with "~" and a hash) has a second line ";" + the unshortened name, so
// the vanished-folder search can still match it. Lines starting with ";" are not entries. Each
// entry is one line:
//
//   name\mtime\size\retry\reserved[\key]
//
// name: the file name, a backslash in it written as "/b" ("/" never occurs in a file name);
// mtime and size: decimal, mtime 0 when the entry must count as changed at the next run;
// retry: 0 none, -1 retry at the next run, 1..31 the day of the month of a failure;
// reserved: carried text or "*"; key: present only when it is not the default key (folder path
// and name), the rest of the line. A folder without entries has no file. Files are replaced
// atomically (written beside the target, then renamed over it).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "feed_internal.h"

namespace zr::feed {

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool IsShortenedName(std::string_view name) {
  if (name.size() < 18 || name[0] != '~' || name[17] != '~') return false;
  for (size_t i = 1; i < 17; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') {
      out += "/b";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string DecodeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == 'b') {
      out.push_back('\\');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int64_t ParseNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

// Parses history file contents into entries of `folder`, sorted by name, duplicates dropped.
std::vector<FeedEntry> ParseHistory(std::string_view contents, std::string_view folder) {
  std::vector<FeedEntry> entries;
  size_t pos = 0;
  while (pos < contents.size()) {
    size_t eol = contents.find('\n', pos);
    if (eol == std::string_view::npos) eol = contents.size();
    std::string_view line = contents.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    std::string_view parts[5];
    size_t field = 0, start = 0;
    for (; field < 5; ++field) {
      const size_t bs = line.find('\\', start);
      if (bs == std::string_view::npos) {
        parts[field] = line.substr(start);
        start = line.size() + 1;
        ++field;
        break;
      }
      parts[field] = line.substr(start, bs - start);
      start = bs + 1;
    }
    std::string_view key = start <= line.size() ? line.substr(start) : std::string_view();
    FeedEntry entry;
    entry.name = DecodeName(parts[0]);
    if (entry.name.empty()) continue;
    entry.mtime = ParseNumber(parts[1]);
    entry.size = ParseNumber(parts[2]);
    entry.retry = static_cast<int32_t>(ParseNumber(parts[3]));
    if (!parts[4].empty() && parts[4] != "*") entry.reserved = std::string(parts[4]);
    if (key.empty() || key[0] == '*') {
      entry.key = std::string(folder) + entry.name;
      entry.default_key = true;
    } else {
      entry.key = std::string(key);
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FeedEntry& a, const FeedEntry& b) { return a.name < b.name; });
  entries.erase(
      std::unique(entries.begin(), entries.end(),
                  [](const FeedEntry& a, const FeedEntry& b) { return a.name == b.name; }),
      entries.end());
  return entries;
}

}  // namespace zr::feed
