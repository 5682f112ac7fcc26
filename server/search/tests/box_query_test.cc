// SPDX-License-Identifier: GPL-3.0-or-later
// The search box's words and the engine query each becomes, and where each fault is named.
#include "zrsearch/box_query.h"

#include <gtest/gtest.h>

namespace zr {
namespace {

// Each row goes through TranslateBoxWords alone and must come back without a fault. An empty query
// is not a fault: blank input, "()" and a lone collection prefix all give ok with "", so a caller
// must look at ok and not at whether query is empty.
TEST(BoxQueryTest, EachFormBecomesItsEngineQuery) {
  // Plain words join with <AND>. Left-out terms are gathered from wherever they stand and joined
  // with <OR> behind a single <NOT>, so "a -b -c d" becomes "(a <AND> d) <NOT> (b <OR> c)". With
  // nothing positive beside them, the <NOT> stands alone.
  struct Case {
    const char* words;
    // Date spans include their first day and stop before the day after their last, so
    // "date:2020..2022" ends with Date < 2023-01-01 and "date:2021-12" rolls over into the next
    // year. Size ranges include both ends. Size units are powers of 1024 and may take a fraction:
    // 1.5m is 1.5 * 1048576 = 1572864.
    const char* query;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"libffi", "libffi"},
      {"libffi closure", "libffi <AND> closure"},
      // Operators in capitals; in lower case they are words.
      {"libffi OR closure", "(libffi) <OR> (closure)"},
      {"libffi or closure", "libffi <AND> or <AND> closure"},
      {"a AND b", "a <AND> b"},
      {"a b OR c", "(a <AND> b) <OR> (c)"},
      {"a NOT b", "(a) <NOT> (b)"},
      {"NOT b", "<NOT> (b)"},
      // Leaving out: words, phrases, groups; a "-" inside a word is part of it.
      {"a -b", "(a) <NOT> (b)"},
      {"a -b -c d", "(a <AND> d) <NOT> (b <OR> c)"},
      {"-b", "<NOT> (b)"},
      {"a -\"b c\"", "(a) <NOT> (\"b c\")"},
      {"a -(b OR c)", "(a) <NOT> (((b) <OR> (c)))"},
      {"x-ray", "x-ray"},
      {"a - b", "a <AND> - <AND> b"},
      {"a OR -b", "(a) <OR> (<NOT> (b))"},
      // Phrases and groups.
      {"\"annual report\"", "\"annual report\""},
      {"\"say \\ it\"", "\"say \\\\ it\""},
      {"(a OR b) c", "((a) <OR> (b)) <AND> c"},
      {"((a))", "((a))"},
      {"a \"\" b", "a <AND> b"},
      {"()", ""},
      // Wildcards stay wildcards; the language's own syntax characters are words.
      {"budg*", "budg*"},
      {"?olor", "?olor"},
      {"don't", "don\\'t"},
      {"a=b <x", "a\\=b <AND> \\<x"},
      {"one,two", "(one <AND> two)"},
      {"end,", "end"},
      {"http://example.org", "http://example.org"},
      {"unknown:thing", "unknown:thing"},
      // Prefixes.
      {"title:budget", "(Title <CONTAINS> budget)"},
      {"Title:\"annual report\"", "(Title <CONTAINS> \"annual report\")"},
      {"title:budg*", "(Title <CONTAINS> budg*)"},
      {"ext:pdf", "(FileExtension = \"pdf\")"},
      {"ext:.PDF", "(FileExtension = \"PDF\")"},
      {"ext:pdf,doc", "((FileExtension = \"pdf\") <OR> (FileExtension = \"doc\"))"},
      {"type:txt", "(FileExtension = \"txt\")"},
      {"dir:/home/ann/Reports", "(VdkVgwKey <STARTS> \"/home/ann/Reports/\")"},
      {"dir:/home/ann/Reports/", "(VdkVgwKey <STARTS> \"/home/ann/Reports/\")"},
      {"dir:\"/home/ann/My Files\"", "(VdkVgwKey <STARTS> \"/home/ann/My Files/\")"},
      {"dir:/", "(VdkVgwKey <STARTS> \"/\")"},
      {"from:ann", "(KOLGW_SENDER <CONTAINS> ann)"},
      {"from:\"Ann Smith\"", "(KOLGW_SENDER <CONTAINS> \"Ann Smith\")"},
      {"from:ann@example.org", "(KOLGW_SENDER <CONTAINS> ann@example.org)"},
      {"date:2021", "((Date >= 2021-01-01) <AND> (Date < 2022-01-01))"},
      {"date:2021-03", "((Date >= 2021-03-01) <AND> (Date < 2021-04-01))"},
      {"date:2021-12", "((Date >= 2021-12-01) <AND> (Date < 2022-01-01))"},
      {"date:2024-02-29", "((Date >= 2024-02-29) <AND> (Date < 2024-03-01))"},
      {"date:2021-3-5", "((Date >= 2021-03-05) <AND> (Date < 2021-03-06))"},
      {"date:2020..2022", "((Date >= 2020-01-01) <AND> (Date < 2023-01-01))"},
      {"date:2020-06..2020-06", "((Date >= 2020-06-01) <AND> (Date < 2020-07-01))"},
      {"date:2020..", "(Date >= 2020-01-01)"},
      {"date:..2020-06-30", "(Date < 2020-07-01)"},
      {"size:>1M", "(FileSize > 1048576)"},
      {"size:<10k", "(FileSize < 10240)"},
      {"size:>=2KB", "(FileSize >= 2048)"},
      {"size:<=1.5m", "(FileSize <= 1572864)"},
      {"size:4096", "(FileSize = 4096)"},
      {"size:10k..1M", "((FileSize >= 10240) <AND> (FileSize <= 1048576))"},
      {"-size:>1M x", "(x) <NOT> ((FileSize > 1048576))"},
      {"collection:docs", ""},
      {"collection:docs budget", "budget"},
      {"-collection:mail budget", "budget"},
      // Everything together.
      {"title:budget OR (ext:pdf -draft) date:2020..2021",
       "((Title <CONTAINS> budget)) <OR> ((((FileExtension = \"pdf\")) <NOT> (draft)) <AND> "
       "((Date >= 2020-01-01) <AND> (Date < 2022-01-01)))"},
      // Words in the engine's own language pass unchanged.
      {"libffi <OR> closure", "libffi <OR> closure"},
      {"a <NEAR/5> b", "a <NEAR/5> b"},
      {"Title <CONTAINS> x", "Title <CONTAINS> x"},
  };
  for (const Case& c : cases) {
    BoxQuery q = TranslateBoxWords(c.words);
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every failing row, each
    // labelled with its words.
    EXPECT_TRUE(q.ok) << c.words << ": " << q.error_pos << " " << q.error;
    // The comparison is on exact text. A query that means the same but differs in spacing or in
    // redundant parentheses fails here, so a change in how groups are wrapped means updating many
    // rows.
    EXPECT_EQ(q.query, c.query) << c.words;
  }
  // An operator name in angle brackets marks the words as the engine's own language. Loose "<" and
  // ">" signs around a spaced word do not, as the next check shows.
  EXPECT_TRUE(TranslateBoxWords("a <OR> b").engine_language);
  EXPECT_FALSE(TranslateBoxWords("a < b > c").engine_language);
}

// Collection prefixes leave no trace in the query text. Their names come back in separate lists,
// wanted and excluded, each with a list of positions that runs parallel to it.
TEST(BoxQueryTest, CollectionPrefixesNarrowTheSearch) {
  BoxQuery q = TranslateBoxWords("budget collection:docs -collection:mail collection:\"my notes\"");
  // ASSERT stops the test here, since the fields below mean little once translation has failed.
  ASSERT_TRUE(q.ok) << q.error;
  EXPECT_EQ(q.query, "budget");
  // Names keep the order in which they were typed, and a quoted name loses its quotes.
  EXPECT_EQ(q.collections, (std::vector<std::string>{"docs", "my notes"}));
  // Positions count from 1 and point at the name, not the prefix: "collection:" fills 8 to 18, so
  // docs is at 19. For the quoted name the quote is at 52 and the position is 53, the first letter
  // inside it.
  EXPECT_EQ(q.collection_positions, (std::vector<size_t>{19, 53}));
  EXPECT_EQ(q.excluded_collections, std::vector<std::string>{"mail"});
  // The minus is at 24 and the prefix starts at 25, which puts mail at 36.
  EXPECT_EQ(q.excluded_positions, std::vector<size_t>{36});
}

TEST(BoxQueryTest, FaultsAreNamedWhereTheyAre) {
  struct Case {
    const char* words;
    // Counted from 1. An unclosed quote or group is placed at its opening mark, a missing operand
    // at the operator that lacks it, and a bad date or size at the value after the prefix: in "a
    // date:yesterday" the prefix starts at 3 and the fault is at 8. A prefix with no value is
    // placed at the prefix itself.
    size_t pos;
    // A short fixed word for the sort of fault, which the test matches exactly.
    const char* kind;
  } cases[] = {
      {"a \"b c", 3, "quote"},
      {"title:\"b c", 7, "quote"},
      {"a (b OR c", 3, "paren"},
      {"a -(b", 4, "paren"},
      {"a b)", 4, "close"},
      {"(a) b) c", 6, "close"},
      {"OR a", 1, "operand"},
      {"a OR", 3, "operand"},
      {"a OR OR b", 3, "operand"},
      {"(a OR) b", 4, "operand"},
      {"AND a", 1, "operand"},
      {"a AND", 3, "operand"},
      {"a AND OR b", 3, "operand"},
      {"a NOT", 3, "operand"},
      {"NOT NOT a", 1, "operand"},
      {"a title:", 3, "value"},
      {"ext:", 1, "value"},
      {"ext:,", 1, "value"},
      {"a date:yesterday", 8, "date"},
      {"date:2021-13", 6, "date"},
      {"date:2021-02-30", 6, "date"},
      {"date:21", 6, "date"},
      {"date:..", 6, "date"},
      {"date:2022..2020", 6, "date"},
      {"date:2021-01-01-01", 6, "date"},
      {"size:big", 6, "size"},
      {"size:>", 6, "size"},
      {"size:10q", 6, "size"},
      {"size:1M..10k", 6, "size"},
      {"a to:ann", 3, "to"},
      {"(collection:docs a)", 2, "place"},
      {"a OR collection:docs", 6, "place"},
      {"collection:docs OR a", 1, "place"},
      {"a *", 3, "wildcard"},
      {"a -**", 4, "wildcard"},
      {"a,?", 3, "wildcard"},
  };
  for (const Case& c : cases) {
    BoxQuery q = TranslateBoxWords(c.words);
    EXPECT_FALSE(q.ok) << c.words << " gave " << q.query;
    EXPECT_EQ(q.error_pos, c.pos) << c.words << ": " << q.error;
    EXPECT_EQ(q.error_kind, c.kind) << c.words << ": " << q.error;
    // The message only has to be present, so its wording can change without touching this table.
    EXPECT_FALSE(q.error.empty()) << c.words;
  }
}

// TranslateBoxWords takes a lower-case "or" as a plain word, so CapitalizedOperators supplies the
// whole input rewritten with operators in capitals.
TEST(BoxQueryTest, LowerCaseOperatorsAreOfferedInCapitals) {
  struct Case {
    const char* words;
    // Empty means there is nothing to offer. An operator lacking a word on either side is not
    // offered, and its capital form would be an "operand" fault in TranslateBoxWords, as "a OR"
    // and "OR a" are above.
    const char* offered;
  } cases[] = {
      {"pelican or zebrafish", "pelican OR zebrafish"},
      {"cats and dogs not mice", "cats AND dogs NOT mice"},
      {"or zebrafish", ""},            // nothing before it: a word
      {"pelican or", ""},              // nothing after it
      {"\"war or peace\" novel", ""},  // inside a phrase
      {"pelican OR zebrafish", ""},    // already an operator
      {"orca andes notary", ""},       // words that start like one
  };
  for (const Case& c : cases) EXPECT_EQ(CapitalizedOperators(c.words), c.offered) << c.words;
}

}  // namespace
}  // namespace zr
