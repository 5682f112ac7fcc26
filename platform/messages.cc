// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues: a reader of GNU gettext .mo files (the format is described in
// zrplatform/messages.h) and the process's loaded catalogue.
#include "zrplatform/messages.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zrplatform/fileio.h"

namespace zr {
namespace {

// Loads translations of the program's English texts and hands them out, with the English text
// itself as the fallback. LoadMessages checks the language code, reads the file and lets a new
// MessageCatalogue parse it; the result becomes g_catalogue once the whole image has passed. Parse
// checks the bounds of tables and strings, then the charset, the UTF-8 and the printf arguments,
// and drops single translations whose arguments differ from the English. Translate looks texts up
// in the current catalogue. g_lock guards that shared pointer, so loads and unloads may run beside
// Translate calls, which keep the catalogue they started with alive.
constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;
// Seven 32-bit words, 7 * 4 = 28 bytes; Parse reads the last one at offset 24.
constexpr size_t kHeaderSize = 28;
constexpr size_t kMaxLanguageCode = 16;

// Guards the pointer g_catalogue, not the catalogue behind it: that one is const once published
// and is read without the lock.
std::mutex g_lock;
std::shared_ptr<const MessageCatalogue> g_catalogue;  // null: built-in English

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Strict check by decoding each sequence: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which is in
// range for three bytes. The lead bytes C0, C1 and F5 to FF are refused at once, which is why no
// overlong test for two-byte forms follows below.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and |extra| more must remain, so a sequence cut off by the end of the string
    // fails here before s[i + k] could read past it.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Folds ASCII letters only, so the header comparison does not depend on the process's locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The charset named by the header entry's "Content-Type:" line, or "" when it names none.
std::string_view HeaderCharset(std::string_view header) {
  size_t line = 0;
  while (line < header.size()) {
    size_t end = header.find('\n', line);
    if (end == std::string_view::npos) end = header.size();
    std::string_view text = header.substr(line, end - line);
    constexpr std::string_view kField = "content-type:";
    if (text.size() >= kField.size() && SameLetters(text.substr(0, kField.size()), kField)) {
      for (size_t at = 0; at + 8 <= text.size(); ++at) {
        if (SameLetters(text.substr(at, 8), "charset=")) {
          size_t from = at + 8;
          size_t to = from;
          while (to < text.size() && text[to] != ' ' && text[to] != ';' && text[to] != '\t' &&
                 text[to] != '\r') {
            ++to;
          }
          return text.substr(from, to - from);
        }
      }
      return {};
    }
    line = end + 1;
  }
  return {};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The types of the arguments that the printf format |f| reads, in argument order, each as its
// length modifier and a class: "i" for the integer conversions and %c, "f" for the floating
// ones, "s" for %s, "p" for %p. Returns false for a format this check does not accept: %n, an
// unknown conversion, a "%" at the end, positional and sequential arguments mixed, a "*" with
// positional arguments, a gap in the positions or one position read as two types.
bool FormatArguments(std::string_view f, std::vector<std::string>* args) {
  // Keyed by position, so that "%2$s %1$d" collects {1: "i", 2: "s"} and compares equal to the
  // sequential "%d %s".
  std::map<int, std::string> by_position;
  bool positional = false;
  bool sequential = false;
  int next = 1;
  // A position may be read more than once as long as the type stays the same; a second, different
  // type makes this false.
  auto add = [&](int position, const std::string& type) {
    auto [it, inserted] = by_position.emplace(position, type);
    return inserted || it->second == type;
  };
  size_t i = 0;
  while (i < f.size()) {
    if (f[i++] != '%') continue;
    if (i >= f.size()) return false;
    if (f[i] == '%') {
      ++i;
      continue;
    }
    int position = 0;
    size_t j = i;
    // The digits may be a position or a width, known only by whether "$" follows. Without it |i|
    // stays put and the digits are read again below as flags and width. The bound of 1000 keeps
    // the number from overflowing on a long run of digits.
    while (j < f.size() && IsDigit(f[j]) && position < 1000) {
      position = position * 10 + f[j++] - '0';
    }
    if (j > i && j < f.size() && f[j] == '$') {
      if (position == 0 || position >= 1000) return false;
      positional = true;
      i = j + 1;
    } else {
      position = 0;
      sequential = true;
    }
    while (i < f.size() && std::string_view("-+ #0'I").find(f[i]) != std::string_view::npos) ++i;
    for (int part = 0; part < 2; ++part) {  // the width, then the precision
      if (part == 1) {
        if (i >= f.size() || f[i] != '.') break;
        ++i;
      }
      // A "*" takes an int argument of its own ahead of the converted value: "%.*f" yields "i",
      // then "f".
      if (i < f.size() && f[i] == '*') {
        if (positional) return false;
        if (!add(next++, "i")) return false;
        ++i;
      } else {
        while (i < f.size() && IsDigit(f[i])) ++i;
      }
    }
    std::string length;
    // The two-letter modifiers come before their one-letter beginnings; otherwise "%lld" would
    // match "l" and leave the second "l" as an unknown conversion.
    for (std::string_view modifier : {"hh", "ll", "h", "l", "L", "q", "j", "z", "Z", "t"}) {
      if (f.substr(i, modifier.size()) == modifier) {
        length = modifier;
        i += modifier.size();
        break;
      }
    }
    if (i >= f.size()) return false;
    char conversion = f[i++];
    std::string type;
    if (std::string_view("diouxXc").find(conversion) != std::string_view::npos) {
      type = length + "i";
    } else if (std::string_view("eEfFgGaA").find(conversion) != std::string_view::npos) {
      type = length + "f";
    } else if (conversion == 's') {
      type = length + "s";
    } else if (conversion == 'C') {
      type = "li";
    } else if (conversion == 'S') {
      type = "ls";
    } else if (conversion == 'p') {
      type = length + "p";
    } else {
      return false;
    }
    if (!add(positional && position > 0 ? position : next++, type)) return false;
  }
  if (positional && sequential) return false;
  args->clear();
  int expected = 1;
  // The map iterates in rising position, so the first gap shows as a mismatch: "%1$s %3$s" arrives
  // at 3 where 2 is expected.
  for (const auto& [position, type] : by_position) {
    if (position != expected++) return false;
    args->push_back(type);
  }
  return true;
}

// Whether |translation| may stand in for |english| as a printf format.
bool SameArguments(std::string_view english, std::string_view translation) {
  std::vector<std::string> want, have;
  return FormatArguments(english, &want) && FormatArguments(translation, &have) && want == have;
}

// The code becomes part of a file name, so the permitted characters leave out "/" and ".": it
// cannot lead out of the folder given to LoadMessages.
bool ValidLanguage(std::string_view language) {
  if (language.empty() || language.size() > kMaxLanguageCode) return false;
  for (char c : language) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string MessageCatalogueName(std::string_view language) {
  return "zrlng" + std::string(language) + ".mo";
}

int MessageCatalogue::Parse(std::string_view image, std::string* error) {
  entries_.clear();
  dropped_ = 0;
  auto damaged = [&](std::string why) {
    entries_.clear();
    dropped_ = 0;
    SetError(error, std::move(why));
    return EBADMSG;
  };
  if (image.size() < kHeaderSize) return damaged("shorter than a catalogue header");
  auto byte = [&](uint64_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(image[at])); };
  // Built byte by byte, so the offset needs no alignment and the result does not depend on the
  // host's byte order.
  auto little = [&](uint64_t at) {
    return byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
  };
  bool big_endian;
  if (little(0) == kMagic) {
    big_endian = false;
  } else if (little(0) == kMagicSwapped) {
    big_endian = true;
  } else {
    return damaged("not a message catalogue (wrong magic number)");
  }
  auto word = [&](uint64_t at) -> uint32_t {
    if (!big_endian) return little(at);
    return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
  };
  uint32_t revision = word(4);
  // The upper half is the major revision, and 0 and 1 are accepted; the minor half is ignored.
  if ((revision >> 16) > 1)
    return damaged("unknown major revision " + std::to_string(revision >> 16));
  // Held in 64 bits so that the bounds sums below cannot wrap: 8 * 0xffffffff would not fit in 32
  // bits and could pass as a small table.
  const uint64_t count = word(8);
  const uint64_t originals = word(12);
  const uint64_t translations = word(16);
  const uint64_t hash_size = word(20);
  const uint64_t hash_offset = word(24);
  const uint64_t size = image.size();
  if (originals + 8 * count > size) return damaged("the table of originals ends past the file");
  if (translations + 8 * count > size) {
    return damaged("the table of translations ends past the file");
  }
  // The hash table is checked for its bounds but not used; Find searches entries_ instead.
  if (hash_size > 0 && hash_offset + 4 * hash_size > size) {
    return damaged("the hash table ends past the file");
  }
  // String |index| of the table at |table|; false when it does not lie within the file with its
  // NUL byte after it.
  auto string_at = [&](uint64_t table, uint64_t index, std::string_view* out) {
    // Each table entry is a length followed by an offset. In a 29-byte file, offset 28 with length
    // 0 just passes: 28 + 0 + 1 = 29, and byte 28 must be the NUL.
    uint64_t length = word(table + 8 * index);
    uint64_t offset = word(table + 8 * index + 4);
    if (offset + length + 1 > size || image[offset + length] != '\0') return false;
    *out = image.substr(offset, length);
    return true;
  };
  std::string_view header;
  bool have_header = false;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view original, translation;
    if (!string_at(originals, i, &original)) {
      return damaged("original " + std::to_string(i) + " does not lie within the file");
    }
    if (!string_at(translations, i, &translation)) {
      return damaged("translation " + std::to_string(i) + " does not lie within the file");
    }
    // The entry with the empty original is the header; it stays out of entries_, so its text is
    // not handed out as a translation.
    if (original.empty()) {
      if (have_header) return damaged("two header entries");
      have_header = true;
      header = translation;
      continue;
    }
    // Plural forms: the singular is the key, the first form the text.
    std::string_view key = original.substr(0, original.find('\0'));
    std::string_view text = translation.substr(0, translation.find('\0'));
    if (!entries_.emplace(std::string(key), std::string(text)).second) {
      return damaged("the original \"" + std::string(key) + "\" appears twice");
    }
  }
  std::string_view charset = HeaderCharset(header);
  // ASCII is a subset of UTF-8, and "CHARSET" is the placeholder of an unfilled gettext template.
  // A header without a charset passes too; the bytes themselves are tested next.
  if (!charset.empty() && !SameLetters(charset, "UTF-8") && !SameLetters(charset, "UTF8") &&
      !SameLetters(charset, "ASCII") && !SameLetters(charset, "US-ASCII") &&
      !SameLetters(charset, "CHARSET")) {
    entries_.clear();
    SetError(error, "charset " + std::string(charset) + " is not UTF-8");
    return EILSEQ;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!IsUtf8(it->second)) {
      // Composed before entries_.clear(), which destroys the strings that |it| refers to.
      std::string why = "the translation of \"" + it->first + "\" is not valid UTF-8";
      entries_.clear();
      SetError(error, std::move(why));
      return EILSEQ;
    }
    // The caller passes the arguments the English format reads, so a translation with "%s" in
    // place of "%d" would misread them. Only that entry is dropped, and its text stays English.
    if (!SameArguments(it->first, it->second)) {
      it = entries_.erase(it);
      ++dropped_;
    } else {
      ++it;
    }
  }
  return 0;
}

// The pointer refers into entries_: it holds while the catalogue lives and is not parsed again.
const std::string* MessageCatalogue::Find(std::string_view english) const {
  auto it = entries_.find(english);
  return it == entries_.end() ? nullptr : &it->second;
}

// Returns 0 or an errno value: EINVAL for the language code, the code from ReadWholeFile, or
// EBADMSG or EILSEQ from Parse. Each failure also unloads the previous catalogue, so the texts
// return to English instead of staying in the earlier language.
int LoadMessages(const std::string& folder, std::string_view language, std::string* error) {
  if (!ValidLanguage(language)) {
    UnloadMessages();
    SetError(error, "malformed language code \"" + std::string(language) + "\"");
    return EINVAL;
  }
  std::string path = MessageCatalogueName(language);
  // The folder "lang" and the language "de" give "lang/zrlngde.mo"; an empty folder leaves the
  // name relative to the working directory.
  if (!folder.empty()) path = (folder.back() == '/' ? folder : folder + "/") + path;
  std::string image;
  int rc = ReadWholeFile(path, &image);
  if (rc != 0) {
    UnloadMessages();
    SetError(error, path + ": " + (rc == ENOENT ? "no such catalogue" : "cannot be read"));
    return rc;
  }
  auto catalogue = std::make_shared<MessageCatalogue>();
  std::string why;
  rc = catalogue->Parse(image, &why);
  if (rc != 0) {
    UnloadMessages();
    SetError(error, path + ": " + why);
    return rc;
  }
  // Taken only now, so that reading and parsing do not hold up Translate. UnloadMessages takes the
  // same non-recursive mutex and must not be called from here on.
  std::lock_guard<std::mutex> lock(g_lock);
  g_catalogue = std::move(catalogue);
  return 0;
}

void UnloadMessages() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_catalogue.reset();
}

std::string Translate(std::string_view english) {
  // The copied shared_ptr keeps the catalogue alive after the lock is released, even if it is
  // replaced during the search. The text is returned by value, so it outlasts the catalogue.
  std::shared_ptr<const MessageCatalogue> catalogue;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    catalogue = g_catalogue;
  }
  const std::string* text = catalogue ? catalogue->Find(english) : nullptr;
  return text != nullptr ? *text : std::string(english);
}

}  // namespace zr
