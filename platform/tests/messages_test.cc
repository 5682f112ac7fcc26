// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/messages.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrplatform/fileio.h"

namespace zr {
namespace {

// Checks the reading of compiled gettext catalogues (.mo) and the process-wide translation built
// on it. MoWriter makes images in either byte order, and the tests parse them whole, damaged, in
// other character sets or with mismatched printf arguments. One kind of fault costs the whole
// catalogue, which is then left empty; a translation whose arguments do not fit costs just its own
// entry. LoadMessages reads a catalogue from a folder, Translate falls back on the English text,
// and UnloadMessages has to follow so that tests do not affect each other. Where msgfmt is
// available, its real output is read too.
constexpr char kRunning[] = "Zoranel Desktop is running at %s\n";
constexpr char kRunningCs[] = "Zoranel Desktop běží na adrese %s\n";
constexpr char kNoServer[] = "zrserver: no server is running\n";
constexpr char kNoServerCs[] = "zrserver: žádný server neběží\n";
// The translation of the empty original, which in a .mo file carries the catalogue's header. It
// names the character set and does not count as a text in size().
constexpr char kUtf8Header[] =
    "Project-Id-Version: test\nContent-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n";

// A private folder that is emptied and removed at the end of the scope. The clean-up does not
// descend: unlink cannot remove a folder, so a test that makes one inside has to remove it itself.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zrmessages_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One original with its translation. Both are std::string so that they can hold NUL bytes, which
// separate the plural forms inside one entry.
struct Entry {
  std::string original;
  std::string translation;
};

enum class Order { kLittle, kBig };

// Writes a .mo image byte by byte: the header, the table of originals, the table of
// translations, no hash table, then the strings with their NUL bytes, originals first.
class MoWriter {
 public:
  explicit MoWriter(Order order) : order_(order) {}

  // Offsets are worked out before anything is written, because the tables come before the strings
  // they point to. For the three entries of ServerEntries the originals table starts at 28, the
  // translations table at 28 + 24 = 52 and the strings at 52 + 24 = 76; DamagedImagesAreRefused
  // relies on these numbers.
  std::string Build(const std::vector<Entry>& entries, uint32_t revision = 0) {
    image_.clear();
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // The header is seven words of four bytes.
    const uint32_t originals = 28;
    // Each record in a table is two words, a length and an offset, hence 8 bytes for one entry.
    const uint32_t translations = originals + 8 * n;
    const uint32_t strings = translations + 8 * n;
    Word(0x950412de);
    Word(revision);
    Word(n);
    Word(originals);
    Word(translations);
    Word(0);        // hash table size
    // A table of size 0 takes no room, so its offset can be where the strings begin.
    Word(strings);  // hash table offset
    // Runs on through both loops. The strings written at the end have to come in the same order,
    // originals and then translations, or the offsets would point at the wrong ones.
    uint32_t at = strings;
    for (const Entry& e : entries) {
      // The stored length leaves out the closing NUL, while the offset of the next string has to
      // step over it, hence the + 1 below.
      Word(static_cast<uint32_t>(e.original.size()));
      Word(at);
      at += static_cast<uint32_t>(e.original.size()) + 1;
    }
    for (const Entry& e : entries) {
      Word(static_cast<uint32_t>(e.translation.size()));
      Word(at);
      at += static_cast<uint32_t>(e.translation.size()) + 1;
    }
    for (const Entry& e : entries) Bytes(e.original);
    for (const Entry& e : entries) Bytes(e.translation);
    return image_;
  }

  // Overwrites the word at |offset| of |image| in this writer's byte order.
  void Patch(std::string* image, size_t offset, uint32_t value) const {
    for (int k = 0; k < 4; ++k) {
      // For k = 0 the shift is 0 in little order and 24 in big order, so 0x950412de begins with
      // the byte de in the first and 95 in the second.
      int shift = order_ == Order::kLittle ? 8 * k : 24 - 8 * k;
      (*image)[offset + k] = static_cast<char>((value >> shift) & 0xff);
    }
  }

 private:
  // Makes room for four bytes at the end and lets Patch fill them, so the byte order is decided in
  // one place.
  void Word(uint32_t value) {
    image_.append(4, '\0');
    Patch(&image_, image_.size() - 4, value);
  }
  // Goes by the string's size and not by its first NUL, so plural entries are copied whole.
  void Bytes(const std::string& s) {
    for (char c : s) image_.push_back(c);
    image_.push_back('\0');
  }

  Order order_;
  std::string image_;
};

// The originals are in ascending byte order, as the .mo format wants them, and the empty one of
// the header comes first. Tests that patch single table records count on these positions.
std::vector<Entry> ServerEntries() {
  return {{"", kUtf8Header}, {kRunning, kRunningCs}, {kNoServer, kNoServerCs}};
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// Its tests run once for each byte order; the order is the parameter.
class ParseTest : public ::testing::TestWithParam<Order> {};

TEST_P(ParseTest, ReadsEveryTranslation) {
  MoWriter writer(GetParam());
  std::string image = writer.Build(ServerEntries());
  // The magic number in the writer's byte order, so the case really is of that order.
  const char* magic = GetParam() == Order::kLittle ? "\xde\x12\x04\x95" : "\x95\x04\x12\xde";
  ASSERT_EQ(image.substr(0, 4), std::string(magic, 4));

  zr::MessageCatalogue catalogue;
  std::string error;
  ASSERT_EQ(catalogue.Parse(image, &error), 0) << error;
  // Three entries went in, but the header is not counted.
  EXPECT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue.dropped(), 0u);
  ASSERT_NE(catalogue.Find(kRunning), nullptr);
  EXPECT_EQ(*catalogue.Find(kRunning), kRunningCs);
  ASSERT_NE(catalogue.Find(kNoServer), nullptr);
  EXPECT_EQ(*catalogue.Find(kNoServer), kNoServerCs);
  EXPECT_EQ(catalogue.Find("zrserver: cannot find the program folder\n"), nullptr);
  EXPECT_EQ(catalogue.Find(""), nullptr);  // the header is not a text
  EXPECT_EQ(catalogue.Find("Zoranel Desktop is running at %s"), nullptr);  // no prefix match
}

TEST_P(ParseTest, MinorRevisionsAndRevisionOneAreRead) {
  MoWriter writer(GetParam());
  // The upper 16 bits are the major revision and the lower 16 the minor one: 0x00010007 is major
  // 1, minor 7. Majors 0 and 1 are read whatever the minor; major 2 is refused in
  // DamagedImagesAreRefused.
  for (uint32_t revision : {0x00000000u, 0x00000001u, 0x00010000u, 0x00010007u}) {
    zr::MessageCatalogue catalogue;
    std::string error;
    EXPECT_EQ(catalogue.Parse(writer.Build(ServerEntries(), revision), &error), 0)
        << "revision " << revision << ": " << error;
    EXPECT_EQ(catalogue.size(), 2u) << "revision " << revision;
  }
}

TEST_P(ParseTest, EmptyCatalogueIsValid) {
  MoWriter writer(GetParam());
  zr::MessageCatalogue catalogue;
  // With no entries the image is the bare 28-byte header, without even an entry for the character
  // set.
  ASSERT_EQ(catalogue.Parse(writer.Build({})), 0);
  EXPECT_EQ(catalogue.size(), 0u);
  EXPECT_EQ(catalogue.Find(kRunning), nullptr);
}

TEST_P(ParseTest, PluralEntryGivesItsFirstForm) {
  MoWriter writer(GetParam());
  // The length has to be given, since a plain literal would end at the NUL inside it: 11 bytes,
  // the NUL and 12 bytes make 24.
  std::string original("%d document\0%d documents", 24);
  std::string translation("%d dokument\0%d dokumenty\0%d dokumentů", 37);
  zr::MessageCatalogue catalogue;
  ASSERT_EQ(catalogue.Parse(writer.Build({{"", kUtf8Header}, {original, translation}})), 0);
  ASSERT_NE(catalogue.Find("%d document"), nullptr);
  EXPECT_EQ(*catalogue.Find("%d document"), "%d dokument");
  // The part before the NUL is the key, so the plural form of the original leads nowhere.
  EXPECT_EQ(catalogue.Find("%d documents"), nullptr);
}

TEST_P(ParseTest, ContextEntryIsNotFoundWithoutItsContext) {
  MoWriter writer(GetParam());
  zr::MessageCatalogue catalogue;
  // The byte 04 joins a context to its text. The joined string is the key, so the text alone must
  // not find a translation that was meant for one place.
  ASSERT_EQ(catalogue.Parse(writer.Build({{"menu\x04Open", "Otevřít"}})), 0);
  EXPECT_EQ(catalogue.Find("Open"), nullptr);
  ASSERT_NE(catalogue.Find("menu\x04Open"), nullptr);
}

// Each case damages a good image; the catalogue must refuse it whole.
TEST_P(ParseTest, DamagedImagesAreRefused) {
  MoWriter writer(GetParam());
  const std::string good = writer.Build(ServerEntries());
  // Offsets in the good image: header words at 0..27, originals table at 28 (3 entries),
  // translations table at 52, strings from 76.
  const size_t first_original_length = 28 + 8;  // entry 1 (the header entry is entry 0)
  // Record 1 starts at 36 with its length, so its offset word is at 40.
  const size_t first_original_offset = 28 + 8 + 4;
  // Record 2 of the translations table starts at 52 + 16 = 68; its offset word is at 72.
  const size_t last_translation_offset = 52 + 16 + 4;
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
  };
  const Case cases[] = {
      {"empty file", [](std::string* m) { m->clear(); }},
      {"shorter than the header", [](std::string* m) { m->resize(27); }},
      {"wrong magic number", [&](std::string* m) { writer.Patch(m, 0, 0x950412df); }},
      {"text file", [](std::string* m) { *m = "msgid \"\"\nmsgstr \"\"\n" + m->substr(19); }},
      {"major revision 2", [&](std::string* m) { writer.Patch(m, 4, 0x00020000); }},
      {"string count beyond the tables", [&](std::string* m) { writer.Patch(m, 8, 1000); }},
      {"huge string count", [&](std::string* m) { writer.Patch(m, 8, 0xffffffff); }},
      {"originals table past the end",
       [&](std::string* m) { writer.Patch(m, 12, static_cast<uint32_t>(m->size() - 8)); }},
      {"originals table far past the end",
       [&](std::string* m) { writer.Patch(m, 12, 0xffffff00); }},
      {"translations table past the end", [&](std::string* m) { writer.Patch(m, 16, 0xfffffff0); }},
      {"hash table past the end",
       [&](std::string* m) {
         // Three hash slots of four bytes need 12 bytes, but from the offset set below just 8 are
         // left.
         writer.Patch(m, 20, 3);
         writer.Patch(m, 24, static_cast<uint32_t>(m->size() - 8));
       }},
      {"string longer than the file",
       [&](std::string* m) { writer.Patch(m, first_original_length, 100000); }},
      {"string offset past the end",
       [&](std::string* m) { writer.Patch(m, first_original_offset, 0xfffffffe); }},
      {"string offset that wraps around",
       [&](std::string* m) {
         // In 32-bit arithmetic 0xffffffff + 1 is 0, which looks like an end well inside the file.
         // The bounds check has to hold without such a sum.
         writer.Patch(m, first_original_length, 0xffffffff);
         writer.Patch(m, first_original_offset, 1);
       }},
      {"string without its NUL",
       [&](std::string* m) {
         // One less than the real length puts the text's closing "\n" where the NUL is expected.
         writer.Patch(m, first_original_length,
                      static_cast<uint32_t>(std::string(kRunning).size() - 1));
       }},
      {"last string cut off", [](std::string* m) { m->pop_back(); }},
      {"last string pointing at the end",
       [&](std::string* m) {
         // The offset equals the file size, the first position that is outside, so no byte of the
         // string can be read.
         writer.Patch(m, last_translation_offset, static_cast<uint32_t>(m->size()));
       }},
  };
  for (const Case& c : cases) {
    // Damage is done to a copy, so that the cases do not add up.
    std::string image = good;
    c.damage(&image);
    zr::MessageCatalogue catalogue;
    // A catalogue that held texts before must not keep them after a refused parse.
    ASSERT_EQ(catalogue.Parse(good), 0) << c.name;
    std::string error;
    EXPECT_EQ(catalogue.Parse(image, &error), EBADMSG) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(catalogue.size(), 0u) << c.name;
    EXPECT_EQ(catalogue.Find(kNoServer), nullptr) << c.name;
  }
}

TEST_P(ParseTest, TheSameOriginalTwiceIsRefused) {
  MoWriter writer(GetParam());
  zr::MessageCatalogue catalogue;
  std::string error;
  EXPECT_EQ(
      catalogue.Parse(writer.Build({{kRunning, kRunningCs}, {kRunning, "jinak %s\n"}}), &error),
      EBADMSG);
  // The header is no exception: two empty originals are refused as well.
  EXPECT_EQ(catalogue.Parse(writer.Build({{"", kUtf8Header}, {"", kUtf8Header}}), &error), EBADMSG);
  EXPECT_EQ(catalogue.size(), 0u);
}

TEST_P(ParseTest, CharsetMustBeUtf8) {
  MoWriter writer(GetParam());
  struct Case {
    const char* header;
    int expected;
  };
  // ASCII text is valid UTF-8 as it stands, and CHARSET is the placeholder gettext templates
  // carry, so both pass, as does a header that names no character set. A different real character
  // set is refused with EILSEQ, not EBADMSG, since the image itself is sound.
  const Case cases[] = {
      {"Content-Type: text/plain; charset=UTF-8\n", 0},
      {"Content-Type: text/plain; charset=utf-8\n", 0},
      {"content-type: text/plain; charset=UTF8\n", 0},
      {"Content-Type: text/plain; charset=ASCII\n", 0},
      {"Content-Type: text/plain; charset=CHARSET\n", 0},
      {"Project-Id-Version: x\n", 0},
      {"", 0},
      {"Content-Type: text/plain; charset=ISO-8859-2\n", EILSEQ},
      {"Project-Id-Version: x\nContent-Type: text/plain; charset=windows-1250\n", EILSEQ},
  };
  for (const Case& c : cases) {
    zr::MessageCatalogue catalogue;
    std::string error;
    EXPECT_EQ(catalogue.Parse(writer.Build({{"", c.header}, {kRunning, kRunningCs}}), &error),
              c.expected)
        << c.header;
    // One text when accepted, the header not counted; none when refused, although the translation
    // itself is valid UTF-8.
    EXPECT_EQ(catalogue.size(), c.expected == 0 ? 1u : 0u) << c.header;
  }
}

TEST_P(ParseTest, TranslationThatIsNotUtf8IsRefused) {
  MoWriter writer(GetParam());
  // Each text keeps its %s, so the argument check gives no reason to reject it and the encoding
  // alone decides.
  const char* bad[] = {
      "b\xec\xed na %s\n",      // ISO-8859-2 text
      "\xc3 %s\n",              // a lead byte without its continuation
      "\xc0\xaf %s\n",          // an overlong "/"
      "\xe0\x80\xaf %s\n",      // an overlong "/" in three bytes
      "\xed\xa0\x80 %s\n",      // a surrogate
      "\xf4\x90\x80\x80 %s\n",  // past U+10FFFF
      "\xe2\x82 %s\n",          // cut in the middle
  };
  for (const char* text : bad) {
    zr::MessageCatalogue catalogue;
    EXPECT_EQ(catalogue.Parse(writer.Build({{"", kUtf8Header}, {kRunning, text}})), EILSEQ) << text;
    EXPECT_EQ(catalogue.Find(kRunning), nullptr) << text;
  }
  zr::MessageCatalogue catalogue;
  // The counterpart of the cases above: a well-formed four-byte character is accepted, here
  // without a header entry.
  EXPECT_EQ(catalogue.Parse(writer.Build({{kRunning, "\xf0\x9f\x94\x8e %s\n"}})), 0);
}

INSTANTIATE_TEST_SUITE_P(BothByteOrders, ParseTest, ::testing::Values(Order::kLittle, Order::kBig),
                         [](const ::testing::TestParamInfo<Order>& info) {
                           // The returned word becomes part of the test's name in place of a bare
                           // index.
                           return info.param == Order::kLittle ? "Little" : "Big";
                         });

// A translation must read the same printf arguments as its English text, or it is dropped.
TEST(MessagesTest, TranslationsWithOtherArgumentsAreDropped) {
  struct Case {
    const char* english;
    const char* translation;
    bool kept;
  };
  // What counts is the type of each argument read, not how it is printed: %x may stand for %d and
  // %f for %5.2f, but %ld reads a larger type. Numbered arguments may change places, as in "%2$d:
  // %1$s", or repeat, if each keeps its type and none is left out or added. A "*" reads an int of
  // its own, so "%*d" does not match "%d". Mixed numbered and plain forms, %n and unknown
  // conversions such as %q are dropped.
  const Case cases[] = {
      {"cannot create %s\n", "nelze vytvořit %s\n", true},
      {"no server is running\n", "žádný server neběží\n", true},
      {"cannot listen on 127.0.0.1:%d\n", "nelze naslouchat na 127.0.0.1:%d\n", true},
      {"cannot listen on 127.0.0.1:%d\n", "nelze naslouchat na 127.0.0.1:%s\n", false},
      {"cannot listen on 127.0.0.1:%d\n", "nelze naslouchat na 127.0.0.1:%x\n", true},
      {"cannot listen on 127.0.0.1:%d\n", "nelze naslouchat na 127.0.0.1:%ld\n", false},
      {"cannot create %s\n", "nelze vytvořit\n", false},
      {"no server is running\n", "žádný server neběží: %s\n", false},
      {"cannot create %s\n", "nelze vytvořit %s v %s\n", false},
      {"cannot create %s\n", "nelze vytvořit %n\n", false},
      {"%s at %d\n", "%2$d: %1$s\n", true},
      {"%s at %d\n", "%2$s: %1$d\n", false},
      {"%s at %d\n", "%1$s a %1$s: %2$d\n", true},
      {"%s at %d\n", "%2$d\n", false},
      {"%s at %d\n", "%1$s %d\n", false},
      {"%s at %d\n", "%2$d %1$d\n", false},
      {"100%% done\n", "hotovo ze 100 %%\n", true},
      {"100%% done\n", "hotovo ze 100 %\n", false},
      {"%5.2f MB\n", "%f MB\n", true},
      {"%-8s|\n", "%8s|\n", true},
      {"%*d files\n", "%*d souborů\n", true},
      {"%*d files\n", "%d souborů\n", false},
      {"%.*s\n", "%.*s\n", true},
      {"%zu bytes\n", "%zu bajtů\n", true},
      {"%zu bytes\n", "%u bajtů\n", false},
      {"%p\n", "%p\n", true},
      {"%p\n", "%n\n", false},
      {"%s\n", "%2$s\n", false},
      {"%d %s\n", "%2$*s\n", false},
      {"%q\n", "%q\n", false},
  };
  // The argument check works on the strings after they are read, so one byte order is enough.
  MoWriter writer(Order::kLittle);
  for (const Case& c : cases) {
    zr::MessageCatalogue catalogue;
    // Parse succeeds even when the translation is dropped: a mismatch costs that entry, not the
    // catalogue.
    ASSERT_EQ(catalogue.Parse(writer.Build({{"", kUtf8Header}, {c.english, c.translation}})), 0)
        << c.english << " -> " << c.translation;
    const std::string* found = catalogue.Find(c.english);
    EXPECT_EQ(found != nullptr, c.kept) << c.english << " -> " << c.translation;
    EXPECT_EQ(catalogue.dropped(), c.kept ? 0u : 1u) << c.english << " -> " << c.translation;
  }
}

class LoadTest : public ::testing::Test {
 protected:
  // The loaded catalogue belongs to the whole process, so it has to go before the next test, which
  // may expect English at its start.
  void TearDown() override { zr::UnloadMessages(); }
  TempDir dir_;
};

TEST_F(LoadTest, CatalogueName) { EXPECT_EQ(zr::MessageCatalogueName("cs"), "zrlngcs.mo"); }

TEST_F(LoadTest, LoadedCatalogueTranslates) {
  EXPECT_EQ(zr::Translate(kRunning), kRunning);  // nothing loaded yet
  WriteFile(dir_.File("zrlngcs.mo"), MoWriter(Order::kBig).Build(ServerEntries()));
  std::string error;
  ASSERT_EQ(zr::LoadMessages(dir_.path(), "cs", &error), 0) << error;
  EXPECT_EQ(zr::Translate(kRunning), kRunningCs);
  EXPECT_EQ(zr::Translate(kNoServer), kNoServerCs);
  // A text the catalogue lacks comes back as it was given.
  EXPECT_EQ(zr::Translate("zrserver: cannot find the program folder\n"),
            "zrserver: cannot find the program folder\n");
  // The empty text must not bring up the header, which is stored under the empty original.
  EXPECT_EQ(zr::Translate(""), "");
  // A folder written with its trailing slash names the same file.
  ASSERT_EQ(zr::LoadMessages(dir_.path() + "/", "cs"), 0);
  EXPECT_EQ(zr::Translate(kNoServer), kNoServerCs);
  zr::UnloadMessages();
  EXPECT_EQ(zr::Translate(kNoServer), kNoServer);
}

TEST_F(LoadTest, MissingCatalogueMeansEnglish) {
  WriteFile(dir_.File("zrlngcs.mo"), MoWriter(Order::kLittle).Build(ServerEntries()));
  ASSERT_EQ(zr::LoadMessages(dir_.path(), "cs"), 0);
  ASSERT_EQ(zr::Translate(kRunning), kRunningCs);
  // Switching to a language without a catalogue drops the one loaded before.
  std::string error;
  EXPECT_EQ(zr::LoadMessages(dir_.path(), "en", &error), ENOENT);
  // The message names the file that was looked for.
  EXPECT_NE(error.find("zrlngen.mo"), std::string::npos) << error;
  EXPECT_EQ(zr::Translate(kRunning), kRunning);
  EXPECT_EQ(zr::LoadMessages(dir_.path() + "/nowhere", "cs"), ENOENT);
  EXPECT_EQ(zr::Translate(kRunning), kRunning);
}

TEST_F(LoadTest, DamagedCatalogueMeansEnglish) {
  WriteFile(dir_.File("zrlngcs.mo"), MoWriter(Order::kLittle).Build(ServerEntries()));
  ASSERT_EQ(zr::LoadMessages(dir_.path(), "cs"), 0);
  std::string image = MoWriter(Order::kLittle).Build(ServerEntries());
  // The cut takes the end of the last translation with its NUL, so that string reaches past the
  // end of the file.
  image.resize(image.size() - 5);
  WriteFile(dir_.File("zrlngcs.mo"), image);
  std::string error;
  // The good catalogue loaded above must not stay in use after the failed load, or the old Czech
  // text would still show.
  EXPECT_EQ(zr::LoadMessages(dir_.path(), "cs", &error), EBADMSG);
  EXPECT_NE(error.find("zrlngcs.mo"), std::string::npos) << error;
  EXPECT_EQ(zr::Translate(kRunning), kRunning);
}

TEST_F(LoadTest, FolderInPlaceOfTheCatalogueIsAnError) {
  ASSERT_EQ(mkdir(dir_.File("zrlngcs.mo").c_str(), 0700), 0);
  EXPECT_EQ(zr::LoadMessages(dir_.path(), "cs"), EISDIR);
  EXPECT_EQ(zr::Translate(kRunning), kRunning);
  // The clean-up in TempDir cannot unlink a folder, and rmdir would then fail on the outer one.
  rmdir(dir_.File("zrlngcs.mo").c_str());
}

TEST_F(LoadTest, MalformedLanguageCodesAreRefused) {
  // A code that would name a file outside the folder or no file at all.
  WriteFile(dir_.File("zrlngcs.mo"), MoWriter(Order::kLittle).Build(ServerEntries()));
  // The last code has 17 letters, one more than the longest accepted in the loop below.
  for (const char* code : {"", "../cs", "cs/", "c s", "cs.mo", "cs\n", "abcdefghijklmnopq"}) {
    // Loads a good catalogue anew for each code, so that the check of Translate shows the refusal
    // dropped it.
    ASSERT_EQ(zr::LoadMessages(dir_.path(), "cs"), 0);
    EXPECT_EQ(zr::LoadMessages(dir_.path(), code), EINVAL) << code;
    EXPECT_EQ(zr::Translate(kRunning), kRunning) << code;
  }
  // These codes are well formed, the last one with 16 letters, so the load gets as far as looking
  // for a file and fails with ENOENT and not EINVAL.
  for (const char* code : {"pt_BR", "zh-Hant", "abcdefghijklmnop"}) {
    EXPECT_EQ(zr::LoadMessages(dir_.path(), code), ENOENT) << code;
  }
}

TEST_F(LoadTest, TranslateWhileAnotherThreadLoads) {
  WriteFile(dir_.File("zrlngcs.mo"), MoWriter(Order::kLittle).Build(ServerEntries()));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = zr::Translate(kRunning);
      // Depending on the moment, either text is right. Anything else would mean that the reader
      // saw a catalogue half replaced or already freed.
      if (text != kRunning && text != kRunningCs) ++wrong;
    }
  });
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(zr::LoadMessages(dir_.path(), "cs"), 0);
    zr::UnloadMessages();
  }
  // Has to be set before join, since the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

#ifdef ZR_MSGFMT
// Runs msgfmt on |po| and returns the catalogue's image ("" when msgfmt failed).
std::string Msgfmt(const TempDir& dir, const std::string& po, const char* endianness) {
  // The byte order is part of the name, so the outputs for the two orders do not overwrite each
  // other.
  std::string mo = dir.File(std::string("out-") + endianness + ".mo");
  std::string command =
      std::string(ZR_MSGFMT) + " --endianness=" + endianness + " -o " + mo + " " + po + " 2>&1";
  // A nonzero result covers both a shell that could not run msgfmt and a msgfmt that failed; the
  // caller sees an empty image for either.
  if (std::system(command.c_str()) != 0) return "";
  std::string image;
  if (zr::ReadWholeFile(mo, &image) != 0) return "";
  return image;
}

// What msgfmt makes (with its hash table) reads back in both byte orders.
TEST(MsgfmtTest, ReadsWhatMsgfmtWrites) {
  TempDir dir;
  // Besides the header this source has a plain text, an untranslated one, a fuzzy one and a plural
  // one. Only the plain and the plural text reach the image, hence the size of 2 below.
  WriteFile(dir.File("t.po"),
            "msgid \"\"\nmsgstr \"\"\n"
            "\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
            "#, c-format\nmsgid \"Zoranel Desktop is running at %s\\n\"\n"
            "msgstr \"Zoranel Desktop běží na adrese %s\\n\"\n\n"
            "msgid \"untranslated\"\nmsgstr \"\"\n\n"
            "#, fuzzy\nmsgid \"fuzzy\"\nmsgstr \"nejisté\"\n\n"
            "msgid \"%d document\"\nmsgid_plural \"%d documents\"\n"
            "msgstr[0] \"%d dokument\"\nmsgstr[1] \"%d dokumenty\"\nmsgstr[2] \"%d dokumentů\"\n");
  for (const char* endianness : {"little", "big"}) {
    std::string image = Msgfmt(dir, dir.File("t.po"), endianness);
    ASSERT_FALSE(image.empty()) << endianness;
    zr::MessageCatalogue catalogue;
    std::string error;
    ASSERT_EQ(catalogue.Parse(image, &error), 0) << endianness << ": " << error;
    ASSERT_NE(catalogue.Find(kRunning), nullptr) << endianness;
    EXPECT_EQ(*catalogue.Find(kRunning), kRunningCs) << endianness;
    ASSERT_NE(catalogue.Find("%d document"), nullptr) << endianness;
    EXPECT_EQ(*catalogue.Find("%d document"), "%d dokument") << endianness;
    // msgfmt leaves untranslated and fuzzy entries out.
    EXPECT_EQ(catalogue.Find("untranslated"), nullptr) << endianness;
    EXPECT_EQ(catalogue.Find("fuzzy"), nullptr) << endianness;
    EXPECT_EQ(catalogue.size(), 2u) << endianness;
  }
}

#ifdef ZR_PO_DIR
// Every text of the shipped Czech catalogue survives the argument check, is translated, and
// the catalogue holds as many texts as po/cs.po has.
TEST(MsgfmtTest, ShippedCzechCatalogueKeepsEveryText) {
  TempDir dir;
  std::string po = std::string(ZR_PO_DIR) + "/cs.po";
  std::string source;
  ASSERT_EQ(zr::ReadWholeFile(po, &source), 0) << po;
  size_t msgids = 0;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    // The quote after "msgid " keeps msgid_plural lines out of the count, and an empty msgid is
    // the header. A text whose msgid starts with an empty string and goes on in the next lines
    // would not be counted either, so the comparison below needs texts that begin on the msgid
    // line.
    if (line.rfind("msgid \"", 0) == 0 && line != "msgid \"\"") ++msgids;
  }
  // Without this, a source in which nothing was counted could agree with an empty catalogue.
  ASSERT_GT(msgids, 0u);
  std::string image = Msgfmt(dir, po, "little");
  ASSERT_FALSE(image.empty());
  zr::MessageCatalogue catalogue;
  std::string error;
  ASSERT_EQ(catalogue.Parse(image, &error), 0) << error;
  // A dropped text would mean that a shipped translation reads other printf arguments than its
  // English original.
  EXPECT_EQ(catalogue.dropped(), 0u);
  EXPECT_EQ(catalogue.size(), msgids);
  ASSERT_NE(catalogue.Find(kRunning), nullptr);
  // Being found is not enough: a translation equal to the English text would pass the check for
  // null.
  EXPECT_NE(*catalogue.Find(kRunning), kRunning);
  ASSERT_NE(catalogue.Find(kNoServer), nullptr);
  EXPECT_NE(*catalogue.Find(kNoServer), kNoServer);
}
#endif
#endif

}  // namespace
}  // namespace zr
