// SPDX-License-Identifier: GPL-3.0-or-later
// Legacy Office files read through libgsf: Word 97 piece tables (8-bit and UTF-16 pieces,
// fields, cells, damaged tables) and damaged copies of Word and PowerPoint files, all written
// here with libgsf's writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "damage.h"
#include "make_ole.h"
#include "readers.h"

namespace zr::engine {
namespace {

using zr::engine::DefaultLimits;
using zr::engine::Extracted;
using zr::engine::ReadBuffer;
using zr::engine::ReadStatus;

// Each case's text becomes a Word file through MakeWord97 and is read back by ReadBuffer. The
// cases fix how control characters map: \x13 to \x14 is field code and is dropped, \x14 to \x15 is
// the field's result and stays, \x07 becomes a space, and the final \r leaves no newline.
TEST(WordPieces, TextFieldsCellsAndCodePages) {
  struct {
    const char* name;
    // UTF-8, converted by MakeWord97. Some literals are split after an escape because C++ would
    // take a following hex digit into it, as in \x14 followed by 7.
    std::string text;
    bool wide;
    std::string want;
  } cases[] = {
      {"paragraphs", "First paragraph\rSecond one\r", false, "First paragraph\nSecond one"},
      {"field code dropped, result kept",
       "Page \x13 PAGE \\* MERGEFORMAT \x14"
       "7\x15 of ten\r",
       false, "Page 7 of ten"},
      {"nested field",
       "A\x13 IF \x13 PAGE \x14"
       "1\x15 \x14yes\x15 B\r",
       false, "Ayes B"},
      {"field without a result", "x\x13 TOC \x15y\r", false, "xy"},
      {"table cells",
       "cell one\x07"
       "cell two\x07\x07next\r",
       false, "cell one cell two next"},
      {"windows-1252 letters", "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac 5\r", false,
       "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac 5"},
      {"utf-16 piece", "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd\r", true,
       "P\xc5\x99\xc3\xadli\xc5\xa1 \xc5\xbelu\xc5\xa5ou\xc4\x8dk\xc3\xbd"},
      {"picture and soft hyphen left out", "pic\x01ture hy\x1fphen\r", false, "picture hyphen"},
  };
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    // ASSERT leaves the whole test at the first failing case, so later cases do not run; the
    // message carries the case name and the reader's reason.
    ASSERT_EQ(ReadBuffer(zr::test::MakeWord97(c.text, "T", "A", c.wide), "doc", DefaultLimits(), &x,
                         &why),
              ReadStatus::kOk)
        << c.name << ": " << why;
    EXPECT_EQ(x.format, "doc") << c.name;
    EXPECT_EQ(x.text, c.want) << c.name;
    EXPECT_EQ(x.title, "T") << c.name;
  }
}

TEST(WordPieces, DamagedTablesAreStatuses) {
  std::string good = zr::test::MakeWord97("some words\r", "", "");
  auto with_word_stream = [](std::string word, std::string table) {
    return zr::test::MakeOle({{"WordDocument", word}, {"1Table", table}});
  };
  // A header with the same leading fields as MakeWord97 writes but no text behind it. The piece
  // table's offset (0x1A2) and length (0x1A6) stay zero until a case sets them.
  std::string fib(0x800, '\0');
  fib[0] = '\xEC';
  fib[1] = '\xA5';
  fib[2] = '\xC1';
  fib[10] = '\x00';
  fib[11] = '\x02';
  fib[32] = 14;
  fib[62] = 22;
  fib[152] = 0x5D;
  std::string clx_far = fib;
  clx_far[0x1A2] = '\x10';  // fcClx 16, lcbClx 100 in a table of 2 bytes
  clx_far[0x1A6] = 100;
  // The flags become 0x0300: 0x0200 still selects "1Table", and 0x0100 marks the file as
  // encrypted.
  std::string encrypted = fib;
  encrypted[10] = '\x00';
  encrypted[11] = '\x03';
  // A length of 2 covers only the bytes 01 00, so the 0x02 that introduces a piece table is not
  // found.
  std::string no_pcdt = fib;
  no_pcdt[0x1A6] = 2;
  std::string piece_far = fib;
  piece_far[0x1A6] = 21;
  // 21 bytes: the 0x02 mark, the length 16, then text positions 0 and 16 and one piece at
  // 0x0FF00000, far past the 0x800-byte stream. The explicit lengths keep the NUL bytes, which
  // would otherwise end each literal.
  std::string far_table = std::string("\x02\x10\0\0\0", 5) + std::string("\0\0\0\0", 4) +
                          std::string("\x10\0\0\0", 4) + std::string("\0\0", 2) +
                          std::string("\0\0\xF0\x0F", 4) + std::string("\0\0", 2);
  struct {
    const char* name;
    std::string data;
    ReadStatus want;
  } cases[] = {
      {"piece table outside the table stream", with_word_stream(clx_far, "ab"),
       ReadStatus::kMalformed},
      {"encrypted", with_word_stream(encrypted, "ab"), ReadStatus::kUnsupported},
      {"no piece table entry", with_word_stream(no_pcdt, std::string("\x01\0\0", 3)),
       ReadStatus::kMalformed},
      {"piece outside the text", with_word_stream(piece_far, far_table), ReadStatus::kMalformed},
  };
  for (auto& c : cases) {
    Extracted x;
    std::string why;
    EXPECT_EQ(ReadBuffer(c.data, "doc", DefaultLimits(), &x, &why), c.want) << c.name;
    // A refusal must also give its reason.
    EXPECT_FALSE(why.empty()) << c.name;
  }
  zr::engine::ReadLimits small = DefaultLimits();
  // The ten letters and spaces of "some words" exceed 4, so an intact file is refused, not cut
  // short.
  small.max_text = 4;
  Extracted x;
  std::string why;
  EXPECT_EQ(ReadBuffer(good, "doc", small, &x, &why), ReadStatus::kTooLarge);
}

// Damaged copies (bytes changed, cut short, runs repeated) never crash; text read is UTF-8.
TEST(WordPieces, DamagedCopiesNeverCrash) {
  std::vector<std::string> files = {zr::test::MakeWord97("Some words\r\x13 PAGE \x14"
                                                         "1\x15\r",
                                                         "Title", "Ann"),
                                    zr::test::MakeWord97("wide words\r", "", "", true),
                                    zr::test::MakePpt("Slide heading", "bytes", "second slide")};
  zr::test::Damager damage(777, 6, 512);
  for (const std::string& file : files) {
    for (int round = 0; round < 300; ++round) {
      std::string data = damage.Copy(file);
      Extracted x;
      std::string why;
      // Any status is accepted, since damage may leave a file readable or not; only text from a
      // successful read is checked. The PowerPoint copies are passed as "doc" too.
      if (ReadBuffer(data, "doc", DefaultLimits(), &x, &why) == ReadStatus::kOk) {
        EXPECT_TRUE(zr::engine::IsUtf8(x.text)) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace zr::engine
