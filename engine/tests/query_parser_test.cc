// SPDX-License-Identifier: GPL-3.0-or-later
// The query parser alone: forms and precedence, errors with their position, free text,
// apostrophes and wildcards.
#include <gtest/gtest.h>

#include <string>

#include "query_parser.h"

using zr::engine::query::Describe;
using zr::engine::query::Parse;
using zr::engine::query::ParseFreeText;

namespace zr::engine {
namespace {

// Runs query strings through the parser and compares the resulting tree with its one-line form
// printed by Describe, so a table row needs just two strings and a failure shows both trees.
// Broken queries are checked through the position and message in the parse result. Free text has
// its own entry point with its own rules, and the helpers that split words at apostrophes and
// match wildcards are called directly, without a query. The tests share no state.
TEST(QueryParserTest, FormsAndPrecedence) {
  // The rows fix how tightly operators bind: NEAR before AND, and AND before both OR and the
  // comma. So "a b <NEAR> c" is a AND (b NEAR c), and "a b, c d" accrues two ANDs. Words side by
  // side mean AND. Operator names match in either case. A NOT with nothing on its left subtracts
  // from ALL.
  struct Case {
    const char* query;
    const char* tree;
  } cases[] = {
      {"budget", "stem:budget"},
      {"\"annual budget\"", "word:\"annual budget\""},
      {"'annual budget'", "word:\"annual budget\""},
      {"budg*", "wild:budg*"},
      {"?olor", "wild:?olor"},
      {"a b", "AND(stem:a, stem:b)"},
      {"a, b", "ACCRUE(stem:a, stem:b)"},
      {"a <and> b <OR> c", "OR(AND(stem:a, stem:b), stem:c)"},
      {"a <OR> b c", "OR(stem:a, AND(stem:b, stem:c))"},
      {"a b, c d", "ACCRUE(AND(stem:a, stem:b), AND(stem:c, stem:d))"},
      {"<NOT> a", "NOT(ALL, stem:a)"},
      {"a <NOT> b", "NOT(stem:a, stem:b)"},
      {"a <AND> <NOT> b", "NOT(stem:a, stem:b)"},
      {"a <NEAR> b", "NEAR/10(stem:a, stem:b)"},
      {"a <NEAR/5> b <near/5> c", "NEAR/5(stem:a, stem:b, stem:c)"},
      {"a <PHRASE> b", "word:\"a b\""},
      {"a b <NEAR> c", "AND(stem:a, NEAR/10(stem:b, stem:c))"},
      {"<WORD> Budget", "word:Budget"},
      {"<CASE> Budget", "case:Budget"},
      {"<STEM> budget", "stem:budget"},
      {"<WILDCARD> 'bud*et'", "wild:bud*et"},
      {"Title <CONTAINS> budget report", "Title CONTAINS(stem:budget, stem:report)"},
      {"Title <CONTAINS> budget <OR> x", "OR(Title CONTAINS(stem:budget), stem:x)"},
      {"Folder <STARTS> /home/ann/Reports", "Folder STARTS [/home/ann/Reports]"},
      {"DisplayName <MATCHES> 'report-??.pdf'", "DisplayName MATCHES [report-??.pdf]"},
      {"FileExtension = doc", "FileExtension = [doc]"},
      {"(FileExtension=doc)<OR>(FileExtension=pdf)",
       "OR(FileExtension = [doc], FileExtension = [pdf])"},
      {"Size >= 10 <AND> Size<20", "AND(Size >= [10], Size < [20])"},
      {"Date != 2002-03-05", "Date != [2002-03-05]"},
      {"(a <OR> b) c", "AND(OR(stem:a, stem:b), stem:c)"},
      {"<AND>(a, b, c)", "AND(stem:a, stem:b, stem:c)"},
      {"<OR>(a b, c)", "OR(AND(stem:a, stem:b), stem:c)"},
      {"<NEAR/3>(a, b)", "NEAR/3(stem:a, stem:b)"},
      {"a\\,b", "stem:a,b"},
      {"a\\<NOT\\> b", "AND(stem:a<NOT>, stem:b)"},
      {"\"say \\\"hi\\\"\"", "word:\"say \"hi\"\""},
      {"((x)<AND>(Title <CONTAINS> y)<AND>((FileExtension=doc)<OR>(FileExtension=pdf)))",
       "AND(stem:x, Title CONTAINS(stem:y), OR(FileExtension = [doc], FileExtension = [pdf]))"},
      {"", "ALL"},
      {"   ", "ALL"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.query, false);
    // Stops the test here, because the root of a failed parse is not a tree worth describing.
    ASSERT_TRUE(r.ok) << c.query << ": " << r.error << " at " << r.error_pos;
    EXPECT_EQ(Describe(r.root), c.tree) << c.query;
  }
  // With the second argument true, a plain word becomes a case: term instead of stem:, and so does
  // a quoted phrase, which otherwise gives word:.
  auto r = Parse("Budget \"Annual Report\"", true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Describe(r.root), "AND(case:Budget, case:\"Annual Report\")");
}

TEST(QueryParserTest, ErrorsNameThePosition) {
  struct Case {
    const char* query;
    // Positions count from 1. An error at the end of the query points one past its last character:
    // "(a b" has 4 characters and reports 5. An unclosed quote is reported at the quote that opens
    // it.
    size_t pos;
    const char* expected;  // part of the message
  } cases[] = {
      {"(a b", 5, "\")\""},
      {"a b)", 4, "\")\""},
      {"a <AND>", 8, "expected a word"},
      {"<OR> a", 1, "expected a word"},
      {"a <FOO> b", 3, "unknown operator <FOO>"},
      {"\"open phrase", 1, "closing \""},
      {"a <NEAR> (b c)", 10, "expected a word or phrase"},
      {"= doc", 1, "field name"},
      {"Title <CONTAINS>", 17, "words after <CONTAINS>"},
      {"FileExtension =", 16, "value"},
      {"<AND>(a, b", 11, "\",\" or \")\""},
      {"a, , b", 4, "expected a word"},
      {"<WORD> (a)", 8, "expected a word after <WORD>"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.query, false);
    ASSERT_FALSE(r.ok) << c.query << " parsed as " << Describe(r.root);
    EXPECT_EQ(r.error_pos, c.pos) << c.query << ": " << r.error;
    // Just a part of the message is compared, so the wording around it may change freely.
    EXPECT_NE(r.error.find(c.expected), std::string::npos) << c.query << ": " << r.error;
  }
  // Five thousand open brackets must come back as an error. A parser that calls itself for each
  // bracket needs a bound on depth to return at all.
  std::string deep(5000, '(');
  EXPECT_FALSE(Parse(deep + "a", false).ok);
}

TEST(QueryParserTest, FreeTextAccruesWordsWithoutStopWords) {
  // Free text joins what is left after removing the stop words with ACCRUE, not AND, so the words
  // add up rather than all being required.
  EXPECT_EQ(Describe(ParseFreeText("the annual budget of the city", "english").root),
            "ACCRUE(stem:annual, stem:budget, stem:city)");
  // Operators have no force in free text: <AND> leaves no trace in the tree, while quotes still
  // make a phrase.
  EXPECT_EQ(Describe(ParseFreeText("budget <AND> \"annual report\"", "english").root),
            "ACCRUE(stem:budget, word:\"annual report\")");
  // If every word is a stop word they are all kept, since dropping them would leave nothing to
  // search for.
  EXPECT_EQ(Describe(ParseFreeText("the of", "english").root), "ACCRUE(stem:the, stem:of)");
  EXPECT_EQ(Describe(ParseFreeText("", "english").root), "ALL");
}

TEST(QueryParserTest, ApostropheParts) {
  using zr::engine::query::ApostropheParts;
  using Parts = std::vector<std::string>;
  struct Case {
    const char* word;
    // An empty list means the word is not split. An elided article or the like is dropped and the
    // rest is returned. When that rest holds an apostrophe itself, it comes first whole and then
    // in pieces, as with "l'aujourd'hui". Other words give all their pieces.
    Parts parts;
  } cases[] = {
      {"l'utilisateur", {"utilisateur"}},
      {"d'argent", {"argent"}},
      {"qu'il", {"il"}},
      {"jusqu'ici", {"ici"}},
      {"dell'acqua", {"acqua"}},
      {"all'inizio", {"inizio"}},
      {"nell'anno", {"anno"}},
      {"sull'isola", {"isola"}},
      {"un'amica", {"amica"}},
      {"l'aujourd'hui", {"aujourd'hui", "aujourd", "hui"}},
      {"don't", {}},
      {"it's", {}},
      {"we'll", {}},
      {"they're", {}},
      {"bigendian'ing", {"bigendian", "ing"}},
      {"rock'n'roll", {"rock", "n", "roll"}},
      {"o'brien", {"o", "brien"}},
      {"l'", {}},
      {"plain", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ApostropheParts(c.word), c.parts) << c.word;
}

TEST(QueryParserTest, Wildcards) {
  using zr::engine::query::WildcardMatch;
  EXPECT_TRUE(WildcardMatch("budg*", "budget"));
  EXPECT_TRUE(WildcardMatch("?olor", "color"));
  // The ? takes exactly one character, "c", which leaves "olor" to match "olour" and fails at the
  // "u".
  EXPECT_FALSE(WildcardMatch("?olor", "colour"));
  EXPECT_TRUE(WildcardMatch("col*r", "colour"));
  EXPECT_TRUE(WildcardMatch("?a",
                            "\xc5\xbe"
                            "a"));  // one UTF-8 character
  // A backslash makes the star an ordinary character, so "ab" on the next line must not match.
  EXPECT_TRUE(WildcardMatch("a\\*", "a*"));
  EXPECT_FALSE(WildcardMatch("a\\*", "ab"));
  // Forty stars against 5000 letters with no "b": a matcher that tries every way to share the
  // letters among the stars would not finish.
  EXPECT_FALSE(WildcardMatch(std::string(40, '*') + "b", std::string(5000, 'a')));
}

}  // namespace
}  // namespace zr::engine
