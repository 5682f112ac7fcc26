// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrplatform/fileio.h"

namespace zr {
namespace {

// Owns a fresh folder under /tmp for the life of one test. Cleanup unlinks entries directly inside
// it and then calls rmdir, which needs an empty folder, so tests should create files, links and
// pipes here but no subfolders.
class TempDir {
 public:
  TempDir() {
    // This must be a writable array and not a pointer to a literal, because mkdtemp replaces the X
    // characters in place. The returned pointer refers to this array, and path_ keeps a copy of
    // the text.
    char tmpl[] = "/tmp/zrprofile_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // A test may have taken write permission from the folder and ended early. Without it the
    // unlink calls below would fail.
    chmod(path_.c_str(), 0700);
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // unlink removes a symlink itself and not its target, and it does not open a pipe, so it
        // cannot block on one.
        if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Names come in readdir order, which is unspecified. Tests compare the list only when it has at
  // most one entry, or look at its size alone.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    return names;
  }

 private:
  std::string path_;
};

// The stream is closed when the function returns, so the text is in the file before the caller
// reads it.
void WriteRaw(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Uses EXPECT and not ASSERT because a fatal assertion needs a function that returns void. After a
// failed read the test carries on with whatever text holds.
std::string ReadRaw(const std::string& path) {
  std::string text;
  EXPECT_EQ(zr::ReadWholeFile(path, &text), 0) << path;
  return text;
}

// Sample for the read tests. It repeats the Server section and the Dup key in another case, so a
// reader that merges blocks, takes the last match or compares case exactly gives a wrong answer in
// at least one test.
const char kSample[] =
    "; leading comment\n"
    "orphan=before any section\n"
    "[Server]\n"
    "  Language = de  \n"
    "Quoted=\"  padded  \"\n"
    "Single='x'\n"
    "Mismatched=\"x'\n"
    "Empty=\n"
    "no equals sign here\n"
    "=no key\n"
    "  ; Language=commented out\n"
    "Dup=first\n"
    "dup=second\n"
    "Eq=a=b\n"
    "[ html ]\n"
    "TemplateBox=./templates\n"
    "[SERVER]\n"
    "Language=fr\n"
    "Later=only in the second block\n"
    "[Unclosed\n"
    "K=v\n";

// Runs each lookup through both ProfileGetString and ProfileFind. Section and key match without
// regard to case or outer blanks, and only the first block of a section counts: Language is "de"
// although a later [SERVER] block says "fr", and Later is missing.
TEST(ProfileReadTest, Table) {
  TempDir dir;
  const std::string path = dir.File("zrsrv.cfg");
  WriteRaw(path, kSample);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;  // nullptr: missing, reads the default
  };
  // Only a matching pair of quotes is removed, so Quoted keeps its inner blanks while Mismatched
  // keeps both its marks. The line splits at the first "=", which makes the value of Eq "a=b".
  const Case cases[] = {
      {"Server", "Language", "de"},
      {"server", "LANGUAGE", "de"},
      {" Server ", " Language ", "de"},
      {"Server", "Quoted", "  padded  "},
      {"Server", "Single", "x"},
      {"Server", "Mismatched", "\"x'"},
      {"Server", "Empty", ""},
      {"Server", "no equals sign here", nullptr},
      {"Server", "Dup", "first"},
      {"Server", "Eq", "a=b"},
      {"Server", "Later", nullptr},
      {"Server", "; Language", nullptr},
      {"HTML", "TemplateBox", "./templates"},
      {"Unclosed", "K", "v"},
      {"", "orphan", nullptr},
      {"Missing", "Language", nullptr},
  };
  for (const Case& c : cases) {
    // The sample never contains this default, so a missing key can be told from one that is
    // present but empty, such as Empty, which must return "".
    std::string got = zr::ProfileGetString(path, c.section, c.key, "<default>");
    EXPECT_EQ(got, c.expected ? c.expected : "<default>") << c.section << "/" << c.key;
    std::string value = "stale";
    EXPECT_EQ(zr::ProfileFind(path, c.section, c.key, &value), c.expected ? 1 : 0)
        << c.section << "/" << c.key;
  }
  EXPECT_EQ(zr::ProfileGetString(dir.File("absent.cfg"), "Server", "Language", "en"), "en");
  EXPECT_EQ(zr::ProfileGetString(dir.path(), "Server", "Language", "en"), "en") << "a folder";
  // Reading /dev/zero would never reach an end, and opening a pipe for reading would block with no
  // writer, so these calls return only because such paths are turned down first.
  EXPECT_EQ(zr::ProfileGetString("/dev/zero", "Server", "Language", "en"), "en") << "a device";
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(zr::ProfileGetString(dir.File("fifo"), "Server", "Language", "en"), "en") << "a pipe";
  EXPECT_EQ(zr::ProfileWriteString(dir.File("fifo"), "Server", "Language", "de"), 0);
  EXPECT_EQ(zr::ProfileWriteString("/dev/null", "Server", "Language", "de"), 0);
  // WriteFileAtomic reports an errno value, unlike the Profile functions, which return 1 for
  // success and 0 for failure.
  EXPECT_EQ(zr::WriteFileAtomic(dir.File("fifo"), "x"), EINVAL);
  EXPECT_EQ(zr::WriteFileAtomic(dir.path(), "x"), EISDIR);
  // Replacing by rename would have put a regular file in the pipe's place, so the file type is
  // checked after the refused writes.
  struct stat st;
  ASSERT_EQ(lstat(dir.File("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Parsing stops at the first character that is not part of the number: "12ab" gives 12 and "ab"
// gives 0. An empty value gives the default, like a missing key. Values outside int are held at
// INT_MAX or INT_MIN, and quotes are removed before parsing.
TEST(ProfileReadTest, Integers) {
  TempDir dir;
  const std::string path = dir.File("i.ini");
  WriteRaw(path,
           "[N]\na=42\nb=-7\nc= +5 \nd=12ab\ne=ab\nf=\ng=99999999999\nh=-99999999999\n"
           "i=\"-3\"\n");
  struct Case {
    const char* key;
    int expected;
  };
  const Case cases[] = {{"a", 42},   {"b", -7},      {"c", 5},       {"d", 12}, {"e", 0},
                        {"f", 1234}, {"g", INT_MAX}, {"h", INT_MIN}, {"i", -3}, {"absent", 1234}};
  for (const Case& c : cases) {
    EXPECT_EQ(zr::ProfileGetInt(path, "N", c.key, 1234), c.expected) << c.key;
  }
}

TEST(ProfileReadTest, ListsAndJoin) {
  TempDir dir;
  const std::string path = dir.File("zrsrv.cfg");
  WriteRaw(path, kSample);
  // A section is listed once, in its first spelling, so the later [SERVER] adds nothing.
  // "[Unclosed" counts as a section even without its bracket.
  EXPECT_EQ(zr::JoinNames(zr::ProfileSections(path), ";"), "Server;html;Unclosed");
  // The key list covers the first block only, drops the second spelling of Dup, and skips
  // comments, lines without "=" and the line with no key before it.
  EXPECT_EQ(zr::JoinNames(zr::ProfileSectionKeys(path, "server"), ";"),
            "Language;Quoted;Single;Mismatched;Empty;Dup;Eq");
  EXPECT_TRUE(zr::ProfileSectionKeys(path, "Missing").empty());
  EXPECT_TRUE(zr::ProfileSections(dir.File("absent")).empty());
  EXPECT_EQ(zr::JoinNames({}, ";"), "");
  EXPECT_EQ(zr::JoinNames({"a"}, ";"), "a");
  EXPECT_EQ(zr::JoinNames({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(ProfileReadTest, HostileFilesReadWithoutCrash) {
  TempDir dir;
  const std::string path = dir.File("bad.cfg");
  std::string text = "key=before\n[A]\nx=1\0hidden=2\ny=2\n";
  // The lengths are given by hand: 11 + 4 + 3 = 18 bytes here, and 1 + 8 + 1 = 10 in the piece
  // that follows. A string built from a plain char pointer would end at the NUL, and the NUL would
  // never reach the file.
  text.assign("key=before\n[A]\nx=1", 18);
  text += std::string("\0hidden=2\n", 10);
  text += "[A]\ny=first block wins\n";
  // A 3 MiB value, and after it a 1 MiB line of "[", sit ahead of section B. Finding z below shows
  // that oversized lines do not stop the scan.
  text += "long=" + std::string(3 << 20, 'v') + "\n";
  text += std::string(1 << 20, '[') + "\n";
  text += "[B]\nz=3";  // no final line break
  WriteRaw(path, text);
  // The value ends at the NUL byte, and the text behind it is neither added to x nor taken for a
  // key of its own.
  EXPECT_EQ(zr::ProfileGetString(path, "A", "x", "d"), "1");
  EXPECT_EQ(zr::ProfileGetString(path, "A", "hidden", "d"), "d");
  EXPECT_EQ(zr::ProfileGetString(path, "A", "y", "d"), "d");
  EXPECT_EQ(zr::ProfileGetString(path, "A", "long", "d"), "d") << "second block of A";
  EXPECT_EQ(zr::ProfileGetString(path, "B", "z", "d"), "3");
  EXPECT_EQ(zr::ProfileGetString(path, "", "key", "d"), "d");

  // A megabyte value arrives cut to 2047 bytes, or to the size asked for.
  WriteRaw(path, "[A]\nlong=" + std::string(1 << 20, 'v') + "\n");
  EXPECT_EQ(zr::ProfileGetString(path, "A", "long", "").size(), 2047u);
  EXPECT_EQ(zr::ProfileGetString(path, "A", "long", "", 9999).size(), 9999u);
  // The limit applies to the default as well: 3000 bytes come back as 2047.
  EXPECT_EQ(zr::ProfileGetString(path, "A", "missing", std::string(3000, 'd')).size(), 2047u);
  // Adding a key rewrites the file, and that must copy the long line whole, not the shortened
  // value a reader gets. The next read allows 2 MiB and expects the full 1 MiB back.
  EXPECT_EQ(zr::ProfileWriteString(path, "A", "other", "1"), 1);
  EXPECT_EQ(zr::ProfileGetString(path, "A", "long", "", 1 << 21).size(), 1u << 20);
}

TEST(ProfileReadTest, CutNeverSplitsUtf8) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  const std::string c_caron = "\xC4\x8D";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  // A cut that would land inside a character moves back to its start: "a" plus a 2-byte character
  // is 3 bytes, so a limit of 2 leaves just "a". The last case has continuation bytes with no lead
  // byte. There is no start to move back to, so the cut stays at 5 and does not empty the string.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a" + c_caron, 2, "a"},
      {"a" + c_caron, 3, "a" + c_caron},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 3, "ab"},
      {emoji + "x", 3, ""},
      {emoji + "x", 4, emoji},
      {std::string(6, '\x80'), 5, std::string(5, '\x80')},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    zr::CutUtf8(&s, c.max);
    EXPECT_EQ(s, c.expected) << c.text << " max " << c.max;
  }
}

// The hook gets only the step name and no context pointer, so the count has to live in a global.
// Reset it before installing CountRenames.
int g_count_steps = 0;
// Returning 0 lets the step go ahead. Any other value is taken as the error of that step.
int CountRenames(const char* step) {
  if (std::string(step) == "rename") ++g_count_steps;
  return 0;
}
int FailRename(const char* step) { return std::string(step) == "rename" ? EIO : 0; }

struct WriteCase {
  const char* name;
  std::string before;  // "<none>": no file
  const char* section;
  const char* key;
  std::string value;
  std::string after;
};

TEST(ProfileWriteTest, KeepsEveryOtherLine) {
  // A replaced line keeps its indent and key spelling but loses the blanks around "=" and the rest
  // of the old value, so "  Language = de ; x" becomes "  Language=fr". A new key goes right after
  // the last key of its block, leaving the blank line and comment above [B] in place. Values with
  // outer blanks or quotes are wrapped in double quotes, since the reader strips one pair. Line
  // endings, a byte-order mark and a missing final break are kept.
  const WriteCase cases[] = {
      {"replace keeps comments and spelling", "; c1\n[Server]\n  ; c2\n  Language = de ; x\nA=1\n",
       "server", "LANGUAGE", "fr", "; c1\n[Server]\n  ; c2\n  Language=fr\nA=1\n"},
      {"new key after last key, before blank and comment", "[A]\nx=1\n\n; about B\n[B]\ny=2\n", "a",
       "z", "3", "[A]\nx=1\nz=3\n\n; about B\n[B]\ny=2\n"},
      {"new key in empty section", "[A]\n[B]\n", "A", "k", "v", "[A]\nk=v\n[B]\n"},
      {"new key at end without final break", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2"},
      {"new section appended", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
      {"new section after missing final break", "[A]\nx=1", "B", "k", "v",
       "[A]\nx=1\n\n[B]\nk=v\n"},
      {"new file", "<none>", "Server", "Language", "en", "[Server]\nLanguage=en\n"},
      {"CR LF kept", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
      {"CR LF replace", "[A]\r\nx=1\r\n", "A", "x", "9", "[A]\r\nx=9\r\n"},
      {"first block of duplicate section", "[A]\nx=1\n[A]\nx=2\n", "A", "x", "3",
       "[A]\nx=3\n[A]\nx=2\n"},
      {"first of duplicate keys", "[A]\nx=1\nX=2\n", "A", "x", "3", "[A]\nx=3\nX=2\n"},
      {"empty value", "[A]\nx=1\n", "A", "x", "", "[A]\nx=\n"},
      {"blanks are quoted", "", "A", "x", " a ", "[A]\nx=\" a \"\n"},
      {"quoted value is quoted again", "", "A", "x", "'q'", "[A]\nx=\"'q'\"\n"},
      {"keys before section untouched", "x=0\n[A]\n", "A", "x", "1", "x=0\n[A]\nx=1\n"},
      {"same value leaves file as is", "[A]\n x = 1 \n", "A", "x", "1", "[A]\n x = 1 \n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[A]\nx=1\n", "A", "x", "2", "\xEF\xBB\xBF[A]\nx=2\n"},
      {"byte-order mark before a key", "\xEF\xBB\xBFx=1\n[A]\n", "A", "x", "2",
       "\xEF\xBB\xBFx=1\n[A]\nx=2\n"},
  };
  for (const WriteCase& c : cases) {
    TempDir dir;
    const std::string path = dir.File("f.ini");
    if (c.before != "<none>") WriteRaw(path, c.before);
    EXPECT_EQ(zr::ProfileWriteString(path, c.section, c.key, c.value), 1) << c.name;
    EXPECT_EQ(ReadRaw(path), c.after) << c.name;
    // Also reads the value back, so a quoting rule that matched after but not the reader would
    // still fail.
    EXPECT_EQ(zr::ProfileGetString(path, c.section, c.key, "<default>"), c.value) << c.name;
  }
}

TEST(ProfileWriteTest, ValuesReadBackAsWritten) {
  TempDir dir;
  const std::string path = dir.File("f.ini");
  // All values go to the same key, so each write also has to replace the one before it. The last
  // literal is split because "\x8D" followed directly by "a" would be read as one longer hex
  // escape.
  const std::string values[] = {"plain",
                                "",
                                " lead",
                                "trail\t",
                                "\"both\"",
                                "'single'",
                                "\"",
                                "a = b",
                                "; not a comment",
                                "[not a section]",
                                "x\"y'",
                                "\xC4\x8D"
                                "aj"};
  for (const std::string& v : values) {
    ASSERT_EQ(zr::ProfileWriteString(path, "S", "k", v), 1) << v;
    EXPECT_EQ(zr::ProfileGetString(path, "S", "k", "<default>"), v) << v;
    // The list must still hold just "k". A value such as "; not a comment" or "[not a section]"
    // must not turn into a line of its own.
    EXPECT_EQ(zr::JoinNames(zr::ProfileSectionKeys(path, "S"), ";"), "k") << v;
  }
}

// Stored as given, these would read back as something else: the first value would open a section
// named Fulltext, the key "x=y" would become key x, and ";x" would be a comment. A name of only
// blanks counts as empty. Each one must be refused with 0 and leave the file as it was.
TEST(ProfileWriteTest, RefusesTextThatWouldChangeTheFileStructure) {
  TempDir dir;
  const std::string path = dir.File("f.ini");
  const std::string before = "[A]\nx=1\n";
  WriteRaw(path, before);
  struct Case {
    std::string section, key, value;
  };
  const Case cases[] = {
      {"A", "x", "1\n[Fulltext]\nPath1=/"},
      {"A", "x", "a\rb"},
      {"A", "x", std::string("a\0b", 3)},
      {"A", "x=y", "1"},
      {"A", "[x", "1"},
      {"A", ";x", "1"},
      {"A", "", "1"},
      {"A", "  ", "1"},
      {"A]", "x", "1"},
      {"", "x", "1"},
      {"A\nB", "x", "1"},
      {"A", "x\ny", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zr::ProfileWriteString(path, c.section, c.key, c.value), 0)
        << c.section << "/" << c.key << "/" << c.value;
  }
  EXPECT_EQ(ReadRaw(path), before);
}

// The two deletions differ in reach. ProfileDeleteKey removes each matching line, but only in the
// first block, so x=1 and X=3 go while x=4 under [a] stays. ProfileDeleteSection removes every
// block of that name with its comments and blank lines. Deleting something that is not there
// returns 1 and leaves the text unchanged.
TEST(ProfileWriteTest, DeleteKeyAndSection) {
  const std::string text = "; top\n[A]\nx=1\n; keep\ny=2\nX=3\n\n[B]\nz=1\n[a]\nx=4\n[C]\nw=1";
  struct Case {
    const char* name;
    bool section_only;
    const char* section;
    const char* key;
    std::string after;
  };
  const Case cases[] = {
      {"key, all lines of first block", false, "a", "X",
       "; top\n[A]\n; keep\ny=2\n\n[B]\nz=1\n[a]\nx=4\n[C]\nw=1"},
      {"missing key", false, "A", "nope", text},
      {"missing section", false, "D", "x", text},
      {"last key without final break", false, "C", "w",
       "; top\n[A]\nx=1\n; keep\ny=2\nX=3\n\n[B]\nz=1\n[a]\nx=4\n[C]\n"},
      {"every block of a section", true, "A", nullptr, "; top\n[B]\nz=1\n[C]\nw=1"},
      {"last section", true, "c", nullptr,
       "; top\n[A]\nx=1\n; keep\ny=2\nX=3\n\n[B]\nz=1\n[a]\nx=4\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("f.ini");
    WriteRaw(path, text);
    // The key is null in the section cases and must not be passed on there.
    int rc = c.section_only ? zr::ProfileDeleteSection(path, c.section)
                            : zr::ProfileDeleteKey(path, c.section, c.key);
    EXPECT_EQ(rc, 1) << c.name;
    EXPECT_EQ(ReadRaw(path), c.after) << c.name;
  }
  TempDir dir;
  EXPECT_EQ(zr::ProfileDeleteKey(dir.File("none.ini"), "A", "x"), 1);
  EXPECT_EQ(zr::ProfileDeleteSection(dir.File("none.ini"), "A"), 1);
  EXPECT_TRUE(dir.Names().empty()) << "deleting from a missing file creates nothing";
}

// The batch only records edits, and Commit applies them in order to the file as it is at that
// moment. Here news=0 goes in after other=5 and later becomes news=2 in the same place. The blank
// line written before [news] belongs to the [old] block by then, so it disappears when that
// section is deleted.
TEST(ProfileWriteTest, BatchAppliesInOrderWithOneWrite) {
  TempDir dir;
  const std::string path = dir.File("zrares.lst");
  WriteRaw(path, "; agents\n[Profiles]\nold=3\n[old]\nk=1\n");
  zr::ProfileBatch batch(path);
  EXPECT_EQ(batch.WriteString("Profiles", "news", "0"), 1);
  EXPECT_EQ(batch.WriteString("news", "doc1", "1700000000"), 1);
  EXPECT_EQ(batch.WriteString("news", "doc2", " padded "), 1);
  // Bad text is refused when it is recorded, not at Commit, and the edits already in the batch
  // stay valid.
  EXPECT_EQ(batch.WriteString("news", "bad", "a\nb"), 0);
  EXPECT_EQ(batch.DeleteSection("old"), 1);
  EXPECT_EQ(batch.DeleteKey("Profiles", "old"), 1);
  EXPECT_EQ(batch.WriteString("Profiles", "news", "2"), 1);
  // Another writer changes the file between recording and committing; its key stays.
  EXPECT_EQ(zr::ProfileWriteString(path, "Profiles", "other", "5"), 1);
  EXPECT_EQ(ReadRaw(path), "; agents\n[Profiles]\nold=3\nother=5\n[old]\nk=1\n")
      << "nothing written before Commit";

  g_count_steps = 0;
  zr::SetWriteFaultHookForTesting(CountRenames);
  EXPECT_EQ(batch.Commit(), 1);
  // The hook is global to the process, so it has to be cleared or it would act on writes in later
  // tests.
  zr::SetWriteFaultHookForTesting(nullptr);
  EXPECT_EQ(g_count_steps, 1) << "one replace for the whole batch";
  EXPECT_EQ(ReadRaw(path),
            "; agents\n[Profiles]\nother=5\nnews=2\n[news]\ndoc1=1700000000\n"
            "doc2=\" padded \"\n");
  EXPECT_EQ(batch.Commit(), 1) << "an empty batch succeeds";

  EXPECT_EQ(batch.WriteString("news", "doc3", "x"), 1);
  const std::string before = ReadRaw(path);
  zr::SetWriteFaultHookForTesting(FailRename);
  // The failure comes at the rename, when the new text has been prepared but the old file is still
  // in place. The edit for doc3 is dropped, so the next Commit has nothing to write.
  EXPECT_EQ(batch.Commit(), 0);
  zr::SetWriteFaultHookForTesting(nullptr);
  EXPECT_EQ(ReadRaw(path), before);
  EXPECT_EQ(batch.Commit(), 1) << "a failed commit empties the batch";
  EXPECT_EQ(ReadRaw(path), before);
}

// Must point to a step name before FailStep is installed, because comparing a std::string with a
// null pointer is undefined.
const char* g_failing_step = nullptr;
int FailStep(const char* step) {
  return std::string(step) == g_failing_step ? (std::string(step) == "write" ? ENOSPC : EIO) : 0;
}

// Breaks each stage of the replacement in turn, for an edit and for a deletion. The folder must
// then hold only the original file. The last write, with the hook cleared, shows that a failure
// leaves nothing behind, such as a held lock, that blocks later writes.
TEST(ProfileWriteTest, FailedWriteLeavesOldFileAndNoTemporaryFile) {
  for (const char* step : {"open", "write", "sync", "rename"}) {
    TempDir dir;
    const std::string path = dir.File("zrsrv.cfg");
    const std::string before = "; keep me\n[A]\nx=1\n";
    WriteRaw(path, before);
    g_failing_step = step;
    zr::SetWriteFaultHookForTesting(FailStep);
    EXPECT_EQ(zr::ProfileWriteString(path, "A", "x", "2"), 0) << step;
    EXPECT_EQ(zr::ProfileDeleteSection(path, "A"), 0) << step;
    zr::SetWriteFaultHookForTesting(nullptr);
    EXPECT_EQ(ReadRaw(path), before) << step;
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"zrsrv.cfg"}) << step;
    EXPECT_EQ(zr::ProfileWriteString(path, "A", "x", "2"), 1) << step;
  }
}

TEST(ProfileWriteTest, ReadOnlyFolderFailsAndKeepsFile) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const std::string path = dir.File("zrsrv.cfg");
  WriteRaw(path, "[A]\nx=1\n");
  // The file itself stays writable, but mode 0500 prevents new entries in the folder. The
  // replacement file therefore cannot be created, and the write fails without falling back to
  // changing the file in place.
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  EXPECT_EQ(zr::ProfileWriteString(path, "A", "x", "2"), 0);
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(ReadRaw(path), "[A]\nx=1\n");
}

TEST(ProfileWriteTest, MissingFolderFails) {
  TempDir dir;
  // Parent folders are not created on the way. A missing one makes the write fail.
  EXPECT_EQ(zr::ProfileWriteString(dir.File("no/such/f.ini"), "A", "x", "1"), 0);
}

// Saving replaces the file by rename, which brings two duties: the link must be resolved first, or
// the rename would replace the link itself, and the mode 0640 must be carried over to the new
// file. lstat looks at the link and stat at its target.
TEST(ProfileWriteTest, KeepsModeAndFollowsSymlink) {
  TempDir dir;
  const std::string real = dir.File("real.ini");
  const std::string link = dir.File("link.ini");
  WriteRaw(real, "[A]\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(zr::ProfileWriteString(link, "A", "x", "1"), 1);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadRaw(real), "[A]\nx=1\n");
}

// A write reads the whole file, changes it and replaces it. Without a shared lock, two threads
// could start from the same text and the later rename would drop the other's key. Six threads with
// 40 keys each must leave all 240.
TEST(ProfileWriteTest, ConcurrentWritersLoseNoKey) {
  TempDir dir;
  const std::string path = dir.File("zrsrv.cfg");
  // Two spellings of one path share the file's lock.
  const std::string other_spelling = dir.path() + "/./zrsrv.cfg";
  WriteRaw(path, "; shared file\n[Common]\n");
  constexpr int kThreads = 6;
  constexpr int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The references stay valid since
    // the threads are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string& p = (k % 2) ? path : other_spelling;
        std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
        // Every third key goes to a section of the thread's own, so new sections are added while
        // other threads extend Common. Values are unique: thread 2 with k = 7 writes 2007 under
        // Common.
        EXPECT_EQ(zr::ProfileWriteString(p, (k % 3) ? "Common" : "Own" + std::to_string(t), key,
                                         std::to_string(t * 1000 + k)),
                  1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "T" + std::to_string(t) + "K" + std::to_string(k);
      // The default of -1 cannot equal an expected value, so a lost key shows up as a mismatch.
      EXPECT_EQ(zr::ProfileGetInt(path, (k % 3) ? "Common" : "Own" + std::to_string(t), key, -1),
                t * 1000 + k)
          << key;
    }
  }
  // rfind with position 0 matches only at the start of the text, so this checks that the comment
  // and the first section still open the file.
  EXPECT_EQ(ReadRaw(path).rfind("; shared file\n[Common]\n", 0), 0u);
  EXPECT_EQ(dir.Names().size(), 1u) << "no temporary files left";
}

}  // namespace
}  // namespace zr
