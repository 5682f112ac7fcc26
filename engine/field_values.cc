// SPDX-License-Identifier: GPL-3.0-or-later
// Field values as a result list hands them out: dates in the session's picture, numbers from
// their sortable form, and texts packed into the blocks of the C interface.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "search_internal.h"

namespace zr::engine {

// Turns stored field values into the texts a caller sees. A date is parsed from its ISO form and
// written through a picture, whose ${...} tokens are replaced while other characters are copied;
// text that does not parse as a date comes back unchanged. A number is decoded from Xapian's
// sortable form. The packing function then puts a list of such texts behind a C record in one
// allocation.
std::string FormatDate(const std::string& iso, const std::string& picture) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Three fields are enough: a plain date passes with its time left at 0, while "2024-03" yields
  // only two and is returned as it is.
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) < 3 || mo < 1 ||
      mo > 12 || d < 1 || d > 31) {
    return iso;
  }
  static const char* kMonths[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
  static const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  // timegm reads the fields as UTC, so the machine's time zone cannot shift the day; only the
  // weekday is taken from the result.
  time_t t = timegm(&tm);
  struct tm out {};
  gmtime_r(&t, &out);
  const std::string pic = picture.empty() ? "${yyyy}-${mm}-${dd}" : picture;
  // The remainder lets the same helper serve two-digit years: 2024 gives "24", and 7 gives "07".
  auto two = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return std::string(b);
  };
  std::string r;
  for (size_t i = 0; i < pic.size();) {
    if (pic.compare(i, 2, "${") == 0) {
      size_t close = pic.find('}', i);
      if (close != std::string::npos) {
        std::string token = pic.substr(i + 2, close - i - 2);
        std::string v;
        bool known = true;
        if (token == "dd") {
          v = two(d);
        } else if (token == "d0") {
          v = std::to_string(d);
        } else if (token == "dy") {
          v = std::string(kDays[out.tm_wday]).substr(0, 3);
        } else if (token == "day") {
          v = kDays[out.tm_wday];
        } else if (token == "mm") {
          v = two(mo);
        } else if (token == "m0") {
          v = std::to_string(mo);
        } else if (token == "mon") {
          v = std::string(kMonths[mo - 1]).substr(0, 3);
        } else if (token == "month") {
          v = kMonths[mo - 1];
        } else if (token == "yy") {
          v = two(y);
        } else if (token == "yyyy") {
          v = std::to_string(y);
        } else if (token == "hh") {
          v = two(h);
        } else if (token == "mi" || token == "nn") {
          v = two(mi);
        } else if (token == "ss") {
          v = two(s);
        } else {
          known = false;
        }
        if (known) {
          r += v;
          i = close + 1;
          continue;
        }
      }
    }
    // Unknown tokens and an unclosed "${" also end up here and stay in the result as written. For
    // 2024-03-05, "${dd}.${mm} ${x}" becomes "05.03 ${x}".
    r += pic[i++];
  }
  return r;
}

std::string FormatNumber(const std::string& serialised) {
  if (serialised.empty()) return "";
  double v = Xapian::sortable_unserialise(serialised);
  char b[64];
  // Below 1e15 a double holds whole numbers exactly, so 42 prints as "42" with no exponent.
  // Fractions, larger values and infinities take the %g form with six significant digits.
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    std::snprintf(b, sizeof b, "%.0f", v);
  } else {
    std::snprintf(b, sizeof b, "%g", v);
  }
  return b;
}

// The caller's record takes the first rec_size bytes, then come the pointers, then the texts with
// their terminators. With rec_size 16, 8-byte pointers and the texts "ab" and "c", the block has
// 37 bytes and the texts start at 32 and 35. rec_size must keep the pointers aligned. On a failed
// allocation the result is null and *array is not touched.
char* PackTexts(size_t rec_size, const std::vector<std::string>& texts, const char*** array) {
  size_t bytes = rec_size + texts.size() * sizeof(char*);
  for (const auto& t : texts) bytes += t.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  if (block == nullptr) return nullptr;
  auto** ptrs = reinterpret_cast<const char**>(block + rec_size);
  char* at = block + rec_size + texts.size() * sizeof(char*);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
    ptrs[i] = at;
    at += texts[i].size() + 1;
  }
  *array = ptrs;
  return block;
}

}  // namespace zr::engine
