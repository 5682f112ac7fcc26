// SPDX-License-Identifier: GPL-3.0-or-later
#include "hits.h"

#include <cstdlib>
#include <map>

#include "zrplatform/tokenizer.h"

namespace zr {
namespace {

// Every byte but letters, digits and "-._~" as %XX. The text ends at its first NUL byte, as it
// did when it went through GLib's C-string encoder, so that the addresses stay as they were.
std::string Encode(std::string_view text) {
  // Without a NUL, find gives npos and substr(0, npos) keeps the whole text.
  return PercentEncode(text.substr(0, text.find('\0')), "-._~");
}

// The name=value pairs of one line, decoded; a pair without "=" has an empty value.
std::map<std::string, std::string> Pairs(std::string_view line) {
  std::map<std::string, std::string> pairs;
  while (!line.empty()) {
    size_t amp = line.find('&');
    std::string_view pair = line.substr(0, amp);
    // Only the first "=" divides a pair; later ones stay in the value.
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Decoding comes after the split, so an escaped separator stays data: "name=a%26b%3Dc" gives
    // name the value "a&b=c".
    UrlDecodeInPlace(name);
    UrlDecodeInPlace(value);
    // When a name comes twice, the later value wins.
    pairs[name] = value;
    // This ends the loop after the last pair: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would not end.
    if (amp == std::string_view::npos) break;
    line.remove_prefix(amp + 1);
  }
  return pairs;
}

// A missing name and an empty value look the same to the caller.
std::string Get(const std::map<std::string, std::string>& pairs, const char* name) {
  auto it = pairs.find(name);
  return it == pairs.end() ? std::string() : it->second;
}

// Text that does not start with a number gives 0, trailing text is ignored, and a value out of
// range becomes the nearest limit of long.
long ToLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// |page| goes in unencoded, so it must be a plain template name as both callers pass. They append
// further "&name=value" pairs to the result.
std::string UiAddress(int port, std::string_view code, std::string_view page) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?code=" + Encode(code) +
         "&next=" + std::string(page);
}

}  // namespace

std::string SearchWords(const std::vector<std::string>& terms) {
  std::string words;
  for (const std::string& t : terms) {
    if (t.empty()) continue;
    if (!words.empty()) words += ' ';
    words += t;
  }
  // A term made of blanks is not empty, so it passes the loop and is trimmed here: {"", " ", "x",
  // ""} first builds two blanks and "x", then gives "x".
  size_t first = words.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = words.find_last_not_of(" \t\r\n");
  return words.substr(first, last - first + 1);
}

bool ParseShellHits(std::string_view page, ShellSearch* search) {
  *search = ShellSearch();
  // Hits count only after the first "kind=search" line, and a second such line is ignored, so the
  // status is set once.
  bool seen_head = false;
  while (!page.empty()) {
    size_t nl = page.find('\n');
    std::string_view line = page.substr(0, nl);
    // A last line without a line break uses up the rest of the page, which ends the loop.
    page.remove_prefix(nl == std::string_view::npos ? page.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::map<std::string, std::string> pairs = Pairs(line);
    std::string kind = Get(pairs, "kind");
    if (kind == "search" && !seen_head) {
      seen_head = true;
      std::string status = Get(pairs, "status");
      if (status == "ok") {
        search->status = ShellSearch::Status::kOk;
        search->retrieved = ToLong(Get(pairs, "retrieved"));
      } else if (status == "empty") {
        search->status = ShellSearch::Status::kEmpty;
      } else {
        // An unknown or missing status counts as an error too; its text may then be empty.
        search->status = ShellSearch::Status::kError;
        search->error = Get(pairs, "text");
      }
    } else if (kind == "hit" && seen_head) {
      ShellHit hit;
      hit.key = Get(pairs, "key");
      if (hit.key.empty()) continue;
      hit.collection = Get(pairs, "collection");
      hit.title = Get(pairs, "title");
      hit.name = Get(pairs, "name");
      hit.snippet = Get(pairs, "snippet");
      hit.rank = ToLong(Get(pairs, "rank"));
      search->hits.push_back(std::move(hit));
    }
  }
  return seen_head;
}

std::string HitId(const ShellHit& hit) {
  // Encoding "&" and "=" inside the values keeps the two pairs apart for ParseHitId: key
  // "/docs/a&b" in "garden" becomes "key=%2Fdocs%2Fa%26b&collection=garden".
  return "key=" + Encode(hit.key) + "&collection=" + Encode(hit.collection);
}

bool ParseHitId(std::string_view id, ShellHit* hit) {
  std::map<std::string, std::string> pairs = Pairs(id);
  // Both fields are overwritten even when the result is false; the other fields of *hit are left
  // alone.
  hit->key = Get(pairs, "key");
  hit->collection = Get(pairs, "collection");
  return !hit->key.empty();
}

std::string HitName(const ShellHit& hit) {
  if (!hit.title.empty()) return hit.title;
  if (!hit.name.empty()) return hit.name;
  std::string_view key = hit.key;
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  // "/d/sub/" has lost its last slash by now and gives "sub"; a key of "/" alone is shown as it
  // is, since nothing follows its slash.
  return std::string(slash == std::string_view::npos || key.size() == 1 ? key
                                                                        : key.substr(slash + 1));
}

std::string HitDescription(const ShellHit& hit, size_t max_bytes) {
  std::string text;
  std::string_view s = hit.snippet;
  bool blank = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 7) == "{hl_on}" || s.substr(i, 7) == "{hl_of}") {
      // Both markers are seven bytes long: six are skipped here and the seventh by the loop's ++i.
      i += 6;
      continue;
    }
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A blank is only noted here and written before the next visible character, so none appears
      // at either end. A marker in between does not reset it: "the\t{hl_on}marigold" gives "the
      // marigold".
      blank = !text.empty();
      continue;
    }
    if (blank) text += ' ';
    blank = false;
    text += c;
  }
  // This also covers a snippet of nothing but markers and blanks. The key is cut below like any
  // other text.
  if (text.empty()) text = hit.key;
  if (text.size() > max_bytes) {
    // "…" takes three bytes; the cut moves back to the start of a UTF-8 character.
    size_t cut = max_bytes >= 3 ? max_bytes - 3 : 0;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += "\xE2\x80\xA6";
  }
  return text;
}

std::string DocumentAddress(int port, std::string_view code, std::string_view words,
                            const ShellHit& hit) {
  // The one document of the key in its collection, searched for the words: the document view
  // marks the words, as the agent page's links do.
  return UiAddress(port, code, "document.hts") + "&VdkVgwKey=" + Encode(hit.key) +
         "&DeliverTo=" + Encode(hit.collection) + "&KOL_Rank=0&words=" + Encode(words);
}

std::string ResultsAddress(int port, std::string_view code, std::string_view words) {
  // The words are encoded, so an "&" in them cannot start another parameter.
  return UiAddress(port, code, "results.hts") + "&words=" + Encode(words);
}

}  // namespace zr
