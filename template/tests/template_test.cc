// SPDX-License-Identifier: GPL-3.0-or-later
// Template engine: one tiny template per case with its inputs and the exact page it produces.
#include "zrtemplate/template.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

namespace zr::tmpl {

namespace {

using test::Box;
using test::Captured;
using test::MakeContext;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The expected page comes after both symbol lists here. An empty report means that reports are not
// checked, not that there must be none. Cases with no report or further files can leave those
// fields out, thanks to the defaults.
struct PageCase {
  const char* name;
  std::string tmpl;         // main.hts
  Pairs params;             // literal symbols (request parameters)
  Pairs symbols;            // symbols defined by template code (not literal)
  std::string expected;     // the exact page
  std::string report = {};  // a report that must appear (substring), if any
  Pairs files = {};         // further templates in the box
};

// Every case gets its own box and context, so symbols, tables and cached templates cannot pass
// from one case to the next. The context is given a pointer to cap, so cap is declared first and
// outlives it. The last argument of TabSymbAdd is the literal flag: false for symbols, true for
// params. GeneratePage is expected to return 0 even for pages that produce reports.
Captured RunCase(const PageCase& c) {
  Box box;
  box.Write("main.hts", c.tmpl);
  for (const auto& [n, t] : c.files) box.Write(n, t);
  Captured cap;
  auto gd = MakeContext(box, &cap);
  for (const auto& [n, v] : c.symbols) TabSymbAdd(gd.get(), n, v, 0, false);
  for (const auto& [n, v] : c.params) TabSymbAdd(gd.get(), n, v, 0, true);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  return cap;
}

// Reports are joined with line feeds so that one substring search covers them all, and the text
// can be printed when a check fails.
std::string JoinReports(const Captured& cap) {
  std::string all;
  for (const auto& r : cap.reports) all += r + "\n";
  return all;
}

// The page must match exactly, the report only in part. SCOPED_TRACE puts the case name into a
// failure message, since all cases fail on the same lines.
void CheckCases(const std::vector<PageCase>& cases) {
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap = RunCase(c);
    EXPECT_EQ(cap.out, c.expected) << "reports:\n" << JoinReports(cap);
    if (!c.report.empty()) {
      EXPECT_NE(JoinReports(cap).find(c.report), std::string::npos) << JoinReports(cap);
    }
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// A line is worked from right to left. In "$X$Y" the symbol Y becomes 2 first, which leaves "$X2",
// a name of its own with the value n; "${X}$Y" fixes the end of the name and gives 12. For the
// same reason the symbol inside "#LEFT($S, 2)" is replaced before the function runs. An inserted
// value is scanned again unless it is literal or NSUB is OFF, and "$Z" with the value "$Z" still
// comes to an end.
TEST(Substitution, Cases) {
  // Each line has a budget of steps. The $A at the front is reached last, so it shows whether any
  // budget is left: 99 pairs of ## leave one unit and $A becomes a, while 100 pairs use it up and
  // $A stays as written. Words such as #x, which name no function, cost budget too. A line joined
  // by a backslash gets two blanks at the join, with LF and CRLF alike.
  CheckCases({
      {"symbol", "Total: $COUNT items", {}, {{"COUNT", "3"}}, "Total: 3 items\n"},
      {"unset symbol", "Total: $COUNT items", {}, {}, "Total:  items\n"},
      {"empty symbol reads as unset", "[$E]", {}, {{"E", ""}}, "[]\n"},
      {"names ignore case", "$count", {}, {{"Count", "3"}}, "3\n"},
      {"names ignore case beyond ASCII", "#DEFINE \xc5\xbeluv 1\n${\xc5\xbdLUV}", {}, {}, "1\n"},
      {"dollar escape", "Price $$5", {}, {}, "Price $5\n"},
      {"hash escape", "x##1", {}, {}, "x#1\n"},
      {"brace escape", "a{{b", {}, {}, "a{b\n"},
      {"lone dollar disappears", "5 $ more", {}, {}, "5  more\n"},
      {"braced name", "${A}B", {}, {{"A", "x"}}, "xB\n"},
      {"dot in name", "$A.B", {}, {{"A.B", "y"}, {"A", "n"}}, "y\n"},
      {"format %h", "$X(%h)", {}, {{"X", "a<b"}}, "a&lt;b\n"},
      {"quoted format %s", "$X('[%s]')", {}, {{"X", "a<b"}}, "[a<b]\n"},
      {"format %u", "$X(%u)", {}, {{"X", "a b/c"}}, "a%20b%2Fc\n"},
      {"format %gh", "$X(%gh)", {}, {{"X", "$5 #1<"}}, "&#36;5 &#35;1&lt;\n"},
      {"unknown directive copied", "$X(%q-%s)", {}, {{"X", "v"}}, "%q-v\n"},
      {"format with close paren in quotes", "$X(\"(%s)\") tail", {}, {{"X", "v"}}, "(v) tail\n"},
      {"unset symbol drops its format", "[$NONE(<%s>)]", {}, {}, "[]\n"},
      {"rescan", "$X", {}, {{"X", "$Y"}, {"Y", "7"}}, "7\n"},
      {"no rescan after NSUB OFF", "#NSUB OFF\n$X", {}, {{"X", "$Y"}, {"Y", "7"}}, "$Y\n"},
      {"NSUB ON rescans again", "#NSUB OFF\n#NSUB ON\n$X", {}, {{"X", "$Y"}, {"Y", "7"}}, "7\n"},
      {"self reference stops", "$Z", {}, {{"Z", "$Z"}}, "$Z\n"},
      {"budget spent by #x words",
       "$A" + Repeat(" #x", 120),
       {},
       {{"A", "a"}},
       "$A" + Repeat(" #x", 120) + "\n"},
      {"budget enough for 98 words",
       "$A" + Repeat(" #x", 98),
       {},
       {{"A", "a"}},
       "a" + Repeat(" #x", 98) + "\n"},
      {"## pairs spend one unit each",
       "$A" + Repeat(" ##", 100),
       {},
       {{"A", "a"}},
       "$A" + Repeat(" #", 100) + "\n"},
      {"99 ## pairs leave budget for $A",
       "$A" + Repeat(" ##", 99),
       {},
       {{"A", "a"}},
       "a" + Repeat(" #", 99) + "\n"},
      {"highlight markers",
       "a{hl_on}b{hl_of}",
       {},
       {{"HighlightOn", "<b>"}, {"HighlightOff", "</b>"}},
       "a<b>b</b>\n"},
      {"other brace stays", "{x} {hl_on}", {}, {}, "{x} {hl_on}\n"},
      {"function", "#LEFT(abcdef, 3)!", {}, {}, "abc!\n"},
      {"function name ignores case", "#left('abcdef', 2)", {}, {}, "ab\n"},
      {"function list later in line", "#LEFT is (xyz, 1)", {}, {}, "x\n"},
      {"unknown function stays", "x #Foo(a, b) #x", {}, {}, "x #Foo(a, b) #x\n"},
      {"name runs into an inserted value",
       "$X$Y|${X}$Y",
       {},
       {{"X", "1"}, {"Y", "2"}, {"X2", "n"}},
       "n|12\n"},
      {"symbols inside function replaced first", "#LEFT($S, 2)", {}, {{"S", "hello"}}, "he\n"},
      {"trailing line feed gives empty line", "a\n", {}, {}, "a\n\n"},
      {"continuation line", "a\\\nb", {}, {}, "a  b\n"},
      {"CRLF lines", "a\r\nb", {}, {}, "a\nb\n"},
      {"continuation before CRLF", "a\\\r\nb\r\nc", {}, {}, "a  b\nc\n"},
      {"lone CR and backslashes stay", "a\rb\\c\\", {}, {}, "a\rb\\c\\\n"},
  });
}

// Substitution comes before the test for a command, so "##1" turns into "#1" and is then treated
// as a command line. Lines that no built-in command takes go to the dispatcher and appear in these
// tests without a line feed, which is how "#1" and "#DONE" differ from printed text.
TEST(Dispatch, Cases) {
  // The trace shows a line as written, before its symbols are replaced. The line "#TRACE ON" is
  // not traced itself, but the "#TRACE" that ends it is, because tracing is still on when that
  // line is read. During a label search neither the skipped lines nor the #LAB line that ends it
  // are traced.
  CheckCases({
      {"escaped hash makes a command line", "##1", {}, {}, "#1"},
      {"unknown command to dispatcher",
       "  #opencoll(a, b)\nnext",
       {},
       {},
       "  #opencoll(a, b)next\n"},
      {"keywords ignore case",
       "#define X 1\n#Define Y 2\n#DEFINE Z 3\n$X,$Y,$Z",
       {},
       {},
       "1,2,3\n"},
      {"command word stops at 19 chars",
       "#DEFINEXXXXXXXXXXXXXXXX",
       {},
       {},
       "#DEFINEXXXXXXXXXXXXXXXX"},
      {"REM", "#REM $X #DEFINE Y 1\n[$Y]", {}, {{"X", "1"}}, "[]\n"},
      {"leading blanks of text kept", "   x", {}, {}, "   x\n"},
      {"DONE outside a loop goes to dispatcher", "#DONE", {}, {}, "#DONE"},
      {"trace", "#TRACE ON\n$A", {}, {{"A", "1"}}, "<!-- ***CMD: $A -->\n1\n"},
      {"trace skips lines passed over by a label search",
       "#TRACE ON\n#GOTO L\nskipped\n#LAB L\nx\n#TRACE",
       {},
       {},
       "<!-- ***CMD: #GOTO L -->\n<!-- ***CMD: x -->\nx\n<!-- ***CMD: #TRACE -->\n"},
      {"header", "#HEADER\n#HEADER begin\nx", {}, {}, "\nx\n"},
      {"log is reported", "#LOG   hello there", {}, {}, "", "LOG hello there"},
  });
}

// When the condition holds, the rest of the line is handled as a line of its own, so it may be
// text, another #IF or a #DEFINE. When it fails, nothing is printed, not even an empty line.
TEST(Conditionals, Cases) {
  // Operands compare as numbers only if both look like numbers and are not quoted: 10 < 9 fails,
  // but '10' < '9' holds because 1 comes before 9 as text. In the same way abc > 9 holds. An unset
  // $N leaves "( > 9)", so the operator is read from the wrong place and the command is reported;
  // quotes around the symbol avoid this. Text compares by unsigned bytes, which puts é, starting
  // with byte C3, after z.
  CheckCases({
      {"IF quoted equal", "#IF('$A' == 'x') <b>yes</b>", {}, {{"A", "x"}}, " <b>yes</b>\n"},
      {"IF quoted unset", "#IF('$A' == 'x') <b>yes</b>", {}, {}, ""},
      {"IF numeric holds", "#IF($N > 9) big", {}, {{"N", "10"}}, " big\n"},
      {"IF text comparison", "#IF($N > 9) big", {}, {{"N", "abc"}}, " big\n"},
      {"IF unset operand: bad operator",
       "#IF($N > 9) big",
       {},
       {},
       "",
       "CmdIf: ERROR Chybný příkaz: #IF( > 9) big"},
      {"IF single operand", "#IF(a) yes", {}, {}, " yes\n"},
      {"IF empty quoted", "#IF('') yes", {}, {}, ""},
      {"IF quoted texts compare as text", "#IF('10' < '9') yes", {}, {}, " yes\n"},
      {"IF numbers compare as numbers", "#IF(10 < 9) yes", {}, {}, ""},
      {"IF 12abc is 12", "#IF(12abc == 12) yes", {}, {}, " yes\n"},
      {"IF 1.5 is 1", "#IF(1.5 == 1) yes", {}, {}, " yes\n"},
      {"IF minus is 0", "#IF(- == 0) yes", {}, {}, " yes\n"},
      {"IF bytes unsigned", "#IF('\xc3\xa9' > 'z') yes", {}, {}, " yes\n"},
      {"IF case matters", "#IF('a' == 'A') yes", {}, {}, ""},
      {"IF operators",
       "#IF(1 <= 1) a\n#IF(2 >= 3) b\n#IF(1 != 2) c\n#IF(1 < 2) d",
       {},
       {},
       " a\n c\n d\n"},
      {"IF unknown operator", "#IF(1 =< 2) x", {}, {}, "", "CmdIf: ERROR"},
      {"IF without list", "#IF yes", {}, {}, "", "CmdIf: ERROR Chybný příkaz: #IF yes"},
      {"IF chained", "#IF(1) #IF(2 == 2) both", {}, {}, " both\n"},
      {"IF remainder runs as command", "#IF(1) #DEFINE X 5\n$X", {}, {}, "5\n"},
      {"IFDEF set", "#IFDEF(X) yes", {}, {{"X", "1"}}, " yes\n"},
      {"IFDEF empty", "#IFDEF(X) yes", {}, {{"X", ""}}, ""},
      {"IFNDEF unset", "#IFNDEF(X) no", {}, {}, " no\n"},
      {"IFNDEF set", "#IFNDEF(X) no", {}, {{"X", "1"}}, ""},
      {"IFDEF empty list", "#IFDEF() x", {}, {}, "", "CmdIfdef: ERROR Chybný příkaz: #IFDEF() x"},
      {"IFNDEF without list", "#IFNDEF x", {}, {}, "", "CmdIfndef - Chybný příkaz: #IFNDEF x"},
      {"IFDEF GOTO", "#IFDEF(X) #GOTO SKIP\na\n#LAB SKIP\nb", {}, {{"X", "1"}}, "b\n"},
      {"IFDEF GOTO not taken", "#IFDEF(X) #GOTO SKIP\na\n#LAB SKIP\nb", {}, {}, "a\nb\n"},
  });
}

// After #GOTO, lines are passed over without substitution or commands until the matching #LAB, so
// a #DEFINE between the two has no effect. If the label never comes, the rest of that template is
// lost.
TEST(Labels, Cases) {
  // In the include case the search for L ends with b.hts. The #LAB L in the outer page is then an
  // ordinary label line that does nothing, and "after" is printed.
  CheckCases({
      {"GOTO missing label skips rest", "a\n#GOTO END\nb\nc", {}, {}, "a\n"},
      {"LAB ignores case", "#GOTO END\nb\n#LAB end\nc", {}, {}, "c\n"},
      {"LABEL is label EL", "#GOTO EL\nb\n#LABEL\nc", {}, {}, "c\n"},
      {"skipped lines are not substituted",
       "#GOTO L\n#DEFINE X 1\n$F\n#LAB L\n[$X]",
       {},
       {},
       "[]\n"},
      {"LAB without search does nothing", "#LAB X\na", {}, {}, "a\n"},
      {"labels are local to an include",
       "#INCLUDE(b.hts)\n#LAB L\nafter",
       {},
       {},
       "after\n",
       "",
       {{"b.hts", "#GOTO L\nhidden"}}},
  });
}

// A plus sign joins pieces only when it stands as a word of its own: "x y" + z gives "x yz", while
// x+y is a single piece. Words after the first that are not joined by a plus are dropped.
TEST(Define, Cases) {
  // In "#DEFINE A $$B" substitution leaves "$B", which the command itself looks up, so A gets the
  // value v. In the limit case 30 pieces of a are kept and b, the 31st, is left out. A constant
  // ignores both a later #DEFINE and #UNDEF.
  CheckCases({
      {"pieces joined", "#DEFINE A \"x y\" + z\n[$A]", {}, {}, "[x yz]\n"},
      {"plus inside word", "#DEFINE A x+y\n[$A]", {}, {}, "[x+y]\n"},
      {"second word dropped", "#DEFINE A x y\n[$A]", {}, {}, "[x]\n"},
      {"empty define reads unset",
       "#DEFINE X\n#IFDEF(X) set\n#IFNDEF(X) unset",
       {},
       {},
       " unset\n"},
      {"CONST keeps value", "#CONST V 1\n#DEFINE V 2\n#UNDEF V\n[$V]", {}, {}, "[1]\n"},
      {"UNDEF", "#DEFINE V 1\n#UNDEF V\n[$V]", {}, {}, "[]\n"},
      {"DEFINE without name", "#DEFINE", {}, {}, "", "CmdDefine: ERROR Chybný příkaz: #DEFINE"},
      {"30 pieces at most",
       "#DEFINE A" + Repeat(" a +", 30) + " b\n[$A]",
       {},
       {},
       "[" + Repeat("a", 30) + "]\n"},
      {"dollar word resolved by GetSymb", "#DEFINE A $$B\n[$A]", {}, {{"B", "v"}}, "[v]\n"},
  });
}

TEST(Define, ConstantSurvivesRequestParameter) {
  Box box;
  box.Write("main.hts", "[$V]");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "V", "1", 1, false);
  // The constant was added with 1 as its fourth argument. A later add under the same name returns
  // 1 and leaves the value alone, even when it comes as a literal symbol.
  EXPECT_EQ(TabSymbAdd(gd.get(), "V", "evil", 0, true), 1);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, "[1]\n");
}

// Text after the list is a fallback: it is printed only when the template cannot be included. With
// no such text a failed include still leaves an empty line.
TEST(Include, Cases) {
  // In the self include case the page itself is the first of the 64 levels, so x is printed 64
  // times. The next level is reported and prints nothing, and the levels above end normally.
  CheckCases({
      {"include runs in place",
       "a\n#INCLUDE(b.hts) not shown\nc",
       {},
       {},
       "a\nb\nc\n",
       "",
       {{"b.hts", "b"}}},
      {"missing include gives empty line", "#INCLUDE (b.hts)", {}, {}, "\n"},
      {"missing include rest", "#INCLUDE(nope.hts) Not available", {}, {}, " Not available\n"},
      {"relative path refused",
       "#INCLUDE(../x.hts) no",
       {},
       {},
       " no\n",
       "ERROR TabTemplAdd: Relative path is not accepted"},
      {"empty include list",
       "#INCLUDE() x",
       {},
       {},
       "",
       "CmdInclude: ERROR Chybný příkaz: #INCLUDE() x"},
      {"include name from symbol",
       "#INCLUDE($T)",
       {},
       {{"T", "b.hts"}},
       "b\n",
       "",
       {{"b.hts", "b"}}},
      {"self include ends quietly",
       "x\n#INCLUDE(main.hts)",
       {},
       {},
       Repeat("x\n", 64),
       "nesting deeper than 64"},
      {"backslashes become slashes",
       "#INCLUDE(sub\\b.hts)",
       {},
       {},
       "sub\n",
       "",
       {{"sub/b.hts", "sub"}}},
  });
}

// A missing main template is not an error for the caller. The result is still 0, and the page
// holds one line with the name and the box.
TEST(GeneratePage, MissingTemplateLine) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "nope.hts"), 0);
  EXPECT_EQ(cap.out, " Template file \"nope.hts\" not found on \"" + box.dir() + "\"\n");
}

// The name is escaped twice over: for HTML, and for the template signs $ and #, so that it is
// neither markup nor a symbol to replace. The message shows the whole name, including the part
// after its first blank.
TEST(GeneratePage, MissingTemplateLineIsEscaped) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "x<img src=y onerror=alert(1)>\"$Q#.hts"), 0);
  EXPECT_EQ(cap.out.find('<'), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("x&lt;img src=y onerror=alert(1)&gt;&quot;&#36;Q&#35;.hts"),
            std::string::npos)
      << cap.out;
}

// The loader opens regular files below the box only: never a FIFO (which would block the
// thread), a device, a folder, or a file that a link takes out of the box.
TEST(TemplateLoader, OnlyRegularFilesInsideTheBox) {
  Box box, outside;
  box.Write("main.hts", "main");
  box.Write("sub/inner.hts", "inner");
  outside.Write("secret.hts", "secret");
  namespace fs = std::filesystem;
  // Opening a pipe that has no writer would block, and reading /dev/zero would never reach an end,
  // so both must be turned down without waiting for data.
  ASSERT_EQ(mkfifo((box.dir() + "fifo.hts").c_str(), 0600), 0);
  // The links cover a file outside the box, a folder outside it, a relative and an absolute link
  // that stay inside, and a device. What counts is where a link ends, not that it is a link.
  fs::create_symlink(outside.dir() + "secret.hts", box.dir() + "out.hts");
  fs::create_symlink(outside.dir(), box.dir() + "outdir");
  fs::create_symlink("sub/inner.hts", box.dir() + "in.hts");
  fs::create_symlink("/dev/zero", box.dir() + "zero.hts");
  fs::create_symlink(box.dir() + "sub/inner.hts", box.dir() + "abs.hts");
  // An empty expected text means that the template must be refused. The name "sub/../main.hts" is
  // refused although it would lead to a file inside the box.
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"main.hts", "main\n"},
      {"sub/inner.hts", "inner\n"},
      {"in.hts", "inner\n"},   // a link that stays inside the box
      {"abs.hts", "inner\n"},  // an absolute link to a file inside the box
      {"fifo.hts", ""},
      {"out.hts", ""},
      {"outdir/secret.hts", ""},
      {"zero.hts", ""},
      {"sub", ""},
      {"sub/../main.hts", ""},
  };
  // Each name is tried twice, once through a whole page and once by opening the file directly, and
  // both ways must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap;
    auto gd = MakeContext(box, &cap);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GeneratePage(gd.get(), c.name), 0);
    // The time limit catches a loader that reads from an endless device before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A refused template leaves the page's "not found" line.
    if (c.expected.empty()) {
      EXPECT_NE(cap.out.find("not found on"), std::string::npos) << cap.out;
    } else {
      EXPECT_EQ(cap.out, c.expected);
    }
    // The function returns a descriptor of 0 or more on success and a negative number on refusal.
    // The caller owns the descriptor and has to close it.
    int fd = OpenTemplateFile(box.dir(), c.name);
    EXPECT_EQ(fd >= 0, !c.expected.empty());
    if (fd >= 0) close(fd);
  }
  // A box named without its final slash holds the names that start with one.
  std::string bare = box.dir().substr(0, box.dir().size() - 1);
  // Box and name are joined as they stand, with no slash put between them. So "/main.hts" opens,
  // "main.hts" does not, and "/" names the folder itself, which is no regular file.
  for (auto [name, opens] : {std::pair{"/main.hts", true}, {"main.hts", false}, {"/", false}}) {
    int fd = OpenTemplateFile(bare, name);
    EXPECT_EQ(fd >= 0, opens) << name;
    if (fd >= 0) close(fd);
  }
  // A box that is itself a link keeps the files below its target.
  fs::create_symlink(box.dir(), outside.dir() + "linkedbox");
  // The check on links applies to what lies below the box. The box path may itself go through a
  // link.
  int fd = OpenTemplateFile(outside.dir() + "linkedbox/", "main.hts");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// Only the part before the blank is used to find the file, so "a b.hts" opens the file named a.
TEST(GeneratePage, NameIsCutAtBlank) {
  Box box;
  box.Write("a", "A!");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "a b.hts"), 0);
  EXPECT_EQ(cap.out, "A!\n");
}

// The symbol X is set, yet the file with the dollar sign in its name is opened: names passed to
// GeneratePage are taken as they are, unlike those in an #INCLUDE line.
TEST(GeneratePage, NameIsNotSubstituted) {
  Box box;
  box.Write("$X.hts", "dollar");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "X", "other", 0, false);
  EXPECT_EQ(GeneratePage(gd.get(), "$X.hts"), 0);
  EXPECT_EQ(cap.out, "dollar\n");
}

// The same symbol with the same value moves the box only when it is not literal. A request
// parameter must not be able to choose the folder from which templates are read.
TEST(GeneratePage, TemplateBoxSymbolFromTemplateOnly) {
  Box box, other;
  box.Write("main.hts", "main");
  other.Write("main.hts", "other");
  {
    Captured cap;
    auto gd = MakeContext(box, &cap);
    TabSymbAdd(gd.get(), "$TemplateBox", other.dir(), 0, true);  // a request parameter
    EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
    EXPECT_EQ(cap.out, "main\n");
  }
  {
    Captured cap;
    auto gd = MakeContext(box, &cap);
    TabSymbAdd(gd.get(), "$TemplateBox", other.dir(), 0, false);  // template code
    EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
    EXPECT_EQ(cap.out, "other\n");
  }
}

// Each include carries its own fallback text, so the output shows exactly which template was the
// first to be refused.
TEST(TemplateCache, ThousandthTemplateRefused) {
  Box box;
  std::string main;
  for (int i = 0; i < 1000; ++i) {
    box.Write("t" + std::to_string(i), "");
    main += "#INCLUDE(t" + std::to_string(i) + ") missing" + std::to_string(i) + "\n";
  }
  box.Write("main.hts", main);
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  // main.hts is the first entry, so t998 is the 1000th template.
  EXPECT_NE(cap.out.find(" missing998\n"), std::string::npos);
  EXPECT_EQ(cap.out.find(" missing997\n"), std::string::npos);
  // The cache holds main.hts and t0 to t997, which makes 999 entries. Templates that were refused
  // take no place in it.
  EXPECT_EQ(gd->tabTempl.size(), kTemplateCacheMax);
}

// Fills table T with rows of column T.V (and U with U.V) before the page runs.
void FillTable(GlobalData* gd, const std::string& name, const std::vector<std::string>& values,
               bool literal = false) {
  // Index 0 of a row belongs to no column, so each row starts with an empty slot and the value of
  // the first column follows at index 1. The table keeps rowCount apart from the rows, so it has
  // to be set by hand. The last call publishes row 0 as symbols, which lets a page read $T.V
  // before any loop.
  RepeatTable* t = TabRepeatGetEmpty(gd, name);
  t->columns = {name + ".V"};
  for (const auto& v : values) t->rows.push_back({std::nullopt, v});
  t->rowCount = static_cast<int32_t>(values.size());
  t->literal = literal;
  TabRepeatSetSymbols(gd, *t, 0);
}

// The page always finds the same three tables: T with 1, 2, 3, U with a, b, and ONE with the
// single row x for loops that should run once.
Captured RunWithTables(const std::string& tmpl, const Pairs& files = {}) {
  Box box;
  box.Write("main.hts", tmpl);
  for (const auto& [n, t] : files) box.Write(n, t);
  Captured cap;
  auto gd = MakeContext(box, &cap);
  FillTable(gd.get(), "T", {"1", "2", "3"});
  FillTable(gd.get(), "U", {"a", "b"});
  FillTable(gd.get(), "ONE", {"x"});
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  return cap;
}

TEST(Loops, DoCases) {
  struct Case {
    const char* name;
    std::string tmpl;
    std::string expected;
    std::string report = {};
    Pairs files = {};
  };
  // A loop takes the first #DONE that is unnamed or bears its name. With two unnamed ones the
  // outer loop therefore ends at the first, its body holds an inner #DO without an end and prints
  // nothing, and the second #DONE is left over for the dispatcher. A loop without its #DONE uses
  // up the rest of the page. In the include case #BREAK ends b.hts only, so the loop goes on to 2
  // and 3.
  const std::vector<Case> cases = {
      {"rows", "#DO(T)\n[$T.V]\n#DONE\nafter", "[1]\n[2]\n[3]\nafter\n"},
      {"nested named", "#DO(T)\n#DO(U)\n$T.V/$U.V\n#DONE(U)\n#DONE(T)",
       "1/a\n1/b\n2/a\n2/b\n3/a\n3/b\n"},
      {"two unnamed DONE: outer ends at first", "#DO(T)\n#DO(U)\n$T.V$U.V\n#DONE\n#DONE", "#DONE"},
      {"missing table skips body", "#DO(MISSING)\nx\n#DONE\ny", "y\n"},
      {"empty name reports and runs body once", "#DO()\nx\n#DONE", "x\n#DONE",
       "CmdDo: ERROR Chybný příkaz: #DO()"},
      {"missing DONE consumes the rest", "#DO(T)\nx\ny", "",
       "GeneratePageSubDone: Chybi prikaz #DONE"},
      {"break ends loop", "#DO(T)\n$T.V\n#IF($T.V == 2) #BREAK\n#DONE\nend", "1\n2\nend\n"},
      {"break in include ends only include",
       "#DO(T)\n#INCLUDE(b.hts)\n#DONE\nend",
       "1\n 1\n2\n3\nend\n",
       "",
       {{"b.hts", "$T.V\n#IF($T.V == 1) $T.V\n#BREAK\nno"}}},
      {"symbols keep last row", "#DO(T)\n#DONE\n$T.V", "3\n"},
      {"DONE with blanks and case", "#DO(T)\nx\n   #done(t)\ny", "x\nx\nx\ny\n"},
      {"sort descending", "#DO(T, 'T.V D')\n$T.V\n#DONE", "3\n2\n1\n"},
      {"SETINDEX", "#SETINDEX T 2\n#DO(T)\n$T.V\n#DONE", "3\n"},
      {"break at top ends the page", "a\n#BREAK\nb", "a\n"},
      {"GOTO local to loop body", "#DO(T)\n#GOTO L\nx\n#LAB L\n$T.V\n#DONE", "1\n2\n3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap = RunWithTables(c.tmpl, c.files);
    EXPECT_EQ(cap.out, c.expected) << JoinReports(cap);
    if (!c.report.empty()) {
      EXPECT_NE(JoinReports(cap).find(c.report), std::string::npos);
    }
  }
}

// The table is left at row 2, with the symbols showing 3, as after an earlier use. GeneratePage
// goes back to startIndex, not to 0, and publishes that row, so the page begins with 2 and the
// loop prints 2 and 3. The lookup by "t" also shows that table names ignore case.
TEST(Loops, GeneratePageRewindsHostTables) {
  Box box;
  box.Write("main.hts", "[$T.V]\n#DO(T)\n$T.V\n#DONE");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  FillTable(gd.get(), "T", {"1", "2", "3"});
  RepeatTable* t = TabRepeatFind(gd.get(), "t");
  ASSERT_NE(t, nullptr);
  t->startIndex = 1;
  t->curIndex = 2;
  TabRepeatSetSymbols(gd.get(), *t, 2);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, "[2]\n2\n3\n");
}

// Emptying a table must remove the symbols of its old columns as well. Otherwise a page could
// still read values of rows that no longer exist.
TEST(Loops, RefillingClearsOldColumns) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  FillTable(gd.get(), "T", {"1"});
  EXPECT_EQ(GetSymbValue(gd.get(), "T.V"), "1");
  RepeatTable* t = TabRepeatGetEmpty(gd.get(), "T");
  EXPECT_EQ(GetSymbValue(gd.get(), "T.V", "unset"), "unset");
  EXPECT_EQ(t->rowCount, 0);
  EXPECT_TRUE(t->columns.empty());
}

// The symbol is read again before each pass, so a #DEFINE in the body can end the loop with 0. In
// the first case the body prints 3, sets K to 2 and then runs until the limit of 50 passes, which
// gives 49 lines with 2. A #WHILE without a name is reported and its body runs once as plain
// lines.
TEST(Loops, WhileCases) {
  CheckCases({
      {"counts down",
       "#DEFINE K 3\n#WHILE(K)\n$K\n#IF($K == 3) #DEFINE K 2\n#DONE(K)",
       {},
       {},
       "3\n" + Repeat("2\n", 49)},
      {"stops at zero", "#DEFINE K 1\n#WHILE(K)\nx\n#DEFINE K 0\n#DONE\ny", {}, {}, "x\ny\n"},
      {"unset symbol runs nothing", "#WHILE(K)\nx\n#DONE\ny", {}, {}, "y\n"},
      {"missing name",
       "#WHILE()\nx\n#DONE",
       {},
       {},
       "x\n#DONE",
       "CmdWhile: ERROR Chybný příkaz: #WHILE()"},
      {"break", "#DEFINE K 1\n#WHILE(K)\nx\n#BREAK\n#DONE\ny", {}, {}, "x\ny\n"},
  });
}

// K never changes, so only the limit on passes ends this loop.
TEST(Loops, WhileRunsAtMostMaxLoop) {
  Box box;
  box.Write("main.hts", "#DEFINE K 1\n#WHILE(K)\nx\n#DONE");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, Repeat("x\n", 50));
}

TEST(Loops, NestingLimit) {
  // A template that includes itself inside a loop: 64 levels, then refused, and the page ends.
  Captured cap = RunWithTables("#DO(ONE)\n#INCLUDE(main.hts)\n#DONE(ONE)\n.");
  EXPECT_NE(JoinReports(cap).find("nesting deeper than 64"), std::string::npos);
  // Each level is a #DO and an #INCLUDE: 32 levels of main.hts, each ending with ".".
  EXPECT_EQ(cap.out, Repeat(".\n", 32));
}

// The first #OUTPUT makes the missing folders a and b. The one without a name turns output back to
// the page. The last path ends in a slash and so names no file; that is reported, output stays
// with the page, and "ok" still arrives there.
TEST(Switches, OutputCreatesFolders) {
  Box box;
  std::string file = box.dir() + "a/b/out.txt";
  box.Write("main.hts", "#OUTPUT " + file + "\n#OUTPUT\n#OUTPUT " + box.dir() + "nodir/x/\nok");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(cap.out, "ok\n");
  ASSERT_EQ(cap.reports.size(), 1u);
  EXPECT_EQ(cap.reports[0], "Soubor \"" + box.dir() + "nodir/x/\" se nepodarilo otevrit");
}

// A negative number or a word must not turn into a long wait, so the page has to go straight on to
// its last line.
TEST(Switches, SleepZeroAndNegativeReturnAtOnce) {
  CheckCases({{"sleep", "#SLEEP 0\n#SLEEP -5\n#SLEEP x\ndone", {}, {}, "done\n"}});
}

TEST(Switches, SrandIsPerThreadAndRepeatable) {
  TemplateSrand(1);
  int a = TemplateRand();
  TemplateSrand(1);
  EXPECT_EQ(TemplateRand(), a);
  // The sum is 2745024. Shifted right by 16 bits it gives 41, which the mask leaves unchanged.
  EXPECT_EQ(a, 41);  // (1 * 214013 + 2531011) >> 16 & 0x7fff
}

// Names may have up to 127 bytes. One more is refused with -1 and a single report, and a lookup by
// such a name gives the default without adding another report.
TEST(Symbols, TooLongNameRefused) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  std::string ok(127, 'A'), too_long(128, 'A');
  EXPECT_EQ(TabSymbAdd(gd.get(), ok, "1", 0), 0);
  EXPECT_EQ(TabSymbAdd(gd.get(), too_long, "1", 0), -1);
  EXPECT_EQ(GetSymbValue(gd.get(), ok), "1");
  EXPECT_EQ(GetSymbValue(gd.get(), too_long, "d"), "d");
  ASSERT_EQ(cap.reports.size(), 1u);
}

TEST(Symbols, HashAndBucketOrder) {
  // CRC-16/ARC check value of "123456789" is 0xBB3D.
  EXPECT_EQ(SymbolTable::Crc16("123456789"), 0xBB3D);
  // The two-bytes-per-step form agrees with the plain bitwise definition.
  auto bitwise = [](std::string_view s) {
    uint16_t crc = 0;
    for (unsigned char c : s) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  std::string text;
  // The text grows by one byte per round, so even and odd lengths are both covered, and the odd
  // ones need a last single byte. The added bytes run through all 256 values, which would show up
  // a mistake with signed characters.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(SymbolTable::Crc16(text), bitwise(text)) << i;
    text.push_back(static_cast<char>(i * 37 + 11));
  }
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "b", "2", 0);
  TabSymbAdd(gd.get(), "a", "1", 0);
  std::vector<std::string> order;
  // Names are stored in upper case, so the symbols added as b and a are seen as B and A.
  gd->symbTable.ForEach([&](const TabSymbEntry& e) { order.push_back(e.name); });
  uint16_t ha = SymbolTable::Crc16("A") % kSymbBuckets, hb = SymbolTable::Crc16("B") % kSymbBuckets;
  std::vector<std::string> expected = {"A", "B"};
  // The walk goes by bucket number. If both fell into one bucket, the newer name, A, would come
  // first, which is the order already set above.
  if (hb < ha) expected = {"B", "A"};
  EXPECT_EQ(order, expected);
}

// Tables are cleared and filled again, and copied, per page: whatever was in use before, a walk
// sees exactly the current entries, by bucket and newest first within one, and a copy walks the
// same.
TEST(Symbols, WalkAfterClearAndCopyKeepsTableOrder) {
  // The factor 7919 shares no divisor with 1000, so the numbers are all different for n up to 1000
  // and come out of order. Both fills contain the number 0, which the lookup of OLD0 and NEW0
  // below relies on.
  auto names = [](const char* prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i * 7919 % 1000));
    return out;
  };
  // Each name is paired with its bucket number, so the order of buckets can be checked without
  // looking inside the table.
  auto walk = [](const SymbolTable& t) {
    std::vector<std::pair<size_t, std::string>> out;
    t.ForEach([&](const TabSymbEntry& e) {
      out.emplace_back(SymbolTable::Crc16(e.name) % kSymbBuckets, e.name);
    });
    return out;
  };
  SymbolTable table;
  EXPECT_EQ(table.Find("X"), nullptr);  // nothing made yet
  EXPECT_TRUE(walk(table).empty());
  for (const auto& fill : {names("OLD", 300), names("NEW", 250)}) {
    // The second round starts from a table that is still full of OLD names, which is the case that
    // a careless Clear would get wrong.
    table.Clear();
    EXPECT_EQ(table.count(), 0u);
    // Every symbol gets a value that is not empty, because the copy made below takes only symbols
    // that are set.
    for (const auto& name : fill) table.FindOrCreate(name)->value = std::string("v") + name;
    auto seen = walk(table);
    ASSERT_EQ(seen.size(), fill.size());
    EXPECT_EQ(table.count(), fill.size());
    bool collided = false;
    for (size_t i = 1; i < seen.size(); ++i) {
      ASSERT_LE(seen[i - 1].first, seen[i].first) << seen[i].second;
      if (seen[i - 1].first != seen[i].first) continue;
      collided = true;  // same bucket: the later name comes first
      // The position in fill is the order in which names were added, so a greater position means a
      // newer name.
      auto pos = [&](const std::string& n) { return std::find(fill.begin(), fill.end(), n); };
      EXPECT_GT(pos(seen[i - 1].second), pos(seen[i].second));
    }
    EXPECT_TRUE(collided) << "the fixture should put two names into one bucket";
    for (const auto& name : fill) ASSERT_NE(table.Find(name), nullptr) << name;
    // In each round a name of the other fill must not be found. In the second round that is OLD0,
    // which was in the table before Clear.
    EXPECT_EQ(table.Find(fill == names("OLD", 300) ? "NEW0" : "OLD0"), nullptr);

    SymbolTable copy;
    copy.CopySetSymbols(table);
    EXPECT_EQ(walk(copy), seen);
  }
}

// Settings and set symbols pass to the copy, and the constant and literal flags go with them.
// Empty symbols, repeat tables and the output do not, so a new page starts without rows and has to
// be given its own output.
TEST(Symbols, GlobalDataInitCopiesSetSymbolsOnly) {
  Box box;
  Captured cap;
  auto master = MakeContext(box, &cap);
  master->maxLoop = 7;
  TabSymbAdd(master.get(), "SET", "v", 0);
  TabSymbAdd(master.get(), "EMPTY", "", 0);
  TabSymbAdd(master.get(), "K", "c", 1);
  TabSymbAdd(master.get(), "L", "lit", 0, true);
  TabRepeatGetEmpty(master.get(), "T");
  auto copy = GlobalDataInit(master.get());
  EXPECT_EQ(copy->maxLoop, 7);
  EXPECT_EQ(copy->templateBox, master->templateBox);
  EXPECT_EQ(GetSymbValue(copy.get(), "SET"), "v");
  EXPECT_EQ(copy->symbTable.Find("EMPTY"), nullptr);
  EXPECT_TRUE(copy->symbTable.Find("K")->isConst);
  EXPECT_TRUE(copy->symbTable.Find("L")->literal);
  EXPECT_TRUE(copy->tabRepeat.empty());
  EXPECT_EQ(copy->output, nullptr);
  // Changing the copy leaves the master alone.
  TabSymbAdd(copy.get(), "SET", "w", 0);
  EXPECT_EQ(GetSymbValue(master.get(), "SET"), "v");
}

// Past the end At repeats the last character, while Ptr gives the closing zero byte, so the two
// differ for the same index. With an empty text At has no last character to give and returns zero.
TEST(VarCharTest, ReadingPastTheEnd) {
  VarChar v("abc");
  EXPECT_EQ(v.At(1), 'b');
  EXPECT_EQ(v.At(10), 'c');
  EXPECT_EQ(*v.Ptr(10), '\0');
  EXPECT_EQ(VarChar().At(0), '\0');
}

}  // namespace

namespace {

// Contexts on different threads share nothing but the process-wide sort locale.
TEST(Threads, ContextsRunInParallel) {
  Box box;
  box.Write("main.hts",
            "#DO(T, 'T.V D')\n[$T.V(%h)] #LEFT($N, 3)\n#DONE\n#DEFINE K 2\n#WHILE(K)\n$K\n"
            "#DEFINE K 0\n#DONE");
  const std::string expected = "[c] thr\n[b] thr\n[a&lt;] thr\n2\n";
  // Each thread counts in its own element, so no lock is needed. The threads are joined before the
  // counts are read.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The number i is captured by value because the loop changes it while threads are running. The
    // rest is captured by reference and lives until the joins below.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        Captured cap;
        auto gd = MakeContext(box, &cap);
        // The value differs by thread, but its first three letters do not, so one expected page
        // serves all four.
        TabSymbAdd(gd.get(), "N", "thread" + std::to_string(i), 0, true);
        FillTable(gd.get(), "T", {"a<", "c", "b"});
        EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
        if (cap.out != expected) ++wrong[static_cast<size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace

}  // namespace zr::tmpl
