// SPDX-License-Identifier: GPL-3.0-or-later
// Saved searches through a real zrserver: categories (user and common), saved queries and
// agents with their result list, purge at start-up, the pages and the feed.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;

// Looks the name up by real user id in the password database rather than in the environment. No
// entry gives "", which SetUp turns into a failure.
std::string LoginUser() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// The mask 0777 drops the file type and leaves the permission bits, so results compare directly
// with 0600 or 0700. A path that cannot be read by stat gives -1, which equals no mode.
int Mode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Ends the last line with a break too, as the saved files do: {"q", ""} becomes "q\n\n", so
// trailing empty lines count in a comparison.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

class SavedServerTest : public ServerTest {
 protected:
  // The status line and headers of GET |target|, sent byte for byte as given.
  std::string RawGet(const std::string& target) {
    // A bare socket is used so that nothing re-encodes the target or decodes the answer's headers
    // on the way.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) ::close(fd);
      return "<no connection>";
    }
    // "Connection: close" asks the server to end the connection after its answer. The read loop
    // below relies on that, since it reads until end of stream and does not look at
    // Content-Length.
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return "<not sent>";
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
    ::close(fd);
    // The + 2 keeps the line break of the last header, so a search for "\r\nName: value\r\n"
    // matches whichever position the header has.
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
  }

  // Besides finding the user, this writes one small template per command. Each prints its symbols
  // between fixed separators, so a test can compare a whole page with one string and notice an
  // unexpected extra value.
  void SetUp() override {
    ServerTest::SetUp();
    user_ = LoginUser();
    // An empty name would make UserCategories() and UserAgents() point at the folders above the
    // user's own. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(user_.empty());
    // The first eleven symbols stand in the order of the lines of a .zrc file. The twelfth, Type,
    // tells where the category came from: USER, COMMON or empty when nothing was loaded.
    Template("catload.hts",
             "#catload($n)\n$Category.Query|$Category.Sources|$Category.Types|"
             "$Category.PartTypes|$Category.TitleAnd|$Category.Title|$Category.AuthorAnd|"
             "$Category.Author|$Category.DateSw|$Category.DateFrom|$Category.DateTo|"
             "$Category.Type\n");
    Template("catlist.hts", "#catlist\n[$CategoryNames]\n");
    Template("catsave.hts", "#catsave($n)\n[$ReturnValue]\n");
    Template("catdel.hts", "#catdel($n)\n[$ReturnValue]\n");
    Template("agtsave.hts", "#agtsave($n)\n[$ReturnValue]\n");
    Template("agtdel.hts", "#agtdel($n)\n[$ReturnValue]\n");
    // The first line holds the joined names, then comes one row per agent. "a1|0|0|1" reads as
    // agent a1 with no results, none of them new, and running.
    Template("agtlist.hts",
             "#agtlist\n[$AgentNames]\n#DO(AGENTS)\n$Agt.Name|$Agt.Count|$Agt.New|$Agt.Running\n"
             "#DONE\n");
    // The nine symbols follow the order of the nine lines of a .zra file, though the flags print
    // differently: a stored 1 shows as YES for the title and as Y for the part types.
    Template("agtload.hts",
             "#agtload($n)\n$Agent.Query|$Agent.TitleAnd|$Agent.Title|$Agent.AuthorAnd|"
             "$Agent.Author|$Agent.PartTypes|$Agent.Types|$Agent.Threshold|$Agent.Sources\n");
    // Total and new counts come first, then one row per hit. The last field is 1 for a new hit and
    // empty for one already seen.
    Template("agtresults.hts",
             "#agtresults($n)\n[$AgentResultCount][$AgentNewCount]\n#DO(AGENTRESULTS)\n"
             "$Hit.Key|$Hit.Collection|$Hit.New\n#DONE\n");
  }

  fs::path Data() { return root_ / "data" / "zoranel"; }
  fs::path UserCategories() { return Data() / "categories" / user_; }
  // Common categories lie directly under the root, outside the data folder that holds the per-user
  // files.
  fs::path CommonCategories() { return root_ / "categories" / "common"; }
  fs::path UserAgents() { return Data() / "agents" / user_; }
  // The result list shares the folder with the .zra files and covers all of the user's agents: one
  // section per agent with its hits, plus the section Profiles with the counts.
  fs::path ResultList() { return UserAgents() / "zrares.lst"; }

  // The shipped English templates beside the test's own (which keep their names).
  void ShippedTemplates() {
    for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / "en")) {
      fs::path to = home_ / "templates" / "en" / e.path().filename();
      if (!fs::exists(to)) fs::copy_file(e.path(), to);
    }
  }

  // The value of |agent| in section Profiles of the result list.
  std::string ProfileOf(const std::string& agent) {
    // The file is read again at each call, so WaitFor can poll this method until the server has
    // written a new count.
    std::string text = ReadFile(ResultList());
    size_t at = text.find("[Profiles]\n");
    if (at == std::string::npos) return "<no section>";
    // "[Profiles]\n" is 11 characters long, so the stream starts at the section's first entry.
    std::istringstream in(text.substr(at + 11));
    for (std::string line; std::getline(in, line);) {
      // The next section header ends the search. Lines after it are hits keyed by document path,
      // not counts.
      if (!line.empty() && line[0] == '[') break;
      // The "=" is part of the comparison, so asking for "a1" does not match an entry such as
      // "a10=5". The rest of the line is returned as text because it may be "*", the mark of a
      // deleted agent, instead of a number.
      if (line.rfind(agent + "=", 0) == 0) return line.substr(agent.size() + 1);
    }
    return "<absent>";
  }

  // A collection |name| over docs_/|name| with |files|, indexed.
  void Collection(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    // The files are written before the collection is created, so its first update already finds
    // them. An agent saved after this helper returns therefore meets them as old documents.
    for (const auto& [file, text] : files) WriteFile(docs_ / name / file, text);
    ASSERT_EQ(Create(name, docs_ / name, false, "txt"), "[0]\n");
    // The count after creation serves as the new entry's index, so entries are numbered from 1.
    // The first collection of a test is the 1 that the tests pass to AddAndUpdate.
    int index = std::stoi(Registry("CollectionCount"));
    // "0" stands where AddAndUpdate passes the earlier LastUpdate: a new collection has no earlier
    // update to differ from.
    ASSERT_TRUE(WaitUpdated(name, index, "0")) << Row(name);
  }

  // Adds a file to collection |name| (registry entry |index|) and waits for its update.
  void AddAndUpdate(const std::string& name, int index, const std::string& file,
                    const std::string& text) {
    // The file must be in place before the update is requested below, or that update could finish
    // without it.
    WriteFile(docs_ / name / file, text);
    // Read before the request, since it is the value the wait compares with. Read afterwards, it
    // could already be the new time and the wait would run out.
    std::string last = Registry("LastUpdate" + std::to_string(index));
    // LastUpdate counts in seconds: make the next one differ.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(Page("schedule.hts", "name=" + name), "[0]\n");
    ASSERT_TRUE(WaitUpdated(name, index, last)) << Row(name);
  }

  // Name of the user's folder under categories, agents and queries. Filled in SetUp.
  std::string user_;
};

// ---- Categories ---------------------------------------------------------------------------

TEST_F(SavedServerTest, CategorySaveListLoadDelete) {
  Start();
  // The values arrive percent-encoded and are stored decoded: "tax%20report" becomes "tax report"
  // in the file. DELIVERTO ends up as the second line, which loads as Category.Sources.
  EXPECT_EQ(Page("catsave.hts",
                 "n=budget&QUERY=tax%20report&DELIVERTO=docs%20mail&TYPES=pdf&PARTTYPES=Y&"
                 "TITLEAND=1&TITLE=annual&AUTHORAND=1&AUTHOR=ann&DATESW=1&DATEFROM=2024-01-01&"
                 "DATETO=2024-12-31"),
            "[0]\n");
  fs::path file = UserCategories() / "budget.zrc";
  // The file has no keys, so a value is known by its line number alone. Changing the order here
  // means changing what catload reads for existing files.
  EXPECT_EQ(ReadFile(file), Lines({"tax report", "docs mail", "pdf", "Y", "1", "annual", "1", "ann",
                                   "1", "2024-01-01", "2024-12-31"}));
  // What the server writes is private to the user.
  EXPECT_EQ(Mode(file), 0600);
  EXPECT_EQ(Mode(UserCategories()), 0700);
  EXPECT_EQ(Page("catload.hts", "n=budget"),
            "tax report|docs mail|pdf|Y|1|annual|1|ann|1|2024-01-01|2024-12-31|USER\n");

  // Only QUERY set: that value and ten empty lines.
  EXPECT_EQ(Page("catsave.hts", "n=only&QUERY=x"), "[0]\n");
  // Empty values keep their lines, because a dropped line would move every later value to another
  // symbol.
  EXPECT_EQ(ReadFile(UserCategories() / "only.zrc"), "x\n\n\n\n\n\n\n\n\n\n\n");

  // A value's line break cannot shift the lines after it.
  EXPECT_EQ(Page("catsave.hts", "n=broken&QUERY=a%0Ab&DELIVERTO=docs"), "[0]\n");
  // "%0A" was turned into a space. The nine characters compared are "a b\n" (4) and "docs\n" (5),
  // which shows that DELIVERTO is still on line two.
  EXPECT_EQ(ReadFile(UserCategories() / "broken.zrc").substr(0, 9), "a b\ndocs\n");

  // Names come sorted and without their extension, not in the order of saving.
  EXPECT_EQ(Page("catlist.hts"), "[broken|budget|only]\n");
  EXPECT_EQ(Page("catdel.hts", "n=only"), "[0]\n");
  EXPECT_FALSE(fs::exists(UserCategories() / "only.zrc"));
  // The same delete a second time finds no file and reports 1.
  EXPECT_EQ(Page("catdel.hts", "n=only"), "[1]\n");
  EXPECT_EQ(Page("catlist.hts"), "[broken|budget]\n");
}

TEST_F(SavedServerTest, CommonCategoriesAreReadOnlyAndUserOnesComeFirst) {
  // Files may be shorter than eleven lines. This one has six, and the symbols for the other lines
  // print empty below.
  WriteFile(CommonCategories() / "shared.zrc", Lines({"common words", "docs", "", "", "", "t"}));
  WriteFile(CommonCategories() / "both.zrc", Lines({"from common", "c-src", "c-types"}));
  WriteFile(CommonCategories() / "emptyfirst.zrc", Lines({"", "nothing", "set"}));
  // The dot inside the name checks that just the final ".zrc" is cut off, so the category is
  // listed and loaded as "v1.2".
  WriteFile(CommonCategories() / "v1.2.zrc", Lines({"dots"}));
  Start();
  // With no files of the user, the list names the common ones only; the loads say COMMON.
  EXPECT_EQ(Page("catlist.hts"), "[both|emptyfirst|shared|v1.2]\n");
  EXPECT_EQ(Page("catload.hts", "n=shared"), "common words|docs||||t||||||COMMON\n");
  EXPECT_EQ(Page("catload.hts", "n=v1.2"), "dots|||||||||||COMMON\n");
  // A common file whose first line is empty sets nothing.
  EXPECT_EQ(Page("catload.hts", "n=emptyfirst"), "|||||||||||\n");
  // Deleting a common category changes nothing.
  EXPECT_EQ(Page("catdel.hts", "n=shared"), "[1]\n");
  // The return value alone would not prove it, so the file itself is checked.
  EXPECT_TRUE(fs::exists(CommonCategories() / "shared.zrc"));

  // The user's own file of the same name wins when its first line is not empty.
  WriteFile(UserCategories() / "both.zrc", Lines({"from user", "u-src"}));
  // The user's file has two lines, and the third symbol stays empty: "c-types" is not borrowed
  // from the common file once the user's first line is set.
  EXPECT_EQ(Page("catload.hts", "n=both"), "from user|u-src||||||||||USER\n");
  // ... and with an empty first line, the common file's lines overwrite the user's.
  WriteFile(UserCategories() / "both.zrc", Lines({"", "u-src", "", "u-part"}));
  // The user's lines are loaded first, then the common file's three lines replace the first three.
  // Line four, "u-part", has no counterpart there and survives, while Type changes to COMMON.
  EXPECT_EQ(Page("catload.hts", "n=both"), "from common|c-src|c-types|u-part||||||||COMMON\n");
  // A four-line file leaves the seven later symbols as they were.
  WriteFile(UserCategories() / "four.zrc", Lines({"q4", "s4", "t4", "p4"}));
  EXPECT_EQ(RunTemplate("#DEFINE Category.Title kept\n#DEFINE Category.DateTo kept2\n"
                        "#catload(four)\n$Category.Query|$Category.PartTypes|$Category.Title|"
                        "$Category.DateTo|$Category.Type\n"),
            "q4|p4|kept|kept2|USER\n");
  // The list has the common names first and the user's after them, each group sorted by itself.
  // "both" exists in both places and is listed twice, although a load resolves to a single one.
  EXPECT_EQ(Page("catlist.hts"), "[both|emptyfirst|shared|v1.2|both|four]\n");
}

TEST_F(SavedServerTest, CategoryCommandErrorsAndUnsafeNames) {
  Start();
  // A failing command writes its report into the page as an HTML comment: the argument text as
  // written, then the message. The template goes on after it, so $ReturnValue still prints 1.
  struct Case {
    const char* line;
    const char* report;
  } cases[] = {
      {"#catsave\n[$ReturnValue]\n", "<!--\n\nSyntax error\n-->\n[1]\n"},
      {"#catsave('')\n[$ReturnValue]\n",
       "<!--\n('')\nSyntax error -- category name must be defined\n-->\n[1]\n"},
      {"#catdel()\n[$ReturnValue]\n", "<!--\n()\nSyntax error\n-->\n[1]\n"},
      {"#agtsave('')\n[$ReturnValue]\n",
       "<!--\n('')\nSyntax error -- agent name must be defined\n-->\n[1]\n"},
      {"#agtdel\n[$ReturnValue]\n", "<!--\n\nSyntax error\n-->\n[1]\n"},
  };
  // The inline template is added to the failure message, since the loop gives no other hint which
  // case broke.
  for (const Case& c : cases) EXPECT_EQ(RunTemplate(c.line), c.report) << c.line;

  // Names from outside never leave the user's folder and never run as template code.
  for (const char* name : {"..%2F..%2Fescape", "a%2Fb", "..", "a%0Ab", "%5Cx"}) {
    std::string page = Page("catsave.hts", std::string("n=") + name + "&QUERY=x");
    // Searched rather than compared whole, because an error report may stand before the "[1]".
    EXPECT_NE(page.find("[1]"), std::string::npos) << name << ": " << page;
  }
  // From categories/<user>, the decoded name "../../escape" leads to the data folder, so this is
  // where a followed path would have put the file. The next check covers one level higher.
  EXPECT_FALSE(fs::exists(Data() / "escape.zrc"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "escape.zrc"));
  // Decoded, the name is "#IF(x) $Q" and the query "#DEFINE Z 1". Both are legal as plain text and
  // must be saved unchanged, not refused.
  EXPECT_EQ(Page("catsave.hts", "n=%23IF(x)%20%24Q&QUERY=%23DEFINE%20Z%201"), "[0]\n");
  EXPECT_TRUE(fs::exists(UserCategories() / "#IF(x) $Q.zrc"));
  EXPECT_EQ(Page("catlist.hts"), "[#IF(x) $Q]\n");
  // Z is the probe: if the loaded query were run as template code, it would be set to 1. It must
  // still print "unset", with the query shown as text.
  Template("catz.hts", "#DEFINE Z unset\n#catload($n)\n[$Category.Query][$Z]\n");
  EXPECT_EQ(Page("catz.hts", "n=%23IF(x)%20%24Q"), "[#DEFINE Z 1][unset]\n");

  // A USER parameter cannot choose another user's folder.
  EXPECT_EQ(Page("catsave.hts", "n=mine&QUERY=x&USER=someone"), "[0]\n");
  // The extra parameter is ignored, not refused: the save succeeds and lands in the login user's
  // folder.
  EXPECT_TRUE(fs::exists(UserCategories() / "mine.zrc"));
  EXPECT_FALSE(fs::exists(Data() / "categories" / "someone"));
}

// ---- Saved queries ------------------------------------------------------------------------

TEST_F(SavedServerTest, SavedQueriesSaveListDelete) {
  Start();
  Template("qrysave.hts", "#qrysave($n)\n[$ReturnValue]\n");
  Template("qrylist.hts", "#qrylist\n[$QueryNames]\n#DO(QUERIES)\n$Qry.Name=$Qry.Params\n#DONE\n");
  Template("qrydel.hts", "#qrydel($n)\n[$ReturnValue]\n");
  // Params decodes to "a=b c+%". The file holds it encoded again, with the space as %20, "+" as
  // %2B and "%" as %25, while the "=" between name and value stays.
  EXPECT_EQ(Page("qrysave.hts", "n=mine&Params=a%3Db%20c%2B%25"), "[0]\n");
  fs::path queries = Data() / "queries" / user_;
  EXPECT_EQ(ReadFile(queries / "mine.zrq"), "a=b%20c%2B%25");
  EXPECT_EQ(Mode(queries / "mine.zrq"), 0600);
  // The automation method writes to the same folder, and reads back what #qrysave wrote.
  std::string id = NewObject();
  ASSERT_FALSE(id.empty());
  httplib::Client cli("127.0.0.1", port_);
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  auto res = cli.Post(("/api/objects/" + id + "/SaveParams").c_str(), auth,
                      R"({"name":"api","query":"x=\u00e9"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(ReadFile(queries / "api.zrq"), "x=%C3%A9");
  EXPECT_EQ(Mode(queries / "api.zrq"), 0600);
  res = cli.Post(("/api/objects/" + id + "/LoadParams").c_str(), auth, R"({"name":"mine"})",
                 "application/json");
  ASSERT_TRUE(res);
  // The stored text comes back still encoded. It is searched for in the body, so the check does
  // not depend on the JSON around it.
  EXPECT_NE(res->body.find("a=b%20c%2B%25"), std::string::npos) << res->body;

  // In "api=x=%C3%A9" the first "=" comes from the template and the second belongs to the stored
  // parameters.
  EXPECT_EQ(Page("qrylist.hts"), "[api|mine]\napi=x=%C3%A9\nmine=a=b%20c%2B%25\n");
  EXPECT_EQ(Page("qrydel.hts", "n=api"), "[0]\n");
  EXPECT_EQ(Page("qrydel.hts", "n=api"), "[1]\n");
  EXPECT_EQ(Page("qrylist.hts"), "[mine]\nmine=a=b%20c%2B%25\n");
  std::string refused = Page("qrysave.hts", "n=..%2Fout&Params=x");
  EXPECT_NE(refused.find("[1]"), std::string::npos) << refused;
  // The decoded name "../out" would have placed the file in the folder that holds all users'
  // queries.
  EXPECT_FALSE(fs::exists(Data() / "queries" / "out.zrq"));
}

// ---- Taken names --------------------------------------------------------------------------

TEST_F(SavedServerTest, SavingUnderATakenNameKeepsItUnlessToldToReplace) {
  Start();
  auto category = [](const char* query) {
    return Lines({query, "", "", "", "", "", "", "", "", "", ""});
  };
  auto agent = [](const char* query) { return Lines({query, "0", "", "0", "", "0", "", "0", ""}); };
  struct Kind {
    const char* command;
    const char* field;  // the request symbol the command saves
    fs::path folder;
    const char* extension;
    std::string old_text, new_text;
  } kinds[] = {
      {"#catsave", "QUERY", UserCategories(), ".zrc", category("old"), category("new")},
      {"#agtsave", "QUERY", UserAgents(), ".zra", agent("old"), agent("new")},
      {"#qrysave", "Params", Data() / "queries" / user_, ".zrq", "old", "new"},
  };
  for (const Kind& k : kinds) {
    auto save = [&](const std::string& args, const std::string& name, const char* value) {
      return RunTemplate(std::string(k.command) + "(" + args + ")\n[$ReturnValue]\n",
                         "n=" + name + "&" + k.field + "=" + value);
    };
    fs::path taken = k.folder / (std::string("taken") + k.extension);
    ASSERT_EQ(save("$n", "taken", "old"), "[0]\n") << k.command;
    ASSERT_EQ(ReadFile(taken), k.old_text) << k.command;
    // The name is taken: nothing is written, whatever the second argument if not "replace".
    EXPECT_EQ(save("$n", "taken", "new"), "[2]\n") << k.command;
    EXPECT_EQ(save("$n, ''", "taken", "new"), "[2]\n") << k.command;
    EXPECT_EQ(save("$n, keep", "taken", "new"), "[2]\n") << k.command;
    EXPECT_EQ(ReadFile(taken), k.old_text) << k.command;
    // Told to, it replaces the file, which stays private.
    EXPECT_EQ(save("$n, Replace", "taken", "new"), "[0]\n") << k.command;
    EXPECT_EQ(ReadFile(taken), k.new_text) << k.command;
    EXPECT_EQ(Mode(taken), 0600) << k.command;
    // A name not taken saves at once, with or without the argument.
    EXPECT_EQ(save("$n", "fresh", "new"), "[0]\n") << k.command;
    EXPECT_EQ(ReadFile(k.folder / (std::string("fresh") + k.extension)), k.new_text) << k.command;
    EXPECT_EQ(save("$n, replace", "fresher", "new"), "[0]\n") << k.command;
    EXPECT_EQ(ReadFile(k.folder / (std::string("fresher") + k.extension)), k.new_text) << k.command;
  }
  // Each agent saved runs, the replaced one too.
  EXPECT_EQ(Page("agtlist.hts"),
            "[fresh|fresher|taken]\nfresh|0|0|1\nfresher|0|0|1\ntaken|0|0|1\n");
}

// ---- Agents -------------------------------------------------------------------------------

TEST_F(SavedServerTest, AgentFileLoadAndFlags) {
  Start();
  // TITLEAND is "no" on purpose: the file below has 1 for it, so what counts is that a value was
  // sent, not what it says. AUTHORAND is left out and becomes 0.
  EXPECT_EQ(Page("agtsave.hts",
                 "n=a1&QUERY=zebra&TITLEAND=no&TITLE=t&AUTHOR=au&PARTTYPES=Yes&"
                 "TYPES=txt%20pdf&THRESHOLD=20&DELIVERTO=one%20two"),
            "[0]\n");
  EXPECT_EQ(ReadFile(UserAgents() / "a1.zra"),
            Lines({"zebra", "1", "t", "0", "au", "1", "txt pdf", "20", "one two"}));
  EXPECT_EQ(Mode(UserAgents() / "a1.zra"), 0600);
  EXPECT_EQ(Page("agtload.hts", "n=a1"), "zebra|YES|t||au|Y|txt pdf|20|one two\n");
  // A lower-case y does not restrict the types; without THRESHOLD the score is 0.
  EXPECT_EQ(Page("agtsave.hts", "n=a2&QUERY=q&PARTTYPES=yes"), "[0]\n");
  EXPECT_EQ(ReadFile(UserAgents() / "a2.zra"), Lines({"q", "0", "", "0", "", "0", "", "0", ""}));
  EXPECT_EQ(Page("agtload.hts", "n=a2"), "q|||||N||0|\n");
  // Without QUERY nothing is written.
  EXPECT_EQ(Page("agtsave.hts", "n=a3&TITLE=x"), "[1]\n");
  EXPECT_FALSE(fs::exists(UserAgents() / "a3.zra"));
  // Saving enters the agent in the result list at once with a count of 0, before any document has
  // matched.
  EXPECT_EQ(ProfileOf("a1"), "0");
  // An agent named like the list's own section would mix its results with the counts.
  EXPECT_EQ(Page("agtsave.hts", "n=profiles&QUERY=x"), "[1]\n");
  EXPECT_FALSE(fs::exists(UserAgents() / "profiles.zra"));
  // Both agents already run after being saved, without a restart. The refused names a3 and
  // profiles do not appear.
  EXPECT_EQ(Page("agtlist.hts"), "[a1|a2]\na1|0|0|1\na2|0|0|1\n");
}

TEST_F(SavedServerTest, AgentRecordsNewMatchingDocumentsAndForgetsOnDelete) {
  Start();
  Collection("docs", {{"old.txt", "an old zebra"}});
  EXPECT_EQ(Page("agtsave.hts", "n=zebras&QUERY=zebra&DELIVERTO=docs"), "[0]\n");
  AddAndUpdate("docs", 1, "new.txt", "a new zebra arrives");
  fs::path added = docs_ / "docs" / "new.txt";
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("zebras") == "1"; }, 20s)) << ReadFile(ResultList());
  std::string list = ReadFile(ResultList());
  EXPECT_NE(list.find("[zebras]\n" + added.string() + "="), std::string::npos) << list;
  EXPECT_NE(list.find("/docs\n"), std::string::npos) << list;
  // The document that was there before and a new one that does not match are not recorded.
  AddAndUpdate("docs", 1, "other.txt", "a horse");
  std::this_thread::sleep_for(1s);
  list = ReadFile(ResultList());
  EXPECT_EQ(list.find("old.txt"), std::string::npos) << list;
  EXPECT_EQ(list.find("other.txt"), std::string::npos) << list;
  EXPECT_EQ(Mode(ResultList()), 0600);

  // New until the agent's page is seen.
  EXPECT_EQ(Page("agtresults.hts", "n=zebras"), "[1][1]\n" + added.string() + "|docs|1\n");
  EXPECT_EQ(Page("agtlist.hts"), "[zebras]\nzebras|1|1|1\n");
  std::this_thread::sleep_for(1100ms);
  RunTemplate("#agtseen(zebras)\n");
  EXPECT_EQ(Page("agtresults.hts", "n=zebras"), "[1][0]\n" + added.string() + "|docs|\n");

  // Saving again under its name keeps it and what it found; replacing starts it afresh.
  EXPECT_EQ(Page("agtsave.hts", "n=zebras&QUERY=horse&DELIVERTO=docs"), "[2]\n");
  EXPECT_EQ(ProfileOf("zebras"), "1");
  EXPECT_EQ(Page("agtresults.hts", "n=zebras"), "[1][0]\n" + added.string() + "|docs|\n");
  EXPECT_EQ(RunTemplate("#agtsave($n, replace)\n[$ReturnValue]\n", "n=zebras&QUERY=zebra"),
            "[0]\n");
  EXPECT_EQ(ProfileOf("zebras"), "0");
  EXPECT_EQ(Page("agtresults.hts", "n=zebras"), "[0][0]\n");

  // Deleting stops it and marks its results deleted, also when the file is already gone.
  EXPECT_EQ(Page("agtdel.hts", "n=zebras"), "[0]\n");
  EXPECT_FALSE(fs::exists(UserAgents() / "zebras.zra"));
  EXPECT_EQ(ProfileOf("zebras"), "*");
  EXPECT_EQ(Page("agtdel.hts", "n=zebras"), "[1]\n");
  EXPECT_EQ(ProfileOf("zebras"), "*");
  AddAndUpdate("docs", 1, "late.txt", "a late zebra");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ReadFile(ResultList()).find("late.txt"), std::string::npos);
}

TEST_F(SavedServerTest, AgentReportsDocumentsWhoseNamesHoldSeparators) {
  Start();
  Collection("docs", {{"old.txt", "an old okapi"}});
  EXPECT_EQ(Page("agtsave.hts", "n=okapis&QUERY=okapi&DELIVERTO=docs"), "[0]\n");
  // "=" ends a key of the result list, and "%" starts the escape that stands for it.
  AddAndUpdate("docs", 1, "k=v.txt", "an okapi with an equals sign");
  AddAndUpdate("docs", 1, "50%3D.txt", "an okapi with a percent sign");
  std::string equals = (docs_ / "docs" / "k=v.txt").string();
  std::string percent = (docs_ / "docs" / "50%3D.txt").string();
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("okapis") == "2"; }, 20s)) << ReadFile(ResultList());
  std::string shown = Page("agtresults.hts", "n=okapis");
  EXPECT_NE(shown.find("\n" + equals + "|docs|1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n" + percent + "|docs|1\n"), std::string::npos) << shown;
  // The start-up purge finds both documents still indexed and keeps them.
  Stop();
  Start();
  EXPECT_EQ(ProfileOf("okapis"), "2") << ReadFile(ResultList());
  shown = Page("agtresults.hts", "n=okapis");
  EXPECT_NE(shown.find("\n" + equals + "|docs|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n" + percent + "|docs|"), std::string::npos) << shown;
}

// The list a killed purge was rebuilding is removed at the next start, also when there is no
// result list to purge.
TEST_F(SavedServerTest, AKilledPurgesListIsRemovedAtTheNextStart) {
  Start();
  Collection("docs", {{"one.txt", "a giraffe"}});
  EXPECT_EQ(Page("agtsave.hts", "n=giraffes&QUERY=giraffe&DELIVERTO=docs"), "[0]\n");
  Stop();
  for (bool with_list : {true, false}) {
    SCOPED_TRACE(with_list);
    if (!with_list) fs::remove(ResultList());
    WriteFile(UserAgents() / "zrares.new", "[Profiles]\ngiraffes=1\n[giraffes]\n");
    Start();
    EXPECT_FALSE(fs::exists(UserAgents() / "zrares.new"));
    Stop();
  }
}

TEST_F(SavedServerTest, StartUpPurgesTheListAndRestartsTheAgents) {
  Start();
  Collection("docs", {{"kept.txt", "a kept giraffe"}, {"gone.txt", "a gone giraffe"}});
  EXPECT_EQ(Page("agtsave.hts", "n=giraffes&QUERY=giraffe&DELIVERTO=docs"), "[0]\n");
  // The server is down while its list and agent files are replaced by hand, so it does not write
  // to them at the same time.
  Stop();
  // A damaged agent file beside it must not stop the start.
  WriteFile(UserAgents() / "damaged.zra", std::string("\x01\x02((<<\n", 7));
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string kept = (docs_ / "docs" / "kept.txt").string();
  std::string gone = (docs_ / "docs" / "gone.txt").string();
  std::string old = (docs_ / "docs" / "old.txt").string();
  // Four entries, one per outcome: kept.txt is 29 days old and stays, old.txt is 31 days old and
  // expires, gone.txt is recent but its file is removed below, and the last belongs to an agent
  // marked deleted. The count of 3 is what the purge has to correct. A day is 86400 seconds.
  WriteFile(ResultList(), "[Profiles]\ngiraffes=3\nremoved=*\n[giraffes]\n" + kept + "=" +
                              std::to_string(now - 29 * 86400) + "/docs\n" + old + "=" +
                              std::to_string(now - 31 * 86400) + "/docs\n" + gone + "=" +
                              std::to_string(now - 60) + "/docs\n[removed]\n" + kept + "=" +
                              std::to_string(now) + "/docs\n");
  fs::remove(docs_ / "docs" / "gone.txt");
  // The document leaves the index with the next update, before the restart.
  Start();
  // At the start just made, gone.txt was still in the index. This update takes it out, so the
  // second start can recognise its entry as pointing to no document.
  std::string last = Registry("LastUpdate1");
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(Page("schedule.hts", "name=docs"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("docs", 1, last));
  Stop();
  Start();
  std::string list = ReadFile(ResultList());
  // One hit is left, so the count falls from 3 to 1, and the deleted agent loses both its section
  // and its "*" line. The kept hit has its original time: purging must not make it look younger.
  EXPECT_EQ(list, "[giraffes]\n" + kept + "=" + std::to_string(now - 29 * 86400) +
                      "/docs\n\n[Profiles]\ngiraffes=1\n")
      << list;
  EXPECT_EQ(Mode(ResultList()), 0600);
  // No second file may be left beside the list after it has been rewritten.
  EXPECT_FALSE(fs::exists(UserAgents() / "zrares.new"));
  // The damaged agent is listed as not running, and the server's messages say why.
  EXPECT_EQ(Page("agtlist.hts"), "[damaged|giraffes]\ndamaged|0|0|0\ngiraffes|1|1|1\n");
  std::string messages = RunTemplate("#printerrors\n$Errors.Text\n");
  EXPECT_NE(messages.find("VdkSearchNew Failed!"), std::string::npos) << messages;
  // The agent runs again: a new match is recorded once the schedule has run an update.
  AddAndUpdate("docs", 1, "more.txt", "one more giraffe");
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("giraffes") == "2"; }, 20s)) << ReadFile(ResultList());
}

// ---- Desktop notification and feed --------------------------------------------------------

// A private session bus with a notification service that records what it is asked to show.
class FakeNotifications {
 public:
  // Starts the daemon, connects, registers the object, claims the name, then serves calls on a
  // thread of its own. Each failure on the way returns early with ready_ still false, and the
  // destructor frees whatever was created until then.
  explicit FakeNotifications(const fs::path& folder) {
    socket_ = folder / "bus";
    std::string address = "--address=unix:path=" + socket_.string();
    // The daemon writes to /dev/null (Spawn without a log): should this process end without
    // stopping it, it must not hold the test's output open (the test runner would wait for it).
    daemon_ = zr::test::Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", address});
    if (daemon_ <= 0) return;
    // The daemon creates the socket file when it starts listening, so connecting before it exists
    // would fail.
    if (!WaitFor([&] { return fs::exists(socket_); }, 10s)) return;
    GError* error = nullptr;
    // Opens a connection of its own to this address, not the shared session connection. The
    // message bus flag makes GDBus do the initial Hello with the daemon, without which the bus
    // would not accept further calls.
    bus_ = g_dbus_connection_new_for_address_sync(
        ("unix:path=" + socket_.string()).c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      g_clear_error(&error);
      return;
    }
    // GDBus delivers calls on an object in the context that is the thread's default when the
    // object is registered. The private context must therefore be pushed first, or Notify would
    // wait for a default loop that nobody runs here.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    // GDBus checks incoming calls against this description, so the argument types must match the
    // format string in Call: eight going in and the notification's id coming out.
    static const char kXml[] =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::Call, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name on the bus finds the
    // object behind it. The "this" pointer comes back as the last argument of Call.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed tree
    // can be released here.
    g_dbus_node_info_unref(info);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    g_main_context_pop_thread_default(context_);
    // The loop needs its own thread because the test's thread is busy polling Shown() while Notify
    // calls come in. From here on a non-null loop_ implies a started thread, which the destructor
    // relies on when it joins.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready_ = reply != nullptr;
  }

  // The order matters: end the loop, join the thread, and then free what the thread was using. The
  // daemon goes last, after this side has dropped its connection.
  ~FakeNotifications() {
    if (loop_ != nullptr) {
      // The quit is run by the loop itself. Called directly, it could come before the thread has
      // entered g_main_loop_run; it would then have no effect and the join would wait forever.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      // The context keeps its own reference to the attached source, so this one can be given up.
      g_source_unref(quit);
      thread_.join();
    }
    if (bus_ != nullptr) g_object_unref(bus_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (context_ != nullptr) g_main_context_unref(context_);
    if (daemon_ > 0) zr::test::StopProcess(daemon_);
  }

  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + socket_.string(); }
  // Returns a copy made under the lock, because Call appends on the loop's thread while the test
  // reads.
  std::vector<std::string> Shown() {
    std::lock_guard<std::mutex> lock(lock_);
    return shown_;
  }
  // Sends the notification's default action, as a click on it does.
  void Click(uint32_t id) {
    // With no destination given, the signal goes to every client on the bus that subscribed to it.
    // "default" is the key of the action, the same one the server sends in Notify with the label
    // "Show".
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Emitting only queues the message. The flush makes sure it has been written out before the
    // test starts waiting for the effect.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // Static because GDBus takes a plain function pointer; the object arrives through |user|. Runs
  // on the loop's thread.
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeNotifications*>(user);
    if (g_strcmp0(method, "Notify") != 0) return;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // "&s" lends pointers into |parameters| that must not be freed. The action iterator and the
    // hints are handed over as owned values and are released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // Joins the call into one line, app|summary|body|actions, with a comma after each action
    // string. The pair default and Show therefore reads "default,Show,".
    std::string text = std::string(app) + "|" + summary + "|" + body + "|";
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) text += std::string(action) + ",";
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      // The inner block lets go of the lock before the reply is sent.
      std::lock_guard<std::mutex> lock(self->lock_);
      self->shown_.push_back(text);
    }
    // Every notification gets the id 7, which is the number the test passes to Click.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  fs::path socket_;
  // 0 or less means there is no daemon to stop.
  pid_t daemon_ = 0;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool ready_ = false;
  // Guards shown_, which is written on the loop's thread and read on the test's.
  std::mutex lock_;
  std::vector<std::string> shown_;
};

TEST_F(SavedServerTest, NewDocumentsAreAnnouncedOnTheSessionBus) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  FakeNotifications bus(root_);
  ASSERT_TRUE(bus.ready());
  // The notification's action opens the agent's page through Server/Browser: a recorder here
  // (of the address, and of every argument).
  fs::path opened = root_ / "opened.txt";
  fs::path arguments = root_ / "arguments.txt";
  WriteFile(root_ / "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + arguments.string() +
                                      "\nprintf '%s\\n' \"$1\" >> " + opened.string() + "\n");
  fs::permissions(root_ / "browser.sh", fs::perms::owner_all);
  WriteFile(root_ / "config" / "zoranel" / "zrsrv.cfg",
            "[Server]\nBrowser=" + (root_ / "browser.sh").string() + "\n");
  std::string before = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr
                           ? std::getenv("DBUS_SESSION_BUS_ADDRESS")
                           : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  Start();
  if (before.empty()) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  }
  Collection("docs", {{"a.txt", "nothing here"}});
  EXPECT_EQ(Page("agtsave.hts", "n=owls%20%26%20co&QUERY=owl&DELIVERTO=docs"), "[0]\n");
  EXPECT_TRUE(bus.Shown().empty());
  AddAndUpdate("docs", 1, "owl.txt", "an owl at night");
  ASSERT_TRUE(WaitFor([&] { return !bus.Shown().empty(); }, 20s));
  EXPECT_EQ(bus.Shown()[0],
            "Zoranel Desktop|Agent owls & co|1 new document matches it|default,Show,");
  bus.Click(7);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(opened); }, 10s));
  std::string url = ReadFile(opened);
  // The browser gets a one-time code, never the token (its command line is readable by every
  // user).
  EXPECT_TRUE(
      std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port_) +
                                       "/\\?code=[0-9a-f]{32}&next=agent\\.hts&name=owls%20%"
                                       "26%20co\n")))
      << url;
  EXPECT_EQ(ReadFile(arguments).find(token_), std::string::npos) << ReadFile(arguments);
  // The address opens the agent's page (the code sets the cookie on the way), once. Read as
  // sent: the HTTP client library would decode the Location header.
  std::string target = url.substr(url.find("/?"), url.size() - url.find("/?") - 1);
  std::string head = RawGet(target);
  EXPECT_NE(head.find("HTTP/1.1 303"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nLocation: /ui/agent.hts?name=owls%20%26%20co\r\n"), std::string::npos)
      << head;
  EXPECT_NE(RawGet(target).find("HTTP/1.1 403"), std::string::npos) << "a code opens once";
}

// A feed reader has no cookie: an agent's feed address carries a key of that agent's own, which
// reads that feed and nothing else; renewing the key ends the old address.
TEST_F(SavedServerTest, AnAgentsFeedOpensByItsKeyAlone) {
  ShippedTemplates();
  Start();
  Collection("docs", {{"a.txt", "a lynx in the snow"}});
  for (const char* name : {"lynx", "owl"}) {
    ASSERT_EQ(Page("agtsave.hts", std::string("n=") + name + "&QUERY=" + name + "&DELIVERTO=docs"),
              "[0]\n");
  }
  // The agent's page shows the address (and offers it to feed readers in its head).
  auto key_of = [&](const std::string& name) {
    std::string page = Page("agent.hts", "name=" + name);
    std::smatch m;
    std::regex address("href=\"/feed/agent\\?name=" + name + "&amp;key=([0-9a-f]*)\"");
    if (!std::regex_search(page, m, address)) return "<no address in " + page + ">";
    std::string key = m[1].str();
    std::string rest = m.suffix().str();
    if (!std::regex_search(rest, m, address) || m[1].str() != key) return std::string("<one>");
    return key;
  };
  std::string lynx = key_of("lynx");
  std::string owl = key_of("owl");
  ASSERT_EQ(lynx.size(), 32u) << lynx;
  ASSERT_EQ(owl.size(), 32u) << owl;
  EXPECT_NE(lynx, owl);
  EXPECT_EQ(key_of("lynx"), lynx) << "the address lasts";
  EXPECT_EQ(fs::status(UserAgents() / "lynx.zrk").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string wrong = lynx;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  AddAndUpdate("docs", 1, "b.txt", "another lynx");
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("lynx") == "1"; }, 20s));

  // No cookie, no token: only the agent's own key on its own feed.
  httplib::Client cli("127.0.0.1", port_);
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/feed/agent?name=lynx&key=" + lynx, 200},
      {"/feed/agent?name=lynx&key=" + wrong, 403},
      {"/feed/agent?name=lynx&key=" + owl, 403},
      {"/feed/agent?name=owl&key=" + lynx, 403},
      {"/feed/agent?name=lynx&key=", 403},
      {"/feed/agent?name=nobody&key=" + lynx, 403},
      {"/feed/agent?name=..%2Fagents%2Flynx&key=" + lynx, 403},
      {"/ui/agent.hts?name=lynx&key=" + lynx, 401},
      {"/ui/results.hts?query=lynx&key=" + lynx, 401},
      {"/?key=" + lynx, 401},
      {"/?code=" + lynx, 403},
      {"/static/en/zr.css?key=" + lynx, 401},
  };
  for (const Case& c : cases) {
    auto res = cli.Get(c.target.c_str());
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
  }
  auto feed = cli.Get(("/feed/agent?name=lynx&key=" + lynx).c_str());
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->get_header_value("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_NE(feed->body.find("<title>lynx - Zoranel Desktop</title>"), std::string::npos)
      << feed->body;
  EXPECT_NE(
      feed->body.find("<summary>" + (docs_ / "docs" / "b.txt").string() + " (docs)</summary>"),
      std::string::npos)
      << feed->body;
  auto posted = cli.Post(("/feed/agent?name=lynx&key=" + lynx).c_str(), "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 403) << "the key reads, nothing more";

  // Renewal: a GET renews nothing; the page's POST form gives a new address and ends the old one.
  auto got =
      cli.Get("/ui/agent.hts?name=lynx&action=renewfeed", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(got);
  EXPECT_EQ(key_of("lynx"), lynx);
  std::string page = Page("agent.hts", "name=lynx&action=renewfeed");
  EXPECT_NE(page.find("http-equiv=\"refresh\" content=\"0; url=/ui/agent.hts?name=lynx\""),
            std::string::npos)
      << page;
  std::string renewed = key_of("lynx");
  EXPECT_EQ(renewed.size(), 32u);
  EXPECT_NE(renewed, lynx);
  EXPECT_EQ(key_of("owl"), owl) << "other agents keep theirs";
  EXPECT_EQ(cli.Get(("/feed/agent?name=lynx&key=" + lynx).c_str())->status, 403);
  EXPECT_EQ(cli.Get(("/feed/agent?name=lynx&key=" + renewed).c_str())->status, 200);
  // A deleted agent's address ends with it; a new agent of that name gets an address of its own.
  EXPECT_EQ(Page("agtdel.hts", "n=lynx"), "[0]\n");
  EXPECT_EQ(cli.Get(("/feed/agent?name=lynx&key=" + renewed).c_str())->status, 403);
  ASSERT_EQ(Page("agtsave.hts", "n=lynx&QUERY=lynx&DELIVERTO=docs"), "[0]\n");
  EXPECT_EQ(cli.Get(("/feed/agent?name=lynx&key=" + renewed).c_str())->status, 403);
  EXPECT_NE(key_of("lynx"), renewed);

  // An agent saved before feed addresses has no key: showing its page writes none (a GET changes
  // nothing) and offers to make one, which the page's POST form does.
  fs::remove(UserAgents() / "owl.zrk");
  auto shown = cli.Get("/ui/agent.hts?name=owl", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_FALSE(fs::exists(UserAgents() / "owl.zrk")) << "the page wrote a key on a GET";
  EXPECT_NE(shown->body.find("Make a feed address"), std::string::npos) << shown->body;
  EXPECT_EQ(shown->body.find("/feed/agent?name=owl"), std::string::npos) << shown->body;
  EXPECT_EQ(cli.Get(("/feed/agent?name=owl&key=" + owl).c_str())->status, 403);
  Page("agent.hts", "name=owl&action=renewfeed");
  std::string made = key_of("owl");
  EXPECT_EQ(made.size(), 32u) << made;
  EXPECT_EQ(cli.Get(("/feed/agent?name=owl&key=" + made).c_str())->status, 200);
}

TEST_F(SavedServerTest, PagesSaveListAndShowAnAgentAndItsFeed) {
  // Adds the product's own templates to those written by the fixture. A file that already exists
  // is kept, so the small test templates are not replaced.
  for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / "en")) {
    fs::path to = home_ / "templates" / "en" / e.path().filename();
    if (!fs::exists(to)) fs::copy_file(e.path(), to);
  }
  Start();
  Collection("docs", {{"a.txt", "a lynx in the snow"}});
  // The results page offers to save the search.
  std::string results = Page("results.hts", "query=lynx");
  // Checks the form's target here and below it that the searched words are carried along, so the
  // saved search needs no retyping.
  EXPECT_NE(results.find("action=\"/ui/saved.hts\""), std::string::npos);
  EXPECT_NE(results.find("name=\"query\" value=\"lynx\""), std::string::npos);
  // Saving answers with a redirect; the lists show each kind.
  for (const char* kind : {"agent", "category", "query"}) {
    std::string page =
        Page("saved.hts", std::string("action=save&kind=") + kind + "&savename=lynx%3Cb%3E" + kind +
                              "&query=lynx&AllSources=docs");
    EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << kind << page;
  }
  std::string list = Page("saved.hts");
  // One name in two encodings: percent signs inside the address, entities in the visible text.
  EXPECT_NE(list.find("href=\"/ui/agent.hts?name=lynx%3Cb%3Eagent\">lynx&lt;b&gt;agent</a>"),
            std::string::npos)
      << list;
  // Within an attribute the "&" between parameters is written as "&amp;".
  EXPECT_NE(list.find("words=lynx&amp;"), std::string::npos) << list;
  EXPECT_NE(list.find("href=\"/ui/results.hts?words=lynx&amp;title=&amp;"), std::string::npos)
      << list;
  EXPECT_EQ(list.find("<b>agent"), std::string::npos);
  // On disk the name keeps its angle brackets. AllSources from the form arrives as the last line,
  // and the fields that were not sent become 0 or empty.
  EXPECT_EQ(ReadFile(UserAgents() / "lynx<b>agent.zra"),
            Lines({"lynx", "0", "", "0", "", "0", "", "0", "docs"}));

  AddAndUpdate("docs", 1, "b.txt", "another lynx");
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("lynx<b>agent") == "1"; }, 20s));
  std::string key = (docs_ / "docs" / "b.txt").string();
  std::string agent = Page("agent.hts", "name=lynx%3Cb%3Eagent");
  EXPECT_NE(agent.find("<li class=\"hit new\">"), std::string::npos) << agent;
  EXPECT_NE(agent.find("/ui/document.hts?VdkVgwKey="), std::string::npos) << agent;
  // Seen now: the next showing marks nothing new.
  std::this_thread::sleep_for(1100ms);
  agent = Page("agent.hts", "name=lynx%3Cb%3Eagent");
  EXPECT_EQ(agent.find("<li class=\"hit new\">"), std::string::npos) << agent;
  // The hit's link opens the document view of that document.
  size_t href = agent.find("/ui/document.hts?");
  ASSERT_NE(href, std::string::npos);
  // "/ui/document.hts?" is 17 characters long, so this cuts out the parameters up to the closing
  // quote of the attribute.
  std::string link = agent.substr(href + 17, agent.find('"', href) - href - 17);
  // Undoes the attribute's encoding, as a browser would before following the link. Page expects
  // plain "&" separators.
  for (size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
  std::string doc = Page("document.hts", link);
  EXPECT_NE(doc.find("<h1>b.txt</h1>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<mark id=\"hit1\">lynx</mark>"), std::string::npos) << doc;

  // The feed, with the same token rules as every page.
  httplib::Client cli("127.0.0.1", port_);
  // Sent without a token first, to see the refusal; the same address with the header then
  // succeeds.
  auto res = cli.Get("/feed/agent?name=lynx%3Cb%3Eagent");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  res = cli.Get("/feed/agent?name=lynx%3Cb%3Eagent", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_NE(res->body.find("<title>lynx&lt;b&gt;agent - Zoranel Desktop</title>"),
            std::string::npos);
  // The entry names the document's full path and its collection, which ties the feed to the hit
  // recorded above.
  EXPECT_NE(res->body.find("<summary>" + key + " (docs)</summary>"), std::string::npos)
      << res->body;
  res = cli.Get("/feed/agent?name=nobody", auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  res = cli.Get("/feed/agent?name=..%2F..%2Fetc", auth);
  ASSERT_TRUE(res);
  // A name that tries to leave the folder gets the same 404 as an unknown agent, so the answer
  // tells nothing about paths.
  EXPECT_EQ(res->status, 404);

  // Deleting from the list.
  std::string page = Page("saved.hts", "action=delete&kind=category&savename=lynx%3Cb%3Ecategory");
  EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(UserCategories() / "lynx<b>category.zrc"));
  // A GET changes nothing.
  res = cli.Get("/ui/saved.hts?action=delete&kind=query&savename=lynx%3Cb%3Equery", auth);
  ASSERT_TRUE(res);
  // The page is still shown with status 200. The refusal to act can be seen only from the query's
  // file, which must still exist.
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(fs::exists(Data() / "queries" / user_ / "lynx<b>query.zrq"));
}

// The HTML text of the first element whose tag starts with |open| (after that tag, up to the
// next |close|), its tags dropped and its runs of blanks and line breaks each made one blank.
std::string TextOf(const std::string& page, const std::string& open, const std::string& close) {
  size_t at = page.find(open);
  if (at == std::string::npos) return "<no " + open + ">";
  at = page.find('>', at) + 1;
  size_t end = page.find(close, at);
  std::string inner = page.substr(at, end - at);
  std::string text;
  bool in_tag = false;
  for (char c : inner) {
    if (c == '<') in_tag = true;
    if (!in_tag) {
      bool blank = c == ' ' || c == '\n' || c == '\t';
      if (!blank || (!text.empty() && text.back() != ' ')) text.push_back(blank ? ' ' : c);
    }
    if (c == '>') in_tag = false;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The address of the first link or form target of |page| that starts with |prefix|, its
// "&amp;" read as "&".
std::string AddressOf(const std::string& page, const std::string& prefix) {
  size_t at = page.find(prefix);
  if (at == std::string::npos) return "<no " + prefix + ">";
  std::string address = page.substr(at, page.find('"', at) - at);
  for (size_t amp; (amp = address.find("&amp;")) != std::string::npos;)
    address.replace(amp, 5, "&");
  return address;
}

TEST_F(SavedServerTest, SavedQueryKeepsValuesThatHoldSeparators) {
  for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / "en")) {
    fs::path to = home_ / "templates" / "en" / e.path().filename();
    if (!fs::exists(to)) fs::copy_file(e.path(), to);
  }
  Start();
  // "&" and "=" in a value, and a value that tries to add a parameter of its own.
  std::string page = Page("saved.hts",
                          "action=save&kind=query&savename=att&query=AT%26T%2Bco"
                          "&title=a%3Db%26DeliverTo%3Dother&DeliverTo=docs");
  ASSERT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << page;
  std::string stored = ReadFile(Data() / "queries" / user_ / "att.zrq");
  EXPECT_EQ(stored.substr(0, stored.find("&author=")),
            "words=AT%26T%2Bco&title=a%3Db%26DeliverTo%3Dother");
  EXPECT_NE(stored.find("&DeliverTo=docs"), std::string::npos) << stored;
  // A file written before, its values encoded by the whole-text rule, still reads.
  WriteFile(Data() / "queries" / user_ / "old.zrq", "words=lynx%20cat&DeliverTo=docs%20mail");

  std::string list = Page("saved.hts");
  std::string table = TextOf(list, "<table class=\"saved queries", "</table>");
  EXPECT_NE(table.find("att Words: AT&amp;T+co Collections: docs"), std::string::npos) << table;
  EXPECT_NE(table.find("old Words: lynx cat Collections: docs mail"), std::string::npos) << table;
  // Run again, the saved query asks for what was saved.
  std::string link = AddressOf(list, "/ui/results.hts?words=AT");
  EXPECT_EQ(link.substr(0, link.find("&author=")),
            "/ui/results.hts?words=AT%26T%2Bco&title=a%3Db%26DeliverTo%3Dother");
  EXPECT_EQ(link.find("&DeliverTo=other"), std::string::npos) << link;
}

TEST_F(SavedServerTest, TheListSaysWhatEachSearchesForAndAsksBeforeDeleting) {
  for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / "en")) {
    fs::path to = home_ / "templates" / "en" / e.path().filename();
    if (!fs::exists(to)) fs::copy_file(e.path(), to);
  }
  Start();
  struct Kind {
    const char* kind;
    const char* list;  // the list's anchor and table class
    fs::path file;
  } kinds[] = {
      {"agent", "agents", UserAgents() / "a <b>&.zra"},
      {"category", "categories", UserCategories() / "a <b>&.zrc"},
      {"query", "queries", Data() / "queries" / user_ / "a <b>&.zrq"},
  };
  const std::string name = "a%20%3Cb%3E%26";
  for (const Kind& k : kinds) {
    std::string page =
        Page("saved.hts", std::string("action=save&kind=") + k.kind + "&savename=" + name +
                              "&query=%3Ci%3Elynx%3C%2Fi%3E%20cat" +
                              "&DeliverTo=docs%20mail&AllSources=docs");
    ASSERT_NE(page.find("http-equiv=\"refresh\""), std::string::npos) << k.kind << page;
    ASSERT_TRUE(fs::exists(k.file)) << k.kind;
  }
  // One without words or chosen collections says that it searches all of them.
  ASSERT_NE(Page("saved.hts", "action=save&kind=category&savename=bare&title=x")
                .find("http-equiv=\"refresh\""),
            std::string::npos);

  std::string list = Page("saved.hts");
  for (const Kind& k : kinds) {
    std::string table = TextOf(list, std::string("<table class=\"saved ") + k.list, "</table>");
    // Each row says what it searches for, its text escaped.
    EXPECT_NE(table.find("Words: &lt;i&gt;lynx&lt;/i&gt; cat Collections: docs mail"),
              std::string::npos)
        << k.kind << ": " << table;
    EXPECT_EQ(table.find("<i>"), std::string::npos) << k.kind;
  }
  std::string categories = TextOf(list, "<table class=\"saved categories", "</table>");
  EXPECT_NE(categories.find("bare Collections: all"), std::string::npos) << categories;
  // No button of the list deletes at once: each asks first.
  EXPECT_EQ(list.find("name=\"action\" value=\"delete\""), std::string::npos) << list;

  httplib::Client cli("127.0.0.1", port_);
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  for (const Kind& k : kinds) {
    // The list's button is a form of hidden fields: the address it asks for.
    size_t row = list.find(std::string("name=\"kind\" value=\"") + k.kind + "\"");
    ASSERT_NE(row, std::string::npos) << k.kind;
    size_t form = list.rfind("<form", row);
    EXPECT_EQ(list.substr(form, list.find('>', form) - form),
              "<form method=\"get\" action=\"/ui/saved.hts\"")
        << k.kind;
    EXPECT_NE(list.find("name=\"savename\" value=\"a &lt;b&gt;&amp;\"", row), std::string::npos)
        << k.kind;
    auto res = cli.Get(
        ("/ui/saved.hts?confirm=delete&kind=" + std::string(k.kind) + "&savename=" + name).c_str(),
        auth);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string& confirm = res->body;
    // Asking deletes nothing; the page names what would go and offers a way out.
    EXPECT_TRUE(fs::exists(k.file)) << k.kind;
    EXPECT_NE(confirm.find("<b>a &lt;b&gt;&amp;</b>?"), std::string::npos) << confirm;
    EXPECT_EQ(AddressOf(confirm, "/ui/saved.hts#"), std::string("/ui/saved.hts#") + k.list);
    EXPECT_NE(confirm.find("<form method=\"post\" action=\"/ui/saved.hts\""), std::string::npos);
    EXPECT_NE(confirm.find("<input type=\"hidden\" name=\"action\" value=\"delete\">\n"
                           "<input type=\"hidden\" name=\"kind\" value=\"" +
                           std::string(k.kind) +
                           "\">\n"
                           "<input type=\"hidden\" name=\"savename\" value=\"a &lt;b&gt;&amp;\">"),
              std::string::npos)
        << confirm;
    EXPECT_EQ(confirm.find("<table class=\"saved"), std::string::npos) << k.kind;
    // The confirmation's form deletes, as a POST.
    std::string done =
        Page("saved.hts", std::string("action=delete&kind=") + k.kind + "&savename=" + name);
    EXPECT_NE(done.find("http-equiv=\"refresh\""), std::string::npos) << k.kind << done;
    EXPECT_FALSE(fs::exists(k.file)) << k.kind;
  }
  // A kind the page does not know asks nothing: the lists are shown.
  auto res = cli.Get("/ui/saved.hts?confirm=delete&kind=other&savename=bare", auth);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<table class=\"saved categories"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.find("name=\"action\" value=\"delete\""), std::string::npos);
}

// The hidden fields of the first form after |from| in |page|, as a URL-encoded request body
// (their values' HTML escapes read back).
std::string HiddenFields(const std::string& page, size_t from) {
  const std::string input = "<input type=\"hidden\" name=\"";
  size_t end = page.find("</form>", from);
  std::string body;
  for (size_t at = page.find(input, from); at < end; at = page.find(input, at)) {
    at += input.size();
    std::string name = page.substr(at, page.find('"', at) - at);
    size_t value_at = page.find("value=\"", at) + 7;
    std::string value = page.substr(value_at, page.find('"', value_at) - value_at);
    for (const auto& [escape, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      for (size_t e; (e = value.find(escape)) != std::string::npos;)
        value.replace(e, escape.size(), c);
    }
    std::string encoded;
    for (unsigned char c : value) {
      if (std::isalnum(c) != 0) {
        encoded.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", c);
        encoded += hex;
      }
    }
    body += (body.empty() ? "" : "&") + name + "=" + encoded;
  }
  return body;
}

TEST_F(SavedServerTest, SavingUnderATakenNameAsksBeforeReplacing) {
  for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / "en")) {
    fs::path to = home_ / "templates" / "en" / e.path().filename();
    if (!fs::exists(to)) fs::copy_file(e.path(), to);
  }
  Start();
  Collection("docs", {{"a.txt", "a telescope on the hill"}});
  struct Kind {
    const char* kind;
    const char* words;  // how the question names the kind
    fs::path file;
  } kinds[] = {
      {"category", "A saved category", UserCategories() / "scopes&<i>.zrc"},
      {"query", "A saved query", Data() / "queries" / user_ / "scopes&<i>.zrq"},
      // Last: until it is replaced, the agent keeps what it found.
      {"agent", "A saved agent", UserAgents() / "scopes&<i>.zra"},
  };
  const std::string name = "scopes%26%3Ci%3E";
  auto save = [&](const Kind& k, const std::string& words) {
    return Page("saved.hts", std::string("action=save&kind=") + k.kind + "&savename=" + name +
                                 "&query=" + words + "&DeliverTo=&AllSources=docs");
  };
  for (const Kind& k : kinds) {
    ASSERT_NE(save(k, "telescope").find("http-equiv=\"refresh\""), std::string::npos) << k.kind;
  }
  // The agent finds a document.
  AddAndUpdate("docs", 1, "b.txt", "another telescope");
  ASSERT_TRUE(WaitFor([&] { return ProfileOf("scopes&<i>") == "1"; }, 20s))
      << ReadFile(ResultList());
  std::string found = Page("agtresults.hts", "n=" + name);
  ASSERT_NE(found.find("b.txt|docs|"), std::string::npos) << found;

  for (const Kind& k : kinds) {
    std::string before = ReadFile(k.file);
    ASSERT_NE(before.find("telescope"), std::string::npos) << k.kind;
    std::string page = save(k, "microscope");
    // Nothing is saved: the page asks, naming the search in its kind's words, escaped.
    EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos) << k.kind << page;
    EXPECT_NE(page.find(std::string("<p>") + k.words +
                        " named <b>scopes&amp;&lt;i&gt;</b> already exists."),
              std::string::npos)
        << k.kind << page;
    EXPECT_EQ(page.find("<i>"), std::string::npos) << k.kind;
    EXPECT_EQ(page.find("<table class=\"saved"), std::string::npos) << k.kind;
    EXPECT_EQ(ReadFile(k.file), before) << k.kind;
    EXPECT_EQ(Page("agtresults.hts", "n=" + name), found) << k.kind;
    EXPECT_EQ(ProfileOf("scopes&<i>"), "1") << k.kind;
    // Cancel goes back to the search's results.
    EXPECT_EQ(AddressOf(page, "/ui/results.hts?"),
              "/ui/results.hts?words=microscope&title=&author=&filetype=&datefrom=&dateto=&"
              "sort=&freetext=&case=&DeliverTo=")
        << k.kind;
    // Replace it: a POST of the same search with the replace flag.
    size_t form = page.find("<form method=\"post\" action=\"/ui/saved.hts\"");
    ASSERT_NE(form, std::string::npos) << k.kind << page;
    std::string fields = HiddenFields(page, form);
    EXPECT_EQ(fields, std::string("action=save&kind=") + k.kind + "&savename=" + name +
                          "&replace=1&query=microscope&title=&author=&filetype=&datefrom=&"
                          "dateto=&sort=&freetext=&case=&DeliverTo=&AllSources=docs")
        << k.kind;
    // A GET of the same fields changes nothing.
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(("/ui/saved.hts?" + fields).c_str(),
                       httplib::Headers{{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(ReadFile(k.file), before) << k.kind;
    std::string done = Page("saved.hts", fields);
    EXPECT_NE(done.find("http-equiv=\"refresh\""), std::string::npos) << k.kind << done;
    std::string after = ReadFile(k.file);
    EXPECT_NE(after.find("microscope"), std::string::npos) << k.kind << after;
    EXPECT_EQ(after.find("telescope"), std::string::npos) << k.kind << after;
  }
  // The replaced agent starts afresh, as a new one watching the collections searched.
  EXPECT_EQ(ProfileOf("scopes&<i>"), "0");
  EXPECT_EQ(Page("agtresults.hts", "n=" + name), "[0][0]\n");
  EXPECT_EQ(ReadFile(UserAgents() / "scopes&<i>.zra"),
            Lines({"microscope", "0", "", "0", "", "0", "", "0", "docs"}));
  // A new name saves at once.
  EXPECT_NE(Page("saved.hts", "action=save&kind=agent&savename=other&query=star&AllSources=docs")
                .find("http-equiv=\"refresh\""),
            std::string::npos);
  EXPECT_TRUE(fs::exists(UserAgents() / "other.zra"));
}

TEST_F(SavedServerTest, AgentPageNamesItsDocumentsCountsThemAndIsTheWayBack) {
  for (const char* language : {"en", "cs"}) {
    for (const auto& e : fs::directory_iterator(fs::path(ZR_TEMPLATES_DIR) / language)) {
      fs::path to = home_ / "templates" / language / e.path().filename();
      fs::create_directories(to.parent_path());
      if (!fs::exists(to)) fs::copy_file(e.path(), to);
    }
  }
  Start();
  // The report is found but is not the best hit of the agent's words, so only its key can
  // find it again.
  WriteFile(docs_ / "docs" / "report.html",
            "<html><head><title>Lynx &amp; co report</title></head><body><p>One lynx among "
            "foxes, hares, owls and a great many other animals of the forest.</p></body></html>");
  for (const char* name : {"b.txt", "c.txt", "d.txt", "e.txt"}) {
    WriteFile(docs_ / "docs" / name, "lynx lynx lynx");
  }
  ASSERT_EQ(Create("docs", docs_ / "docs", false, "txt html"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("docs", 1, "0")) << Row("docs");
  const std::string agent = "lynx <&> co";
  const std::string agent_url = "lynx%20%3C%26%3E%20co";
  ASSERT_EQ(Page("agtsave.hts", "n=" + agent_url + "&QUERY=lynx&DELIVERTO=docs"), "[0]\n");

  // The result list with |total| documents, the first |fresh| of them recorded after the page
  // was last seen (the report first: it is the newest).
  auto record = [&](int total, int fresh) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string list = "[Profiles]\n" + agent + "=" + std::to_string(total) + "\n[" + agent + "]\n";
    const char* files[] = {"report.html", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (int i = 0; i < total; ++i) {
      int64_t time = i < fresh ? now + 100000 - i : now - 1000 - i;
      list += (docs_ / "docs" / files[i]).string() + "=" + std::to_string(time) + "/docs\n";
    }
    WriteFile(ResultList(), list);
  };

  record(2, 1);
  std::string page = Page("agent.hts", "name=" + agent_url);
  // Each document is named by its title (else its file name), its path beside it.
  std::string report = (docs_ / "docs" / "report.html").string();
  std::string plain = (docs_ / "docs" / "b.txt").string();
  EXPECT_EQ(TextOf(page, "<a class=\"title\"", "</a>"), "Lynx &amp; co report") << page;
  EXPECT_NE(page.find("<span class=\"path\">" + report + "</span>"), std::string::npos) << page;
  EXPECT_NE(page.find("\">b.txt</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"path\">" + plain + "</span>"), std::string::npos) << page;
  EXPECT_EQ(page.find(">" + report + "</a>"), std::string::npos) << page;

  // The document view opened from the agent's page leads back to it, not to a search.
  std::string link = AddressOf(page, "/ui/document.hts?");
  std::string doc = Page("document.hts", link.substr(link.find('?') + 1));
  EXPECT_EQ(TextOf(doc, "<h1>", "</h1>"), "Lynx &amp; co report") << link;
  EXPECT_EQ(TextOf(doc, "<p class=\"back\">", "</p>"),
            "&larr; Back to the agent lynx &lt;&amp;&gt; co")
      << doc;
  EXPECT_EQ(AddressOf(doc, "/ui/agent.hts?"), "/ui/agent.hts?name=" + agent_url) << doc;
  EXPECT_EQ(doc.find("Back to the results"), std::string::npos) << doc;
  // Its form posts back to the same document, and keeps the way back.
  std::string action = AddressOf(doc, "/ui/document.hts?");
  std::string again = Page("document.hts", action.substr(action.find('?') + 1));
  EXPECT_EQ(TextOf(again, "<h1>", "</h1>"), "Lynx &amp; co report") << action;
  EXPECT_EQ(AddressOf(again, "/ui/agent.hts?"), "/ui/agent.hts?name=" + agent_url) << action;
  // Opened from a page of results, the way back stays the results.
  std::string from_results = Page("document.hts", "query=lynx&KOL_Rank=0");
  EXPECT_EQ(TextOf(from_results, "<p class=\"back\">", "</p>"), "&larr; Back to the results");

  // Counts read as the language says them: one, two to four, five and more.
  struct Case {
    int total, fresh;
    const char* en;
    const char* cs;
  } cases[] = {
      {1, 0, "1 document", "1 dokument"},
      {2, 1, "1 new of 2 documents", "1 nový, celkem 2 dokumenty"},
      {3, 0, "3 documents", "3 dokumenty"},
      {4, 2, "2 new of 4 documents", "2 nové, celkem 4 dokumenty"},
      {5, 0, "5 documents", "5 dokumentů"},
      {5, 3, "3 new of 5 documents", "3 nové, celkem 5 dokumentů"},
      {5, 5, "5 new of 5 documents", "5 nových, celkem 5 dokumentů"},
      {1, 1, "1 new of 1 document", "1 nový, celkem 1 dokument"},
  };
  for (const Case& c : cases) {
    record(c.total, c.fresh);
    EXPECT_EQ(TextOf(Page("agent.hts", "name=" + agent_url), "<p class=\"count\">", "</p>"), c.en)
        << c.total << " of which new " << c.fresh;
  }
  EXPECT_EQ(RunTemplate("#setlanguage(cs)\n[$ReturnValue]\n"), "[0]\n");
  for (const Case& c : cases) {
    record(c.total, c.fresh);
    EXPECT_EQ(TextOf(Page("agent.hts", "name=" + agent_url), "<p class=\"count\">", "</p>"), c.cs)
        << c.total << " of which new " << c.fresh;
  }
  record(1, 0);
  doc = Page("document.hts", link.substr(link.find('?') + 1));
  EXPECT_EQ(TextOf(doc, "<p class=\"back\">", "</p>"),
            "&larr; Zpět na agenta lynx &lt;&amp;&gt; co")
      << doc;
}

}  // namespace
}  // namespace zr
