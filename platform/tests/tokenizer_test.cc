// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr {
namespace {

// One row of the main table. A null set selects the tokenizer's default for that argument, while
// "" selects an empty set, which switches the feature off.
struct TokenCase {
  const char* name;
  std::string text;
  const char* delimiters;
  const char* white;
  const char* quotes;
  const char* escapes;
  // Nonzero decodes escapes; 0 keeps the escape character and the character after it in the token,
  // though the pair still protects a delimiter.
  int interpret;
  // Expected tokens in order. An empty string here is a real token, which only a quoted field can
  // produce.
  std::vector<std::string> tokens;
};

// Runs one whole cycle of init, next until null, and free, and returns the tokens as copies. In
// the mask, 'L' marks a literal byte and any other character a plain one; an empty mask passes a
// null pointer, so no byte is literal.
std::vector<std::string> Split(std::string text, const char* delimiters, const char* white,
                               const char* quotes, const char* escapes, int interpret,
                               const std::string& mask = "", int copy = 0) {
  std::vector<std::string> out;
  // The tokenizer writes into its text when it makes no copy, so it gets a writable buffer with
  // its own terminator.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  std::vector<unsigned char> mask_bytes;
  // The mask has one entry for each text byte and none for the terminator. That is enough, because
  // the tokenizer checks for the terminator before it consults the mask.
  for (char c : mask) mask_bytes.push_back(c == 'L' ? 1 : 0);
  Tokenizer tok;
  int rc = TokenizerInit(&tok, buf.data(), copy, delimiters, white, quotes, escapes, interpret,
                         mask.empty() ? nullptr : mask_bytes.data());
  EXPECT_EQ(rc, 0);
  // EXPECT does not leave the function, and gtest's ASSERT macros need one that returns void, so
  // the early return is written out.
  if (rc != 0) return out;
  while (char* t = TokenizerNext(&tok)) out.emplace_back(t);
  // The end must be stable: another call after the first null returns null again.
  EXPECT_EQ(TokenizerNext(&tok), nullptr) << "no token after the end";
  // Freeing is possible here because the loop has already copied each token into a string of its
  // own.
  TokenizerFree(&tok);
  return out;
}

TEST(TokenizerTest, Table) {
  // "\\101" is 64 + 1 = 65, "A", and "\\0611" is octal 061 = 49, "1", followed by a plain "1",
  // giving "A11". In "\"ab\"cd,e" the closing quote ends the first token and "cd" starts the next
  // without a delimiter. A quote counts only at the start of a token, so "ab\"c,d\"" still splits
  // at its comma.
  const TokenCase cases[] = {
      {"simple", "a,b;c", nullptr, nullptr, nullptr, nullptr, 1, {"a", "b", "c"}},
      {"white trimmed", "  a b  ,\tc\r\n", nullptr, nullptr, nullptr, nullptr, 1, {"a b", "c"}},
      {"empty fields skipped", ",,a,,;,b,,", nullptr, nullptr, nullptr, nullptr, 1, {"a", "b"}},
      {"only delimiters", " , ; ,", nullptr, nullptr, nullptr, nullptr, 1, {}},
      {"empty text", "", nullptr, nullptr, nullptr, nullptr, 1, {}},
      {"double quotes keep white",
       "\" a, b \",c",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {" a, b ", "c"}},
      {"single quotes", "'x;y' , 'z'", nullptr, nullptr, nullptr, nullptr, 1, {"x;y", "z"}},
      {"other quote inside", "\"it's\"", nullptr, nullptr, nullptr, nullptr, 1, {"it's"}},
      {"empty quoted token", "a,\"\",b", nullptr, nullptr, nullptr, nullptr, 1, {"a", "", "b"}},
      {"unclosed quote runs to end",
       "\"abc, def",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"abc, def"}},
      {"text after closing quote is next token",
       "\"ab\"cd,e",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"ab", "cd", "e"}},
      {"quote inside token is plain",
       "ab\"c,d\"",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"ab\"c", "d\""}},
      {"custom quote pairs", "(a, b) [c]", " ", nullptr, "()[]", nullptr, 1, {"a, b", "c"}},
      {"escaped delimiter", "a\\,b,c", nullptr, nullptr, nullptr, nullptr, 1, {"a,b", "c"}},
      {"escaped closing quote", "\"a\\\"b\"", nullptr, nullptr, nullptr, nullptr, 1, {"a\"b"}},
      {"named escapes",
       "\\a\\b\\f\\n\\r\\t\\v",
       nullptr,
       "",
       nullptr,
       nullptr,
       1,
       {"\a\b\f\n\r\t\v"}},
      {"hex escape", "\\x41\\x7a!", nullptr, nullptr, nullptr, nullptr, 1, {"Az!"}},
      {"short hex escape is the letter", "\\xg1", nullptr, nullptr, nullptr, nullptr, 1, {"xg1"}},
      {"octal escape", "\\101\\0611", nullptr, nullptr, nullptr, nullptr, 1, {"A11"}},
      {"two octal digits are not an escape",
       "\\10x",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"10x"}},
      {"other escaped character is itself",
       "\\q\\\\",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"q\\"}},
      {"escaped trailing blank kept",
       "ab\\ ,c",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       1,
       {"ab ", "c"}},
      {"escapes kept uninterpreted",
       "a\\,b\\n",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       0,
       {"a\\,b\\n"}},
      {"escape at end is plain", "ab\\", nullptr, nullptr, nullptr, nullptr, 1, {"ab\\"}},
      {"no escapes", "a\\,b", nullptr, nullptr, nullptr, "", 1, {"a\\", "b"}},
      {"custom delimiters", "a|b,c", "|", nullptr, nullptr, nullptr, 1, {"a", "b,c"}},
      {"no white set", " a ,b", nullptr, "", nullptr, nullptr, 1, {" a ", "b"}},
      {"escape in quotes", "'a\\tb'", nullptr, nullptr, nullptr, nullptr, 1, {"a\tb"}},
  };
  for (const TokenCase& c : cases) {
    EXPECT_EQ(Split(c.text, c.delimiters, c.white, c.quotes, c.escapes, c.interpret), c.tokens)
        << c.name;
    // The copying mode must give the same tokens as the in-place mode.
    EXPECT_EQ(Split(c.text, c.delimiters, c.white, c.quotes, c.escapes, c.interpret, "", 1),
              c.tokens)
        << c.name << " (copy)";
  }
}

TEST(TokenizerTest, LiteralMask) {
  struct MaskCase {
    const char* name;
    std::string text;
    std::string mask;  // 'L' marks a literal byte
    std::vector<std::string> tokens;
  };
  // Literal bytes lose any special meaning. In ", ,a" the marked blank starts a token that the
  // second comma ends, giving " " and "a". In "\\x41" with both digits marked, no hex value can be
  // read, so the escape yields "x" and the digits follow as text. An escape character before a
  // literal byte stays in the token.
  const MaskCase cases[] = {
      {"literal delimiter", "a,b,c", ".L...", {"a,b", "c"}},
      {"literal quote opens nothing", "'x, y'", "LLLLLL", {"'x, y'"}},
      {"literal inside quotes", "\"a'b\" ,c", ".LLL....", {"a'b", "c"}},
      {"literal escape", "a\\,b", ".L..", {"a\\", "b"}},
      {"escape before literal is plain", "a\\,b", "..L.", {"a\\,b"}},
      {"literal white kept at ends", " x ,y", "LLL..", {" x ", "y"}},
      {"literal white between delimiters", ", ,a", ".L..", {" ", "a"}},
      {"no literals", "a,b", "...", {"a", "b"}},
      {"literal closing quote does not close", "\"a\"b\",c", "..L....", {"a\"b", "c"}},
      {"escape before literal x stays", "\\x41", ".LLL", {"\\x41"}},
      {"literal digits are not hex", "\\x41", "..LL", {"x41"}},
  };
  for (const MaskCase& c : cases) {
    // The tokenizer reads one mask entry for each text byte, so a shorter mask would be read past
    // its end. ASSERT stops before that can happen.
    ASSERT_EQ(c.text.size(), c.mask.size()) << c.name;
    EXPECT_EQ(Split(c.text, nullptr, nullptr, nullptr, nullptr, 1, c.mask), c.tokens) << c.name;
    EXPECT_EQ(Split(c.text, nullptr, nullptr, nullptr, nullptr, 1, c.mask, 1), c.tokens)
        << c.name << " (copy)";
  }
}

TEST(TokenizerTest, InitErrors) {
  Tokenizer tok;
  char text[] = "a,b";
  EXPECT_EQ(TokenizerInit(nullptr, text, 0, nullptr, nullptr, nullptr, nullptr, 1), -1);
  // Null text is an error, but the structure has been zeroed by then, which is why the
  // TokenizerFree that follows is valid on it.
  EXPECT_EQ(TokenizerInit(&tok, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 1), -1);
  TokenizerFree(&tok);
  // Quotes come as pairs of opening and closing characters, so a string of three characters is
  // rejected with its own code.
  EXPECT_EQ(TokenizerInit(&tok, text, 0, nullptr, nullptr, "\"\"'", nullptr, 1), -2);
  TokenizerFree(&tok);
  // After a failed init and a free there is no text to read, so the call returns null instead of a
  // token.
  EXPECT_EQ(TokenizerNext(&tok), nullptr);
  // An empty quote string has an even length and is valid; it means no quotes at all. The same
  // structure can be set up again after it was freed.
  EXPECT_EQ(TokenizerInit(&tok, text, 1, nullptr, nullptr, "", nullptr, 1), 0);
  TokenizerFree(&tok);
}

TEST(TokenizerTest, InPlaceOverwritesTerminatorAndCopyLeavesTextAlone) {
  char text[] = "ab , cd";
  Tokenizer tok;
  ASSERT_EQ(TokenizerInit(&tok, text, 0, nullptr, nullptr, nullptr, nullptr, 1), 0);
  char* first = TokenizerNext(&tok);
  // Without a copy, tokens point into the caller's own buffer.
  EXPECT_EQ(first, text);
  // The blank at index 2 is trimmed and replaced by the terminator, so the text array is changed
  // by this call.
  EXPECT_STREQ(first, "ab");
  EXPECT_STREQ(TokenizerNext(&tok), "cd");
  TokenizerFree(&tok);

  char kept[] = "ab , cd";
  ASSERT_EQ(TokenizerInit(&tok, kept, 1, nullptr, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_STREQ(TokenizerNext(&tok), "ab");
  // With a copy, the terminators go into the tokenizer's buffer and the caller's text keeps its
  // comma and blanks.
  EXPECT_STREQ(kept, "ab , cd");
  TokenizerFree(&tok);
}

TEST(UrlDecodeTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Incomplete or invalid escapes pass through unchanged. In "%%41" the first "%" is followed by
  // "%4", which is not hexadecimal, so it stays and "%41" becomes "A". In "%2B+" the decoded plus
  // is not read a second time, so only the real "+" turns into a blank.
  const Case cases[] = {
      {"a+b", "a b"},
      {"%41%62c", "Abc"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%", "%zz%"},
      {"%%41", "%A"},
      {"%2B+", "+ "},
      {"%C4%8Daj",
       "\xC4\x8D"
       "aj"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    UrlDecodeInPlace(s);
    EXPECT_EQ(s, c.out) << c.in;
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    UrlDecodeInPlace(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.out) << c.in << " (C string)";
  }
  // Only the string overload is checked with a zero byte, since a C string would appear to end
  // there.
  std::string nul = "a%00b";
  UrlDecodeInPlace(nul);
  // The explicit length keeps the bytes after the zero; construction from the bare literal would
  // stop at it.
  EXPECT_EQ(nul, std::string("a\0b", 3));
}

TEST(PercentEncodeTest, Table) {
  struct Case {
    std::string in;
    std::string unreserved;
    PercentEscapes escapes;
    std::string out;
  };
  const auto kEncode = PercentEscapes::kEncode;
  const auto kKeep = PercentEscapes::kKeep;
  // Letters and digits are kept in each row, and the second column adds further bytes to keep.
  // With kEncode the "%" of "%41" is itself encoded, giving "%2541"; with kKeep the escape passes
  // as it stands, with the case of its digits unchanged.
  const Case cases[] = {
      {"", "", kEncode, ""},
      {"AZaz09", "", kEncode, "AZaz09"},
      // A blank is always "%20": none of the callers writes "+".
      {"a b+c", "", kEncode, "a%20b%2Bc"},
      {"-._~", "", kEncode, "%2D%2E%5F%7E"},
      {"-._~!*", "-._~", kEncode, "-._~%21%2A"},
      {"a&b=c", "", kEncode, "a%26b%3Dc"},
      {"a&b=c/d", "&=", kEncode, "a&b=c%2Fd"},
      // The neighbours of the letter and digit ranges are escaped, the ends of the ranges kept.
      {"/0", "", kEncode, "%2F0"},
      {"9:", "", kEncode, "9%3A"},
      {"@A", "", kEncode, "%40A"},
      {"Z[", "", kEncode, "Z%5B"},
      {"`a", "", kEncode, "%60a"},
      {"z{", "", kEncode, "z%7B"},
      {std::string("a\0b", 3), "", kEncode, "a%00b"},
      {std::string("\0", 1), "-._~", kEncode, "%00"},
      {"\x7F\x80\xFF", "", kEncode, "%7F%80%FF"},
      {"\x01\t\n\r", "", kEncode, "%01%09%0A%0D"},
      // UTF-8 is encoded byte by byte, in upper-case hexadecimal.
      {"\xC4\x8D\xE2\x82\xAC", "", kEncode, "%C4%8D%E2%82%AC"},
      {"%41", "", kEncode, "%2541"},
      {"%41", "&=", kKeep, "%41"},
      {"AT%26T&x=%c4%8D", "&=", kKeep, "AT%26T&x=%c4%8D"},
      // Only a complete escape is kept; a "%" without two hexadecimal digits is encoded.
      {"100%", "&=", kKeep, "100%25"},
      {"%4", "&=", kKeep, "%254"},
      {"%4g%g4", "&=", kKeep, "%254g%25g4"},
      {"%%41", "&=", kKeep, "%25%41"},
      {"a b", "&=", kKeep, "a%20b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.unreserved, c.escapes), c.out)
        << "'" << c.in << "' keeping '" << c.unreserved << "'";
  }
}

// Every byte, alone, either stays (letters, digits and the named bytes) or becomes its "%XX",
// and decoding gives the byte back.
TEST(PercentEncodeTest, EveryByteRoundTrips) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // The cast may give a negative char above 127, so the expected digits are taken from the int
    // b. For 200 they are 12 and 8, giving "%C8".
    std::string in(1, static_cast<char>(b));
    bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                 b == '-' || b == '.' || b == '_' || b == '~';
    std::string expected = plain ? in : std::string{'%', kHex[b >> 4], kHex[b & 15]};
    std::string out = PercentEncode(in, "-._~");
    EXPECT_EQ(out, expected) << b;
    // The round trip covers "+" as well: it is encoded as "%2B", so decoding does not turn it into
    // a blank.
    UrlDecodeInPlace(out);
    EXPECT_EQ(out, in) << b;
  }
}

}  // namespace
}  // namespace zr
