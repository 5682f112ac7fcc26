// SPDX-License-Identifier: GPL-3.0-or-later
// Field patterns, token formatting, root information and history names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "dirfeed/dirfeed.h"

namespace zr {
namespace {

// Runs a test in UTC and gives the process its own zone back afterwards.
class UtcZone : public ::testing::Test {
 protected:
  // Keeps a copy of the zone, because setenv may invalidate the pointer from getenv. The flag
  // tells an unset TZ from an empty one, which TearDown must restore differently. tzset makes the
  // C library take up the new value.
  void SetUp() override {
    const char* zone = getenv("TZ");
    had_zone_ = zone != nullptr;
    if (had_zone_) zone_ = zone;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", zone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_zone_ = false;
  std::string zone_;
};

// 2026-03-05 07:08:09 UTC
constexpr int64_t kTime = 1772694489;
// Lies in another year than kTime, so a formatted year shows which of the two was used.
constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

// `number` depends on the keyword: the length of the text for CONSTANT and PATTERN, the level for
// DIRNAME. A DIRNAME level is read as a leading integer, so "+3x" gives 3 and "abc" gives 0. A
// line break inside an argument becomes a space, and a lone double quote is kept as text of length
// 1.
TEST(ParseFieldTable, KeywordsArgumentsAndEquivalentSpellings) {
  struct Case {
    const char* pattern;
    int kind;
    // Tells a missing argument from an empty one: FILEDATE alone has no text, while CONSTANT alone
    // has an empty text.
    bool has_text;
    const char* text;
    int64_t number;
  };
  const Case cases[] = {
      {"FILEDATE ${yyyy}", kFieldFileDate, true, "${yyyy}", 0},
      {"FILEDATE-${yyyy}", kFieldFileDate, true, "${yyyy}", 0},
      {"filedate     ${yyyy}", kFieldFileDate, true, "${yyyy}", 0},
      {"  \tFILEDATE ${yyyy} \r\n", kFieldFileDate, true, "${yyyy}", 0},
      {"FILEDATE", kFieldFileDate, false, "", 0},
      {"DATE ${dd}", kFieldDate, true, "${dd}", 0},
      {"CONSTANT \"abc\"", kFieldConstant, true, "abc", 3},
      {"CONSTANT", kFieldConstant, true, "", 0},
      {"CONSTANT a\nb", kFieldConstant, true, "a b", 3},
      {"CONSTANT \"", kFieldConstant, true, "\"", 1},
      {"PATTERN *.txt", kFieldPattern, true, "*.txt", 5},
      {"DIRNAME 2", kFieldDirName, false, "", 2},
      {"DIRNAME -1", kFieldDirName, false, "", -1},
      {"DIRNAME +3x", kFieldDirName, false, "", 3},
      {"DIRNAME abc", kFieldDirName, false, "", 0},
      {"dirpath", kFieldDirPath, false, "", 0},
      {"FILENAME", kFieldFileName, false, "", 0},
      {"FILEPATH", kFieldFilePath, false, "", 0},
      {"FILESIZE", kFieldFileSize, false, "", 0},
      {"FILEEXT", kFieldFileExt, false, "", 0},
      {"FILEUSR", kFieldFileUsr, false, "", 0},
      {"Label", kFieldLabel, false, "", 0},
      {"DRVTYPE", kFieldDrvType, false, "", 0},
      {"NOSUCHWORD whatever", kFieldConstant, true, "", 0},
      {"", kFieldConstant, true, "", 0},
  };
  for (const Case& c : cases) {
    const char* table[] = {"Name", c.pattern, nullptr};
    const std::vector<FieldPattern> patterns = ParseFieldTable(table);
    // Has to be an ASSERT, since the checks below index the first element.
    ASSERT_EQ(patterns.size(), 1u) << c.pattern;
    EXPECT_EQ(patterns[0].name, "Name");
    EXPECT_EQ(patterns[0].kind, c.kind) << c.pattern;
    EXPECT_EQ(patterns[0].text.has_value(), c.has_text) << c.pattern;
    // Reading an empty optional is undefined, so the text is compared only where one is expected.
    if (c.has_text) {
      EXPECT_EQ(*patterns[0].text, c.text) << c.pattern;
    }
    EXPECT_EQ(patterns[0].number, c.number) << c.pattern;
  }
}

// "C" is followed by the terminating null instead of a pattern, so five strings give two patterns.
TEST(ParseFieldTable, PairsInOrderTrailingNameIgnored) {
  const char* table[] = {"A", "FILENAME", "B", "FILESIZE", "C", nullptr};
  const std::vector<FieldPattern> patterns = ParseFieldTable(table);
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].name, "A");
  EXPECT_EQ(patterns[1].kind, kFieldFileSize);
  EXPECT_TRUE(ParseFieldTable(nullptr).empty());
}

// The "YYYY" token shows the order of lookup: ${yyyy} is a date part and wins over the token,
// though the two match without regard to case, while ${YYYY} is no date part and falls through to
// it. A token with an empty value, such as "x", replaces its placeholder by nothing; an unknown
// name such as ${Mon} stays as written.
TEST_F(UtcZone, FormatTokensDateTokensAndFields) {
  const std::vector<std::string> tokens = {"DisplayName", "a.txt", "YYYY", "year-field", "x", ""};
  struct Case {
    int64_t time;
    const char* format;
    const char* expected;
  };
  // March falls in the first quarter, hence Q1. Times 0 and -5 both fall back to kNow, which gives
  // 2023 and month 11.
  const Case cases[] = {
      {kTime, "${yyyy}-${mm}-${dd} ${hh}:${mi}:${ss}", "2026-03-05 07:08:09"},
      {kTime, "${yy} Q${q} ${mon}", "26 Q1 MAR"},
      {kTime, "${dd}-${mon}-${yyyy}", "05-MAR-2026"},
      {kTime, "[${displayname}]", "[a.txt]"},
      {kTime, "${YYYY}", "year-field"},
      {kTime, "${Mon}", "${Mon}"},
      {kTime, "${x}", ""},
      {kTime, "$ {yyyy} $$ ${unclosed", "$ {yyyy} $$ ${unclosed"},
      {kTime, "cost $5{", "cost $5{"},
      {0, "${yyyy}${mm}", "202311"},
      {-5, "${yyyy}", "2023"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTokens(c.time, tokens, c.format, kNow), c.expected) << c.format;
  }
  // A token list without "YYYY" leaves the upper-case form alone.
  EXPECT_EQ(FormatTokens(kTime, {}, "${YYYY}", kNow), "${YYYY}");
}

// Needs the UTC fixture: in a zone eight hours behind UTC, kTime is still 4 March and the Date
// field would differ. "Both" can use DisplayName and FileSize because their pairs come earlier in
// the table; "Self" refers to a pair that does not exist yet, so its placeholder is copied
// unchanged.
TEST_F(UtcZone, BuildFieldsValuesForOneFile) {
  const char* table[] = {"Folder",      "DIRPATH",
                         "Path",        "FILEPATH",
                         "D0",          "DIRNAME 0",
                         "D1",          "DIRNAME 1",
                         "D2",          "DIRNAME 2",
                         "D9",          "DIRNAME 9",
                         "Dneg",        "DIRNAME -1",
                         "Ext",         "FILEEXT",
                         "DisplayName", "FILENAME",
                         "FileSize",    "FILESIZE",
                         "Both",        "CONSTANT ${DisplayName} (${FileSize})",
                         "Self",        "CONSTANT ${Self}",
                         "Date",        "FILEDATE",
                         "Run",         "DATE ${yyyy}",
                         "Usr",         "FILEUSR",
                         "Pat",         "PATTERN *.doc",
                         "Label",       "LABEL",
                         "Drive",       "DRVTYPE",
                         nullptr};
  const std::vector<FieldPattern> patterns = ParseFieldTable(table);
  RootInfo root;
  root.root = "/media/cd/";
  root.drive_type = kDriveCdrom;
  root.label = "HOLIDAY";
  FeedEntry entry;
  entry.name = "report.doc";
  entry.mtime = kTime;
  entry.size = 1234;
  // Three times in three different years keep the sources apart: the file's time gives 2026, the
  // reference time 1500000000 gives 2017 for the DATE field, and kNow would give 2023. DIRNAME
  // counts levels up from the folder itself: 0 is "sub", 1 is "docs", and 2 and beyond are empty,
  // as is a negative level.
  const std::vector<std::string> fields =
      BuildFields(root, 1500000000, kNow, "/docs/sub/", &entry, patterns, true);
  const std::vector<std::string> expected = {"Folder",      "/docs/sub",
                                             "Path",        "/docs/sub/report.doc",
                                             "D0",          "sub",
                                             "D1",          "docs",
                                             "D2",          "",
                                             "D9",          "",
                                             "Dneg",        "",
                                             "Ext",         "doc",
                                             "DisplayName", "report.doc",
                                             "FileSize",    "1234",
                                             "Both",        "report.doc (1234)",
                                             "Self",        "${Self}",
                                             "Date",        "05-MAR-2026",
                                             "Run",         "2017",
                                             "Usr",         "",
                                             "Pat",         "",
                                             "Label",       "HOLIDAY",
                                             "Drive",       "CDROM",
                                             "VdkVgwKey",   "/docs/sub/report.doc"};
  // Compares the whole list, so order and count matter too. The key pair comes last because the
  // table has no VdkVgwKey field.
  EXPECT_EQ(fields, expected);
  EXPECT_TRUE(entry.default_key);
  EXPECT_EQ(entry.key, "/docs/sub/report.doc");
}

// The extension is what follows the last dot, even when that dot is the first character, as in
// .bashrc. No dot, or nothing behind it, gives an empty value.
TEST(BuildFields, FileExtensionCases) {
  const char* table[] = {"Ext", "FILEEXT", nullptr};
  const std::vector<FieldPattern> patterns = ParseFieldTable(table);
  const std::pair<const char*, const char*> cases[] = {
      {"archive.tar.gz", "gz"}, {"README", ""}, {".bashrc", "bashrc"}, {"trail.", ""}};
  for (const auto& [name, ext] : cases) {
    FeedEntry entry;
    entry.name = name;
    const auto fields = BuildFields(RootInfo(), 0, kNow, "/d/", &entry, patterns, false);
    // Index 1 is the value of the table's only field; the appended key pair follows it.
    EXPECT_EQ(fields[1], ext) << name;
  }
}

// The entry starts with a default key, so the test shows that BuildFields replaces the key and
// clears the flag. The field name is recognised in lower case and kept as spelled, and no second
// key pair is appended.
TEST(BuildFields, KeyFieldFromTable) {
  const char* table[] = {"DisplayName", "FILENAME", "vdkvgwkey", "CONSTANT id-${DisplayName}",
                         nullptr};
  FeedEntry entry;
  entry.name = "a.txt";
  entry.key = "/d/a.txt";
  entry.default_key = true;
  const auto fields =
      BuildFields(RootInfo(), 0, kNow, "/d/", &entry, ParseFieldTable(table), false);
  const std::vector<std::string> expected = {"DisplayName", "a.txt", "vdkvgwkey", "id-a.txt"};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(entry.key, "id-a.txt");
  EXPECT_FALSE(entry.default_key);
}

// For a labelled CD or removable disk the mount point does not enter the name:
// "/media/u/cd/Photos/2019/" becomes the label, then "/Photos/" and "2019/" with "^" for each
// slash. The same disk mounted elsewhere thus yields the same name.
TEST(HistoryFileName, FolderPathsAndLabels) {
  RootInfo fixed;
  fixed.root = "/docs/";
  fixed.drive_type = kDriveFixed;
  fixed.label = "DATA";  // a fixed disk's label plays no part
  RootInfo cd;
  cd.root = "/media/u/cd/Photos/";
  cd.drive_type = kDriveCdrom;
  cd.label = "HOLIDAY";
  cd.mount_relative = "/Photos/";
  // Copies the CD's record, label included, so the expected names start with [HOLIDAY] here as
  // well.
  RootInfo usb_top = cd;
  usb_top.drive_type = kDriveRemovable;
  usb_top.root = "/media/u/stick/";
  usb_top.mount_relative = "/";
  // A folder whose own name starts with "[" has that character turned into "^", so its list cannot
  // be mistaken for that of a labelled disk.
  RootInfo relative;
  relative.root = "[x]/";
  struct Case {
    const RootInfo* root;
    const char* folder;
    const char* expected;
  };
  const Case cases[] = {
      {&fixed, "/docs/", "^docs^.lst"},
      {&fixed, "/docs/Sub/", "^docs^Sub^.lst"},
      {&fixed, "/docs/a:b\\c/", "^docs^a^b^c^.lst"},
      {&cd, "/media/u/cd/Photos/", "[HOLIDAY]^Photos^.lst"},
      {&cd, "/media/u/cd/Photos/2019/", "[HOLIDAY]^Photos^2019^.lst"},
      {&usb_top, "/media/u/stick/", "[HOLIDAY]^.lst"},
      {&usb_top, "/media/u/stick/x/", "[HOLIDAY]^x^.lst"},
      {&relative, "[x]/", "^x]^.lst"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HistoryFileName(*c.root, c.folder), c.expected) << c.folder;
  }
}

// Each path has 303 bytes, 307 with ".lst", which is over the limit of 255. The marker takes 18
// bytes ("~", 16 digits, "~") and leaves 237 for the tail. The last 105 of these are the 100
// letters z and "^.lst".
TEST(HistoryFileName, LongNamesKeepTailAndStayDistinct) {
  RootInfo root;
  root.root = "/";
  const std::string a = "/" + std::string(200, 'a') + "/" + std::string(100, 'z') + "/";
  const std::string b = "/" + std::string(200, 'b') + "/" + std::string(100, 'z') + "/";
  const std::string name_a = HistoryFileName(root, a);
  const std::string name_b = HistoryFileName(root, b);
  EXPECT_EQ(name_a.size(), 255u);
  EXPECT_EQ(name_a[0], '~');
  EXPECT_EQ(name_a.substr(name_a.size() - 105), std::string(100, 'z') + "^.lst");
  EXPECT_NE(name_a, name_b);
  // The name must be repeatable, because a later run finds a folder's list only by building the
  // name again.
  EXPECT_EQ(name_a, HistoryFileName(root, a));
  // A multi-byte character is never split at the cut.
  std::string utf8 = "/";
  // 150 characters of two bytes each make the name 306 bytes long, enough to force a cut.
  for (int i = 0; i < 150; ++i) utf8 += "\xC3\xA9";
  utf8 += "/";
  const std::string name_u = HistoryFileName(root, utf8);
  EXPECT_LE(name_u.size(), 255u);
  // Index 18 is the first byte behind the marker. A UTF-8 continuation byte has 10 as its top two
  // bits, so the mask shows whether the tail starts in the middle of a character.
  EXPECT_NE(static_cast<unsigned char>(name_u[18]) & 0xC0, 0x80);
  // Exactly at the limit the name is kept whole.
  const std::string edge = "/" + std::string(249, 'e') + "/";
  // 251 bytes of path and 4 of ".lst" make exactly 255; one byte more would bring in the shortened
  // form.
  EXPECT_EQ(HistoryFileName(root, edge), HistoryPart(root, edge) + ".lst");
  EXPECT_EQ(HistoryFileName(root, edge).size(), 255u);
}

// The pattern must cover the whole name, so "*.txt" does not take "a.txt.bak". The "^d^*.lst"
// cases stand for looking up the lists of a folder and all below it: "*" may match nothing, which
// takes "^d^.lst" itself, while the second "^" keeps the sibling "^dd^.lst" out. These compare
// case exactly, since /d and /D are different folders.
TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* name;
    bool fold;
    bool expected;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true, true},
      {"*.txt", "A.TXT", true, true},
      {"*.txt", "A.TXT", false, false},
      {"*.txt", "a.txt.bak", true, false},
      {"?.txt", "ab.txt", true, false},
      {"?.txt", "b.txt", true, true},
      {"*", "", true, true},
      {"", "", true, true},
      {"", "a", true, false},
      {"a*b*c", "aXXbYYc", true, true},
      {"a*b*c", "aXXbYY", true, false},
      {"^d^*.lst", "^d^.lst", false, true},
      {"^d^*.lst", "^d^s^.lst", false, true},
      {"^d^*.lst", "^D^s^.lst", false, false},
      {"^d^*.lst", "^dd^.lst", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.name, c.fold), c.expected) << c.pattern << " " << c.name;
  }
}

// Replaces the system by two fakes, so no real disk is touched. One `info` serves all calls, which
// also shows that values of an earlier root do not linger.
TEST(ReadRootInfo, DriveLabelHiddenAndMissingRoots) {
  DirFeedEnv env;
  // Answers by words in the path: "missing" gives an error number, "file" an existing entry that
  // is no folder, all else a folder.
  env.stat_path = [](const std::string& path, FsEntry* out) {
    if (path.find("missing") != std::string::npos) return ENOENT;
    out->kind = path.find("file") != std::string::npos ? kFsFile : kFsFolder;
    return 0;
  };
  // Reports the same CD for every path, so an unknown drive type further down means that this
  // answer was not used.
  env.find_mount = [](const std::string& path, MountInfo* mount, std::string* resolved) {
    *resolved = path.substr(0, path.size() - 1);
    mount->mount_point = "/media/cd";
    mount->drive_type = kDriveCdrom;
    mount->label = std::string(120, 'L');
    return 0;
  };
  RootInfo info;
  EXPECT_TRUE(ReadRootInfo("/media/cd/Photos/", false, env, &info));
  EXPECT_TRUE(info.accessible);
  EXPECT_EQ(info.drive_type, kDriveCdrom);
  // The 120-byte label is cut to the limit of 99.
  EXPECT_EQ(info.label, std::string(99, 'L'));
  // The resolved path "/media/cd/Photos" less the mount point "/media/cd" leaves "/Photos", and a
  // closing slash is added.
  EXPECT_EQ(info.mount_relative, "/Photos/");

  // The return value only says whether the walk is permitted, and a hidden root is refused unless
  // hidden folders are included.
  EXPECT_FALSE(ReadRootInfo("/media/cd/.secret/", false, env, &info));
  EXPECT_TRUE(ReadRootInfo("/media/cd/.secret/", true, env, &info));

  // A missing root still returns true; that it cannot be walked shows only in `accessible`, so a
  // caller has to look at both.
  EXPECT_TRUE(ReadRootInfo("/media/cd/missing/", false, env, &info));
  EXPECT_FALSE(info.accessible);
  EXPECT_EQ(info.drive_type, kDriveUnknown);

  EXPECT_TRUE(ReadRootInfo("/media/cd/file/", false, env, &info));
  EXPECT_FALSE(info.accessible);

  // A relative root can be walked, but it gets neither drive type nor label.
  EXPECT_TRUE(ReadRootInfo("docs/", false, env, &info));
  EXPECT_TRUE(info.accessible);
  EXPECT_EQ(info.drive_type, kDriveUnknown);
  EXPECT_EQ(info.label, "");
}

}  // namespace
}  // namespace zr
