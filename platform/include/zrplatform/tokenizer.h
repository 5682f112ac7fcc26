// SPDX-License-Identifier: GPL-3.0-or-later
// Tokenizer and URL decoding and encoding: the small text splitters and escapes shared by the
// server commands and the template engine.
//
// A Tokenizer splits one NUL-terminated string into tokens. It works in place on the caller's
// string (which it modifies: token ends are overwritten with terminators and interpreted escapes
// are compacted) or on a private copy that it owns and TokenizerFree releases. The literal mask,
// when given, is only read; with copy set it is copied as well. A Tokenizer belongs to one thread;
// different Tokenizers may run on different threads at once. UrlDecodeInPlace and PercentEncode
// are thread-safe.
#ifndef ZRPLATFORM_TOKENIZER_H_
#define ZRPLATFORM_TOKENIZER_H_

#include <string>
#include <string_view>

namespace zr {

// Plain record of one tokenizer run. Callers treat the fields as private.
struct Tokenizer {
  char* text;                 // the string being split (the caller's or |owned_text|)
  char* owned_text;           // private copy, or nullptr
  unsigned char* owned_mask;  // private copy of the literal mask, or nullptr
  const unsigned char* mask;  // literal mask aligned with |text|, or nullptr
  char* next;                 // where the next scan starts
  int interpret_escapes;
  unsigned char is_delimiter[256];
  unsigned char is_white[256];
  unsigned char is_escape[256];
  unsigned char closing_quote[256];  // closing character of a quote opened by the index, or 0
};

// Default character sets: delimiters "," and ";"; white space blank, tab, CR and LF; the double
// and the single quote, each closing itself; the backslash as escape.
inline constexpr const char* kTokenizerDelimiters = ",;";
inline constexpr const char* kTokenizerWhite = " \t\r\n";
inline constexpr const char* kTokenizerQuotePairs = "\"\"''";
inline constexpr const char* kTokenizerEscapes = "\\";

// Sets up |tok| to split |text|. With |copy| nonzero the tokenizer works on a private copy and
// |text| is left alone; otherwise |text| is modified as tokens are taken. A null delimiters,
// white, quote_pairs or escapes argument means the default set; an empty string means none.
// |quote_pairs| lists opening and closing characters alternately. |literal_mask|, when given, holds
// one byte per byte of |text|; a nonzero byte marks a literal character, which is never a
// delimiter, white space, quote or escape character but always part of a token as it stands.
// Returns 0; -1 when |tok| or |text| is null; -2 when |quote_pairs| has an odd length; -4 when
// memory runs out. After a failure |tok| owns nothing (TokenizerFree is still safe to call when
// |tok| is not null).
int TokenizerInit(Tokenizer* tok, char* text, int copy, const char* delimiters, const char* white,
                  const char* quote_pairs, const char* escapes, int interpret_escapes,
                  const unsigned char* literal_mask = nullptr);

// Returns the next token, or nullptr when only delimiters and white space remain. Delimiters and
// white space before a token are skipped. A token that starts with an opening quote runs to the
// matching closing character (white space kept, the quote characters dropped; an unclosed quote
// runs to the end). Any other token runs to the next delimiter, with trailing white space removed.
// Empty fields between delimiters yield no token; an empty quoted token ("") is a token. An escape
// character makes the next character part of the token; with escapes interpreted the pair becomes
// one character: a 7, b 8, f 12, n 10, r 13, t 9, v 11, "x" and two hexadecimal digits or three
// octal digits the byte they give, any other character itself. Uninterpreted escapes are kept.
// The returned text lives in the tokenizer's string until TokenizerFree (copy) or as long as the
// caller's string (in place).
char* TokenizerNext(Tokenizer* tok);

// Releases the private copies. Safe on a record that failed TokenizerInit.
void TokenizerFree(Tokenizer* tok);

// Decodes in place: "%" and two hexadecimal digits become the byte they give, "+" a blank; a "%"
// not followed by two hexadecimal digits stays. A decoded %00 ends the C string.
void UrlDecodeInPlace(char* text);

// The same on a std::string; a decoded %00 stays in the string as a NUL byte.
void UrlDecodeInPlace(std::string& text);

// What PercentEncode does with a "%" already followed by two hexadecimal digits.
enum class PercentEscapes {
  kEncode,  // it becomes "%25" like any other byte
  kKeep,    // the escape stays as it is, for text whose values were encoded one by one already
};

// Returns |text| with every byte except ASCII letters, digits and the bytes in |unreserved| written
// as "%XX" (upper-case hexadecimal); a blank becomes "%20", never "+". Each caller names its own
// unreserved bytes because the addresses and stored files it writes are compared byte for byte.
std::string PercentEncode(std::string_view text, std::string_view unreserved = {},
                          PercentEscapes escapes = PercentEscapes::kEncode);

}  // namespace zr

#endif  // ZRPLATFORM_TOKENIZER_H_
