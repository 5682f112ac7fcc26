// SPDX-License-Identifier: GPL-3.0-or-later
// Tokenizer and URL decoding.
#include "zrplatform/tokenizer.h"

#include <cstdlib>
#include <cstring>

namespace zr {

namespace {

// Builds a 256-entry table, so testing a byte is one lookup. The cast keeps bytes above 127 from
// becoming negative indexes. The terminator ends the loop and so is never a member.
void FillSet(unsigned char* set, const char* chars) {
  std::memset(set, 0, 256);
  for (const char* p = chars; *p != '\0'; ++p) set[static_cast<unsigned char>(*p)] = 1;
}

// Returns -1 for anything but a hexadecimal digit, including '\0', which Plain returns for absent
// or literal bytes.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The mask is indexed by the byte's offset in the text, so the pointer must be a read position.
// Bytes moved forward to the write position no longer line up with their mask entries.
bool IsLiteral(const Tokenizer* tok, const char* p) {
  return tok->mask != nullptr && tok->mask[p - tok->text] != 0;
}

// Byte at |p| when it is present and not literal, else '\0'.
char Plain(const Tokenizer* tok, const char* p) {
  return (*p != '\0' && !IsLiteral(tok, p)) ? *p : '\0';
}

// Handles the escape character at |*r| (not literal, followed by a character). Writes the result
// at |*w| and advances both pointers.
void TakeEscape(Tokenizer* tok, char** r, char** w) {
  char* esc = *r;
  char* n = esc + 1;
  if (IsLiteral(tok, n)) {
    // A literal byte is never escaped: the escape character stays an ordinary character.
    *(*w)++ = *esc;
    *r = n;
    // The literal byte is left unread; the caller's loop copies it on its next pass.
    return;
  }
  // Both characters are copied here, so an escaped delimiter or quote does not end the token even
  // though the escape character stays in it.
  if (!tok->interpret_escapes) {
    *(*w)++ = *esc;
    *(*w)++ = *n;
    *r = n + 1;
    return;
  }
  // While this stays -1 the escaped character stands for itself. The count below covers the
  // characters consumed after the escape character: 1 for a single one, 3 for "x" with two digits
  // or for three octal digits.
  int value = -1;
  int used = 1;
  switch (*n) {
    case 'a':
      value = 7;
      break;
    case 'b':
      value = 8;
      break;
    case 'f':
      value = 12;
      break;
    case 'n':
      value = 10;
      break;
    case 'r':
      value = 13;
      break;
    case 't':
      value = 9;
      break;
    case 'v':
      value = 11;
      break;
    case 'x': {
      int hi = HexValue(Plain(tok, n + 1));
      // The second digit is looked at only when the first is valid, which keeps the read from
      // going past the terminator.
      int lo = hi < 0 ? -1 : HexValue(Plain(tok, n + 2));
      if (hi >= 0 && lo >= 0) {
        value = hi * 16 + lo;
        used = 3;
      }
      break;
    }
    default:
      // The checks stop at the first byte that is no plain octal digit, so nothing beyond the
      // terminator is read.
      if (IsOctal(Plain(tok, n)) && IsOctal(Plain(tok, n + 1)) && IsOctal(Plain(tok, n + 2))) {
        int v = (n[0] - '0') * 64 + (n[1] - '0') * 8 + (n[2] - '0');
        // Three octal digits can exceed a byte: "\\400" is 256, so it yields just "4", and the two
        // zeros follow as ordinary text.
        if (v <= 0xFF) {
          value = v;
          used = 3;
        }
      }
      break;
  }
  *(*w)++ = value >= 0 ? static_cast<char>(value) : *n;
  *r = n + used;
}

}  // namespace

// Returns 0 on success, -1 for a null argument, -2 for an odd quote string and -4 when memory runs
// out. The structure is zeroed without looking at its old content, so one that owns copies must go
// through TokenizerFree before it is set up again.
int TokenizerInit(Tokenizer* tok, char* text, int copy, const char* delimiters, const char* white,
                  const char* quote_pairs, const char* escapes, int interpret_escapes,
                  const unsigned char* literal_mask) {
  if (tok == nullptr) return -1;
  std::memset(tok, 0, sizeof(*tok));
  if (text == nullptr) return -1;
  if (delimiters == nullptr) delimiters = kTokenizerDelimiters;
  if (white == nullptr) white = kTokenizerWhite;
  if (quote_pairs == nullptr) quote_pairs = kTokenizerQuotePairs;
  if (escapes == nullptr) escapes = kTokenizerEscapes;
  size_t pairs = std::strlen(quote_pairs);
  if (pairs % 2 != 0) return -2;

  FillSet(tok->is_delimiter, delimiters);
  FillSet(tok->is_white, white);
  FillSet(tok->is_escape, escapes);
  for (size_t i = 0; i < pairs; i += 2) {
    unsigned char open = static_cast<unsigned char>(quote_pairs[i]);
    // Zero means the byte opens no quote. If an opening character is listed twice, its first pair
    // wins.
    if (tok->closing_quote[open] == 0) tok->closing_quote[open] = quote_pairs[i + 1];
  }
  tok->interpret_escapes = interpret_escapes;

  if (copy) {
    size_t len = std::strlen(text);
    tok->owned_text = static_cast<char*>(std::malloc(len + 1));
    if (tok->owned_text == nullptr) return -4;
    std::memcpy(tok->owned_text, text, len + 1);
    if (literal_mask != nullptr) {
      // The caller's mask needs only len entries; the extra one here is set to 0 for the
      // terminator.
      tok->owned_mask = static_cast<unsigned char*>(std::malloc(len + 1));
      if (tok->owned_mask == nullptr) {
        TokenizerFree(tok);
        return -4;
      }
      std::memcpy(tok->owned_mask, literal_mask, len);
      tok->owned_mask[len] = 0;
      literal_mask = tok->owned_mask;
    }
    text = tok->owned_text;
  }
  tok->text = text;
  tok->mask = literal_mask;
  // Set only after each step has succeeded, so after a failed init this stays null and
  // TokenizerNext returns null.
  tok->next = text;
  return 0;
}

// Skips delimiters and white space, then reads either a quoted or a plain token, compacting
// escapes in place. The returned pointer lies inside the text, so it is valid only as long as that
// buffer is.
char* TokenizerNext(Tokenizer* tok) {
  if (tok == nullptr || tok->next == nullptr) return nullptr;
  char* r = tok->next;
  // Skip delimiters and white space; literal bytes always start a token.
  while (*r != '\0' && !IsLiteral(tok, r)) {
    unsigned char c = static_cast<unsigned char>(*r);
    if (!tok->is_delimiter[c] && !tok->is_white[c]) break;
    ++r;
  }
  if (*r == '\0') {
    // Staying on the terminator makes each later call end here too.
    tok->next = r;
    return nullptr;
  }

  unsigned char first = static_cast<unsigned char>(*r);
  // A quote has meaning only as the first byte of a token, and only when it is not literal. An
  // empty pair of quotes still returns a token.
  if (!IsLiteral(tok, r) && tok->closing_quote[first] != 0) {
    const char closing = static_cast<char>(tok->closing_quote[first]);
    char* start = r;  // The token is compacted over the opening quote.
    char* w = start;
    ++r;
    while (*r != '\0') {
      if (IsLiteral(tok, r)) {
        *w++ = *r++;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(*r);
      // An escape character that is the last byte has nothing to escape and is copied as it is.
      if (tok->is_escape[c] && r[1] != '\0') {
        TakeEscape(tok, &r, &w);
        continue;
      }
      if (*r == closing) {
        ++r;
        break;
      }
      *w++ = *r++;
    }
    // |w| never passes |r|, so terminating here leaves the unread rest intact.
    tok->next = r;
    *w = '\0';
    // Reading resumes right after the closing quote, so text that touches it becomes the next
    // token.
    return start;
  }

  char* start = r;
  char* w = r;
  char* keep = r;  // End of the last character that trailing white-space trimming must keep.
  bool at_delimiter = false;
  while (*r != '\0') {
    if (IsLiteral(tok, r)) {
      *w++ = *r++;
      keep = w;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(*r);
    if (tok->is_escape[c] && r[1] != '\0') {
      TakeEscape(tok, &r, &w);
      keep = w;
      continue;
    }
    if (tok->is_delimiter[c]) {
      at_delimiter = true;
      break;
    }
    *w++ = *r++;
  }
  // A delimiter is stepped over now because the terminator may be written on top of it. At the end
  // of the text the position must stay on the '\0'.
  tok->next = at_delimiter ? r + 1 : r;
  while (w > keep && tok->is_white[static_cast<unsigned char>(w[-1])]) --w;
  *w = '\0';
  return start;
}

// Can be called repeatedly, since the pointers are cleared and free accepts null. Tokens from a
// copied text become invalid here, so callers must copy what they want to keep.
void TokenizerFree(Tokenizer* tok) {
  if (tok == nullptr) return;
  std::free(tok->owned_text);
  std::free(tok->owned_mask);
  tok->owned_text = nullptr;
  tok->owned_mask = nullptr;
  tok->text = nullptr;
  tok->mask = nullptr;
  tok->next = nullptr;
}

namespace {

// Decodes [text, text + len) in place and returns the new length.
size_t UrlDecodeBytes(char* text, size_t len) {
  // Each step writes one byte for one or three bytes read, so the write index never passes the
  // read index and in-place decoding loses nothing.
  size_t w = 0;
  for (size_t r = 0; r < len; ++r) {
    char c = text[r];
    if (c == '+') {
      text[w++] = ' ';
    } else if (c == '%' && r + 2 < len && HexValue(text[r + 1]) >= 0 &&
               HexValue(text[r + 2]) >= 0) {
      text[w++] = static_cast<char>(HexValue(text[r + 1]) * 16 + HexValue(text[r + 2]));
      // Skips the two digits; the loop's own increment passes the "%".
      r += 2;
    } else {
      text[w++] = c;
    }
  }
  return w;
}

}  // namespace

void UrlDecodeInPlace(char* text) {
  if (text == nullptr) return;
  size_t len = std::strlen(text);
  // The result is never longer than the input, so the terminator fits. A decoded "%00" ends the C
  // string early.
  text[UrlDecodeBytes(text, len)] = '\0';
}

// Setting the length from the byte count keeps a decoded zero byte and all that follows it.
void UrlDecodeInPlace(std::string& text) { text.resize(UrlDecodeBytes(text.data(), text.size())); }

std::string PercentEncode(std::string_view text, std::string_view unreserved,
                          PercentEscapes escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto b = static_cast<unsigned char>(c);
    // Explicit ranges keep the choice independent of the locale. In kKeep mode a "%" is kept only
    // with two hexadecimal digits after it, and those digits then pass as ordinary letters or
    // digits.
    bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                unreserved.find(c) != std::string_view::npos ||
                (escapes == PercentEscapes::kKeep && c == '%' && i + 2 < text.size() &&
                 HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0);
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The unsigned value keeps both indexes within 0 to 15; byte 0xC4 gives "C" and "4".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace zr
