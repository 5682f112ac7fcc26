// SPDX-License-Identifier: GPL-3.0-or-later
// Searches through the C API: the query language on a small collection with known answers,
// counts against a brute-force scan, result fields, highlights, document streams, paging while
// another handle indexes, several collections and tcp:// shards.
#include <sys/resource.h>

#include "search_fixture.h"

using namespace zr::test;

namespace zr::engine {
namespace {

// Runs searches on small collections whose answers are known and compares file names, counts,
// field values and marked text. Many tests hold a table of queries with the full set of expected
// hits, which a loop searches and checks, so changing a fixture text, title or date can shift
// answers in several tests. Later tests open a second handle on the same folder to write while a
// search stays open, or mix collections in one search. The last two lower the process's open-file
// limit and expect a busy status. Error cases check both the status and the last message.
TEST_F(SearchTest, EachOperatorOnKnownAnswers) {
  VdkCollection c = Fixture();
  // The sets are complete, so an extra hit fails like a missing one. In d.txt, Smith is the fourth
  // word after budget, so NEAR/4 matches in either order and NEAR/3 does not. The texts of b.txt,
  // d.txt, c.doc and f.txt have 39, 59, 63 and 73 bytes, which decides the FileSize cases.
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"budget", {"a.txt", "b.txt", "c.doc", "d.txt"}},  // stems: Budgets
      {"<WORD> budget", {"a.txt", "c.doc", "d.txt"}},
      {"<CASE> Budget", {"a.txt", "c.doc"}},  // title "Annual Budget Report" and the text
      {"<CASE> london", {"e.pdf"}},
      {"<CASE> London", {"d.txt"}},
      {"\"annual budget\"", {"a.txt"}},
      {"'budget report'", {"a.txt"}},
      {"annual <PHRASE> budget", {"a.txt"}},
      {"budg*", {"a.txt", "b.txt", "c.doc", "d.txt"}},
      {"?olor", {"c.doc"}},
      {"col*r", {"c.doc"}},
      {"<WILDCARD> 'bud*ts'", {"b.txt"}},
      {"budget report", {"a.txt", "b.txt"}},
      {"budget <AND> report", {"a.txt", "b.txt"}},
      {"london <OR> colour", {"c.doc", "d.txt", "e.pdf"}},
      {"london, colour", {"c.doc", "d.txt", "e.pdf"}},
      {"london <ACCRUE> colour", {"c.doc", "d.txt", "e.pdf"}},
      {"budget <NOT> annual", {"c.doc", "d.txt"}},
      {"<NOT> budget", {"e.pdf", "f.txt"}},
      {"budget <NEAR/1> written", {"d.txt"}},
      {"budget <NEAR/4> smith", {"d.txt"}},
      {"budget <NEAR/3> smith", {}},
      {"smith <NEAR/4> budget", {"d.txt"}},
      {"annual <NEAR> report", {"a.txt", "b.txt"}},
      {"e-mail", {"d.txt"}},
      {"Title <CONTAINS> budget report", {"a.txt"}},
      {"Title <CONTAINS> weather", {"e.pdf"}},
      {"DisplayName <CONTAINS> ann", {"d.txt"}},
      {"Title <STARTS> mail", {"d.txt"}},
      {"Title <ENDS> REPORT", {"a.txt"}},
      {"Title <SUBSTRING> from", {"d.txt"}},
      {"Title <MATCHES> 'cut?'", {"b.txt"}},
      {"FileExtension = doc", {"c.doc"}},
      {"FileExtension = DOC", {"c.doc"}},
      {"FileExtension != txt", {"c.doc", "e.pdf"}},
      {"(FileExtension=doc)<OR>(FileExtension=pdf)", {"c.doc", "e.pdf"}},
      {"FileExtension <STARTS> p", {"e.pdf"}},
      {"Date = 2002-03-05", {"a.txt", "e.pdf"}},
      {"Date = 05/03/2002", {"a.txt", "e.pdf"}},  // day/month/year: the session's input order
      {"Date < 2002-03-05", {"c.doc", "f.txt"}},
      {"Date <= 2002-03-05", {"a.txt", "c.doc", "e.pdf", "f.txt"}},
      {"Date > 2002-03-05", {"b.txt", "d.txt"}},
      {"Date >= 2002-03-06", {"b.txt", "d.txt"}},
      {"FileSize > 60", {"c.doc", "f.txt"}},
      {"FileSize <= 41", {"b.txt"}},
      {"budget <AND> (FileExtension = doc)", {"c.doc"}},
      {"<AND>(budget, report, annual)", {"a.txt", "b.txt"}},
      {"<OR>(colour, weather)", {"c.doc", "e.pdf"}},
      {"((annual)<AND>(Title <CONTAINS> budget)<AND>((FileExtension=txt)<OR>(FileExtension=pdf)))",
       {"a.txt"}},
      {"nonexistentword", {}},
      {"Nosuchfield = x", {}},
      {"report <NOT> (FileExtension = pdf)", {"a.txt", "b.txt"}},
  };
  for (const Case& k : cases) {
    VdkSearch s = MustSearch({c}, k.query);
    // Skips only this query, so the rest of the table is still tried.
    if (s == nullptr) continue;
    EXPECT_EQ(NameSet(s), k.hits) << k.query;
    // The set would hide a document returned twice; the count shows it.
    EXPECT_EQ(Info(s).retrieved, k.hits.size()) << k.query;
  }
}

// Builds its own word index of the fixture with a simple splitter and asks the engine for each
// word. Any character that is not a letter or digit ends a word, so "e-mail" gives "e" and "mail",
// and both must be found.
TEST_F(SearchTest, CountsAgreeWithABruteForceScan) {
  VdkCollection c = Fixture();
  // Every word of the fixture (text and title) searched with <WORD>: the documents holding it.
  std::map<std::string, NameSetT> expected;
  for (const FixtureDoc& d : kDocs) {
    // The space keeps the last word of the text from joining the first word of the title.
    std::string all = std::string(d.text) + " " + d.title;
    std::string word;
    // Runs one step past the end, where a space is assumed. Without it the last word of each
    // title, such as "Figures", would not be stored.
    for (size_t i = 0; i <= all.size(); ++i) {
      char ch = i < all.size() ? all[i] : ' ';
      // The cast is needed because isalnum is undefined for negative char values.
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      } else if (!word.empty()) {
        expected[word].insert(d.name);
        word.clear();
      }
    }
  }
  // Makes sure the splitter found a real vocabulary; with an empty map the loop below would check
  // nothing.
  ASSERT_GT(expected.size(), 40u);
  for (const auto& [word, docs] : expected) {
    VdkSearch s = MustSearch({c}, "<WORD> " + word);
    ASSERT_NE(s, nullptr);
    VdkSearchInfoRec info = Info(s);
    EXPECT_EQ(info.retrieved, docs.size()) << word;
    // Without a minimum score nothing is cut, so merged equals retrieved. Processed counts the
    // documents searched, here all six, whatever the word.
    EXPECT_EQ(info.merged, docs.size()) << word;
    EXPECT_EQ(info.processed, std::size(kDocs)) << word;
    EXPECT_EQ(NameSet(s), docs) << word;
  }
}

TEST_F(SearchTest, ParserChoicesAndSyntaxErrors) {
  VdkCollection c = Fixture();
  SearchOptions o;
  o.query = "the budget <AND> London";  // free text: operators are words, "the" a stop word
  o.parser = VdkParser_FreeText;
  VdkSearch s = nullptr;
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_EQ(NameSet(s), (NameSetT{"a.txt", "b.txt", "c.doc", "d.txt", "e.pdf"}));
  // The set alone would not show ranking, so the order is checked on its own.
  EXPECT_EQ(Names(s)[0], "d.txt");  // holds both words: ranked first

  VdkParserArgRec pa{};
  pa.size = sizeof pa;
  pa.version = VDK_VERSION;
  pa.reserved1 = -1;
  // Plain words of a query go through this operator instead of the default stemmed search. The
  // table shows the effect: "london" and "London" find different documents, and phrases heed case
  // too.
  pa.operatorText = "<WORD>";
  pa.reserved2 = 11;
  VdkParser parser = nullptr;
  ASSERT_EQ(VdkParserNew(session_, &pa, &parser), VdkSuccess);
  // The search options carry either a built-in parser number or a parser handle in the same
  // integer field, so the handle is cast. The parser must exist while searches are started with
  // it.
  o.parser = reinterpret_cast<intptr_t>(parser);
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"london", {"e.pdf"}},
      {"London", {"d.txt"}},
      {"budget", {"a.txt", "d.txt"}},  // no stems, and c.doc has "Budget" only
      {"Budget", {"a.txt", "c.doc"}},
      {"\"the Finance department\"", {"a.txt"}},
      {"\"the finance department\"", {}},
  };
  for (const Case& k : cases) {
    o.query = k.query;
    s = nullptr;
    ASSERT_EQ(Search({c}, o, &s), VdkSuccess) << k.query;
    EXPECT_EQ(NameSet(s), k.hits) << k.query;
  }
  // The searches made with this parser are still open and are freed later, in TearDown.
  EXPECT_EQ(VdkParserFree(parser), VdkSuccess);
  // An unknown operator is refused when the parser is created, not at the first search.
  pa.operatorText = "<BOGUS>";
  EXPECT_EQ(VdkParserNew(session_, &pa, &parser), VdkError_InvalidArgs);

  // A fresh record also drops the handle of the freed parser, which the old options still hold.
  o = SearchOptions{};
  // The text has 20 characters and the closing bracket is missing at its end, so the error is
  // reported at position 21, counted from 1.
  o.query = "budget <AND> (report";
  s = nullptr;
  EXPECT_EQ(Search({c}, o, &s), VdkError_QuerySyntax);
  EXPECT_EQ(s, nullptr);
  EXPECT_NE(LastMessage().find("position 21"), std::string::npos) << LastMessage();
  EXPECT_NE(LastMessage().find("expected \")\""), std::string::npos) << LastMessage();
  // A value that cannot be read as a date is a syntax error, not a query with no hits.
  o.query = "Date = yesterday";
  EXPECT_EQ(Search({c}, o, &s), VdkError_QuerySyntax);
  EXPECT_NE(LastMessage().find("not a date"), std::string::npos) << LastMessage();
  o.query = "budget";
  // The main query is valid here, so the message has to say that the source query is the broken
  // one.
  o.source = "Title <CONTAINS> (";
  EXPECT_EQ(Search({c}, o, &s), VdkError_QuerySyntax);
  EXPECT_NE(LastMessage().find("source query"), std::string::npos) << LastMessage();
}

TEST_F(SearchTest, RestrictionsSortAndEmptyLists) {
  VdkCollection c = Fixture();
  VdkSearch s = nullptr;
  SearchOptions o;
  // The source query restricts without changing the ranking.
  o.query = "budget";
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  // Taken with the scores, so that the restricted search can be compared row by row in both order
  // and score.
  auto unrestricted = Read(s, 0, 10, {"VdkVgwKey", "Score"});
  o.source = "FileExtension = txt";
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  auto restricted = Read(s, 0, 10, {"VdkVgwKey", "Score"});
  std::vector<std::vector<std::string>> txt_only;
  for (auto& row : unrestricted) {
    // The length check comes first because size() - 4 would wrap around for a shorter name.
    if (row[0].size() > 4 && row[0].substr(row[0].size() - 4) == ".txt") txt_only.push_back(row);
  }
  EXPECT_EQ(restricted, txt_only);
  // Of the four documents that match budget, a.txt, b.txt and d.txt have the extension txt; c.doc
  // falls away.
  EXPECT_EQ(restricted.size(), 3u);

  // Keys of kind 1.
  o = SearchOptions{};
  o.has_query = false;
  // The keys alone select the documents. One that names no document is passed over without an
  // error.
  o.keys = {Doc("b.txt"), Doc("f.txt"), Doc("missing.txt")};
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_EQ(NameSet(s), (NameSetT{"b.txt", "f.txt"}));

  // No query: every document, each scored 100, newest first.
  o = SearchOptions{};
  o.has_query = false;
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_EQ(Info(s).retrieved, std::size(kDocs));
  auto rows = Read(s, 0, 10, {"VdkVgwKey", "Score"});
  ASSERT_EQ(rows.size(), std::size(kDocs));
  EXPECT_EQ(fs::path(rows[0][0]).filename(), "d.txt");
  // The dates run from 2003 for d.txt down to 1999 for f.txt, so these two are the first and the
  // last of the six rows.
  EXPECT_EQ(fs::path(rows[5][0]).filename(), "f.txt");
  for (auto& r : rows) EXPECT_EQ(r[1], "100");

  // An empty collection list searches nothing.
  ASSERT_EQ(Search({}, o, &s), VdkSuccess);
  EXPECT_EQ(Info(s).retrieved, 0u);
  EXPECT_TRUE(Read(s, 0, 10, {"VdkVgwKey"}).empty());

  // Sort orders.
  o.sort = "FileSize asc";
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  auto sizes = Read(s, 0, 10, {"FileSize"});
  for (size_t i = 1; i < sizes.size(); ++i) {
    // Field values are texts. Compared as text, "100" would come before "59", so they are turned
    // into numbers.
    EXPECT_LE(std::stol(sizes[i - 1][0]), std::stol(sizes[i][0]));
  }
  // Two documents share the date 2002-03-05. The second sort field puts a.txt, "Annual Budget
  // Report", before e.pdf, "Weather".
  o.sort = "date desc, title";
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_EQ(Names(s),
            (std::vector<std::string>{"d.txt", "b.txt", "a.txt", "e.pdf", "c.doc", "f.txt"}));
  // A sort field that does not exist is an argument error, not a search in some default order.
  o.sort = "nosuchfield";
  EXPECT_EQ(Search({c}, o, &s), VdkError_InvalidArgs);

  // Minimum score: merged counts the matches before the cut.
  o = SearchOptions{};
  o.query = "budget, report, annual";
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  auto scored = Read(s, 0, 10, {"Score"});
  ASSERT_GE(scored.size(), 3u);
  // The score of the second row serves as the limit, so the cut follows the real scores instead of
  // a fixed number.
  int cut = std::stoi(scored[1][0]);
  size_t above = 0;
  // Counts with "at least", so hits that tie with the limit stay in, as the search is expected to
  // do.
  for (auto& r : scored) above += std::stoi(r[0]) >= cut;
  o.min_score = cut;
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  VdkSearchInfoRec info = Info(s);
  EXPECT_EQ(info.merged, scored.size());
  EXPECT_EQ(info.retrieved, above);
  for (auto& r : Read(s, 0, 10, {"Score"})) EXPECT_GE(std::stoi(r[0]), cut);

  // The best hit scores 100, which a minimum of 100 keeps; no hit reaches a higher one.
  o.min_score = 100;
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_GE(Info(s).retrieved, 1u);
  for (int minimum : {101, 1000}) {
    o.min_score = minimum;
    ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
    info = Info(s);
    EXPECT_EQ(info.retrieved, 0u) << minimum;
    EXPECT_EQ(info.merged, scored.size()) << minimum;
    EXPECT_TRUE(Read(s, 0, 10, {"Score"}).empty()) << minimum;
  }
}

TEST_F(SearchTest, FieldsMapsAndHighlights) {
  VdkCollection c = Fixture();
  VdkSearch s = MustSearch({c}, "\"annual budget\" <OR> finance");
  ASSERT_NE(s, nullptr);
  // Field names match in any case. An unknown name reads as an empty value and does not fail the
  // batch, and Size gives the same number as FileSize.
  auto rows = Read(s, 0, 5,
                   {"vdkvgwkey", "Title", "date", "FileSize", "FileExtension", "score", "Snippet",
                    "NoSuchField", "Size"});
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r[0], Doc("a.txt"));
  EXPECT_EQ(r[1], "Annual Budget Report");
  EXPECT_EQ(r[2], "05.03.2002");  // the session's date picture
  EXPECT_EQ(r[3], std::to_string(std::strlen(kDocs[0].text)));
  EXPECT_EQ(r[4], "txt");
  EXPECT_GT(std::stoi(r[5]), 0);
  EXPECT_LE(std::stoi(r[5]), 100);
  EXPECT_EQ(r[6],
            "The {hl_on}annual budget{hl_of} report for the {hl_on}Finance{hl_of} department.");
  EXPECT_EQ(r[7], "");
  EXPECT_EQ(r[8], std::to_string(std::strlen(kDocs[0].text)));

  VdkDocId id = 0;
  int32_t score = -1;
  ASSERT_EQ(VdkSearchNthToDocId(s, 0, &id, &score), VdkSuccess);
  EXPECT_EQ(score, std::stoi(r[5]));
  // There is one hit, at position 0, so position 1 is the first one past the end.
  EXPECT_EQ(VdkSearchNthToDocId(s, 1, &id, nullptr), VdkError_NoSuchHit);
  // Fetched again so that the id used below does not depend on what the failed call left in it.
  ASSERT_EQ(VdkSearchNthToDocId(s, 0, &id, nullptr), VdkSuccess);
  VdkDocMapArgRec ma{};
  ma.size = sizeof ma;
  ma.version = VDK_VERSION;
  ma.docId = id;
  VdkDocMapRec* map = nullptr;
  ASSERT_EQ(VdkDocMap(session_, &ma, &map), VdkSuccess);
  // The map names the same collection handle that was searched, so a caller can compare handles
  // directly.
  EXPECT_EQ(map->collection, c);
  EXPECT_EQ(std::string(map->key), Doc("a.txt"));
  (void)VdkDocMapFree(map);
  // An invented id, with 9999 in the upper 32 bits and 1 in the lower, that belongs to no document
  // here.
  ma.docId = (static_cast<uint64_t>(9999) << 32) | 1;
  EXPECT_EQ(VdkDocMap(session_, &ma, &map), VdkError_NoSuchDoc);

  VdkHighlightArgRec ha{};
  ha.size = sizeof ha;
  ha.version = VDK_VERSION;
  ha.reserved = 3;
  ha.search = s;
  ha.position = 0;
  VdkHighlightRec* h = nullptr;
  ASSERT_EQ(VdkHighlightRead(session_, &ha, &h), VdkSuccess);
  std::vector<std::string> terms;
  // The terms form a linked list owned by the record, so they are copied out before it is freed.
  for (VdkTermNode* n = h->terms; n != nullptr; n = n->next) terms.push_back(n->term);
  // A phrase counts as one term, and the spelling is the document's: the query says "finance", the
  // term is "Finance".
  EXPECT_EQ(terms, (std::vector<std::string>{"annual budget", "Finance"}));
  (void)VdkHighlightFree(h);
  ha.position = 3;
  EXPECT_EQ(VdkHighlightRead(session_, &ha, &h), VdkError_NoSuchHit);

  // A snippet of a long text shows the passage around the hits.
  std::string long_text;
  // This puts 200 * 19 = 3800 bytes in front of the needle, so a snippet taken from the start of
  // the text would miss it.
  for (int i = 0; i < 200; ++i) long_text += "filler words here. ";
  long_text += "The needle sits in the haystack. ";
  for (int i = 0; i < 200; ++i) long_text += "more filler. ";
  // Borrows the buffer of long_text, which must not change before Add returns.
  FixtureDoc big{"big.txt", "Big", "txt", "2004-01-01", long_text.c_str()};
  Add(c, {big});
  s = MustSearch({c}, "needle");
  rows = Read(s, 0, 1, {"Snippet"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0].find("{hl_on}needle{hl_of} sits in the haystack"), std::string::npos)
      << rows[0][0];
  // The leading dots show that text was left out before the passage. The length limit below makes
  // sure that only a passage of the roughly 6400 bytes comes back.
  EXPECT_EQ(rows[0][0].substr(0, 4), "... ");
  EXPECT_LT(rows[0][0].size(), 300u);
}

TEST_F(SearchTest, DocumentStreams) {
  VdkCollection c = Fixture();
  VdkSearch s = MustSearch({c}, "\"annual budget\" <OR> finance <OR> (for <NEAR/3> department)");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(Names(s)[0], "a.txt");
  // The text mode returns the document unchanged, without markers, even though the search has hits
  // in it.
  EXPECT_EQ(Stream(s, 0, VdkStream_Text), kDocs[0].text);
  // The phrase and the proximity match are marked as a whole (the latter holds "Finance").
  EXPECT_EQ(Stream(s, 0, VdkStream_Hits),
            "The {hl_on}annual budget{hl_of} report {hl_on}for the Finance department{hl_of}.");
  s = MustSearch({c}, "budget <NOT> annual");
  auto names = Names(s);
  // Both c.doc and d.txt match and their order is not fixed here, so the position is looked up. If
  // d.txt were missing, the position would lie past the last hit and the stream would fail to
  // open.
  size_t d = std::find(names.begin(), names.end(), "d.txt") - names.begin();
  EXPECT_EQ(Stream(s, static_cast<uint32_t>(d), VdkStream_Hits),
            "An e-mail about the {hl_on}budget{hl_of}, written by Ann Smith in London.");
  // Stems match in the text too; mode 8 of a document that is no PDF has no data.
  s = MustSearch({c}, "budget <AND> cut");
  ASSERT_EQ(Names(s), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(Stream(s, 0, VdkStream_Hits),
            "{hl_on}Budgets{hl_of} were {hl_on}cut{hl_of}. The report is annual.");
  EXPECT_EQ(Stream(s, 0, VdkStream_PdfHits), "");

  // Chunks hold at most 64 KiB of text.
  std::string big;
  while (big.size() < 300000) big += "lorem ipsum dolor sit amet. ";
  // Borrows big, which is complete by now; the loop above stopped at 10715 * 28 = 300020 bytes.
  FixtureDoc doc{"big.txt", "Big", "txt", "2004-01-01", big.c_str()};
  Add(c, {doc});
  s = MustSearch({c}, "lorem");
  // Must start at 0, because Stream only raises it.
  size_t max_chunk = 0;
  EXPECT_EQ(Stream(s, 0, VdkStream_Text, &max_chunk), big);
  EXPECT_LE(max_chunk, 65536u);
  // The lower bound rules out a stream cut into tiny pieces. At 64 KiB at most, the text needs at
  // least five chunks.
  EXPECT_GT(max_chunk, 30000u);

  VdkStreamNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.search = s;
  // Only one document holds the word, so position 5 has no hit. Below, the position is valid again
  // and the mode alone is refused.
  a.position = 5;
  VdkDocStream stream = nullptr;
  EXPECT_EQ(VdkDocStreamNew(session_, &a, &stream), VdkError_NoSuchHit);
  a.position = 0;
  a.mode = 4;
  EXPECT_EQ(VdkDocStreamNew(session_, &a, &stream), VdkError_InvalidArgs);
}

// Elided articles and prepositions (French, Italian; straight and typographic apostrophes): the
// word after them is found on its own, the whole form too; English contractions stay whole.
TEST_F(SearchTest, WordsAfterAnElisionAreFound) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  Add(c, {{"fr1.txt", "Guide de l'utilisateur", "txt", "2002-03-05",
           "Le manuel de l'utilisateur final parle d'argent."},
          {"fr2.txt", "Notes", "txt", "2002-03-05", "Il n’y a pas d’argent pour l’utilisateur."},
          {"fr3.txt", "Sans article", "txt", "2002-03-05", "Chaque utilisateur compte."},
          {"it1.txt", "Acqua", "txt", "2002-03-05",
           "La qualit\xc3\xa0 dell'acqua all’inizio dell'anno con un'amica."},
          {"en1.txt", "English", "txt", "2002-03-05", "Don't panic, it's bigendian'ing time."}});
  // Straight and typographic apostrophes find each other: either spelling of l'utilisateur matches
  // both fr1.txt and fr2.txt. NEAR/1 holds between "pour" and "utilisateur" although an elided
  // article stands between them. "don" finds nothing, because "Don't" is not split.
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"utilisateur", {"fr1.txt", "fr2.txt", "fr3.txt"}},
      {"<WORD> utilisateur", {"fr1.txt", "fr2.txt", "fr3.txt"}},
      {"utilisat*", {"fr1.txt", "fr2.txt", "fr3.txt"}},
      {"<CASE> utilisateur", {"fr1.txt", "fr2.txt", "fr3.txt"}},
      {"argent", {"fr1.txt", "fr2.txt"}},
      {"l'utilisateur", {"fr1.txt", "fr2.txt"}},
      {"l’utilisateur", {"fr1.txt", "fr2.txt"}},
      {"d’argent", {"fr1.txt", "fr2.txt"}},
      {"\"utilisateur final\"", {"fr1.txt"}},
      {"\"manuel de l'utilisateur\"", {"fr1.txt"}},
      {"pour <NEAR/1> utilisateur", {"fr2.txt"}},
      {"Title <CONTAINS> utilisateur", {"fr1.txt"}},
      {"acqua", {"it1.txt"}},
      {"inizio", {"it1.txt"}},
      {"anno", {"it1.txt"}},
      {"amica", {"it1.txt"}},
      {"bigendian", {"en1.txt"}},
      {"don't", {"en1.txt"}},
      {"don", {}},
      {"panic", {"en1.txt"}},
  };
  for (const Case& k : cases) {
    VdkSearch s = MustSearch({c}, k.query);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameSet(s), k.hits) << k.query;
  }
  SearchOptions o;
  o.query = "argent utilisateur";
  // Free text matches documents that hold either word, so fr3.txt, which has no "argent", is found
  // too.
  o.parser = VdkParser_FreeText;
  VdkSearch s = nullptr;
  ASSERT_EQ(Search({c}, o, &s), VdkSuccess);
  EXPECT_EQ(NameSet(s), (NameSetT{"fr1.txt", "fr2.txt", "fr3.txt"}));
}

// A word that is its own stem is indexed without a Z term (its plain term stands for it): a
// stemmed search still finds every form of a word, and finds the same in a collection whose
// documents hold Z terms of every word, as collections written earlier do.
TEST_F(SearchTest, StemmedSearchesFindEveryFormOfAWord) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  Add(c, {{"s1.txt", "One", "txt", "2002-03-05", "The function returns."},
          {"s2.txt", "Two", "txt", "2002-03-05", "Both functions return."},
          {"s3.txt", "Three", "txt", "2002-03-05", "It functioned well."},
          {"s4.txt", "Four", "txt", "2002-03-05", "Music of the 1990s."},
          {"s5.txt", "Five", "txt", "2002-03-05", "Since 1990 only."},
          {"s6.txt", "Six", "txt", "2002-03-05", "Ask l'utilisateurs about l'ami, then users."}});
  // The same table is checked against two forms of the index. Stemmed queries join all forms of a
  // word, while <WORD> keeps "function" and "functions" apart. "amis" reaches s6.txt through the
  // stem it shares with the "ami" of "l'ami".
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"function", {"s1.txt", "s2.txt", "s3.txt"}},
      {"functions", {"s1.txt", "s2.txt", "s3.txt"}},
      {"functioning", {"s1.txt", "s2.txt", "s3.txt"}},
      {"<WORD> function", {"s1.txt"}},
      {"<WORD> functions", {"s2.txt"}},
      {"returned", {"s1.txt", "s2.txt"}},
      {"1990s", {"s4.txt"}},  // words that begin with a digit have no stems
      {"1990", {"s5.txt"}},
      {"utilisateur", {"s6.txt"}},
      {"amis", {"s6.txt"}},
      {"user", {"s6.txt"}},
      {"\"function returns\"", {"s1.txt"}},
  };
  // Takes c by reference, which the second run needs: c is closed and opened again in between, and
  // the lambda then searches the new handle. A failed ASSERT leaves only the lambda.
  auto check = [&](const char* what) {
    for (const Case& k : cases) {
      VdkSearch s = MustSearch({c}, k.query);
      ASSERT_NE(s, nullptr) << k.query;
      EXPECT_EQ(NameSet(s), k.hits) << what << ": " << k.query;
    }
  };
  check("own stems without Z terms");
  {
    // Reads the index below the engine directly, because searches alone cannot show which terms
    // are stored. The block closes this database before the collection is rewritten.
    Xapian::Database db((dir_ / "coll/parts").string());
    // Finds the document by its key term, then looks for the term in that document's own list. An
    // unknown key gives false.
    auto has = [&](const std::string& key, const std::string& term) {
      const std::string key_term = "Q" + Doc(key);  // a short key's term
      Xapian::PostingIterator p = db.postlist_begin(key_term);
      if (p == db.postlist_end(key_term)) return false;
      Xapian::TermIterator t = db.termlist_begin(*p);
      t.skip_to(term);
      // skip_to stops at the first term equal to or after the one sought, so both the end and the
      // term itself must be checked.
      return t != db.termlist_end(*p) && *t == term;
    };
    // "function" is its own stem, so s1.txt has only the plain term, while "functions" in s2.txt
    // needs the Z term. In s6.txt the same rule keeps Zutilisateur for the plural and leaves out
    // Zami.
    EXPECT_FALSE(has("s1.txt", "Zfunction"));
    EXPECT_TRUE(has("s2.txt", "Zfunction"));
    EXPECT_TRUE(has("s6.txt", "Zutilisateur"));  // parts after an apostrophe
    EXPECT_FALSE(has("s6.txt", "Zami"));
  }
  // The documents as the earlier indexer wrote them: a Z term of every word that begins with a
  // letter, its wdf the word's.
  Close(c);
  {
    // The collection handle is closed first because Xapian lets only one writer hold a database.
    Xapian::WritableDatabase db((dir_ / "coll/parts").string(), Xapian::DB_OPEN);
    Xapian::Stem stem("english");
    // The empty term stands for every document in Xapian, so this visits the whole database.
    for (auto p = db.postlist_begin(""); p != db.postlist_end(""); ++p) {
      Xapian::Document d = db.get_document(*p);
      // The words are gathered first and added afterwards, so the term list is not changed while
      // it is being walked.
      std::vector<std::pair<std::string, Xapian::termcount>> own;
      for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) {
        const std::string w = *t;
        // Plain words begin with a small letter, so terms with a capital prefix, such as Q and Z,
        // are left alone. Only words equal to their own stem still lack a Z term.
        if (w[0] >= 'a' && w[0] <= 'z' && stem(w) == w) own.emplace_back(w, t.get_wdf());
      }
      for (const auto& [w, wdf] : own) d.add_term("Z" + w, wdf);
      // Replaces the document under its own number, so ids and the number of documents stay the
      // same.
      db.replace_document(*p, d);
    }
    db.commit();
  }
  c = Open((dir_ / "coll").string(), false);
  check("Z terms of every word");
}

TEST_F(SearchTest, UnicodeWordsDatePicturesAndDeletedDocuments) {
  VdkCollection c = Fixture();
  // The literals are split because a hex escape takes in every hex digit that follows: "\x8c"
  // directly followed by "aj" would swallow the "a".
  Add(c, {{"u.txt",
           "\xc4\x8c"
           "aj",
           "txt", "2002-03-05",
           "\xc5\xa0\xc5\xa5"
           "astn\xc3\xbd \xc4\x8d"
           "aj v Praze, \xc4\x8c"
           "aj o p\xc3\xa1t\xc3\xa9."}});
  // Case folding covers letters outside ASCII, so the all-capital form matches unless <CASE> is
  // given. The wildcard ? stands for one character, not one byte: the first letter takes two bytes
  // in UTF-8.
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"\xc4\x8d"
       "aj",
       {"u.txt"}},
      {"\xc4\x8c"
       "AJ",
       {"u.txt"}},
      {"<CASE> \xc4\x8c"
       "aj",
       {"u.txt"}},
      {"?aj", {"u.txt"}},
      {"p\xc3\xa1*", {"u.txt"}},
      {"<CASE> \xc4\x8c"
       "AJ",
       {}},
  };
  for (const Case& k : cases) {
    VdkSearch s = MustSearch({c}, k.query);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameSet(s), k.hits) << k.query;
  }
  VdkSearch s = MustSearch({c},
                           "\xc4\x8d"
                           "aj");
  // Both spellings in the text are marked, the small and the capital one, and the markers do not
  // cut through a multi-byte letter.
  EXPECT_EQ(Stream(s, 0, VdkStream_Hits),
            "\xc5\xa0\xc5\xa5"
            "astn\xc3\xbd {hl_on}\xc4\x8d"
            "aj{hl_of} v Praze, {hl_on}\xc4\x8c"
            "aj{hl_of} o p\xc3\xa1t\xc3\xa9.");

  // Dates in another session's picture.
  VdkSessionNewArgRec a{};
  // Filled by hand to get another date picture. No message callback is set, so LastMessage does
  // not show what this session reports.
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.common = ZR_COMMON_DIR;
  a.datePicture = "${d0}/${m0}/${yy} ${dy} ${month} ${yyyy}";
  VdkSession other = nullptr;
  ASSERT_EQ(VdkSessionNew(&other, &a), VdkSuccess);
  // Recorded so that TearDown frees it, after the collections.
  sessions_.push_back(other);
  SearchOptions o;
  o.query = "annual <PHRASE> budget";
  // The collection was opened in session_ and is searched here through the other session.
  ASSERT_EQ(Search({c}, o, &s, other), VdkSuccess);
  std::vector<const char*> names = {"Date"};
  VdkReadBatchArgRec rb{};
  rb.size = sizeof rb;
  rb.version = VDK_VERSION;
  rb.search = s;
  rb.count = 1;
  rb.numFields = 1;
  rb.fieldNames = names.data();
  VdkDocBatchRec* b = nullptr;
  ASSERT_EQ(VdkDocReadBatch(other, &rb, &b), VdkSuccess);
  ASSERT_EQ(b->numRows, 1u);
  // The stored date is the same 2002-03-05; only the picture differs. ${d0} and ${m0} print no
  // leading zero, unlike ${dd} and ${mm} in the fixture's session.
  EXPECT_STREQ(b->values[0], "5/3/02 Tue March 2002");
  (void)VdkDocBatchFree(b);

  // A document deleted after the search maps to no document any more.
  s = MustSearch({c}, "weather");
  VdkDocId id = 0;
  ASSERT_EQ(VdkSearchNthToDocId(s, 0, &id, nullptr), VdkSuccess);
  std::string batch = (dir_ / "delete.bif").string();
  // The stream is a temporary, closed at the end of this statement, so the batch is completely on
  // disk before it is submitted.
  std::ofstream(batch) << "VdkVgwKey: " << Doc("e.pdf") << "\n<<EOD>>\n";
  ASSERT_EQ(zr::test::SubmitBatch(c, batch, VdkSubmit_DeleteFile), VdkSuccess);
  VdkDocMapArgRec ma{};
  ma.size = sizeof ma;
  ma.version = VDK_VERSION;
  ma.docId = id;
  VdkDocMapRec* map = nullptr;
  EXPECT_EQ(VdkDocMap(session_, &ma, &map), VdkError_NoSuchDoc);
  // A new search no longer finds the document, the only one that held the word.
  EXPECT_EQ(Info(MustSearch({c}, "weather")).retrieved, 0u);
}

// A PDF with one text line on each of two pages, written out with a correct cross-reference
// table.
std::string TwoPagePdf(const std::string& page1, const std::string& page2) {
  // The entry at index i is PDF object i + 1: the "5 0 R" of the first page is objects[4].
  // Inserting an entry would shift every reference after it.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
      "/Resources << /Font << /F1 7 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
      "/Resources << /Font << /F1 7 0 R >> >> >>",
      "",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  // Length counts the bytes of the drawing commands only, not the line breaks around them. The
  // text goes in as it is, so it must not hold backslashes or unbalanced brackets.
  auto stream = [](const std::string& text) {
    std::string s = "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET";
    return "<< /Length " + std::to_string(s.size()) + " >>\nstream\n" + s + "\nendstream";
  };
  objects[4] = stream(page1);
  objects[5] = stream(page2);
  return AssemblePdf(objects, "");
}

TEST_F(SearchTest, PdfHitLocationsPerPage) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  // Hit positions count characters from the start of each page, and pages count from 0. "budget"
  // follows "Quarterly " at 10 on page 0 and "Spending against " at 17 on page 1; the phrase
  // "Spending against" itself has 16 characters.
  std::string pdf = TwoPagePdf("Quarterly budget overview", "Spending against budget plan");
  ASSERT_EQ(zr::test::IndexDocs(c, (dir_ / "pdf.bif").string(), (dir_ / "docs").string(),
                                {{"report.pdf", pdf, {{"DisplayName", "report.pdf"}}}}),
            VdkSuccess);
  VdkSearch s = MustSearch({c}, "budget <OR> \"spending against\"");
  ASSERT_NE(s, nullptr);
  // Later reads make sense only if the PDF was indexed and found, so the test stops here
  // otherwise.
  ASSERT_EQ(Info(s).retrieved, 1u) << LastMessage();
  std::string xml = Stream(s, 0, VdkStream_PdfHits);
  EXPECT_EQ(xml,
            "<XML><Body units=characters color=#ffff00 mode=active version=2>\n<Highlight>\n"
            "<loc pg=0 pos=10 len=6>\n<loc pg=1 pos=0 len=16>\n<loc pg=1 pos=17 len=6>\n"
            "</Highlight>\n</Body>\n</XML>\n");
}

TEST_F(SearchTest, PagingIsStableWhileAnotherHandleIndexes) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  std::vector<std::string> texts;
  std::vector<FixtureDoc> docs;
  // All strings are stored before any pointer to them is taken. A growing vector moves its
  // strings, and pointers into short ones would then dangle.
  for (int i = 0; i < 60; ++i) texts.push_back("common word number " + std::to_string(i));
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("p" + std::to_string(i) + ".txt");
  for (int i = 0; i < 60; ++i)
    docs.push_back({names[i].c_str(), "Page", "txt", "2005-01-01", texts[i].c_str()});
  Add(c, docs);
  VdkSearch s = MustSearch({c}, "common");
  ASSERT_EQ(Info(s).retrieved, 60u);
  std::vector<std::string> first_pass;
  // Reads all six pages once before anything is written, as the order to compare with.
  for (uint32_t off = 0; off < 60; off += 10) {
    for (auto& row : Read(s, off, 10, {"VdkVgwKey"})) first_pass.push_back(row[0]);
  }
  // Another handle of the same folder adds and replaces documents between the pages.
  VdkCollection writer = Open((dir_ / "coll").string(), false);
  std::vector<std::string> paged;
  std::vector<std::string> more_texts, more_names;
  for (int i = 0; i < 6; ++i) {
    more_texts.push_back("common word added " + std::to_string(i));
    more_names.push_back("q" + std::to_string(i) + ".txt");
  }
  // Each page is read before the next document is added. The added texts hold "common" too, so a
  // search that moved on to the newer state could show them or shift the pages.
  for (uint32_t off = 0, round = 0; off < 60; off += 10, ++round) {
    for (auto& row : Read(s, off, 10, {"VdkVgwKey"})) paged.push_back(row[0]);
    Add(writer,
        {{more_names[round].c_str(), "Added", "txt", "2006-01-01", more_texts[round].c_str()}});
  }
  EXPECT_EQ(paged, first_pass);
  EXPECT_EQ(Info(s).retrieved, 60u);
  VdkSearch fresh = MustSearch({c}, "common");
  // A new search through the old handle sees the other handle's commits: 60 + 6 documents.
  EXPECT_EQ(Info(fresh).retrieved, 66u);
}

TEST_F(SearchTest, ReadsSurviveManyCommitsAndDeletions) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  std::vector<std::string> names, texts;
  for (int i = 0; i < 40; ++i) {
    names.push_back("r" + std::to_string(i) + ".txt");
    texts.push_back("steady text " + std::to_string(i) + std::string(2000, 'x'));
  }
  std::vector<FixtureDoc> docs;
  for (int i = 0; i < 40; ++i) {
    docs.push_back({names[i].c_str(), "R", "txt", "2005-01-01", texts[i].c_str()});
  }
  Add(c, docs);
  VdkSearch s = MustSearch({c}, "steady");
  auto before = Read(s, 0, 40, {"VdkVgwKey"});
  ASSERT_EQ(before.size(), 40u);
  VdkCollection writer = Open((dir_ / "coll").string(), false);
  // Each round submits a deletion and an addition through the other handle. The open search still
  // has to give 40 rows after all of them.
  for (int round = 0; round < 6; ++round) {
    std::string batch = (dir_ / ("del" + std::to_string(round) + ".bif")).string();
    std::ofstream(batch) << "VdkVgwKey: " << Doc(names[round]) << "\n<<EOD>>\n";
    ASSERT_EQ(zr::test::SubmitBatch(writer, batch, VdkSubmit_DeleteFile), VdkSuccess);
    std::string more = "more" + std::to_string(round) + ".txt";
    std::string text = "unrelated " + std::string(3000, 'y');
    Add(writer, {{more.c_str(), "M", "txt", "2006-01-01", text.c_str()}});
  }
  // Every row keeps its place; rows of documents deleted since may read empty.
  auto after = Read(s, 0, 40, {"VdkVgwKey", "Snippet"});
  ASSERT_EQ(after.size(), 40u);
  for (size_t i = 0; i < 40; ++i) {
    std::string name = fs::path(before[i][0]).filename();
    // Rounds 0 to 5 deleted the first six names, so only those rows may be empty.
    bool deleted = std::find(names.begin(), names.begin() + 6, name) != names.begin() + 6;
    // A deleted row may be empty or still show its old key. It must not show another document's,
    // which would mean that rows had moved.
    if (!deleted || !after[i][0].empty()) {
      EXPECT_EQ(after[i][0], before[i][0]) << i;
    }
  }
  EXPECT_EQ(Info(s).retrieved, 40u);
}

// A search keeps the revision it was made on; once another handle has committed twice since,
// Xapian may have reused that revision's blocks and a read of it fails as modified. Such a read
// reopens the search once and reads on, past the first page of hits and into stored texts.
TEST_F(SearchTest, PagesAndTextsAreReadWhileAWriterCommitsThreeTimes) {
  VdkCollection c = Open((dir_ / "coll").string(), true);
  // The first `count` documents as written in `round`; their names and texts live in the lists.
  std::vector<std::string> names, texts;
  // The returned records point into the two lists, which the next call clears. Each result must
  // therefore be used up, as Add does, before the lambda is called again.
  auto docs_of = [&](int round, int count) {
    names.clear();
    texts.clear();
    for (int i = 0; i < count; ++i) {
      names.push_back("w" + std::to_string(i) + ".txt");
      texts.push_back("paged round" + std::to_string(round) + " item" + std::to_string(i));
    }
    std::vector<FixtureDoc> docs;
    for (int i = 0; i < count; ++i) {
      docs.push_back({names[i].c_str(), "W", "txt", "2005-01-01", texts[i].c_str()});
    }
    return docs;
  };
  constexpr int kCount = 1100;  // more than the hits a search takes when it is made
  Add(c, docs_of(0, kCount));
  VdkSearch s = MustSearch({c}, "paged");
  ASSERT_EQ(Info(s).retrieved, static_cast<uint32_t>(kCount));
  VdkCollection writer = Open((dir_ / "coll").string(), false);
  for (int round = 1; round <= 3; ++round) {
    // Each commit rewrites documents, freeing blocks of the revision before.
    Add(writer, docs_of(round, 300));
    // Rounds 1 to 3 start at 1020, 1040 and 1060, so each one reads hits that no earlier round has
    // read, and the last window ends below 1100.
    const uint32_t first = 1000 + static_cast<uint32_t>(round) * 20;
    auto rows = Read(s, first, 20, {"VdkVgwKey"});
    ASSERT_EQ(rows.size(), 20u) << "round " << round;
    for (const auto& row : rows) EXPECT_NE(row[0], "") << "round " << round;
    std::string text = Stream(s, first, VdkStream_Text);
    // The round number is not checked, because after a reopen the text may be the rewritten one.
    // Every version begins with these two words.
    EXPECT_NE(text.find("paged round"), std::string::npos) << "round " << round << ": " << text;
  }
  // Rewriting replaces documents under the same keys, so the count does not grow.
  EXPECT_EQ(Info(s).retrieved, static_cast<uint32_t>(kCount));
}

TEST_F(SearchTest, SeveralLocalCollectionsRankTogether) {
  VdkCollection one = Fixture();
  VdkCollection two = Open((dir_ / "coll2").string(), true);
  Add(two, {{"x1.txt", "Mail to Ann", "txt", "2009-01-01", "london budget london"},
            {"x2.txt", "Other", "doc", "2009-01-02", "London Budget"}});
  // Each expected set takes documents from both collections or follows from comparing them: x1.txt
  // is dated exactly 2009-01-01, which is not before that day, so the last query keeps it.
  struct Case {
    const char* query;
    NameSetT hits;
  } cases[] = {
      {"<CASE> london", {"e.pdf", "x1.txt"}},
      {"<CASE> London", {"d.txt", "x2.txt"}},
      {"Title <STARTS> mail", {"d.txt", "x1.txt"}},
      {"FileExtension = doc", {"c.doc", "x2.txt"}},
      {"budget <NOT> Date < 2009-01-01", {"x1.txt", "x2.txt"}},
  };
  for (const Case& k : cases) {
    VdkSearch s = MustSearch({one, two, one}, k.query);  // the same collection twice counts once
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(NameSet(s), k.hits) << k.query;
    // Six documents in the first collection and two in the second make 8. Counting the repeated
    // collection again would give 14.
    EXPECT_EQ(Info(s).processed, std::size(kDocs) + 2) << k.query;
  }
  // One ranking: the document with two hits of the word comes first.
  VdkSearch s = MustSearch({one, two}, "london");
  EXPECT_EQ(Names(s)[0], "x1.txt");
}

TEST_F(SearchTest, TcpShardsAndMixedCollections) {
  if (access("/usr/bin/xapian-tcpsrv", X_OK) != 0) GTEST_SKIP() << "xapian-tools missing";
  // Three collections: two served by xapian-tcpsrv, one local.
  std::vector<VdkCollection> locals;
  const char* words[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i) {
    VdkCollection c = Open((dir_ / ("shard" + std::to_string(i))).string(), true);
    std::vector<std::string> names, texts;
    for (int j = 0; j < 4; ++j) {
      names.push_back("s" + std::to_string(i) + "_" + std::to_string(j) + ".txt");
      // Each collection gets two "even" and two "odd" texts, all with "shared" and one word of its
      // own. The expected counts below are sums of these fours and twos.
      texts.push_back(std::string("shared ") + words[i] + (j % 2 == 0 ? " even" : " odd"));
    }
    std::vector<FixtureDoc> docs;
    for (int j = 0; j < 4; ++j)
      docs.push_back({names[j].c_str(), "T", "txt", "2008-01-01", texts[j].c_str()});
    Add(c, docs);
    locals.push_back(c);
  }
  zr::test::TcpSrv servers[2];
  std::vector<VdkCollection> remote;
  for (int i = 0; i < 2; ++i) {
    // The server is given the "parts" folder inside the collection, which holds the Xapian
    // database.
    ASSERT_TRUE(servers[i].Start((dir_ / ("shard" + std::to_string(i)) / "parts").string()));
    std::string addr = servers[i].address();
    // The server has said it listens: the first open reaches it.
    VdkCollectionOpenArgRec a = zr::test::OpenArgs(addr);
    VdkCollection r = nullptr;
    ASSERT_EQ(VdkCollectionOpen(session_, &r, &a), VdkSuccess) << addr << ": " << LastMessage();
    // Opened without the Open helper, so it must be recorded by hand for TearDown to close. The
    // servers are local to the test body and are destroyed before that.
    colls_.push_back(r);
    remote.push_back(r);
  }
  // "shared even" finds two documents in each of two collections, so 4. "gamma <OR> alpha" over
  // three collections finds four in the first, four in the third and none in the second, so 8.
  struct Case {
    std::vector<VdkCollection> colls;
    const char* query;
    size_t hits;
  } cases[] = {
      {{remote[0], remote[1]}, "shared", 8},
      {{remote[0], remote[1]}, "alpha <OR> beta", 8},
      {{remote[0], remote[1]}, "shared even", 4},
      {{remote[0], remote[1], locals[2]}, "shared", 12},
      {{remote[0], remote[1], locals[2]}, "gamma <OR> alpha", 8},
      {{remote[0], locals[2]}, "\"shared gamma\" <OR> \"shared alpha\"", 8},
      {{remote[0], locals[2]}, "FileExtension = txt", 8},
      {{remote[0], locals[2]}, "sha*", 8},
  };
  for (const Case& k : cases) {
    VdkSearch s = nullptr;
    SearchOptions o;
    o.query = k.query;
    ASSERT_EQ(Search(k.colls, o, &s), VdkSuccess) << k.query << ": " << LastMessage();
    EXPECT_EQ(Info(s).retrieved, k.hits) << k.query;
    auto rows = Read(s, 0, 100, {"VdkVgwKey", "Snippet"});
    EXPECT_EQ(rows.size(), k.hits) << k.query;
    for (size_t i = 0; i < rows.size(); ++i) {
      VdkDocId id = 0;
      // Each position is resolved to an id and the id back to a document. The key must match the
      // row read at that position, and the collection must be one of those searched.
      ASSERT_EQ(VdkSearchNthToDocId(s, static_cast<uint32_t>(i), &id, nullptr), VdkSuccess);
      VdkDocMapArgRec ma{};
      ma.size = sizeof ma;
      ma.version = VDK_VERSION;
      ma.docId = id;
      VdkDocMapRec* map = nullptr;
      ASSERT_EQ(VdkDocMap(session_, &ma, &map), VdkSuccess);
      EXPECT_EQ(std::string(map->key), rows[i][0]);
      EXPECT_NE(std::find(k.colls.begin(), k.colls.end(), map->collection), k.colls.end());
      (void)VdkDocMapFree(map);
    }
  }
  // Value tests of this engine's own need local collections: a clear status, no crash.
  VdkSearch s = nullptr;
  SearchOptions o;
  o.query = "Title <STARTS> T";
  EXPECT_EQ(Search({remote[0]}, o, &s), VdkError_Unsupported);
}

}  // namespace
}  // namespace zr::engine

namespace zr::engine {
namespace {

// Lowers the soft limit of open files for one test and puts it back afterwards.
class OpenFileLimit {
 public:
  // Only the soft limit changes. The hard limit stays, so the old value can be set again without
  // special rights.
  explicit OpenFileLimit(rlim_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // Runs when the test body ends, also after a failed ASSERT, so TearDown already has the old
  // limit back.
  ~OpenFileLimit() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }

 private:
  rlimit saved_{};
};

// Counts the entries of /proc/self/fd, which exists on Linux. The iterator's own descriptor is
// among them.
int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Searches together hold no more readers than half the open-file limit allows, whatever the
// number of collections: one more is VdkError_Busy, and a freed search makes room again.
TEST_F(SearchTest, ReadersStayWithinTheOpenFileLimit) {
  VdkCollection a = Fixture();
  VdkCollection b = Open((dir_ / "coll2").string(), true);
  Add(b, {kDocs[0]});
  // Set only after both collections are open and filled, so the indexing itself runs under the
  // normal limit.
  OpenFileLimit limit(64);  // 64 / 2 / 5 files a reader: 6 readers
  std::vector<VdkSearch> held;
  SearchOptions o;
  o.query = "budget";
  // Three searches over two collections take 3 * 2 = 6 readers, which is all the limit allows.
  for (int i = 0; i < 3; ++i) {
    VdkSearch s = nullptr;
    ASSERT_EQ(Search({a, b}, o, &s), VdkSuccess) << i << ": " << LastMessage();
    held.push_back(s);
  }
  VdkSearch s = nullptr;
  EXPECT_EQ(Search({a, b}, o, &s), VdkError_Busy);
  EXPECT_NE(LastMessage().find("try again"), std::string::npos) << LastMessage();
  EXPECT_EQ(Search({a}, o, &s), VdkError_Busy) << "no reader is left for one collection";
  EXPECT_LT(OpenFiles(), 64);
  auto it = std::find(searches_.begin(), searches_.end(), held.back());
  ASSERT_NE(it, searches_.end());
  // Must leave the list before it is freed by hand, or TearDown would free it a second time.
  searches_.erase(it);
  ASSERT_EQ(VdkSearchFree(held.back()), VdkSuccess);
  // Freeing one search gave back two readers, exactly what this one needs.
  EXPECT_EQ(Search({a, b}, o, &s), VdkSuccess) << LastMessage();
}

// A reader that cannot open its files for want of descriptors is VdkError_Busy, a load to wait
// out, never "not a collection".
TEST_F(SearchTest, RunningOutOfFilesIsBusy) {
  VdkCollection c = Fixture();
  SearchOptions o;
  o.query = "budget";
  VdkSearch s = nullptr;
  // Every descriptor the limit allows is taken, holes of earlier closes included.
  OpenFileLimit limit(static_cast<rlim_t>(OpenFiles()) + 8);
  std::vector<int> fillers;
  // Each open takes the lowest free number, so gaps are filled as well. The loop ends at the first
  // failure, and errno is read right after it, before another call can change it.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  VdkError st = Search({c}, o, &s);
  // The descriptors are given back before the results are checked, so that reporting and TearDown
  // can open files again.
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(st, VdkError_Busy) << LastMessage();
  EXPECT_NE(LastMessage().find("Too many open files"), std::string::npos) << LastMessage();
}

}  // namespace
}  // namespace zr::engine
