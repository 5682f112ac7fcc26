// SPDX-License-Identifier: GPL-3.0-or-later
// Repeat tables filled by #PREPARE, #PREPFILE, #PREPINFOR and #PREPDIR, the sort keys of #DO,
// and the small file commands #PutCfgValue and #FNSplit.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "page_case.h"
#include "test_util.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

using test::Box;
using test::CheckCases;
using test::PageCase;

// Prints every row of W as [value|type] or [value|type|last].
const std::string kRowsW = "#DO(W)\n[$W|${W.type}]\n#DONE";
// Only a highlighted row can show a third field here, and then only the last such row, so these
// rows suit the H mode cases.
const std::string kRowsH = "#DO(W)\n[$W|${W.type}|${W.last}]\n#DONE";

// Each case gives a name, the page, the expected output, symbols set as by template code, literal
// symbols and last a report text to look for. The place of Q matters: as a literal symbol its
// pieces print as they stand, while as a template symbol they would be scanned again for $ and #.
TEST(PrepTest, PrepareModes) {
  // The text "a b,,c" tells the first two modes apart. With no separators given, the blank and the
  // comma both cut and empty pieces are dropped, giving a, b and c. Mode C with a comma cuts at
  // the comma only and keeps the empty piece, giving "a b", an empty row and c. In the same way
  // "x," gives a second, empty row.
  Box box;
  // In mode H the separators are rows of their own, and a highlight marker starts a new row even
  // when the text before or after it is empty. So "a {hl_on}b{hl_of} c" gives seven rows: a, the
  // blank, an empty TEXT, b as HLTEXT, an empty TEXT, the blank and c.
  CheckCases(box,
             {
                 {"TOKEN by default",
                  "#PREPARE(W, Q)\n" + kRowsW,
                  "[a|SEPARATOR]\n[b|SEPARATOR]\n[c|SEPARATOR]\n",
                  {},
                  {{"Q", "a b,,c"}}},
                 {"C keeps empty pieces",
                  "#PREPARE(W, Q, ',', C)\n" + kRowsW,
                  "[a b|SEPARATOR]\n[|SEPARATOR]\n[c|SEPARATOR]\n",
                  {},
                  {{"Q", "a b,,c"}}},
                 {"C: separator at the end gives an empty last row",
                  "#PREPARE(W, Q, ',', c)\n" + kRowsW,
                  "[x|SEPARATOR]\n[|SEPARATOR]\n",
                  {},
                  {{"Q", "x,"}}},
                 {"Q: quotes, doubled quotes, plain field",
                  "#PREPARE(W, Q, ';', Q)\n" + kRowsW,
                  "[x;y|SEPARATOR]\n[it's|SEPARATOR]\n[z|SEPARATOR]\n",
                  {},
                  {{"Q", "\"x;y\";'it''s';z"}}},
                 {"Q: empty separators mean ';', unquoted field keeps its blanks",
                  "#PREPARE(W, Q, '', QUOTED)\n#DO(W)\n<$W>\n#DONE",
                  "<a>\n< b c>\n<d>\n",
                  {},
                  {{"Q", "a; b c;\"d\";;"}}},
                 {"H: text, highlights and separators",
                  "#PREPARE(W, Q, ' ', H)\n" + kRowsH,
                  "[a|TEXT|]\n[ |SEPARATOR|]\n[|TEXT|]\n[b|HLTEXT|Yes]\n"
                  "[|TEXT|]\n[ |SEPARATOR|]\n[c|TEXT|]\n",
                  {},
                  {{"Q", "a {hl_on}b{hl_of} c"}}},
                 {"H: last marks only the last highlighted row",
                  "#PREPARE(W, Q, ',', H)\n" + kRowsH,
                  "[|TEXT|]\n[x|HLTEXT|]\n[,|SEPARATOR|]\n[y|HLTEXT|Yes]\n[|TEXT|]\n",
                  {},
                  {{"Q", "{hl_on}x,y{hl_of}"}}},
                 {"escaped separators",
                  "#PREPARE(W, Q, '\\t')\n" + kRowsW,
                  "[a b|SEPARATOR]\n[c|SEPARATOR]\n",
                  {},
                  {{"Q", "a b\tc"}}},
                 {"UTF-8 separator",
                  "#PREPARE(W, Q, '§')\n" + kRowsW,
                  "[č|SEPARATOR]\n[ř|SEPARATOR]\n",
                  {},
                  {{"Q", "č§ř"}}},
                 {"$NAME is the text itself",
                  "#PREPARE(W, $$Q)\n" + kRowsW,
                  "[p|SEPARATOR]\n[q|SEPARATOR]\n",
                  {{"Q", "p q"}}},
                 {"unset symbol gives an empty table",
                  "#PREPARE(W, NOPE)\n[#GetIndex(W)]\n" + kRowsW + "\nend", "[0]\nend\n"},
                 {"$NAME of an unset symbol gives an empty table",
                  "#PREPARE(W, $$NOPE)\n[#GetIndex(W)][$W]\n" + kRowsW + "\nend", "[0][]\nend\n"},
                 {"row 0 is published", "#PREPARE(W, Q)\n[$W]", "[a]\n", {}, {{"Q", "a b"}}},
                 {"missing symbol name reported",
                  "#PREPARE(W)\nx",
                  "x\n",
                  {},
                  {},
                  "CmdPrepare: ERROR Chybný příkaz: #PREPARE(W)"},
             });
}

// The refill case goes from a highlighted text with several rows to the single row z. The loop
// must print z once, and W.last must read empty, so neither rows nor column values of the first
// fill may outlive the second. The other two cases use the same text and differ only in whether Q
// is literal: the flag passes from the symbol to the rows cut from it.
TEST(PrepTest, RefillClearsOldValuesAndValuesAreLiteral) {
  Box box;
  CheckCases(box, {
                      {"refill with fewer rows",
                       "#PREPARE(W, A, ',', H)\n#PREPARE(W, B)\n[$W][${W.last}]\n"
                       "#DO(W)\n($W)\n#DONE",
                       "[z][]\n(z)\n",
                       {{"A", "{hl_on}x{hl_of},y"}, {"B", "z"}}},
                      {"literal rows are not scanned again",
                       "#PREPARE(W, Q)\n" + kRowsW,
                       "[$H|SEPARATOR]\n[#INCR(1)|SEPARATOR]\n",
                       {{"H", "boom"}},
                       {{"Q", "$H #INCR(1)"}}},
                      {"code rows are",
                       "#PREPARE(W, Q)\n" + kRowsW,
                       "[boom|SEPARATOR]\n[2|SEPARATOR]\n",
                       {{"H", "boom"}, {"Q", "$H #INCR(1)"}}},
                  });
}

// Sort keys of #DO(table, sort): a word naming no column is skipped; the word after a column is
// its direction (D... descending) and is consumed.
TEST(PrepTest, SortKeys) {
  // A sort string is read word by word, so "T.Fld2 DATE" is one key: DATE follows a column, is
  // taken as its direction and begins with D. In the string "nosuch t.fld2 up,t.fld1 down" the
  // first word is skipped, and "up" means ascending because it does not begin with D.
  Box box;
  // The last line has no second field. Its Fld2 sorts as empty, so that row comes first when
  // ascending ("a b1 a2 b3 a4") and last when descending ("a4 b3 a2 b1 a").
  box.Write("t.inf", "b;1\na;2\nb;3\na;4\na\n");
  struct SortCase {
    const char* name;
    std::string sort;
    std::string expected;  // the rows, each printed as Fld1 Fld2 and a blank
  };
  // With "T.Fld1 D T.Fld2 A" the two b rows come first, and within equal Fld1 the second key
  // decides: b1 b3, then a a2 a4. The rows share first fields on purpose, as the second key would
  // otherwise have no effect.
  const std::vector<SortCase> cases = {
      {"column then its direction", "T.Fld1 D T.Fld2 A", "b1 b3 a a2 a4 "},
      {"the second word is the direction (DATE: descending)", "T.Fld2 DATE", "a4 b3 a2 b1 a "},
      {"a lone column is ascending", "T.Fld2", "a b1 a2 b3 a4 "},
      {"ascending, then descending; a missing value is empty", "T.Fld1 A T.Fld2 d",
       "a4 a2 a b3 b1 "},
      {"unknown word skipped, names ignore case", "nosuch t.fld2 up,t.fld1 down", "a b1 a2 b3 a4 "},
      {"commas cut words", "T.Fld1,asc,T.Fld2,desc", "a4 a2 a b3 b1 "},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The page runs two loops over one table, the first with the sort string and the second
    // without. The expected page is left empty because the output is compared below, after the
    // line ends and @ marks are taken out.
    PageCase pc{c.name,
                "#PREPINFOR(T, '@BOX@t.inf', 2)\n#DO(T, '" + c.sort +
                    "')\n${T.Fld1}${T.Fld2} @\n#DONE\n#DO(T)\n${T.Fld1}${T.Fld2} @\n#DONE",
                ""};
    test::Captured cap = test::RunCase(box, pc);
    std::string got;
    // What remains of each row is Fld1, Fld2 and one blank, so the row with no second field reads
    // as "a" and a blank.
    for (char ch : cap.out) {
      if (ch != '\n' && ch != '@') got.push_back(ch);
    }
    // The table stays sorted for the next loop.
    EXPECT_EQ(got, c.expected + c.expected) << test::JoinReports(cap);
  }
}

// Sorting collates under the current sort locale, which #SETSORTORDER replaces for the process.
TEST(PrepTest, SortCollatesUnderTheSortLocale) {
  // The expected Czech order depends on locale data installed on the machine. Make gives a null
  // pointer when the locale is not there, and the test is then skipped instead of failing.
  if (zr::tmpl::SortLocale::Make("cs_CZ") == nullptr) GTEST_SKIP() << "no cs_CZ locale";
  // The sort locale belongs to the whole process, not to a page context. Its name is kept here and
  // set again at the end, or later tests in this process would sort under whatever the last case
  // chose.
  const std::string before = zr::tmpl::CurrentSortLocale()->name();
  Box box;
  // Czech treats ch as a letter of its own between h and i, which gives c, č, h, ch, i. Under C
  // the bytes decide: ch comes before h because c is less than h, and č comes last because its
  // first UTF-8 byte is above every ASCII letter.
  CheckCases(box, {
                      {"Czech: ch after h, č after c",
                       "#SETSORTORDER cs_CZ\n#PREPARE(W, Q)\n#DO(W, W)\n$W\n#DONE",
                       "c\nč\nh\nch\ni\n",
                       {},
                       {{"Q", "ch i č h c"}}},
                      {"C: bytes",
                       "#SETSORTORDER C\n#PREPARE(W, Q)\n#DO(W, W)\n$W\n#DONE",
                       "c\nch\nh\ni\nč\n",
                       {},
                       {{"Q", "ch i č h c"}}},
                  });
  // The expected text is taken from the locale object, since the name it reports need not be
  // spelled exactly as the one asked for.
  CheckCases(box, {{"GetSortorder follows", "#SETSORTORDER cs_CZ\n[#GetSortorder()]",
                    "[" + zr::tmpl::SortLocale::Make("cs_CZ")->name() + "]\n"}});
  // A result of 0 means the earlier locale is in force again.
  EXPECT_EQ(zr::tmpl::SetSortOrder(before), 0);
}

// Rows keep their leading blanks and lose blanks, tabs and the CR at the end. An empty line is
// still a row, and the last line counts even without a line feed, so lines.txt gives four rows.
TEST(PrepTest, Prepfile) {
  Box box;
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test. The
  // command has to tell what kind of file it is before it waits for data.
  ASSERT_EQ(mkfifo((box.dir() + "pipe").c_str(), 0600), 0);
  box.Write("lines.txt", "  one  \r\ntwo\t\n\nthree");
  // The line has 9998 bytes of x, two bytes of č and one of z. A cut after 9999 bytes would fall
  // inside č, so the first row must stop at 9998 bytes and the second must be "čz".
  std::string long_line(9998, 'x');
  long_line += "čz\n";  // the 9999th byte would split "č": it starts the next piece
  box.Write("long.txt", long_line);
  CheckCases(
      box,
      {
          {"lines trimmed at the end only",
           "#PREPFILE(F, '@BOX@lines.txt')\n#DO(F)\n<${F.LINE}>\n#DONE",
           "<  one>\n<two>\n<>\n<three>\n"},
          {"missing file",
           "#PREPFILE(F, '@BOX@none.txt')\n[$Error][#GetIndex(F)]\n#DO(F)\nrow\n#DONE",
           "[File not found][0]\n"},
          {"a folder is not a file", "#PREPFILE(F, '@BOX@')\n[$Error]", "[File not found]\n"},
          {"a pipe is not a file", "#PREPFILE(F, '@BOX@pipe')\n[$Error]", "[File not found]\n"},
          {"missing parameter",
           "#PREPFILE(F)\nx",
           "x\n",
           {},
           {},
           "CmdPrepfile: ERROR Chybný příkaz: "},
      });
  // Backslashes in the path.
  Box box2;
  // The file is written with a forward slash and asked for with a backslash. The path goes in
  // through the literal symbol P.
  box2.Write("sub/f.txt", "a\nb\n");
  std::string path = box2.dir() + "sub\\f.txt";
  CheckCases(box2, {{"backslash path",
                     "#PREPFILE(F, $P)\n#DO(F)\n${F.LINE}\n#DONE",
                     "a\nb\n",
                     {},
                     {{"P", path}}}});
  // This table is checked through the callback, which gets the page context, because row sizes are
  // easier to compare there than in printed output.
  test::Captured cap = test::RunCase(
      box, {"long", "#PREPFILE(F, '@BOX@long.txt')\n#DO(F)\n#DONE", ""}, [&](GlobalData* gd) {
        const RepeatTable* t = TabRepeatFind(gd, "F");
        // A failed ASSERT leaves only this lambda, but that is enough to keep the lines below from
        // using a null table.
        ASSERT_NE(t, nullptr);
        // Values in a row start at index 1, so rows[0][1] is the first column of the first row.
        ASSERT_EQ(t->rowCount, 2);
        EXPECT_EQ(t->rows[0][1]->size(), 9998u);
        EXPECT_EQ(*t->rows[1][1], "čz");
      });
}

// The first two fields of a line are fixed columns. Each later "name:value" field goes to the
// column of its name, whatever its position in the line, and the cell keeps the whole field, name
// included.
TEST(PrepTest, Prepinfor) {
  Box box;
  box.Write("f.inf",
            "k1;\"a;b\";color:red;Size:10\n"
            "k2;x;size:20;extra:yes;color:blue   \n"
            "k3\n");
  // VarFlds lists the columns made from named fields, and I.Name.Prof1 and its neighbours give the
  // names those columns stand for.
  const std::string tmpl =
      "#PREPINFOR(I, '@BOX@f.inf', 2)\n"
      "[${I.VarFlds}][${I.Name.Prof1}][${I.Name.Prof2}][${I.Name.Prof3}]\n"
      "#DO(I)\n[${I.Fld1}|${I.Fld2}|${I.Prof1}|${I.Prof2}|${I.Prof3}]\n#DONE";
  // Names get columns in the order they are first seen: color, Size, extra. In the second line
  // size:20 comes first but lands in Prof2, because names match without regard to case and the
  // first spelling stays. The line k3 leaves its other cells empty, and a quoted "a;b" is one
  // field.
  CheckCases(box,
             {
                 {"columns and symbols", tmpl,
                  "[Prof1,Prof2,Prof3][color][Size][extra]\n"
                  "[k1|a;b|color:red|Size:10|]\n"
                  "[k2|x|color:blue|size:20|extra:yes]\n"
                  "[k3||||]\n"},
                 {"fixed clamped to at least 1",
                  "#PREPINFOR(I, '@BOX@f.inf', 0)\n[${I.Fld1}][${I.Fld2}]", "[k1][]\n"},
                 {"missing file", "#PREPINFOR(I, '@BOX@none', 1)\n[$Error]", "[File not found]\n"},
                 {"missing parameter",
                  "#PREPINFOR(I, '@BOX@f.inf')\nx",
                  "x\n",
                  {},
                  {},
                  "CmdPrepinfor: ERROR Chybný příkaz: "},
             });
  // 1 fixed column and up to 204 named fields: the table stops at 201 columns, with a report.
  // A line holds at most 199 fields, so the second line brings the columns past 201.
  std::string wide = "k";
  // The first line has 206 fields, of which 199 are read: k and f0 to f197. That makes 1 + 198 =
  // 199 columns. The second line adds f198 and f199 as Prof199 and Prof200, reaching 201, so f200
  // and f201 find no room.
  for (int i = 0; i < 205; ++i) wide += ";f" + std::to_string(i) + ":v";
  box.Write("wide.inf", wide + "\nk2;f3:w;f198:v;f199:v;f200:v;f201:v\n");
  test::Captured cap =
      test::RunCase(box, {"wide", "#PREPINFOR(I, '@BOX@wide.inf', 1)", ""}, [&](GlobalData* gd) {
        const RepeatTable* t = TabRepeatFind(gd, "I");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->columns.size(), 201u);
        EXPECT_EQ(t->columns.back(), "I.Prof200");
        EXPECT_EQ(t->rowCount, 2);
        EXPECT_EQ(*t->rows[1][5], "f3:w");  // column 4: the fourth named field
        EXPECT_EQ(*t->rows[1][201], "f199:v");
        EXPECT_EQ(t->rows[0].size(), 200u);  // 199 fields of the first line: the rest dropped
      });
  EXPECT_NE(test::JoinReports(cap).find("201 columns"), std::string::npos);
}

// Sets a file's modification time to a fixed moment.
void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  // ASSERT macros may only be used in functions that return void, which is why this helper reports
  // a failed call itself and returns nothing.
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(PrepTest, Prepdir) {
  Box box;
  // The names differ in case, in having a dot and in being hidden, so that each mask below can be
  // told from its neighbours by what it leaves out.
  for (const char* f : {"report.txt", "REP1", "rep", "a.TXT", ".hidden.txt", "ab", "nodot"}) {
    box.Write(std::string("d/") + f, "12345");
  }
  box.Write("d/sub.dir/x", "");
  box.Write("d/plain/x", "");
  box.Write("d/.git/x", "");
  chmod((box.dir() + "d/rep").c_str(), 0444);  // read-only files are kept
  // With the time zone set to UTC below, this moment prints as 2002-03-05 13:30:07.
  SetMtime(box.dir() + "d/REP1", 1015335007);
  const char* saved_tz = getenv("TZ");
  std::optional<std::string> saved;
  // The value is copied because setenv may change or free the text that getenv pointed to. An
  // empty optional means that TZ was not set at all, which is not the same as set to an empty
  // text.
  if (saved_tz != nullptr) saved = saved_tz;
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the new TZ value, so that the printed file date does not
  // depend on the machine.
  tzset();
  // Sorted by name, so the platform's order does not matter.
  const std::string list = "#DO(D, D.NAME)\n[${D.NAME}]\n#DONE";
  // A star behaves differently by place: a*b takes ab, with nothing for the star, but rep* does
  // not list the file rep. The mask *.* needs a dot in the name, so nodot, ab and rep are left
  // out, and .hidden.txt appears in no list.
  CheckCases(
      box,
      {
          {"mask rep*", "#PREPDIR(D, '@BOX@d/rep*', F)\n" + list, "[REP1]\n[report.txt]\n"},
          {"mask *.txt ignores case", "#PREPDIR(D, '@BOX@d/*.txt', F)\n" + list,
           "[a.TXT]\n[report.txt]\n"},
          {"a*b matches ab", "#PREPDIR(D, '@BOX@d/a*b', files)\n" + list, "[ab]\n"},
          {"? is one character", "#PREPDIR(D, '@BOX@d/re?', F)\n" + list, "[rep]\n"},
          {"empty mask is *.*", "#PREPDIR(D, '@BOX@d/', F)\n" + list, "[a.TXT]\n[report.txt]\n"},
          {"folders: * lists visible folders", "#PREPDIR(D, '@BOX@d/*')\n" + list,
           "[plain]\n[sub.dir]\n"},
          {"folders: the part after the last slash is the mask",
           "#PREPDIR(D, $P, X)\n" + list,
           "[d]\n",
           {},
           {{"P", "@BOX@d"}}},
          {"date and size", "#PREPDIR(D, '@BOX@d/REP1', F)\n[${D.NAME}|${D.DATE}|${D.SIZE}]",
           "[REP1|2002-03-05 13:30:07|5]\n"},
          {"folder that cannot be listed", "#PREPDIR(D, '@BOX@none/*', F)\n[$Error][#GetIndex(D)]",
           "[File not found][0]\n"},
          {"empty pattern lists no files", "#PREPDIR(D, '', F)\n[$Error]", "[File not found]\n"},
          {"missing pattern", "#PREPDIR(D)\nx", "x\n", {}, {}, "CmdPrepdir: ERROR Chybný příkaz: "},
      });
  // Without a slash the whole pattern is the folder and the mask is "*.*".
  char cwd[4096];
  // The working folder belongs to the whole process, so it is kept here and restored right after
  // the one case that needs a relative pattern.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((box.dir() + "d").c_str()), 0);
  // The pattern "." is taken as the folder, and "*.*" then lists sub.dir only: plain has no dot
  // and .git is hidden.
  CheckCases(box, {{"no slash", "#PREPDIR(D, '.')\n" + list, "[sub.dir]\n"}});
  ASSERT_EQ(chdir(cwd), 0);
  // TZ goes back to its former value, or is removed if there was none, and the second tzset makes
  // that count for later tests.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The drives: mount points of real file systems, absolute paths, no error.
  test::Captured cap =
      test::RunCase(box, {"drives", "#PREPDIR(D, '')\n[$Error]", ""}, [&](GlobalData* gd) {
        // Mount points differ between machines, so only the form of the rows is checked: the first
        // column holds an absolute path and the second has no value.
        const RepeatTable* t = TabRepeatFind(gd, "D");
        ASSERT_NE(t, nullptr);
        for (const auto& row : t->rows) {
          ASSERT_TRUE(row[1].has_value());
          EXPECT_EQ((*row[1])[0], '/') << *row[1];
          EXPECT_FALSE(row[2].has_value());
        }
      });
  EXPECT_EQ(cap.out, "[]\n");
}

// The cases share one box and run in order. The first writes c.ini, and the second relies on
// finding "a value" in it. Its refused value must leave both the key and the list of sections as
// they were.
TEST(PrepTest, PutCfgValueAndFnSplit) {
  Box box;
  // In the case with $$DV, $$PV and $$NV the doubled dollar reaches the command as one. PV and NV
  // are then set themselves, so PV changes from "old" to empty, but the drive goes to the symbol
  // named by DV's value, X. An empty place in the list, as in the backslash case, skips that part.
  // The extension starts at the last dot, so x.tar.gz splits into x.tar and .gz.
  CheckCases(box, {
                      {"write then read",
                       "#PutCfgValue('@BOX@c.ini', Sec, key, 'a value')\n"
                       "#PutCfgValue('@BOX@c.ini', Sec, k2, '')\n"
                       "[#GetCfgValue('@BOX@c.ini', Sec, key)][#GetCfgValue('@BOX@c.ini', Sec)]",
                       "[a value][key;k2]\n"},
                      {"a line break is refused",
                       "#PutCfgValue('@BOX@c.ini', Sec, key, $V)\n"
                       "[#GetCfgValue('@BOX@c.ini', Sec, key)][#GetCfgValue('@BOX@c.ini')]",
                       "[a value][Sec]\n",
                       {},
                       {{"V", "x\n[Evil]\ny=1"}},
                       "CmdPutCfgValue: ERROR"},
                      {"missing value",
                       "#PutCfgValue('@BOX@c.ini', Sec, key)\nx",
                       "x\n",
                       {},
                       {},
                       "CmdPutCfgValue: ERROR Chybný příkaz: "},
                      {"FNSplit", "#FNSplit('C:/a/b.txt', D, P, N, E)\n[$D][$P][$N][$E]",
                       "[C:][/a/][b][.txt]\n"},
                      {"FNSplit of a Linux path",
                       "#FNSplit('/home/u/x.tar.gz', D, P, N, E)\n[${D}][$P][$N][$E]",
                       "[][/home/u/][x.tar][.gz]\n"},
                      {"FNSplit backslashes, no extension",
                       "#FNSplit($F, , P, N, E)\n[$P][$N][${E}]",
                       "[\\w\\][name][]\n",
                       {},
                       {{"F", "c:\\w\\name"}}},
                      {"FNSplit $NAME names the symbol; drive variable is its value",
                       "#FNSplit('Z:f.c', $$DV, $$PV, $$NV)\n[$X][${PV}][$NV]",
                       "[Z:][][f]\n",
                       {{"DV", "X"}, {"PV", "old"}}},
                      {"FNSplit without a path",
                       "#FNSplit()\nx",
                       "x\n",
                       {},
                       {},
                       "FNSplit: ERROR Chybný příkaz: "},
                  });
}

// Row numbers for SETINDEX count from 0, so 2 means the third of a, b, c, d and the loop prints c
// and d. Index 9 in a table of two rows falls back to row 0.
TEST(PrepTest, DumpAndSetindex) {
  Box box;
  CheckCases(box, {
                      {"DUMP of an unset symbol", "#DUMP X",
                       "<TABLE border=1>\n<TR><TD>X</TD><TD>&nbsp</TD></TR>\n</TABLE>\n"},
                      {"SETINDEX then DO starts at the third row",
                       "#PREPARE(W, Q)\n#SETINDEX W 2\n#DO(W)\n$W\n#DONE",
                       "c\nd\n",
                       {{"Q", "a b c d"}}},
                      {"SETINDEX out of range starts at 0",
                       "#PREPARE(W, Q)\n#SETINDEX W 9\n[$W]",
                       "[a]\n",
                       {{"Q", "a b"}}},
                  });
}

}  // namespace

}  // namespace zr::tmpl
