// SPDX-License-Identifier: GPL-3.0-or-later
// Literal data: request parameters and other outside values are shown, never run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

using test::Box;
using test::Captured;
using test::MakeContext;

// Symbols of template code that an injection would reveal or change.
void DefineCodeSymbols(GlobalData* gd) {
  // If a literal value were run, "secret" or the bold tags would show up in the page, so the exact
  // comparison in the tests catches it.
  TabSymbAdd(gd, "OTHER", "secret", 0);
  TabSymbAdd(gd, "HighlightOn", "<b>", 0);
  TabSymbAdd(gd, "HighlightOff", "</b>", 0);
}

// Renders the template with P set to the value and returns the page and the dispatched commands.
// With literal set to false the same value acts as template code, which gives the tests their
// counterpart. The result is returned by value, so it outlives the box and the context.
Captured RunWithParam(const std::string& tmpl, const std::string& value, bool literal = true) {
  Box box;
  box.Write("main.hts", tmpl);
  Captured cap;
  auto gd = MakeContext(box, &cap);
  DefineCodeSymbols(gd.get());
  TabSymbAdd(gd.get(), "P", value, 0, literal);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  return cap;
}

// Several entries try to define X, which the templates probe with #IFDEF(X); others close a quote
// or parenthesis early, name OTHER or hold a hit marker. The tests that loop over the list rely on
// no entry being empty or equal to zzz.
const std::vector<std::string> kInjections = {
    "#DEFINE X 1",
    "$OTHER",
    "#LEFT(abc, 1)",
    "x') #REM ('",
    "##",
    "{hl_on}",
    "'",
    "\"",
    "(",
    ")",
    "a, b; c",
    "#IF(1) #DEFINE X 1",
    "$$OTHER",
    "${OTHER}",
    "#ECHO($OTHER)",
    "$OTHER(%s)",
    "  #DEFINE X 1",
    "#GOTO END",
    "x) #DEFINE X (1",
};

TEST(Literal, TextLineShowsValue) {
  for (const std::string& v : kInjections) {
    SCOPED_TRACE(v);
    // P stands once inside a line and once at the start of one, where a command word would be
    // recognized. The last line prints "ran" only if X became defined, and an empty dispatch list
    // shows that nothing was passed on as a command.
    Captured cap = RunWithParam("[$P]\n$P\n#IFDEF(X) ran", v);
    EXPECT_EQ(cap.out, "[" + v + "]\n" + v + "\n");
    EXPECT_TRUE(cap.dispatched.empty());
  }
}

TEST(Literal, FormatsEscapeButDoNotRun) {
  for (const std::string& v : kInjections) {
    SCOPED_TRACE(v);
    Captured cap = RunWithParam("$P('<%s>')", v);
    EXPECT_EQ(cap.out, "<" + v + ">\n");
  }
  // %h leaves $ and # alone, so $OTHER has to survive because it is literal, not because it was
  // escaped. %gh escapes those two as well.
  EXPECT_EQ(RunWithParam("$P(%h)", "<a href=\"#\">$OTHER</a>").out,
            "&lt;a href=&quot;#&quot;&gt;$OTHER&lt;/a&gt;\n");
  EXPECT_EQ(RunWithParam("$P(%gh)", "#LEFT(a,1) $OTHER").out, "&#35;LEFT(a,1) &#36;OTHER\n");
  EXPECT_EQ(RunWithParam("$P(%u)", "#x $y").out, "%23x%20%24y\n");
}

TEST(Literal, IfComparesWholeValue) {
  for (const std::string& v : kInjections) {
    SCOPED_TRACE(v);
    Captured cap = RunWithParam(
        "#IF('$P' == 'zzz') eq1\n#IF($P == zzz) eq2\n#IF('$P' == '$P') same\n"
        "#IF(\"$P\" != \"\") set\n#IFDEF(X) ran",
        v);
    // A false #IF leaves no line at all, not even an empty one. A true one keeps the blank after
    // its closing parenthesis, hence the leading spaces.
    EXPECT_EQ(cap.out, " same\n set\n");
    EXPECT_TRUE(cap.dispatched.empty());
  }
  // The value is one atom: blanks and operators inside it are data.
  EXPECT_EQ(RunWithParam("#IF($P == x) eq", "x == x").out, "");
  // The condition is a single non-empty value and so true; read as an expression, a == b would be
  // false.
  EXPECT_EQ(RunWithParam("#IF($P) yes", "a == b").out, " yes\n");
  // The comparison is numeric: as text, "10" would sort before "9".
  EXPECT_EQ(RunWithParam("#IF($P > 9) big", "10").out, " big\n");
}

TEST(Literal, DefineTakesWholeValue) {
  for (const std::string& v : kInjections) {
    SCOPED_TRACE(v);
    // In the definition of Z the plus signs belong to the template, so they join the three pieces
    // and the blanks around them vanish.
    Captured cap =
        RunWithParam("#DEFINE Y $P\n#DEFINE Z pre + $P + post\n[$Y]\n[$Z]\n#IFDEF(X) ran", v);
    EXPECT_EQ(cap.out, "[" + v + "]\n[pre" + v + "post]\n");
  }
  // A literal "+" does not join pieces.
  EXPECT_EQ(RunWithParam("#DEFINE Y a $P b\n[$Y]", "+").out, "[a]\n");
}

TEST(Literal, HighlightMarkupStaysInsideTheAtom) {
  Box box;
  box.Write("main.hts", "#DEFINE X $P\n[$X]\n#IF('$P' == 'a <b class=x>b</b>') same");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "HighlightOn", "<b class=x>", 0);
  TabSymbAdd(gd.get(), "HighlightOff", "</b>", 0);
  // The last two arguments mark the value as literal and as carrying hit markers. The tag put in
  // for {hl_on} contains a blank and an equals sign, which would split the value in #DEFINE or #IF
  // if the markup were not part of the same atom.
  TabSymbAdd(gd.get(), "P", "a {hl_on}b{hl_of}", 0, true, true);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, "[a <b class=x>b</b>]\n same\n");
}

TEST(Literal, OnlyTheSearchsHitMarkersBecomeMarkup) {
  // The same texts in a title, a subject or a request parameter are the document's own.
  Box box;
  // HighlightOn is redefined between the two uses of HIT, and the expected page opens the first
  // with b and the second with i. Markers are thus replaced when the value is shown, not when it
  // is added. The inserted tags also escape %h, which would otherwise show them as text.
  box.Write("main.hts", "[$HIT(%h)] [$TITLE(%h)] [$CODE]\n#DEFINE HighlightOn <i>\n[$HIT]");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "HighlightOn", "<b>", 0);
  TabSymbAdd(gd.get(), "HighlightOff", "</b>", 0);
  TabSymbAdd(gd.get(), "HIT", "a {hl_on}b{hl_of}", 0, true, true);
  TabSymbAdd(gd.get(), "TITLE", "Re: {hl_on}x{hl_of}", 0, true);
  // Highlighted without being literal is not a thing: template code replaces markers anyway.
  TabSymbAdd(gd.get(), "CODE", "{hl_on}c", 0, false, true);
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, "[a <b>b</b>] [Re: {hl_on}x{hl_of}] [<b>c]\n[a <i>b</b>]\n");
}

TEST(Literal, DefinedSymbolStaysLiteral) {
  // The literal mark has to pass through two definitions, from P to Y and from Y to W; losing it
  // at either step would print "secret".
  Captured cap = RunWithParam("#DEFINE Y $P\n#DEFINE W $Y\n$W", "$OTHER");
  EXPECT_EQ(cap.out, "$OTHER\n");
}

TEST(Literal, FunctionsSeeOneAtomAndReturnLiteral) {
  // The value reaches the function as one parameter; its result is not scanned again.
  EXPECT_EQ(RunWithParam("#ECHO($P)", "a, b").out, "a, b\n");
  EXPECT_EQ(RunWithParam("#ECHO($P)", "$OTHER").out, "$OTHER\n");
  // The cut leaves "#ECHO", the name of a function, so a second scan of the result could take it
  // for a call.
  EXPECT_EQ(RunWithParam("#LEFT($P, 5)", "#ECHO(x) y").out, "#ECHO\n");
  EXPECT_EQ(RunWithParam("#ECHO($P)\n#IFDEF(X) ran", "x) #DEFINE X (1").out, "x) #DEFINE X (1\n");
}

TEST(Literal, CommandWordNeverFromLiteral) {
  // A line that starts with a literal "#" is text, even after blanks.
  EXPECT_EQ(RunWithParam("$P\n#IFDEF(X) ran", "#DEFINE X 1").out, "#DEFINE X 1\n");
  // A code "#" followed by literal letters is an unknown command word "#".
  Captured cap = RunWithParam("#$P", "DEFINE X 1");
  // The command goes to the dispatcher as well as to the page, and this page ends without a line
  // break, unlike those of text lines.
  EXPECT_EQ(cap.out, "#DEFINE X 1");
  ASSERT_EQ(cap.dispatched.size(), 1u);
  // The mask has one character per byte of the command: a blank under the template's own # and ten
  // carets under the literal "DEFINE X 1".
  EXPECT_EQ(cap.dispatched[0].second, " ^^^^^^^^^^");
}

TEST(Literal, ServerCommandGetsMask) {
  Captured cap = RunWithParam("#opencoll($P, 'c:\\x')", "a, b)");
  ASSERT_EQ(cap.dispatched.size(), 1u);
  EXPECT_EQ(cap.dispatched[0].first, "#opencoll(a, b), 'c:\\x')");
  // The template's "#opencoll(" takes 10 places, the value "a, b)" 5 and the rest 9. With the
  // mask, the receiver can tell the parenthesis in the value from the one that ends the list.
  EXPECT_EQ(cap.dispatched[0].second, std::string(10, ' ') + "^^^^^" + std::string(9, ' '));
}

TEST(Literal, IncludeNameIsData) {
  Box box;
  box.Write("main.hts", "#INCLUDE($P) missing");
  box.Write("b.hts", "B");
  // When the include succeeds, the text after it on the line is dropped, so " missing" appears
  // only for a name that brought in no file. The second value would define X if its parenthesis
  // closed the list, which the check of X below rules out.
  for (auto [value, out] : std::vector<std::pair<std::string, std::string>>{
           {"b.hts", "B\n"},
           {"b.hts) #DEFINE X 1", " missing\n"},
           {"../b.hts", " missing\n"},
       }) {
    SCOPED_TRACE(value);
    Captured cap;
    auto gd = MakeContext(box, &cap);
    TabSymbAdd(gd.get(), "P", value, 0, true);
    EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
    EXPECT_EQ(cap.out, out);
    EXPECT_EQ(GetSymbValue(gd.get(), "X"), "");
  }
}

TEST(Literal, NotLiteralValuesAreCode) {
  // The same values defined by template code do run: this is what the literal flag prevents.
  EXPECT_EQ(RunWithParam("$P", "$OTHER", false).out, "secret\n");
  EXPECT_EQ(RunWithParam("$P", "#LEFT(abc, 1)", false).out, "a\n");
  EXPECT_EQ(RunWithParam("#IF('$P' == 'x') yes", "x') #REM ('", false).out, "");
}

TEST(Literal, RepeatTableRowsCanBeLiteral) {
  Box box;
  box.Write("main.hts", "#DO(R)\n[$R.T|$R.Title]\n#DONE");
  Captured cap;
  auto gd = MakeContext(box, &cap);
  DefineCodeSymbols(gd.get());
  RepeatTable* t = TabRepeatGetEmpty(gd.get(), "R");
  t->columns = {"R.T", "R.Title"};
  // The first cell of each row has no column name; R.T reads the second cell and R.Title the
  // third.
  t->rows = {{std::nullopt, "$OTHER", "$OTHER"},
             {std::nullopt, "a {hl_on}hit{hl_of}", "a {hl_on}title{hl_of}"}};
  t->rowCount = 2;
  t->literal = true;
  // The vector is shorter than the list of columns, and a column beyond its end counts as not
  // highlighted.
  t->highlighted = {true};  // R.T: the search's markers; R.Title: the document's own text
  EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
  EXPECT_EQ(cap.out, "[$OTHER|$OTHER]\n[a <b>hit</b>|a {hl_on}title{hl_of}]\n");
}

TEST(GetParamTabTest, LiteralBytesAreNoSyntax) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  VarChar line;
  line.Append("#X(");
  line.Append("a, 'b' )", true);
  line.Append(", 'c d'; $OTHER) rest");
  TabSymbAdd(gd.get(), "OTHER", "o", 0);
  ParamTab p;
  // Reading starts just behind "#X", at the parenthesis, and the call moves the offset past the
  // closing one.
  size_t off = 2;
  ASSERT_TRUE(GetParamTab(gd.get(), line, &off, 3, false, &p));
  // The table has one entry more than the maximum of 3, and that last entry is absent.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].value, "a, 'b' )");
  EXPECT_TRUE(p[0].literal);
  EXPECT_EQ(p[1].value, "c d");
  EXPECT_TRUE(p[1].quoted);
  EXPECT_EQ(p[2].value, "o");
  // The text as written is kept beside the value, so a function can still see which symbol the
  // argument named.
  EXPECT_EQ(p[2].written, "$OTHER");
  EXPECT_FALSE(p[3].present);
  EXPECT_EQ(line.view().substr(off), " rest");
}

TEST(GetParamTabTest, Cases) {
  struct Case {
    const char* line;
    int max;
    bool keep;
    std::vector<const char*> values;  // nullptr: absent
    const char* rest;
  };
  // Blanks separate parameters just as commas do, and those beyond the maximum are skipped up to
  // the closing parenthesis: from a b c d only a and b remain. An unset symbol gives an absent
  // entry, but the gap in a,,b gives one that is present and empty. An open quote runs to the end
  // of the line.
  const std::vector<Case> cases = {
      {"#F(a, b)x", 2, false, {"a", "b", nullptr}, "x"},
      {"#F( 'a b' ;\"c\")", 2, false, {"a b", "c", nullptr}, ""},
      {"#F('a b', c)", 2, true, {"'a b'", "c", nullptr}, ""},
      {"#F()", 1, false, {nullptr, nullptr}, ""},
      {"#F(a b c d)", 2, false, {"a", "b", nullptr}, ""},
      {"#F('open", 1, false, {"open", nullptr}, ""},
      {"#F($UNSET, x)", 2, false, {nullptr, "x", nullptr}, ""},
      {"#F(a,,b)", 3, false, {"a", "", "b", nullptr}, ""},
  };
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VarChar line(c.line);
    ParamTab p;
    size_t off = 2;
    ASSERT_TRUE(GetParamTab(gd.get(), line, &off, c.max, c.keep, &p));
    ASSERT_EQ(p.size(), c.values.size());
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].present, c.values[i] != nullptr) << i;
      // An absent entry is nullptr in the table and cannot be compared as a string.
      if (c.values[i] != nullptr) {
        EXPECT_EQ(p[i].value, c.values[i]) << i;
      }
    }
    EXPECT_EQ(line.view().substr(off), c.rest);
  }
  VarChar none("#F no list");
  size_t off = 2;
  ParamTab p;
  EXPECT_FALSE(GetParamTab(gd.get(), none, &off, 1, false, &p));
  EXPECT_EQ(off, 2u);
}

TEST(GetSymbTest, WordsAndLiterals) {
  Box box;
  Captured cap;
  auto gd = MakeContext(box, &cap);
  TabSymbAdd(gd.get(), "S", "sv", 0);
  VarChar line;
  line.Append(" a,'b c' $S $NONE ");
  line.Append("x y", true);
  line.Append(")z");
  size_t off = 0;
  std::vector<std::string> words;
  std::vector<bool> lits;
  // Six words and one more call, which shows that the end of the line gives an empty word.
  for (int i = 0; i < 7; ++i) {
    bool lit = false;
    words.push_back(GetSymb(gd.get(), line, &off, &lit));
    lits.push_back(lit);
  }
  // An unset symbol keeps its written form, $NONE, whereas GetParamTab treats one as absent. The
  // literal "x y" stays one word despite its blank.
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b c", "sv", "$NONE", "x y", "z", ""}));
  EXPECT_EQ(lits, (std::vector<bool>{false, false, false, false, true, false, false}));
}

}  // namespace

namespace {

// Random lines built from the syntax's pieces, with literal values that hold the same pieces:
// the engine must neither crash nor read out of bounds (run under the sanitizers), and must end.
TEST(Robustness, RandomLines) {
  const std::vector<std::string> pieces = {
      "$P",   "$Q",      "${P}",   "#IF(",      "#DEFINE ",  "#ECHO(",  "#LEFT(", ")",
      "(",    "'",       "\"",     "`",         ",",         " ",       "$",      "#",
      "{",    "{hl_on}", "%s",     "%h",        "%gh",       "%u",      "%",      "$P(%h)",
      "$Q('", "#DO(T)",  "#DONE",  "#WHILE(P)", "#INCLUDE(", "#GOTO L", "#LAB L", "==",
      "x",    "\\",      "#BREAK", "#NSUB ",    "##",        "$$",      "{{"};
  // The fixed seed makes each run build the same lines. The state carries over from round to
  // round, so changing the pieces or the loop counts changes the later rounds too.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  Box box;
  for (int round = 0; round < 300; ++round) {
    std::string tmpl, p, q;
    for (int line = 0; line < 6; ++line) {
      int n = static_cast<int>(next() % 12);
      for (int k = 0; k < n; ++k) tmpl += pieces[next() % pieces.size()];
      tmpl += "\n";
    }
    for (int k = 0; k < 4; ++k) p += pieces[next() % pieces.size()];
    for (int k = 0; k < 4; ++k) q += pieces[next() % pieces.size()];
    box.Write("main.hts", tmpl);
    box.Write("x.hts", tmpl);
    Captured cap;
    auto gd = MakeContext(box, &cap);
    TabSymbAdd(gd.get(), "HighlightOn", "<b>", 0);
    TabSymbAdd(gd.get(), "P", p, 0, true);
    // P is literal in every round, Q only in the even ones, so the odd rounds also run random
    // pieces as template code through a symbol.
    TabSymbAdd(gd.get(), "Q", q, 0, round % 2 == 0);
    // Only the return code is compared, as random lines have no expected page; the template is
    // printed when a round fails.
    EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0) << tmpl;
  }
}

}  // namespace

namespace {

// The engine's own function table: a literal call is shown, the same text as code runs.
TEST(Literal, EngineFunctionsDoNotRunLiteralCalls) {
  Box box;
  box.Write("main.hts", "$P|#LEFT($P, 4)");
  for (bool literal : {true, false}) {
    Captured cap;
    auto gd = MakeContext(box, &cap);
    gd->functions = &DefaultFceTable();
    TabSymbAdd(gd.get(), "P", "#LEFT(abc, 1)", 0, literal);
    EXPECT_EQ(GeneratePage(gd.get(), "main.hts"), 0);
    // As data, P is shown whole and LEFT takes its first four bytes, "#LEF". As code, P first
    // becomes a, and LEFT of that is again a.
    EXPECT_EQ(cap.out, literal ? "#LEFT(abc, 1)|#LEF\n" : "a|a\n");
  }
}

}  // namespace

}  // namespace zr::tmpl
