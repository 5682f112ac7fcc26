// SPDX-License-Identifier: GPL-3.0-or-later
// The pure parts of saved searches: names, folders, the line reader, agent files and their
// query, the query-file encoding and the Atom feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrsaved/saved.h"

namespace zr {
namespace {

// Pins the exact text that the saved-search helpers accept, store and produce. Most tests walk a
// table of cases and print the failing input, so a new rule usually needs just another row.
// Functions that undo or feed each other are checked together: a saved query is encoded and read
// back, a document key is escaped for the result list and restored, and an agent file is parsed
// before its query is composed. Many of these strings are file formats, so a changed expectation
// can mean that files already saved read differently.
TEST(SavedNames, RefusesWhatCouldLeaveTheFolderOrBreakTheList) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"budget", true},   {"my agent 2", true}, {"čaj", true},    {"$Q #IF('x')", true},
      {"a.b", true},      {"", false},          {"../x", false},  {"..", false},
      {"a/b", false},     {"a\\b", false},      {"a\nb", false},  {"a\rb", false},
      {".hidden", false}, {"a=b", false},       {"[x]", false},   {";comment", false},
      {" lead", false},   {"trail ", false},    {"x\x7f", false}, {"a..b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidSavedName(c.name), c.valid) << c.name;
  // Both sides of the limit are checked. It counts bytes, not letters, so accented names reach it
  // sooner.
  EXPECT_TRUE(IsValidSavedName(std::string(200, 'a')));
  EXPECT_FALSE(IsValidSavedName(std::string(201, 'a')));
  // The reason given is the one that applies.
  struct Fault {
    // Each bad name here breaks a single rule, so the table does not settle which reason wins when
    // several apply.
    std::string name, fault;
  } faults[] = {
      {"budget", ""},
      {"   ", "must not begin or end with a blank"},
      {std::string(300, 'a'), "must be at most 200 bytes long"},
      {".x", "must not begin with . or ;"},
      {"a/b", "must not hold / \\ .. = [ ] or control characters"},
  };
  for (const Fault& f : faults) EXPECT_EQ(SavedNameFault(f.name), f.fault) << f.name;
}

// Backslashes count as slashes, and the result ends in exactly one slash. Leading ".." parts of a
// relative setting are dropped, not followed: "../../../etc" becomes /d/zoranel/etc/. An absolute
// setting is taken as it stands, outside the data folder.
TEST(SavedFolders, RelativeSettingsStayInsideTheDataFolder) {
  struct Case {
    const char* setting;
    const char* folder;
  } cases[] = {
      {"..\\categories", "/d/zoranel/categories/"},
      {"../agents", "/d/zoranel/agents/"},
      {"../../../etc", "/d/zoranel/etc/"},
      {"queries", "/d/zoranel/queries/"},
      {"./q/", "/d/zoranel/q/"},
      {"/abs/where", "/abs/where/"},
      {"\\abs\\win\\", "/abs/win/"},
  };
  for (const Case& c : cases) EXPECT_EQ(DataFolder(c.setting, "/d/zoranel"), c.folder) << c.setting;
}

// Blanks, tabs and the carriage return at the end of a line go, while leading blanks stay. An
// empty line in the middle is kept, since a line's position decides which field it fills.
TEST(SavedLines, ReadAsABufferedLineReaderDoes) {
  EXPECT_EQ(ReadSavedLines("a\nb  \t\r\n\n  c\n"), (std::vector<std::string>{"a", "b", "", "  c"}));
  EXPECT_EQ(ReadSavedLines("no break"), (std::vector<std::string>{"no break"}));
  EXPECT_TRUE(ReadSavedLines("").empty());
  // A line longer than the buffer continues as the next line.
  EXPECT_EQ(ReadSavedLines("abcdefg\nh\n", 4), (std::vector<std::string>{"abc", "def", "g", "h"}));
  // The default buffer takes 69999 bytes at a time, so 70001 of them leave "xx" as a line of its
  // own and push "next" to third place.
  std::string longer(70001, 'x');
  std::vector<std::string> lines = ReadSavedLines(longer + "\nnext\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 69999u);
  EXPECT_EQ(lines[1], "xx");
  EXPECT_EQ(lines[2], "next");
}

TEST(SavedNames, NameOfAFileIsEverythingBeforeItsLastDot) {
  EXPECT_EQ(SavedNameOf("budget.zrc"), "budget");
  EXPECT_EQ(SavedNameOf("v1.2.zra"), "v1.2");
  EXPECT_EQ(SavedNameOf("plain"), "plain");
}

// The file's lines are: words, title flag, title, author flag, author, types flag, types,
// threshold, sources. A flag of 1 joins its own clause to those before it with <AND>. With no
// earlier clause it has no effect: author flag 1 and only "ann lee" before the types gives no
// leading operator. The types clause follows with <AND>, its extensions joined by <OR>.
TEST(AgentQuery, ComposedFromTheSavedFields) {
  struct Case {
    const char* file;
    const char* query;
  } cases[] = {
      {"x\n0\n\n0\n\n0\n\n0\n\n", "((x))"},
      {"\n0\ny\n0\n\n0\n\n0\n\n", "((Title <CONTAINS> y))"},
      {"\n0\n\n0\n\n1\ndoc\n0\n\n", "(((FileExtension=doc)))"},
      {"\n0\n\n0\n\n0\n\n0\n\n", ""},
      {"", ""},
      {"x\n1\ny\n0\n\n1\ndoc pdf\n0\n\n",
       "((x)<AND>(Title <CONTAINS> y)<AND>((FileExtension=doc)<OR>(FileExtension=pdf)))"},
      // A clause whose flag is off joins with <OR>.
      {"x\n0\ny\n0\nz\n0\ndoc\n0\n\n", "((x)<OR>(Title <CONTAINS> y)<OR>(Author <CONTAINS> z))"},
      {"\n0\n\n1\nann lee\n1\n  odt   rtf \n0\n\n",
       "((Author <CONTAINS> ann lee)<AND>((FileExtension=odt)<OR>(FileExtension=rtf)))"},
      // Types off: line 7 is ignored.
      {"x\n0\n\n0\n\n0\ndoc\n0\n\n", "((x))"},
      // The words are the search box's: its operators and prefixes are understood, the query
      // language passes as it is.
      {"x OR -y\n0\n\n0\n\n0\n\n0\n\n", "(((x) <OR> (<NOT> (y))))"},
      {"title:plan\n0\n\n0\n\n0\n\n0\n\n", "(((Title <CONTAINS> plan)))"},
      {"x <OR> y\n0\n\n0\n\n0\n\n0\n\n", "((x <OR> y))"},
      {"(x\n0\n\n0\n\n0\n\n0\n\n", "(((x))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeAgentQuery(ParseAgentFile(c.file)), c.query) << c.file;
  }
}

TEST(AgentQuery, FileFieldsAndDamagedFiles) {
  // The fourth line, "1x", still counts as set, so a flag need not be exactly "1".
  AgentDefinition a = ParseAgentFile("q\n1\nt\n1x\nau\n1\ndoc\n42\none two\n");
  EXPECT_EQ(a.query, "q");
  EXPECT_TRUE(a.title_and);
  EXPECT_TRUE(a.author_and);
  EXPECT_TRUE(a.types_on);
  EXPECT_EQ(a.threshold, 42);
  EXPECT_EQ(a.sources, "one two");
  // A short file loads what it has.
  AgentDefinition shortfile = ParseAgentFile("only\n");
  EXPECT_EQ(shortfile.query, "only");
  EXPECT_EQ(shortfile.threshold, 0);
  EXPECT_TRUE(shortfile.sources.empty());
  EXPECT_EQ(ComposeAgentQuery(shortfile), "((only))");
}

// A "%" followed by two hex digits is taken as an escape already made and kept, in its own letter
// case; any other "%" becomes %25. So "50%2" is stored as "50%252". "&" and "=" stay, as they
// separate the parameters, and "+" becomes %2B because a reader would turn it into a blank.
TEST(SavedQueries, EncodedByteByByte) {
  struct Case {
    // A std::string, so that the case with a NUL byte keeps its full three bytes.
    std::string text;
    const char* stored;
  } cases[] = {
      {"a=b c", "a=b%20c"},
      {"+", "%2B"},
      {"%", "%25"},
      {"words=AT%26T&title=a%3db", "words=AT%26T&title=a%3db"},  // values the page encoded
      {"50%2", "50%252"},
      {"%zz", "%25zz"},
      {"\xe9", "%E9"},
      {"words=x&title=y", "words=x&title=y"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeSavedQuery(c.text), c.stored) << c.text;
}

// A parameter's name must match as a whole, letter case aside, so "swords" is not "words", and the
// first match wins. A missing parameter and an empty one both give "". Broken escapes stay as
// written.
TEST(SavedQueries, ValuesReadBackFromTheStoredText) {
  struct Case {
    const char* stored;
    const char* name;
    // The value with \x8d is split into two literals because the "a" after it would otherwise be
    // read as another hex digit.
    const char* value;
  } cases[] = {
      {"words=lynx%20cat&DeliverTo=docs%20mail", "words", "lynx cat"},
      {"words=lynx%20cat&DeliverTo=docs%20mail", "DeliverTo", "docs mail"},
      {"words=x&deliverto=docs", "DeliverTo", "docs"},
      {"title=words&words=", "words", ""},
      {"words=%C4%8Daj%2B%25", "words",
       "\xc4\x8d"
       "aj+%"},
      {"swords=no&words=yes&words=later", "words", "yes"},
      {"words=50%&x=1", "words", "50%"},
      {"words=%4", "words", "%4"},
      {"words=%zz", "words", "%zz"},
      {"words=a+b", "words", "a b"},  // as the request that runs it reads it
      {"", "words", ""},
      {"words", "words", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SavedQueryValue(c.stored, c.name), c.value) << c.stored << " " << c.name;
  }
  // What EncodeSavedQuery stores reads back as it was given.
  EXPECT_EQ(SavedQueryValue(EncodeSavedQuery("words=a b+c/%d&DeliverTo=x"), "words"), "a b+c/%d");
}

// In the result list "=" ends the key, so it is written as %3D, and "%" as %25 to keep the two
// apart. "/docs/%3D=%25" becomes "/docs/%253D%3D%2525", and reading it back must give the same
// key, or a hit could no longer be matched to its document.
TEST(AgentHits, ResultListKeysHoldEveryDocumentKey) {
  struct Case {
    const char* key;
    const char* list_key;
  } cases[] = {
      {"/docs/a.txt", "/docs/a.txt"},       {"/docs/k=v.txt", "/docs/k%3Dv.txt"},
      {"/docs/50%.txt", "/docs/50%25.txt"}, {"/docs/%3D=%25", "/docs/%253D%3D%2525"},
      {"/docs/a%20b", "/docs/a%2520b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultListKey(c.key), c.list_key) << c.key;
    EXPECT_EQ(DocumentKeyOfListKey(c.list_key), c.key) << c.key;
  }
  // A key written before, with a "%" that starts no escape of the list, reads as it was.
  EXPECT_EQ(DocumentKeyOfListKey("/docs/a%20b%"), "/docs/a%20b%");
}

// Without a title the part after the last "/" is shown. The whole key is used when nothing follows
// that slash or when there is none.
TEST(AgentHits, ShownByTheirTitleElseTheLastPartOfTheKey) {
  struct Case {
    const char* key;
    const char* title;
    const char* shown;
  } cases[] = {
      {"/d/report.txt", "Annual report", "Annual report"},
      {"/d/report.txt", "", "report.txt"},
      {"/d/sub/", "", "/d/sub/"},
      {"4D00AB", "", "4D00AB"},
      {"4D00AB", "Budget meeting", "Budget meeting"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentHitTitle({c.key, "docs", 0, c.title, ""}), c.shown) << c.key << "|" << c.title;
  }
}

TEST(AgentFeed, IsAtomWithEscapedText) {
  // 1700000000 is 22:13:20 UTC on 2023-11-14, so the first entry, 100 seconds later, gives the
  // 22:15:00 expected below.
  std::vector<AgentHit> entries = {{"/d/new <b>&.txt", "docs", 1700000100, "", ""},
                                   {"/d/old.txt", "docs", 1700000000, "", ""}};
  std::string feed = AtomFeed("a&b", "http://127.0.0.1:1", entries, "tax & <b>");
  EXPECT_NE(feed.find("<feed xmlns=\"http://www.w3.org/2005/Atom\">"), std::string::npos);
  EXPECT_NE(feed.find("<title>a&amp;b - Zoranel Desktop</title>"), std::string::npos);
  EXPECT_NE(feed.find("<updated>2023-11-14T22:15:00Z</updated>"), std::string::npos);
  EXPECT_NE(feed.find("<title>new &lt;b&gt;&amp;.txt</title>"), std::string::npos);
  // Agent name, file name and words all bring markup characters, so a single unescaped "<b>"
  // anywhere fails here.
  EXPECT_EQ(feed.find("<b>"), std::string::npos);
  EXPECT_NE(
      feed.find("<link rel=\"alternate\" href=\"http://127.0.0.1:1/ui/agent.hts?name=a%26b\"/>"),
      std::string::npos);
  // Two encodings are layered: each value is URL-encoded first, so "a&b" becomes a%26b, and then
  // the "&" between parameters is written as &amp; for XML.
  EXPECT_NE(
      feed.find("<link href=\"http://127.0.0.1:1/ui/document.hts?VdkVgwKey=%2Fd%2Fold.txt&amp;"
                "DeliverTo=docs&amp;KOL_Rank=0&amp;words=tax%20%26%20%3Cb%3E&amp;agent=a%26b\"/>"),
      std::string::npos);
  // Exactly two entries, in the order in which they were passed.
  size_t first = feed.find("<entry>"), second = feed.find("<entry>", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(feed.find("<entry>", second + 1), std::string::npos);
  EXPECT_LT(feed.find("new &lt;b&gt;"), feed.find("old.txt"));
  // An entry with a title is named by it.
  std::string titled = AtomFeed("x", "http://h", {{"/d/r.txt", "docs", 1, "Q3 <report>", ""}});
  EXPECT_NE(titled.find("<title>Q3 &lt;report&gt;</title>"), std::string::npos) << titled;
  // An agent without results still makes a valid feed.
  std::string empty = AtomFeed("x", "http://h", {});
  EXPECT_EQ(empty.find("<entry>"), std::string::npos);
  EXPECT_NE(empty.find("</feed>"), std::string::npos);
}

}  // namespace
}  // namespace zr
