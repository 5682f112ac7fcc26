// SPDX-License-Identifier: GPL-3.0-or-later
// What the directory feeder's source files share (internal to libdirfeed): limits, field
// patterns (fields.cc) and history lines (history.cc).
#ifndef DIRFEED_FEED_INTERNAL_H_
#define DIRFEED_FEED_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dirfeed/dirfeed.h"

namespace zr::feed {

inline constexpr size_t kPendingSlots = 1000;
inline constexpr size_t kMaxPatternText = 2259;
inline constexpr size_t kMaxLabel = 99;
inline constexpr size_t kMaxHistoryName = 255;
inline constexpr const char* kDefaultDateFormat = "${dd}-${mon}-${yyyy}";
inline constexpr const char* kKeyField = "VdkVgwKey";

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field pattern ("NAME=KEYWORD[-argument]" of the feeder's settings) read into its parts.
FieldPattern ParsePattern(const char* name, const char* pattern_text);
// Appends the last two decimal digits of value.
void AppendTwoDigits(std::string* out, int value);

// The FNV-1a hash of a text (64 bits): shortened history file names carry it.
uint64_t Fnv1a64(std::string_view text);
// Whether a history file name was shortened ("~" and a hash).
bool IsShortenedName(std::string_view name);
// A file name as a history line writes it, and back.
std::string EncodeName(std::string_view name);
// Parses history file contents into entries of `folder`, sorted by name, duplicates dropped.
std::vector<FeedEntry> ParseHistory(std::string_view contents, std::string_view folder);

}  // namespace zr::feed

#endif  // DIRFEED_FEED_INTERNAL_H_
