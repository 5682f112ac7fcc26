// SPDX-License-Identifier: GPL-3.0-or-later
#include "schema.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zr::engine {

// A key of up to 200 bytes stays readable in its term and can be turned back by KeyOfTerm. A
// longer one always gives 179 bytes (2 + 160 + 1 + 16), and two long keys with the same first 160
// bytes differ only by the hash of the whole key.
std::string KeyTerm(std::string_view key) {
  if (key.size() <= 200) return "Q" + std::string(key);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "QH" + std::string(key.substr(0, 160)) + "#" + hex;
}

// VdkCollectionKeyList cuts the prefix off again and hands the rest to KeyOfTerm, so the key term
// must follow it unchanged.
std::string RejectedKey(std::string_view key) {
  return std::string(kRejectedPrefix) + KeyTerm(key);
}

// Leaves *key untouched when it returns false.
bool KeyOfTerm(std::string_view term, std::string* key) {
  if (term.empty() || term[0] != 'Q') return false;
  // "QH" + 160 bytes + "#" + 16 hex digits.
  constexpr size_t kHashed = 2 + 160 + 1 + 16;
  // With 179 bytes in all, the "#" sits at offset 162 and the hex digits fill 163 to 178.
  if (term.size() == kHashed && term.compare(0, 2, "QH") == 0 && term[kHashed - 17] == '#' &&
      term.find_first_not_of("0123456789abcdef", kHashed - 16) == std::string_view::npos) {
    return false;
  }
  key->assign(term.substr(1));
  return true;
}

std::string NowIso() {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// 'X' with "Title" gives "XTITLE:", so field names that differ only in case share one prefix.
std::string FieldPrefix(char kind_letter, std::string_view field) {
  std::string p(1, kind_letter);
  for (char c : field) p += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  p += ':';
  return p;
}

namespace {

// Xapian's term generator gives a Z term only to words that begin with a letter.
bool BeginsWithLetter(const std::string& word) {
  // An empty word has no first character to read, so it must be refused before the iterator is
  // dereferenced.
  if (word.empty()) return false;
  switch (Xapian::Unicode::get_category(*Xapian::Utf8Iterator(word))) {
    case Xapian::Unicode::LOWERCASE_LETTER:
    case Xapian::Unicode::TITLECASE_LETTER:
    case Xapian::Unicode::MODIFIER_LETTER:
    case Xapian::Unicode::OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

// The term generator adds no stemmed term for an empty stem.
class StemOfOthers : public Xapian::StemImplementation {
 public:
  explicit StemOfOthers(const std::string& language) : stem_(language) {}
  std::string operator()(const std::string& word) override {
    std::string s = stem_(word);
    // With the English stemmer "running" still gives "run", while "run" gives "" and so is indexed
    // by its plain term alone.
    if (s == word) s.clear();
    return s;
  }
  std::string get_description() const override { return "others of " + stem_.get_description(); }

 private:
  Xapian::Stem stem_;
};

// Reads at most max_digits digits from *pos and leaves *pos after them; further digits stay for
// the caller to trip over. Without a digit it returns false and changes neither *pos nor *out.
bool ReadInt(std::string_view s, size_t* pos, size_t max_digits, int* out) {
  size_t start = *pos;
  int v = 0;
  while (*pos < s.size() && *pos - start < max_digits &&
         std::isdigit(static_cast<unsigned char>(s[*pos]))) {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
  }
  if (*pos == start) return false;
  *out = v;
  return true;
}

// Compares only the first three letters, ignoring case, so "Mar" and "MARCH" both give 3; 0 means
// no month.
int MonthFromName(std::string_view s) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3) return 0;
  char m[4] = {static_cast<char>(std::tolower(static_cast<unsigned char>(s[0]))),
               static_cast<char>(std::tolower(static_cast<unsigned char>(s[1]))),
               static_cast<char>(std::tolower(static_cast<unsigned char>(s[2]))), 0};
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(m, kMonths[i]) == 0) return i + 1;
  }
  return 0;
}

std::string Format(int y, int mo, int d, int h, int mi, int s) {
  // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
  if (y < 100) y += y < 70 ? 2000 : 1900;
  // A second of 60 is let through for leap seconds.
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return "";
  }
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// Reads an optional " hh:mm[:ss]" after a date.
void ReadTime(std::string_view s, size_t pos, int* h, int* mi, int* sec) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
  // Kept in locals so that the caller's zeros survive unless both hour and minute are read:
  // "2024-03-05 9" stays at midnight.
  int a = 0, b = 0, c = 0;
  if (!ReadInt(s, &pos, 2, &a) || pos >= s.size() || s[pos] != ':') return;
  ++pos;
  if (!ReadInt(s, &pos, 2, &b)) return;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    ReadInt(s, &pos, 2, &c);
  }
  *h = a, *mi = b, *sec = c;
}

}  // namespace

// The first character and the length of the first number pick the form; date_input matters only
// for all-numeric dates that don't start with a four-digit year.
std::string NormaliseDate(std::string_view text, std::string_view date_input) {
  size_t b = 0;
  while (b < text.size() && text[b] == ' ') ++b;
  std::string_view s = text.substr(b);
  if (s.empty()) return "";
  int h = 0, mi = 0, sec = 0;
  size_t pos = 0;
  int first = 0;
  // RFC 2822: "[Day, ]DD Mon YYYY hh:mm:ss zone".
  if (std::isalpha(static_cast<unsigned char>(s[0]))) {
    size_t comma = s.find(',');
    if (comma == std::string_view::npos || comma > 4) return "";
    pos = comma + 1;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    int d = 0, y = 0;
    if (!ReadInt(s, &pos, 2, &d) || pos >= s.size() || s[pos] != ' ') return "";
    int mo = MonthFromName(s.substr(pos + 1));
    // Skips the blank and a three-letter month. In "Tue, 05 Mar 2024" pos goes from 7 to 11, the
    // blank before the year.
    pos += 4;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    if (mo == 0 || !ReadInt(s, &pos, 4, &y)) return "";
    ReadTime(s, pos, &h, &mi, &sec);
    return Format(y, mo, d, h, mi, sec);
  }
  if (!ReadInt(s, &pos, 4, &first) || pos >= s.size()) return "";
  char sep = s[pos];
  // Exactly four leading digits mean the year comes first, whatever date_input says.
  if (pos == 4 && (sep == '-' || sep == '/' || sep == '.')) {  // YYYY-MM-DD
    int mo = 0, d = 0;
    ++pos;
    if (!ReadInt(s, &pos, 2, &mo) || pos >= s.size() || s[pos] != sep) return "";
    ++pos;
    if (!ReadInt(s, &pos, 2, &d)) return "";
    ReadTime(s, pos, &h, &mi, &sec);
    return Format(first, mo, d, h, mi, sec);
  }
  if (sep != '-' && sep != '/' && sep != '.' && sep != ' ') return "";
  ++pos;
  if (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) {  // DD-Mon-YYYY
    int mo = MonthFromName(s.substr(pos));
    if (mo == 0) return "";
    while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
    if (pos >= s.size()) return "";
    ++pos;
    int y = 0;
    if (!ReadInt(s, &pos, 4, &y)) return "";
    ReadTime(s, pos, &h, &mi, &sec);
    return Format(y, mo, first, h, mi, sec);
  }
  int second = 0, third = 0;
  if (!ReadInt(s, &pos, 2, &second) || pos >= s.size() || s[pos] != sep) return "";
  ++pos;
  if (!ReadInt(s, &pos, 4, &third)) return "";
  ReadTime(s, pos, &h, &mi, &sec);
  // "01/02/03" becomes 2003-02-01 for DMY, 2001-02-03 for YMD and 2003-01-02 otherwise.
  if (date_input == "DMY") return Format(third, second, first, h, mi, sec);
  if (date_input == "YMD") return Format(first, second, third, h, mi, sec);
  return Format(third, first, second, h, mi, sec);  // MDY, the default order
}

Xapian::Stem IndexStemmer(const std::string& language) {
  // The Xapian::Stem takes over the new object and deletes it by reference count.
  return Xapian::Stem(new StemOfOthers(language));
}

// Needs the language's plain stemmer: one from IndexStemmer answers "" for a word that is its own
// stem, so the comparison would fail.
bool PlainTermStandsForStem(const std::string& stem, const Xapian::Stem& stemmer) {
  return BeginsWithLetter(stem) && stemmer(stem) == stem;
}

std::string CompressText(std::string_view text) {
  uLongf bound = compressBound(text.size());
  std::string out = "ZT1\n" + std::to_string(text.size()) + "\n";
  size_t head = out.size();
  // compressBound is the worst case, so the stream fits behind the header; the unused tail is cut
  // off once the real length is known.
  out.resize(head + bound);
  uLongf len = bound;
  if (compress2(reinterpret_cast<Bytef*>(out.data() + head), &len,
                reinterpret_cast<const Bytef*>(text.data()), text.size(), 6) != Z_OK) {
    // The empty string lacks the "ZT1" header, so DecompressText refuses it.
    return "";
  }
  out.resize(head + len);
  return out;
}

bool DecompressText(std::string_view data, std::string* text) {
  if (data.substr(0, 4) != "ZT1\n") return false;
  size_t nl = data.find('\n', 4);
  if (nl == std::string_view::npos) return false;
  unsigned long long n = 0;
  for (size_t i = 4; i < nl; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(data[i]))) return false;
    n = n * 10 + (data[i] - '0');
    // Checked after each digit, so n cannot overflow however long the number is, and no more than
    // 2 GiB is allocated below.
    if (n > (1ull << 31)) return false;
  }
  text->resize(n);
  uLongf len = n;
  std::string_view z = data.substr(nl + 1);
  // len goes in as the room available and comes back as the bytes written; a stream longer or
  // shorter than the header's length is refused, and partial output is cleared.
  if (uncompress(reinterpret_cast<Bytef*>(text->data()), &len,
                 reinterpret_cast<const Bytef*>(z.data()), z.size()) != Z_OK ||
      len != n) {
    text->clear();
    return false;
  }
  return true;
}

}  // namespace zr::engine
