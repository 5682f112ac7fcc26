// SPDX-License-Identifier: GPL-3.0-or-later
// Code-page conversions over the generated catalogue (codepages_data.cc).
#include "zrtemplate/codepages.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "zrplatform/ascii.h"
#include "zrtemplate/encodings.h"

namespace zr::tmpl {
namespace {

// Converts text between single-byte code pages and UTF-8, and replaces characters through a
// caller's map. A page name is normalised, then looked up to give a catalogue index or kUtf8Page.
// Pages are linked by position: one list holds the characters, and each page's column holds its
// byte for the same position. Conversion between two byte pages reads their columns directly,
// while UTF-8 on one side goes through tables built once on first use.
constexpr std::size_t kMaxNameLength = 51;
constexpr char32_t kReplacement = 0xFFFD;

// Decoding and encoding tables derived once from the catalogue.
struct Tables {
  // decode[page][b]: the character of byte b in the page (b itself below 128, U+FFFD when the
  // page does not assign b).
  std::vector<std::array<char32_t, 256>> decode;
  // The first position of each character in the list.
  std::unordered_map<char32_t, std::size_t> position_of;
};

const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t;
    auto positions = CodePagePositions();
    // emplace keeps an entry that is already there, so a character listed at positions 5 and 9
    // stays at 5.
    for (std::size_t p = 0; p < positions.size(); ++p) t.position_of.emplace(positions[p], p);
    for (const CodePageColumn& page : CodePageCatalogue()) {
      std::array<char32_t, 256> d;
      for (char32_t b = 0; b < 256; ++b) d[b] = b < 128 ? b : kReplacement;
      std::array<bool, 256> seen{};
      for (std::size_t p = 0; p < positions.size(); ++p) {
        unsigned char b = page.column[p];
        // The first position holding b decides its character. Column bytes below 128 are passed
        // over, so the lower half stays the identity set above.
        if (b >= 128 && !seen[b]) {
          seen[b] = true;
          d[b] = positions[p];
        }
      }
      t.decode.push_back(d);
    }
    return t;
  }();
  return tables;
}

// Resolves a name as given by a template: normalised, then looked up. -1 when unknown.
int ResolvePage(std::string_view name) {
  if (name.size() > kMaxNameLength) return -1;
  return FindCodePage(NormaliseCodePageName(name));
}

}  // namespace

// A leading digit gets a prefix: 1250 becomes cp1250, while an 8 as second character selects iso,
// so 8859-2 becomes iso8859.2. Only the first dash and the first underscore turn into dots. Names
// starting with k keep their dash, so koi8-r passes unchanged.
std::string NormaliseCodePageName(std::string_view name) {
  std::string n;
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    n = (name.size() > 1 && name[1] == '8') ? "iso" : "cp";
  }
  n.append(name);
  if (n.empty() || (n[0] != 'k' && n[0] != 'K')) {
    if (auto dash = n.find('-'); dash != std::string::npos) n[dash] = '.';
  }
  if (auto underscore = n.find('_'); underscore != std::string::npos) n[underscore] = '.';
  return n;
}

// A result other than -1 and kUtf8Page indexes both the catalogue and Tables::decode; callers must
// rule those two out before indexing.
int FindCodePage(std::string_view normalised_name) {
  auto catalogue = CodePageCatalogue();
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (EqualsAsciiNoCase(normalised_name, catalogue[i].name)) return static_cast<int>(i);
  }
  for (std::string_view alias :
       {kUtf8PageName, std::string_view("utf.8"), std::string_view("utf8")}) {
    if (EqualsAsciiNoCase(normalised_name, alias)) return kUtf8Page;
  }
  return -1;
}

// Returns 0 with all 256 entries set, 1 when a name is empty, and -1 when a page is unknown or is
// UTF-8. The table is untouched unless the result is 0.
int CodePageTable(std::string_view from, std::string_view to,
                  std::array<unsigned char, 256>& table) {
  if (from.empty() || to.empty()) return 1;
  int f = ResolvePage(from);
  int t = ResolvePage(to);
  if (f < 0 || t < 0 || f == kUtf8Page || t == kUtf8Page) return -1;
  const unsigned char* from_column = CodePageCatalogue()[f].column;
  const unsigned char* to_column = CodePageCatalogue()[t].column;
  std::array<bool, 256> set{};
  std::size_t count = CodePagePositions().size();
  for (std::size_t p = 0; p < count; ++p) {
    unsigned char b = from_column[p];
    // The first position wins, as in the decode tables. If byte 200 first stands at position p and
    // the target column holds 180 there, table[200] becomes 180.
    if (b >= 128 && !set[b]) {
      set[b] = true;
      table[b] = to_column[p];
    }
  }
  for (int b = 0; b < 256; ++b) {
    if (!set[b]) table[b] = static_cast<unsigned char>(b);
  }
  return 0;
}

int ConvertCodePage(std::string_view text, std::string_view from, std::string_view to,
                    std::string* out) {
  if (from.empty() || to.empty()) return 1;
  int f = ResolvePage(from);
  int t = ResolvePage(to);
  if (f < 0 || t < 0) return -1;
  const Tables& tables = GetTables();
  std::string result;
  result.reserve(text.size());
  if (f != kUtf8Page && t != kUtf8Page) {
    std::array<unsigned char, 256> table;
    if (int rc = CodePageTable(from, to, table); rc != 0) return rc;
    for (char c : text) result.push_back(static_cast<char>(table[static_cast<unsigned char>(c)]));
  } else if (f == kUtf8Page && t == kUtf8Page) {
    result.assign(text);
  } else if (f == kUtf8Page) {
    const unsigned char* column = CodePageCatalogue()[t].column;
    std::size_t pos = 0;
    while (pos < text.size()) {
      char32_t c;
      std::size_t len = DecodeUtf8(text, pos, &c);
      pos += len;
      if (len > 0 && c < 128) {
        result.push_back(static_cast<char>(c));
        continue;
      }
      // c is used only after a successful decode. An invalid byte and a character missing from the
      // list both come out as one space.
      auto it = len > 0 ? tables.position_of.find(c) : tables.position_of.end();
      // A length of 0 left pos where it was, so without this step the loop would never end.
      if (len == 0) ++pos;  // a byte that is not valid UTF-8
      result.push_back(it == tables.position_of.end() ? ' '
                                                      : static_cast<char>(column[it->second]));
    }
  } else {
    const auto& decode = tables.decode[f];
    for (char c : text) AppendUtf8(decode[static_cast<unsigned char>(c)], &result);
  }
  *out = std::move(result);
  return 0;
}

// A digit at the start of from selects page conversion, and a failed one returns the text
// unchanged. A name such as cp1250 starts with a letter and is therefore read as a list of
// characters.
std::string Translate(std::string_view text, std::string_view from, std::string_view to) {
  if (!from.empty() && std::isdigit(static_cast<unsigned char>(from[0]))) {
    std::string out;
    if (ConvertCodePage(text, from, to, &out) != 0) return std::string(text);
    return out;
  }
  // Character map over UTF-8 characters; a byte that is not valid UTF-8 is a character itself.
  // One-byte characters map through a table, longer ones through a hash map.
  auto next = [](std::string_view s, std::size_t pos) {
    char32_t c;
    std::size_t len = DecodeUtf8(s, pos, &c);
    return len == 0 ? std::size_t{1} : len;
  };
  std::array<std::string_view, 256> byte_map;
  std::array<bool, 256> byte_mapped{};
  std::unordered_map<std::string_view, std::string_view> char_map;
  // Pairs characters, not bytes, until the shorter list ends: from abc and to xy map a and b, and
  // c stays as it is. A repeated character in from takes its last pairing.
  for (std::size_t i = 0, j = 0; i < from.size() && j < to.size();) {
    std::size_t li = next(from, i), lj = next(to, j);
    if (li == 1) {
      auto b = static_cast<unsigned char>(from[i]);
      byte_map[b] = to.substr(j, lj);
      byte_mapped[b] = true;
    } else {
      char_map[from.substr(i, li)] = to.substr(j, lj);
    }
    i += li;
    j += lj;
  }
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = b < 0x80 ? 1 : next(text, pos);
    if (len == 1) {
      if (byte_mapped[b]) {
        result.append(byte_map[b]);
      } else {
        result.push_back(text[pos]);
      }
    } else {
      std::string_view ch = text.substr(pos, len);
      auto it = char_map.find(ch);
      result.append(it == char_map.end() ? ch : it->second);
    }
    pos += len;
  }
  return result;
}

}  // namespace zr::tmpl
