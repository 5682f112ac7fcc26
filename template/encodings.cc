// SPDX-License-Identifier: GPL-3.0-or-later
// Escapes, URL form, letter case, UTF-8 cuts and the process-wide sort locale.
#include "zrtemplate/encodings.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "zrplatform/tokenizer.h"
#include "zrtemplate/codepages.h"

namespace zr::tmpl {

// ---- UTF-8 ----

std::size_t DecodeUtf8(std::string_view text, std::size_t pos, char32_t* c) {
  // A result of 0 means the end of the text or bytes that form no valid character; *c is then left
  // unset, so callers must test the length first.
  if (pos >= text.size()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and bytes above F4 would exceed U+10FFFF, so
  // neither range is accepted.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is invalid, and the bytes below must not be read
  // past it.
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 has valid continuation bytes but gives 0, below
  // 0x800. Surrogates are not characters either.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *c = value;
  return len;
}

void AppendUtf8(char32_t c, std::string* out) {
  // Values that UTF-8 cannot carry become the replacement character, so something valid is
  // appended for any input.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+010D gives C4 8D: the upper bits 4 go into the first byte and the lower six, 0D, into the
    // second.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Moves a byte position back to the start of the character it falls into. A position at or past
// the end gives the text size.
std::size_t Utf8CharStart(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // A character is at most 4 bytes, so its start is at most 3 bytes back.
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    // The first round tests the byte at pos itself: if it is no continuation byte, pos is already
    // a boundary.
    if ((static_cast<unsigned char>(text[pos - back + 1]) & 0xC0) != 0x80) break;
    char32_t c;
    std::size_t len = DecodeUtf8(text, pos - back, &c);
    // The decoded character must reach past pos to contain it. For a two-byte character at 0 and
    // pos 1, length 2 exceeds 1 and the result is 0.
    if (len > back) return pos - back;
  }
  // Bytes that belong to no valid character are cut exactly where asked.
  return pos;
}

// Both ends move back by the same rule, so neighbouring cuts that share a position neither lose
// nor repeat a character. A character split by the end is left out, one split by the beginning is
// taken whole.
std::string_view Utf8Cut(std::string_view text, std::size_t begin, std::size_t end) {
  begin = Utf8CharStart(text, begin);
  end = Utf8CharStart(text, end);
  if (end <= begin) return {};
  return text.substr(begin, end - begin);
}

// ---- Escapes and forms ----

std::string TranslateForHTML(std::string_view text, bool all) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '#':
        // This sign and the dollar are escaped only when all is set; angle brackets and double
        // quotes are escaped in both modes.
        out.append(all ? "&#35;" : "#");
        break;
      case '$':
        out.append(all ? "&#36;" : "$");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '&': {
        std::string_view rest = text.substr(i);
        // Only these four prefixes pass as entities already written, and the semicolon is not
        // checked. Any other ampersand is escaped, including the one in a numeric entity.
        bool entity = rest.starts_with("&nbsp") || rest.starts_with("&amp") ||
                      rest.starts_with("&lt") || rest.starts_with("&gt");
        out.append(entity ? "&" : "&amp;");
        break;
      }
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string UrlForm(std::string_view text) { return PercentEncode(text); }

// One pass from left to right: two backslashes followed by n give a backslash and the letter n,
// not a line feed, because the second backslash is already used up.
std::string TranslateBackslash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) break;  // a backslash at the very end is dropped
    switch (text[i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'v':
        out.push_back('\v');
        break;
      default:  // "\\" and any other character: the character itself
        out.push_back(text[i]);
    }
  }
  return out;
}

// ---- Letter case ----

namespace {

// All case pairs lie below U+0180 and are two-byte UTF-8 characters (or ASCII).
constexpr char32_t kCaseLimit = 0x180;

// Indexed by character code; a character without a pair maps to itself.
struct CaseTables {
  std::array<char32_t, kCaseLimit> upper;
  std::array<char32_t, kCaseLimit> lower;
};

// The Windows-1250 letter pairs (lower-case byte, upper-case byte), turned into characters with
// the cp1250 column of the catalogue.
const CaseTables& GetCaseTables() {
  // Built once on first use; the language makes this initialisation wait for one thread, and
  // afterwards the tables are only read.
  static const CaseTables tables = [] {
    CaseTables t;
    for (char32_t c = 0; c < kCaseLimit; ++c) t.upper[c] = t.lower[c] = c;
    std::array<char32_t, 256> cp1250{};
    const unsigned char* column = CodePageCatalogue()[0].column;
    auto positions = CodePagePositions();
    // Running backwards lets the earliest position win when several share a byte.
    for (std::size_t p = positions.size(); p-- > 0;) cp1250[column[p]] = positions[p];
    auto pair = [&](unsigned lower, unsigned upper) {
      char32_t l = lower < 128 ? lower : cp1250[lower];
      char32_t u = upper < 128 ? upper : cp1250[upper];
      if (l < kCaseLimit && u < kCaseLimit) {
        t.upper[l] = u;
        t.lower[u] = l;
      }
    };
    for (unsigned c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
    constexpr unsigned kPairs[][2] = {{0x9A, 0x8A}, {0x9C, 0x8C}, {0x9D, 0x8D}, {0x9E, 0x8E},
                                      {0x9F, 0x8F}, {0xB3, 0xA3}, {0xB9, 0xA5}, {0xBA, 0xAA},
                                      {0xBE, 0xBC}, {0xBF, 0xAF}};
    for (const auto& p : kPairs) pair(p[0], p[1]);
    for (unsigned c = 0xE0; c <= 0xFE; ++c) {
      // F7 and its counterpart D7 are the division and multiplication signs, not letters. FF is no
      // letter either, so the loop ends at FE.
      if (c != 0xF7) pair(c, c - 0x20);
    }
    return t;
  }();
  return tables;
}

// Changes the text in place. Invalid bytes are stepped over one at a time and stay as they are.
void MapCase(std::string& text, const std::array<char32_t, kCaseLimit>& map) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      text[pos++] = static_cast<char>(map[b]);
      continue;
    }
    char32_t c;
    std::size_t len = DecodeUtf8(text, pos, &c);
    if (len == 0) {
      ++pos;
      continue;
    }
    if (c < kCaseLimit && map[c] != c) {
      std::string mapped;
      AppendUtf8(map[c], &mapped);
      // Only a replacement of equal length is made, so the text keeps its size and pos stays
      // right. EqualIgnoringCase relies on this when it compares sizes first.
      if (mapped.size() == len) text.replace(pos, len, mapped);
    }
    pos += len;
  }
}

}  // namespace

void ToLowerInPlace(std::string& text) { MapCase(text, GetCaseTables().lower); }

void ToUpperInPlace(std::string& text) { MapCase(text, GetCaseTables().upper); }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;  // every pair has the same length
  std::string la(a), lb(b);
  ToLowerInPlace(la);
  ToLowerInPlace(lb);
  return la == lb;
}

// ---- Sort locale ----

struct SortLocale::Handle {
  // Owned by one SortLocale and freed with it, so no comparison may use it after the last shared
  // pointer is gone.
  locale_t loc = nullptr;
  ~Handle() {
    if (loc != nullptr) freelocale(loc);
  }
};

SortLocale::SortLocale(std::unique_ptr<Handle> handle, std::string name)
    : handle_(std::move(handle)), name_(std::move(name)) {}

SortLocale::~SortLocale() = default;

// Uses its own locale object instead of the process locale, so setlocale has no effect on the
// result. Text after a NUL byte is ignored.
int SortLocale::Compare(std::string_view a, std::string_view b) const {
  // strcoll_l wants terminated strings.
  std::string sa(a.substr(0, a.find('\0')));
  std::string sb(b.substr(0, b.find('\0')));
  return strcoll_l(sa.c_str(), sb.c_str(), handle_->loc);
}

bool SortLocale::IsAlpha(char32_t c) const {
  return iswalpha_l(static_cast<wint_t>(c), handle_->loc) != 0;
}

bool SortLocale::IsSpace(char32_t c) const {
  return iswspace_l(static_cast<wint_t>(c), handle_->loc) != 0;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 7F have where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The locale of the environment when it is a UTF-8 one, else C.UTF-8.
std::string SystemLocaleName() {
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string lower = Lower(value);
    if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos) {
      return value;
    }
    // The first variable that is set decides, even if it is no UTF-8 locale: LC_ALL=C with
    // LANG=cs_CZ.UTF-8 gives C.UTF-8.
    break;
  }
  return "C.UTF-8";
}

// Windows language names and code pages and the POSIX locale each stands for.
struct NameMap {
  // Compared with lower-cased input, so entries here must be written in lower case.
  const char* windows;
  const char* posix;
};
constexpr NameMap kLanguages[] = {
    {"czech", "cs_CZ"},     {"slovak", "sk_SK"},     {"english", "en_US"},
    {"american", "en_US"},  {"british", "en_GB"},    {"german", "de_DE"},
    {"french", "fr_FR"},    {"spanish", "es_ES"},    {"italian", "it_IT"},
    {"polish", "pl_PL"},    {"hungarian", "hu_HU"},  {"russian", "ru_RU"},
    {"greek", "el_GR"},     {"turkish", "tr_TR"},    {"hebrew", "he_IL"},
    {"dutch", "nl_NL"},     {"portuguese", "pt_PT"}, {"swedish", "sv_SE"},
    {"danish", "da_DK"},    {"norwegian", "nb_NO"},  {"finnish", "fi_FI"},
    {"ukrainian", "uk_UA"}, {"lithuanian", "lt_LT"}, {"latvian", "lv_LV"},
    {"estonian", "et_EE"},  {"slovenian", "sl_SI"},  {"croatian", "hr_HR"},
    {"romanian", "ro_RO"},  {"bulgarian", "bg_BG"},  {"vietnamese", "vi_VN"},
    {"thai", "th_TH"},      {"arabic", "ar_EG"},
};
// A code page names no country, so one locale stands for all its users.
constexpr NameMap kCodePages[] = {
    {"1250", "cs_CZ"}, {"1251", "ru_RU"}, {"1252", "en_US"}, {"1253", "el_GR"}, {"1254", "tr_TR"},
    {"1255", "he_IL"}, {"1256", "ar_EG"}, {"1257", "lt_LT"}, {"1258", "vi_VN"}, {"874", "th_TH"},
    {"852", "cs_CZ"},  {"850", "en_US"},  {"437", "en_US"},  {"866", "ru_RU"},
};

// The POSIX locale names to try for a name as a template writes it, best first.
std::vector<std::string> Candidates(std::string_view name) {
  // Lower case is for the lookups only; names passed on to the system keep their spelling.
  std::string lower = Lower(name);
  if (lower.empty() || lower == ".acp" || lower == ".ocp" || lower == ".65001") {
    return {SystemLocaleName()};
  }
  // A Windows name: language[_country][.codepage], where a known language or code page decides.
  std::string language = lower.substr(0, lower.find_first_of("_."));
  // The language wins over a code page: "Czech_Czech Republic.1250" is cut to "czech" and gives
  // cs_CZ.UTF-8.
  for (const NameMap& m : kLanguages) {
    if (language == m.windows) return {std::string(m.posix) + ".UTF-8"};
  }
  // ".1250" has an empty language, so its code page decides and gives cs_CZ.UTF-8.
  if (auto dot = lower.rfind('.'); dot != std::string::npos) {
    std::string page = lower.substr(dot + 1);
    for (const NameMap& m : kCodePages) {
      if (page == m.windows) return {std::string(m.posix) + ".UTF-8"};
    }
    if (dot == 0) return {};  // ".xxxx" with an unknown code page
    // A name such as "en_US.UTF-8" matches neither table and is tried as it stands.
    return {std::string(name)};
  }
  // "cs-CZ" is the newer Windows spelling of "cs_CZ".
  std::string posix(name);
  if (auto dash = posix.find('-'); dash != std::string::npos) posix[dash] = '_';
  // The UTF-8 form comes first because the strings compared are UTF-8.
  return {posix + ".UTF-8", posix};
}

// Guards current, the one sort locale of the whole process, which stays null until first set or
// asked for.
std::mutex current_mutex;
std::shared_ptr<const SortLocale> current;

}  // namespace

std::shared_ptr<const SortLocale> SortLocale::Make(std::string_view name) {
  // Locale names come from templates; a path in one would let newlocale read any file.
  if (name.size() > 127 || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  // Loading a locale takes milliseconds and every page start asks for one, so locales (and
  // names that load none) are kept; templates use only a handful of names.
  static std::mutex cache_mutex;
  // Keyed by candidate, not by the requested name, so different spellings share an entry. A null
  // pointer records a name that failed to load.
  static std::map<std::string, std::shared_ptr<const SortLocale>, std::less<>> cache;
  constexpr std::size_t kCacheLimit = 64;
  for (const std::string& candidate : Candidates(name)) {
    {
      // Held only for the lookup, so loading does not block other threads. Two threads may load
      // the same locale; the first one stored is kept, and the other stays valid for its own
      // caller.
      std::lock_guard<std::mutex> lock(cache_mutex);
      if (auto it = cache.find(candidate); it != cache.end()) {
        if (it->second) return it->second;
        continue;
      }
    }
    std::shared_ptr<const SortLocale> made;
    locale_t loc = newlocale(LC_ALL_MASK, candidate.c_str(), static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      auto handle = std::make_unique<Handle>();
      handle->loc = loc;
      made.reset(new SortLocale(std::move(handle), candidate));
    }
    {
      std::lock_guard<std::mutex> lock(cache_mutex);
      // A full cache drops nothing and takes nothing new; further locales still work but are
      // loaded on each request.
      if (cache.size() < kCacheLimit) cache.emplace(candidate, made);
    }
    if (made) return made;
  }
  return nullptr;
}

std::shared_ptr<const SortLocale> CurrentSortLocale() {
  // Make takes the cache lock while this one is held. It must never ask for the current locale
  // itself, or the two would deadlock.
  std::lock_guard<std::mutex> lock(current_mutex);
  if (!current) {
    current = SortLocale::Make(".ACP");
    // The environment may name a locale that is not installed; "C" tries C.UTF-8 and then plain C.
    if (!current) current = SortLocale::Make("C");
  }
  // The caller gets a share of its own, so a comparison in progress keeps its locale when
  // SetSortOrder replaces it.
  return current;
}

int SetSortOrder(std::string_view name) {
  // Loaded before the lock is taken; a name that fails returns -1 and leaves the current order in
  // force.
  auto made = SortLocale::Make(name);
  if (!made) return -1;
  std::lock_guard<std::mutex> lock(current_mutex);
  current = std::move(made);
  return 0;
}

void InitSortOrder() {
  // GlobalDataInit calls this, so making a context resets the order for the whole process. If both
  // names fail, the previous order stays.
  if (SetSortOrder(".ACP") != 0) (void)SetSortOrder(".1250");
}

int SortCompare(std::string_view a, std::string_view b) {
  // Looks up the current locale on each call; code that needs one order throughout can hold the
  // result of CurrentSortLocale instead.
  return CurrentSortLocale()->Compare(a, b);
}

}  // namespace zr::tmpl
