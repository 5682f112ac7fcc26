// SPDX-License-Identifier: GPL-3.0-or-later
// Template functions: one tiny template per case with its symbols and the exact page.
#include <gtest/gtest.h>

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

// Each row holds a name, the template, the exact page, the code symbols, the request parameters
// and a report, in that order. An empty {} before a symbol list therefore makes those symbols
// literal parameters, as with S in the LTRIM row. The page ends with a line break even though the
// template's last line has none.
TEST(FceTest, TextFunctions) {
  Box box;
  // Offsets and lengths are in bytes, counted from 0: STRLEN of čaj is 4, and MID of abcdef at 2
  // for 3 gives cde. A negative start acts as 0. In ačb the č takes bytes 1 and 2, so MID at 2 for
  // 1 moves its start back to 1 and ends at 3, giving č. UNIQ ignores case and keeps the first
  // spelling. The name cp1250 is taken as a character map despite its digits: its first letter c
  // maps to a, the first letter of ascii7, so abc becomes aba.
  CheckCases(
      box,
      {
          {"LEFT", "[#LEFT('abcdef', 3)][#LEFT('abc', 10)][#LEFT('abc', -1)][#LEFT()]",
           "[abc][abc][][]\n"},
          {"RIGHT", "[#RIGHT('abcdef', 2)][#RIGHT('abc', 10)][#RIGHT('abc')]", "[ef][abc][]\n"},
          {"MID", "[#MID('abcdef', 2, 3)][#MID('abc', 5, 2)][#MID('abc', -3, 2)][#MID('abc', 1)]",
           "[cde][][ab][]\n"},
          {"MID length not positive", "[#MID('abc', 0, 0)][#MID('abc', 0, -1)][#MID('', 0, 2)]",
           "[][][]\n"},
          // A cut never splits a UTF-8 character: it moves to the start of that character.
          {"cuts keep UTF-8 whole",
           "[#LEFT('čaj', 1)][#LEFT('čaj', 2)][#MID('ačb', 2, 1)][#MID('ačb', 2, 2)]",
           "[][č][č][čb]\n"},
          {"names ignore case", "[#left('abc', 1)][#Left('abc', 2)]", "[a][ab]\n"},
          {"list after the name anywhere in the line", "#LEFT is (xyz, 1)", "x\n"},
          {"no list: only the name", "[#INCR] [#STRLEN] [#DECR]", "[1] [0] [-1]\n"},
          {"unknown function stays", "x #Foo(a, b) #FNMerge", "x #Foo(a, b) #FNMerge\n"},
          {"STRLEN", "[#STRLEN('')][#STRLEN()][#STRLEN('čaj')][#STRLEN(abc)]", "[0][0][4][3]\n"},
          {"FINDSTR and FINDCHR",
           "[#FINDSTR('hello', 'l')][#FINDSTR('hello', 'z')][#FINDCHR('hello', 'lo')][#FINDSTR(x)]",
           "[2][N][3][N]\n"},
          {"LTRIM", "[#LTRIM($S)][#LTRIM()]", "[a b \n][]\n", {}, {{"S", " \t\v\f a b \n"}}},
          {"RTRIM: trailing controls cut, inner line ends become blanks",
           "[#RTRIM($S)]",
           "[ a b c]\n",
           {},
           {{"S", " a\nb\rc \t\x01\r\n"}}},
          {"ToUpper and ToLower by the case pairs",
           "[#ToUpper('žluť kůň')][#ToLower('ŽLUŤ Kůň')][#ToUpper()]", "[ŽLUŤ KŮŇ][žluť kůň][]\n"},
          {"UNIQ", "[#UNIQ('b a B c a', ' ')]", "[b a c]\n"},
          {"UNIQ: runs of separators, first one joins", "[#UNIQ('x;;y,X , z', ',; ')]",
           "[x,y,z]\n"},
          {"UNIQ: empty separators mean a blank", "[#UNIQ('a  A b', '')]", "[a b]\n"},
          {"UNIQ: escaped separators", "[#UNIQ($L, '\\t')]", "[a\tb]\n", {}, {{"L", "a\tb\tA"}}},
          {"Translate with a character map", "[#Translate('abc', 'ab', 'xy')]", "[xyc]\n"},
          {"Translate: from without a digit is a map", "[#Translate('abc', 'cp1250', 'ascii7')]",
           "[aba]\n"},
          {"Translate between code pages", "[#Translate('čaj', 65001, ascii7)]", "[caj]\n"},
          {"Translate with an unknown page keeps the text", "[#Translate('x', 1250, nosuchpage)]",
           "[x]\n"},
          {"Translate with a missing parameter", "[#Translate('abc', 'ab')]", "[]\n"},
      });
}

TEST(FceTest, WriteBack) {
  Box box;
  CheckCases(
      box,
      {
          {"INCR writes back", "[#INCR($$I)]\n[$I]", "[5]\n[5]\n", {{"I", "4"}}},
          {"INCR of a value defines nothing", "[#INCR(4)]\n[$I]", "[5]\n[]\n"},
          {"INCR of an unset symbol", "[#INCR($$I)]\n[$I]", "[1]\n[1]\n"},
          {"INCR()", "[#INCR()]", "[1]\n"},
          {"DECR writes back", "[#DECR($$I)]\n[$I]", "[-1]\n[-1]\n", {{"I", "0"}}},
          {"INCR reads the runtime's way", "[#INCR(12abc)][#INCR(abc)][#DECR(' -3')]",
           "[13][1][-4]\n"},
          {"INCR wraps in 32 bits", "[#INCR(2147483647)]", "[-2147483648]\n"},
          {"ToUpper writes back", "[#ToUpper($$N)]\n[$N]", "[ČAJ]\n[ČAJ]\n", {{"N", "čaj"}}},
          {"ToLower writes back", "[#ToLower($$N)]\n[$N]", "[abc]\n[abc]\n", {{"N", "ABC"}}},
          {"Translate writes back",
           "[#Translate($$N, 'a', 'o')]\n[$N]",
           "[bob]\n[bob]\n",
           {{"N", "bab"}}},
          // Outside data that looks like a reference names nothing.
          {"literal $NAME is no reference",
           "[#INCR($Q)]\n[$I]",
           "[1]\n[4]\n",
           {{"I", "4"}},
           {{"Q", "$I"}}},
          {"literal $NAME names no PARSE variable",
           "[#PARSE('a b', ' ', $Q, Y)]\n[$I][$Y]",
           "[2]\n[4][b]\n",
           {{"I", "4"}},
           {{"Q", "$I"}}},
          {"LEFT does not write back", "[#LEFT($$N, 1)]\n[$N]", "[a]\n[abc]\n", {{"N", "abc"}}},
      });
}

TEST(FceTest, Compute) {
  Box box;
  // Division truncates toward zero, so 7 / 2 is 3 and -7 % 2 is -1. Results keep their low 32
  // bits: 65536 * 65536 is 2 to the power 32 and gives 0. The quotient of the most negative
  // integer and -1 would be 2147483648, which does not fit, and the same division on a C++ int is
  // undefined, so its wrapped result is fixed here. In --5 the first minus negates -5, giving 5.
  CheckCases(
      box,
      {
          {"operators",
           "[#Compute(7, /, 2)][#Compute(-7, %, 2)][#Compute(7, -, 10)][#Compute(6, *, -7)]"
           "[#Compute(+5, +, 5)]",
           "[3][-1][-3][-42][10]\n"},
          {"division by zero", "[#Compute(1, /, 0)][#Compute(1, %, 0)]", "[0][0]\n"},
          {"only the first character of op", "[#Compute(3, '+x', 4)]", "[7]\n"},
          {"empty op gives 0 silently", "[#Compute(3, '', 4)]", "[0]\n"},
          {"32-bit wrap", "[#Compute(2147483647, +, 1)][#Compute(65536, *, 65536)]",
           "[-2147483648][0]\n"},
          // A leading blank lets the runtime's conversion read the most negative integer itself.
          {"most negative divided by -1",
           "[#Compute(' -2147483648', /, -1)][#Compute(' -2147483648', %, -1)]",
           "[-2147483648][0]\n"},
          {"minus sign negates the rest", "[#Compute(--5, +, 0)][#Compute(-abc, +, 1)]",
           "[5][1]\n"},
      });
  // Both errors still put 0 on the page; the message goes to the reports. CheckCases looks for the
  // text as a substring, so the second row can name just the start of the message.
  CheckCases(box, {
                      {"unknown op reported",
                       "[#Compute(1, ^, 2)]",
                       "[0]\n",
                       {},
                       {},
                       "FceCompute: ERROR Chybný příkaz: #Compute(1, ^, 2)"},
                      {"missing operand reported",
                       "[#Compute(1, +)]",
                       "[0]\n",
                       {},
                       {},
                       "FceCompute: ERROR Chybný příkaz: "},
                  });
}

TEST(FceTest, Parse) {
  Box box;
  // The result is the number of items found, at most one per variable. With a,b,c and two
  // variables, X takes a and Y the unsplit rest b,c, so the count is 2. An empty item between
  // separators counts, but nothing after a final separator does: "a," gives 1. Variables left over
  // are cleared, so the old value of Y disappears. With $$V the target is V itself, not a symbol
  // called "other".
  CheckCases(box, {
                      {"last variable takes the rest", "[#PARSE('a,b,c', ',', X, Y)]\n[$X][$Y]",
                       "[2]\n[a][b,c]\n"},
                      {"empty item reads as unset",
                       "[#PARSE('a,,b', ',', X, Y, Z)]\n[$X][${Y}][$Z]", "[3]\n[a][][b]\n"},
                      {"later variables are set to none",
                       "[#PARSE('a', ',', X, Y)]\n[$X][${Y}]",
                       "[1]\n[a][]\n",
                       {{"Y", "old"}}},
                      {"text used up after a separator", "[#PARSE('a,', ',', X, Y)]\n[$X][${Y}]",
                       "[1]\n[a][]\n"},
                      {"a $NAME variable names NAME",
                       "[#PARSE('p q', ' ', $$V, W)]\n[$V][$W]",
                       "[2]\n[p][q]\n",
                       {{"V", "other"}}},
                      {"escaped separators",
                       "[#PARSE($T, '\\t', X, Y)]\n[$X][$Y]",
                       "[2]\n[a][b]\n",
                       {},
                       {{"T", "a\tb"}}},
                      {"missing parameters touch nothing",
                       "[#PARSE('a,b', ',')]\n[$X]",
                       "[]\n[k]\n",
                       {{"X", "k"}}},
                  });
}

TEST(FceTest, FnMergeRandAndContext) {
  Box box;
  // FNMerge takes drive, folder, name and extension. Only the first letter of the drive is used,
  // so "drive" gives d:, and the separator added after the folder matches the kind already in it.
  // A dot is put before the extension unless it brings its own. GetSortorder is compared with the
  // locale in force when the table is built, because the sort order is shared by the whole
  // process. The known server variable comes from TestServerVariable.
  CheckCases(
      box,
      {
          {"FNMerge backslash folder", "[#FNMerge(C, '\\dir', name, txt)]",
           "[C:\\dir\\name.txt]\n"},
          {"FNMerge slash folder and dotted ext", "[#FNMerge('', '/a/b', x, '.c')]",
           "[/a/b/x.c]\n"},
          {"FNMerge folder already ends", "[#FNMerge(drive, 'a/', n)][#FNMerge()]", "[d:a/n][]\n"},
          {"GetServerVariable",
           "[#GetServerVariable(SERVER_NAME)][#GetServerVariable(NOT_SET_ANYWHERE)]",
           "[zoranel.test][]\n"},
          {"GetDriveType fallback and missing path",
           "[#GetDriveType()][#GetDriveType('/no/such/path/here')]", "[FIXED][UNKNOWN]\n"},
          {"GetSortorder", "[#GetSortorder()]",
           "[" + zr::tmpl::CurrentSortLocale()->name() + "]\n"},
          {"GetIndex",
           "#PREPARE(W, $$T)\n#SETINDEX W 2\n[#GetIndex(W)][#GetIndex(NONE)]",
           "[2][0]\n",
           {{"T", "a b c"}}},
      });
  // The generator of a thread seeded with 1 yields 41, 18467, 6334, 26500, 19169. RAND(32766)
  // of 41 is 40, because 1/32767 in single precision is slightly small.
  CheckCases(box,
             {{"RAND", "#SRAND(1)\n[#RAND(32766)]\n[#RAND(9)]\n[#RAND(9.9)]\n[#RAND()]\n[#RAND(x)]",
               "[40]\n[5]\n[1]\n[0]\n[0]\n"}});
}

TEST(FceTest, Files) {
  Box box;
  box.Write("data/a.txt", "x");
  // The value of "long" has 10005 bytes, six more than the limit of 9999 checked below, so the cut
  // shows in its length. The blank inside the quotes of K2 must survive, while blanks around the
  // equals sign are dropped.
  box.Write("cfg.ini",
            "[One]\nk1 = v1\nK2=\"quoted \"\n[Two]\nz=1\nlong=" + std::string(10005, 'v') + "\n");
  // A folder is not a file, so ExistFile gives 0 for it. Section and key names match in either
  // case, but lists show them as written. Leaving out the key lists the keys of the section, and
  // leaving out the section as well lists the sections, both joined by semicolons.
  CheckCases(
      box,
      {
          {"ExistFile",
           "[#ExistFile('@BOX@data/a.txt')][#ExistFile('@BOX@data')]"
           "[#ExistFile('@BOX@none')][#ExistFile()]",
           "[1][0][0][0]\n"},
          {"ExistFile with backslashes", "[#ExistFile($P)]", "[1]\n", {{"P", "@BOX@data\\a.txt"}}},
          {"GetCfgValue value and default",
           "[#GetCfgValue('@BOX@cfg.ini', one, K1, d)][#GetCfgValue('@BOX@cfg.ini', One, k2)]"
           "[#GetCfgValue('@BOX@cfg.ini', One, none, dflt)]",
           "[v1][quoted ][dflt]\n"},
          {"GetCfgValue lists keys and sections",
           "[#GetCfgValue('@BOX@cfg.ini', One)][#GetCfgValue('@BOX@cfg.ini')]",
           "[k1;K2][One;Two]\n"},
          {"GetCfgValue cuts a value at 9999 bytes",
           "[#STRLEN(#GetCfgValue('@BOX@cfg.ini', Two, long))]", "[9999]\n"},
          {"GetCfgValue of a missing file",
           "[#GetCfgValue('@BOX@no.ini', S, k, d)][#GetCfgValue()]", "[d][]\n"},
      });
}

// A function given literal bytes returns a literal result: it is not scanned again, and a
// write-back of it stays literal.
TEST(FceTest, LiteralResults) {
  Box box;
  // Q is a request parameter and therefore literal, S a code symbol. Both contain a reference to
  // H, so "boom" on the page shows that a result was scanned again: expected for S, wrong for Q.
  // The upper-casing row starts from $h so that the result $H does match a defined symbol and
  // would be replaced if the literal mark were lost on the way back.
  CheckCases(box, {
                      {"literal argument, literal result",
                       "[#LEFT($Q, 20)]",
                       "[$H#INCR(1)]\n",
                       {{"H", "boom"}},
                       {{"Q", "$H#INCR(1)"}}},
                      {"code argument is scanned again",
                       "[#LEFT($S, 20)]",
                       "[boom]\n",
                       {{"H", "boom"}, {"S", "$H"}}},
                      {"write-back of literal data stays literal",
                       "[#ToUpper($$Q)]\n[$Q]",
                       "[$H]\n[$H]\n",
                       {{"H", "boom"}},
                       {{"Q", "$h"}}},
                      {"PARSE of literal text defines literal symbols",
                       "[#PARSE($Q, ',', X, Y)]\n[$X][$Y]",
                       "[2]\n[$H][#INCR(1)]\n",
                       {{"H", "boom"}},
                       {{"Q", "$H,#INCR(1)"}}},
                  });
}

}  // namespace

}  // namespace zr::tmpl
