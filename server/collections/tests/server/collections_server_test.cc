// SPDX-License-Identifier: GPL-3.0-or-later
// Collections through a real zrserver: every server command through templates, updates of a
// folder, the schedule and folder watching, restarts and kills.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;
using CollectionsServerTest = ServerTest;

// At start-up the server names every command its templates use that no component provides: none
// of the shipped templates', and the one a template added here uses.
TEST_F(CollectionsServerTest, StartupNamesTemplateCommandsNoComponentProvides) {
  for (const char* language : {"en", "cs"}) {
    fs::copy(fs::path(ZR_TEMPLATES_DIR) / language, home_ / "templates" / language,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  Template("added.hts", "#nosuchcommand(x)\n");
  Start();
  std::istringstream log(ReadFile(root_ / "state" / "zoranel" / "zrserver.log"));
  std::vector<std::string> named;
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find("the template ");
    if (at != std::string::npos) named.push_back(line.substr(at));
  }
  EXPECT_EQ(named, std::vector<std::string>{"the template en/added.hts uses the server command "
                                            "#nosuchcommand, which no component provides"});
}

// Every command's error report, exactly as the page gets it, and what each leaves unchanged.
TEST_F(CollectionsServerTest, CommandErrorsAreReportedInThePage) {
  Start();
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"#opencoll docs", "<!--\n\nSyntax error\n-->\n[1]"},
      {"#OPENCOLL('',x)",
       "<!--\n('',x)\nSyntax error -- collection name must be defined\n-->\n[1]"},
      {"#opencoll(docs)",
       "<!--\n(docs)\nSyntax error -- collection path must be defined\n-->\n[1]"},
      {"#opencoll(docs, /no/such/folder)",
       "<!--\n(docs, /no/such/folder)VdkCollectionOpen failed with code -50\n-->\n[1]"},
      {"#reopencoll(docs, /no/such)",
       "<!--\n(docs, /no/such)VdkCollectionOpen failed with code -50\n-->\n[1]"},
      {"#closecoll(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[1]"},
      {"#deletecoll(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[1]"},
      {"#updatecoll(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[1]"},
      // A failed #getprogress gives -1: a page reads any other result as per mille.
      {"#getprogress(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[-1]"},
      {"#getprogress('')",
       "<!--\n('')\nSyntax error -- collection name must be defined\n-->\n[-1]"},
      {"#getprogress", "<!--\n\nSyntax error\n-->\n[-1]"},
      {"#createcoll(a)", "<!--\n(a)\nSyntax error -- collection path must be defined\n-->\n[1]"},
      {"#createcoll(a, p)",
       "<!--\n(a, p)\nSyntax error -- collection style path must be defined\n-->\n[1]"},
      {"#createcoll(a, p, s)",
       "<!--\n(a, p, s)\nSyntax error -- path to documents must be defined\n-->\n[1]"},
      {"#createcoll(a/b, p, s, /tmp)",
       "<!--\n(a/b, p, s, /tmp)\nSyntax error -- collection name must be defined\n-->\n[1]"},
      {"#createcoll(.., p, s, /tmp)",
       "<!--\n(.., p, s, /tmp)\nSyntax error -- collection name must be defined\n-->\n[1]"},
      {"#createcoll(a, p, s, /no/such/area)",
       "<!--\n(a, p, s, /no/such/area)\nError -- the folder /no/such/area does not exist or "
       "cannot be read\n-->\n[1]"},
      {"#countdocs()", "<!--\n()\nSyntax error\n-->\n[-1]"},
      {"#getbadkeys(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[]"},
      {"#initindex(nothing)",
       "<!--\n(nothing)\nError -- collection nothing is not opened\n-->\n[]"},
      {"#abspath()", "<!--\n()\nSyntax error\n-->\n[]"},
      {"#abspath('')", "\nSyntax error -- variable must be defined\n[]"},
  };
  for (const auto& c : cases) {
    std::string page = RunTemplate(std::string(c.line) + "\n[$ReturnValue]\n");
    EXPECT_EQ(page, std::string(c.expected) + "\n") << c.line;
  }
  EXPECT_EQ(Registry("CollectionCount"), "<absent>") << "no error changed the registry";
  EXPECT_FALSE(fs::exists(root_ / "data" / "zoranel" / "p")) << "no collection left behind";

  // Outside text in a report can neither end the comment nor add mark-up.
  std::string page = RunTemplate("#closecoll($q)\n", "q=--><script>x</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("--&gt;&lt;script&gt;"), std::string::npos) << page;

  // A module call reports in the page like the other commands; unknown command lines stay in
  // the page as they stand.
  EXPECT_EQ(RunTemplate("#external(x)\n#frobnicate(1)\n"),
            "<!--\n(x)\nSyntax error -- function name must be defined\n-->\n#frobnicate(1)");
}

TEST_F(CollectionsServerTest, SmallCommands) {
  Start();
  // #abspath resolves against the program folder.
  std::string home = home_.string();
  EXPECT_EQ(RunTemplate("#DEFINE P ./coll\n#abspath(P)\n$P\n"), home + "/coll\n");
  EXPECT_EQ(RunTemplate("#DEFINE P ../common\n#abspath(P)\n$P\n"),
            home_.parent_path().string() + "/common\n");
  EXPECT_EQ(RunTemplate("#DEFINE P /abs\n#abspath(P)\n$P\n"), "/abs\n");
  EXPECT_EQ(RunTemplate("#abspath(UNSET)\n$UNSET\n"), home + "\n");
  // #countdocs counts what an update would submit, in this folder only or with subfolders.
  WriteFile(docs_ / "a.txt", "x");
  WriteFile(docs_ / "b.html", "x");
  WriteFile(docs_ / "c.pdf", "x");
  WriteFile(docs_ / "sub" / "d.txt", "x");
  EXPECT_EQ(RunTemplate("#countdocs($d)\n[$ReturnValue $DocumentCount $BatchCount]\n",
                        "d=" + docs_.string()),
            "[2 2 2]\n")
      << "the feeder asks for one insert and one delete flush";
  EXPECT_EQ(RunTemplate("#countdocs($d, yes, 'txt pdf')\n[$ReturnValue]\n", "d=" + docs_.string()),
            "[3]\n");
  // Messages: #printerrors lists them, #clearerrors empties the list.
  RunTemplate("#opencoll(x, /no/such)\n");
  EXPECT_EQ(RunTemplate("#clearerrors\n#printerrors\n[$Errors.Text]\n"), "[]\n");
  // #getprogress of an open collection that no job updates.
  ASSERT_EQ(Create("p", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("p", 1, "0"));
  EXPECT_EQ(RunTemplate("#getprogress(p, 0)\n[$ReturnValue]\n"), "[10]\n");
  EXPECT_EQ(RunTemplate("#getprogress(p)\n[$ReturnValue]\n"), "[10]\n");
}

// File types are taken as users write them: with dots, stars, commas or semicolons.
TEST_F(CollectionsServerTest, FileTypesAreTakenAsTyped) {
  WriteFile(docs_ / "a.txt", "alpha");
  WriteFile(docs_ / "b.md", "beta");
  WriteFile(docs_ / "c.html", "<html><body>gamma</body></html>");
  WriteFile(docs_ / "d.pdf", "not read");
  Start();
  struct Case {
    std::string typed;  // URL form
    std::string kept;
    int documents;
  } cases[] = {
      {"txt+md", "txt md", 2},         {".txt%2C+*.md", "txt md", 2},
      {"*.txt%3Bhtml", "txt html", 2}, {"%2Ctxt%2C%2Cmd%2C", "txt md", 2},
      {".%2C+*", "txt html", 2},  // nothing but marks: the default list
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "t" + std::to_string(++n);
    ASSERT_EQ(Create(name, docs_, false, c.typed), "[0]\n") << c.typed;
    EXPECT_EQ(Registry("Extensions" + std::to_string(n)), c.kept) << c.typed;
    ASSERT_TRUE(WaitUpdated(name, n, "0")) << Row(name);
    EXPECT_EQ(Documents(name), c.documents) << c.typed;
  }
}

// Create, first update, search, then every kind of change picked up by the next update.
TEST_F(CollectionsServerTest, UpdatesFollowTheFolder) {
  WriteFile(docs_ / "one.txt", "alpha wombat");
  WriteFile(docs_ / "two.html", "<html><title>Two</title><body>beta quokka</body></html>");
  WriteFile(docs_ / "sub" / "three.txt", "gamma numbat");
  WriteFile(docs_ / "skip.md", "not an indexed type: okapi");
  Start();
  ASSERT_EQ(Create("docs", docs_), "[0]\n");
  EXPECT_EQ(Registry("Name1"), "docs");
  EXPECT_EQ(Registry("Type1"), "FS");
  EXPECT_EQ(Registry("SubDirs1"), "1");
  EXPECT_EQ(Registry("Extensions1"), "txt html") << "the default list";
  EXPECT_EQ(Registry("Monitoring1"), "0");
  EXPECT_EQ(Registry("CollectionCount"), "1");
  EXPECT_TRUE(fs::exists(root_ / "data" / "zoranel" / "docs.bad"));
  ASSERT_TRUE(WaitUpdated("docs", 1, "0")) << Row("docs");
  EXPECT_EQ(Registry("IndexTime1"), "-1") << "not monitored: nothing planned";
  EXPECT_EQ(Documents("docs"), 3);
  EXPECT_EQ(Search("docs", "quokka"), std::vector<std::string>{(docs_ / "two.html").string()});
  EXPECT_TRUE(Search("docs", "okapi").empty());

  // Change, add, delete and rename; "update now" brings them in.
  std::this_thread::sleep_for(1100ms);  // file times have one-second steps
  WriteFile(docs_ / "one.txt", "alpha changed platypus");
  WriteFile(docs_ / "sub" / "new.txt", "delta echidna");
  fs::remove(docs_ / "two.html");
  fs::rename(docs_ / "sub" / "three.txt", docs_ / "renamed.txt");
  std::string last = Registry("LastUpdate1");
  EXPECT_EQ(Page("schedule.hts", "name=docs"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("docs", 1, last)) << Row("docs");
  EXPECT_EQ(Documents("docs"), 3);
  EXPECT_EQ(Search("docs", "platypus"), std::vector<std::string>{(docs_ / "one.txt").string()});
  EXPECT_TRUE(Search("docs", "wombat").empty()) << "the old text is gone";
  EXPECT_EQ(Search("docs", "echidna").size(), 1u);
  EXPECT_TRUE(Search("docs", "quokka").empty()) << "the deleted file is gone";
  EXPECT_EQ(Search("docs", "numbat"), std::vector<std::string>{(docs_ / "renamed.txt").string()})
      << "a rename is a delete and an insert";
  // A collection of that name exists: a second create is refused and changes nothing.
  EXPECT_NE(Create("docs", docs_).find("already opened"), std::string::npos);
  EXPECT_EQ(Registry("CollectionCount"), "1");
}

// A monitored collection follows the folder without anyone asking: inotify.
TEST_F(CollectionsServerTest, WatchedFolderChangesAreIndexedWithinSeconds) {
  WriteFile(docs_ / "a.txt", "first");
  fs::create_directories(docs_ / "deep");
  Start();
  ASSERT_EQ(Create("w", docs_, true), "[0]\n");
  ASSERT_TRUE(WaitUpdated("w", 1, "0"));
  EXPECT_GT(std::atoll(Registry("IndexTime1").c_str()), std::time(nullptr) + 7000)
      << "monitored: next planned update Period4Monitor ahead";
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* word;
    std::vector<std::string> keys;  // what a search for the word finds afterwards
  } steps[] = {
      {"new file",
       [&] { WriteFile(docs_ / "deep" / "b.txt", "bilby"); },
       "bilby",
       {(docs_ / "deep" / "b.txt").string()}},
      {"new folder",
       [&] { WriteFile(docs_ / "newdir" / "c.txt", "dugong"); },
       "dugong",
       {(docs_ / "newdir" / "c.txt").string()}},
      {"file in the new folder",
       [&] { WriteFile(docs_ / "newdir" / "d.txt", "kakapo"); },
       "kakapo",
       {(docs_ / "newdir" / "d.txt").string()}},
      {"delete", [&] { fs::remove(docs_ / "deep" / "b.txt"); }, "bilby", {}},
      {"rename",
       [&] { fs::rename(docs_ / "a.txt", docs_ / "deep" / "z.txt"); },
       "first",
       {(docs_ / "deep" / "z.txt").string()}},
  };
  for (const auto& s : steps) {
    auto start = std::chrono::steady_clock::now();
    s.change();
    bool seen = WaitFor([&] { return Search("w", s.word) == s.keys; }, 20s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(seen) << s.what;
    // The merge window is a second and the schedule looks at once; a loaded machine gets slack.
    EXPECT_LT(took, 10s) << s.what;
  }
}

// Removing an entry moves the following ones down with all their keys.
TEST_F(CollectionsServerTest, DeleteRenumbersTheRegistry) {
  for (const char* sub : {"a", "b", "c"}) WriteFile(docs_ / sub / "f.txt", std::string("w") + sub);
  Start();
  ASSERT_EQ(Create("a", docs_ / "a"), "[0]\n");
  ASSERT_EQ(Create("b", docs_ / "b"), "[0]\n");
  ASSERT_EQ(Create("c", docs_ / "c", true), "[0]\n");
  ASSERT_TRUE(WaitUpdated("c", 3, "0"));
  std::string c_time = Registry("IndexTime3");
  EXPECT_EQ(RunTemplate("#deletecoll(b)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_FALSE(fs::exists(CollectionFolder("b"))) << "the index is deleted";
  EXPECT_TRUE(fs::exists(docs_ / "b" / "f.txt")) << "the documents are not";
  EXPECT_FALSE(fs::exists(root_ / "data" / "zoranel" / "b.bad"));
  EXPECT_EQ(Registry("CollectionCount"), "2");
  EXPECT_EQ(Registry("Name2"), "c");
  EXPECT_EQ(Registry("Monitoring2"), "1");
  EXPECT_EQ(Registry("IndexTime2"), c_time) << "the schedule moved with its entry";
  EXPECT_EQ(Registry("Name3"), "");
  EXPECT_EQ(Registry("IndexTime3"), "");
  // #closecoll keeps the index on disk; #opencoll adds it again, read only, as type VDK.
  EXPECT_EQ(RunTemplate("#closecoll(a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_TRUE(fs::exists(CollectionFolder("a") / "parts"));
  EXPECT_EQ(Registry("Name1"), "c");
  EXPECT_EQ(RunTemplate("#opencoll(a, colls/a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Registry("Name2"), "a");
  EXPECT_EQ(Registry("Type2"), "VDK");
  EXPECT_EQ(Registry("IndexTime2"), "-1");
  EXPECT_EQ(RunTemplate("#opencoll(a, colls/a)\n"),
            "<!--\n(a, colls/a)\nError -- collection a is already opened\n-->\n");
}

// A closed collection keeps its settings in the closed list and its index on disk: it is not
// opened at start-up, its name is not given to a new collection, #reopencoll brings it back as it
// was (catching up with the folder) and #deletecoll deletes it.
TEST_F(CollectionsServerTest, ClosedCollectionsComeBack) {
  WriteFile(docs_ / "a" / "one.txt", "aardvark");
  WriteFile(docs_ / "a" / "bad.pdf", "%PDF-1.4\nbroken beyond repair");
  WriteFile(docs_ / "b" / "two.txt", "bison");
  Start();
  ASSERT_EQ(Create("b", docs_ / "b"), "[0]\n");
  ASSERT_EQ(Create("a", docs_ / "a", true, "txt pdf"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("a", 2, "0"));
  std::string last_update = Registry("LastUpdate2");
  const std::string closed_list =
      "#closedlist\n[$ClosedCollCount]\n#DO(CLOSED)\n$Closed.Name|$Closed.Path|$Closed.Area|"
      "$Closed.Type|$Closed.SubDirs|$Closed.Extensions|$Closed.Monitoring|$Closed.OnDisk\n#DONE\n";
  const std::string a_closed = "a|colls/a|" + (docs_ / "a").string() + "|FS|1|txt pdf|1|1\n";
  EXPECT_EQ(RunTemplate(closed_list), "[0]\n");

  EXPECT_EQ(RunTemplate("#closecoll(a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Registry("CollectionCount"), "1");
  EXPECT_EQ(Registry("Name2"), "");
  EXPECT_EQ(Registry("ClosedCount"), "1");
  EXPECT_EQ(Registry("ClosedName1"), "a");
  EXPECT_EQ(Registry("ClosedLastUpdate1"), last_update);
  EXPECT_EQ(RunTemplate(closed_list), "[1]\n" + a_closed);
  EXPECT_EQ(Row("a"), "") << "a closed collection is not among the open ones";
  EXPECT_TRUE(fs::exists(root_ / "data" / "zoranel" / "a.bad")) << "kept with the index";

  // Its name is not free, whatever the folder; nothing changes.
  std::string page = Create("a", docs_ / "b");
  EXPECT_NE(page.find("Error -- collection a is closed; open it again or delete it"),
            std::string::npos)
      << page;
  EXPECT_EQ(Registry("CollectionCount"), "1");
  EXPECT_EQ(Search("a", "aardvark").size(), 1u) << "the index is untouched";

  // Closed is closed after a restart too.
  Stop();
  Start();
  EXPECT_EQ(Row("a"), "");
  EXPECT_EQ(RunTemplate(closed_list), "[1]\n" + a_closed);

  // Opened again: the entry returns with its folder and settings, and the update that is due at
  // once picks up what changed while it was closed.
  WriteFile(docs_ / "a" / "three.txt", "armadillo");
  std::this_thread::sleep_for(1100ms);  // LastUpdate counts seconds: the next one must differ
  EXPECT_EQ(RunTemplate("#reopencoll(a, colls/a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(RunTemplate(closed_list), "[0]\n");
  EXPECT_EQ(Registry("ClosedCount"), "0");
  EXPECT_EQ(Registry("ClosedName1"), "");
  EXPECT_EQ(Registry("CollectionCount"), "2");
  EXPECT_EQ(Registry("Name2"), "a");
  EXPECT_EQ(Registry("Area2"), (docs_ / "a").string());
  EXPECT_EQ(Registry("Type2"), "FS");
  EXPECT_EQ(Registry("Extensions2"), "txt pdf");
  EXPECT_EQ(Registry("Monitoring2"), "1");
  EXPECT_EQ(Registry("Offline2"), "0");
  ASSERT_TRUE(WaitUpdated("a", 2, last_update));
  EXPECT_EQ(Search("a", "armadillo").size(), 1u);
  EXPECT_EQ(Search("a", "aardvark").size(), 1u);
  EXPECT_EQ(RunTemplate("#getbadkeys(a)\n#DO(BADKEYS)\n$BadKeys.Key\n#DONE\n"),
            (docs_ / "a" / "bad.pdf").string() + "\n")
      << "the rejected documents came back with it";

  // Deleting a closed collection deletes its index and its entry, never the documents.
  EXPECT_EQ(RunTemplate("#closecoll(a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(RunTemplate("#deletecoll(a)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_FALSE(fs::exists(CollectionFolder("a")));
  EXPECT_FALSE(fs::exists(root_ / "data" / "zoranel" / "a.bad"));
  EXPECT_TRUE(fs::exists(docs_ / "a" / "one.txt"));
  EXPECT_EQ(Registry("ClosedCount"), "0");
  EXPECT_EQ(RunTemplate(closed_list), "[0]\n");
  EXPECT_EQ(RunTemplate("#deletecoll(a)\n"),
            "<!--\n(a)\nError -- collection a is not opened\n-->\n");
  // The name is free again.
  EXPECT_EQ(Create("a", docs_ / "a"), "[0]\n");
}

// #createcoll names the cause of each refusal in CommandErrorKind (the page words it), and a
// refusal leaves neither an entry nor an index behind.
TEST_F(CollectionsServerTest, CreateRefusalsNameTheirCause) {
  WriteFile(docs_ / "one.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("taken", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("taken", 1, "0"));
  ASSERT_EQ(Create("shut", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("shut", 2, "0"));
  ASSERT_EQ(RunTemplate("#closecoll(shut)\n[$ReturnValue]\n"), "[0]\n");
  const std::string style = std::string(ZR_COMMON_DIR) + "/style/fs";
  struct Case {
    std::string name, area, message, kind;
  } cases[] = {
      {"a/b", docs_.string(), "Syntax error -- collection name must be defined", "name"},
      {"taken", docs_.string(), "Error -- collection taken is already opened", "exists"},
      {"shut", docs_.string(), "Error -- collection shut is closed; open it again or delete it",
       "closed"},
      {"rel", "docs", "Error -- the folder docs is not a full path", "relative"},
      {"dot", "./docs", "Error -- the folder ./docs is not a full path", "relative"},
      {"gone", (docs_ / "gone").string(),
       "Error -- the folder " + (docs_ / "gone").string() + " does not exist or cannot be read",
       "folder"},
  };
  for (const auto& c : cases) {
    std::string page =
        RunTemplate("#createcoll($n, colls/$n, $s, $a)\n[$ReturnValue|$CommandErrorKind]\n",
                    "n=" + c.name + "&s=" + style + "&a=" + c.area);
    EXPECT_NE(page.find(c.message), std::string::npos) << c.name << ": " << page;
    EXPECT_EQ(page.substr(page.find("-->\n") + 4), "[1|" + c.kind + "]\n") << c.name;
    if (c.name != "taken" && c.name != "shut") {
      EXPECT_FALSE(fs::exists(CollectionFolder(c.name))) << c.name;
    }
  }
  EXPECT_EQ(Registry("CollectionCount"), "1");
  EXPECT_EQ(Registry("ClosedCount"), "1");
  // A later error without a kind of its own leaves no stale kind.
  std::string page =
      RunTemplate("#createcoll(a/b, p, s, /tmp)\n#closecoll(nothing)\n[$CommandErrorKind]\n");
  EXPECT_EQ(page.substr(page.rfind("-->\n") + 4), "[]\n") << page;
}

// An index on disk that no entry names (closed by a version without the closed list) keeps its
// name from a new collection until the user asks to take it over; taken over, it is updated in
// place and what it held stays.
TEST_F(CollectionsServerTest, AnIndexWithoutAnEntryIsTakenOverOnRequest) {
  WriteFile(docs_ / "one.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("old", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("old", 1, "0"));
  Stop();
  // What closing did before: the entry gone, the index left.
  const fs::path settings = root_ / "config" / "zoranel" / "zrsrv.cfg";
  std::string text = ReadFile(settings);
  text.replace(text.find("CollectionCount=1"), 17, "CollectionCount=0");
  WriteFile(settings, text);
  Start();
  EXPECT_EQ(Row("old"), "");
  std::string page = Create("old", docs_);
  EXPECT_NE(page.find("Error -- the folder " + CollectionFolder("old").string() +
                      " already holds a collection"),
            std::string::npos)
      << page;
  EXPECT_EQ(Registry("CollectionCount"), "0");
  EXPECT_EQ(Search("old", "aardvark").size(), 1u) << "the index is untouched";

  WriteFile(docs_ / "two.txt", "bison");
  const std::string style = std::string(ZR_COMMON_DIR) + "/style/fs";
  EXPECT_EQ(RunTemplate("#createcoll(old, colls/old, $s, $a, FS, 1, txt, 0, yes)\n[$ReturnValue]\n",
                        "s=" + style + "&a=" + docs_.string()),
            "[0]\n");
  EXPECT_EQ(Registry("Name1"), "old");
  ASSERT_TRUE(WaitUpdated("old", 1, "0"));
  EXPECT_EQ(Documents("old"), 2);
  EXPECT_EQ(Search("old", "aardvark").size(), 1u);
  EXPECT_EQ(Search("old", "bison").size(), 1u);
  // Without an index there, the same request makes a new collection.
  EXPECT_EQ(RunTemplate("#createcoll(new, colls/new, $s, $a, FS, 1, txt, 0, yes)\n[$ReturnValue]\n",
                        "s=" + style + "&a=" + docs_.string()),
            "[0]\n");
  ASSERT_TRUE(WaitUpdated("new", 2, "0"));
  EXPECT_EQ(Documents("new"), 2);
}

// An offline collection (its index did not open at start-up) can be deleted like an open one:
// the entry goes, and the index folder when it still holds one.
TEST_F(CollectionsServerTest, OfflineCollectionsCanBeDeleted) {
  WriteFile(docs_ / "a.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("o", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("o", 1, "0"));
  Stop();
  // An index the engine cannot open: one of its parts is missing.
  fs::remove_all(CollectionFolder("o") / "parts");
  Start();
  ASSERT_EQ(State("o"), "offline");
  EXPECT_EQ(RunTemplate("#deletecoll(o)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Registry("CollectionCount"), "0");
  EXPECT_EQ(Row("o"), "");
  EXPECT_TRUE(fs::exists(CollectionFolder("o"))) << "not a whole collection: left alone";
  EXPECT_TRUE(fs::exists(docs_ / "a.txt"));
}

// A settings file that cannot be written fails the commands that add or remove an entry: each
// reports it in the page, a new collection is not kept open unregistered.
TEST_F(CollectionsServerTest, RegistryWriteFailuresAreReported) {
  for (const char* sub : {"a", "b", "c"}) WriteFile(docs_ / sub / "f.txt", std::string("w") + sub);
  Start();
  ASSERT_EQ(Create("a", docs_ / "a"), "[0]\n");
  ASSERT_EQ(Create("b", docs_ / "b"), "[0]\n");
  const std::string kNotRegistered =
      "\nError -- the settings cannot be written: collection %s is not registered\n-->\n[1]\n";
  const std::string kStillRegistered =
      "\nError -- the settings cannot be written: collection %s is still registered\n-->\n[1]\n";
  auto with = [](std::string text, const std::string& name) {
    return text.replace(text.find("%s"), 2, name);
  };
  auto run = [&](const std::string& line) { return RunTemplate(line + "\n[$ReturnValue]\n"); };

  // A folder where the settings file belongs: no write can replace it, whoever runs the test.
  const fs::path settings = root_ / "config" / "zoranel" / "zrsrv.cfg";
  const std::string saved = ReadFile(settings);
  fs::remove(settings);
  fs::create_directories(settings / "x");
  std::string page = Create("c", docs_ / "c");
  EXPECT_NE(page.find(with(kNotRegistered, "c")), std::string::npos) << page;
  EXPECT_FALSE(fs::exists(CollectionFolder("c"))) << "the new collection is undone";
  EXPECT_EQ(run("#opencoll(v, colls/a)"), "<!--\n(v, colls/a)" + with(kNotRegistered, "v"));
  EXPECT_EQ(Row("c"), "");
  EXPECT_EQ(Row("v"), "") << "not kept open unregistered";
  fs::remove_all(settings);
  WriteFile(settings, saved);

  // Removals: a read-only folder, which does not stop root.
  const fs::path folder = settings.parent_path();
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(folder.c_str(), W_OK) == 0) {
    fs::permissions(folder, fs::perms::owner_all);
    GTEST_SKIP() << "a read-only folder is writable here (running as root)";
  }
  EXPECT_EQ(run("#closecoll(a)"), "<!--\n(a)" + with(kStillRegistered, "a"));
  EXPECT_EQ(run("#deletecoll(b)"), "<!--\n(b)" + with(kStillRegistered, "b"));
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(Registry("CollectionCount"), "2");
  EXPECT_EQ(Registry("Name1"), "a");
  EXPECT_EQ(Registry("Name2"), "b");
}

// A collection that does not open at start-up goes offline and comes back by #reopencoll; a
// document folder that vanishes leaves the documents searchable until it returns.
TEST_F(CollectionsServerTest, OfflineAndMissingFolders) {
  WriteFile(docs_ / "a.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("o", docs_, true), "[0]\n");
  ASSERT_TRUE(WaitUpdated("o", 1, "0"));
  Stop();
  fs::rename(CollectionFolder("o"), root_ / "moved");
  Start();
  EXPECT_EQ(Registry("Offline1"), "1");
  EXPECT_EQ(State("o"), "offline");
  fs::rename(root_ / "moved", CollectionFolder("o"));
  EXPECT_EQ(RunTemplate("#reopencoll(o, colls/o)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Registry("Offline1"), "0");
  EXPECT_EQ(State("o"), "open");

  // The document folder goes away: the update waits and says why, nothing is deleted.
  fs::rename(docs_, root_ / "docs-away");
  std::string last = Registry("LastUpdate1");
  EXPECT_EQ(Page("schedule.hts", "name=o"), "[0]\n");
  EXPECT_TRUE(WaitFor([&] { return State("o") == "missing"; }, 30s)) << Row("o");
  EXPECT_NE(RunTemplate("#printerrors\n$Errors.Text\n").find("is not available"),
            std::string::npos);
  EXPECT_EQ(Search("o", "aardvark").size(), 1u) << "documents stay searchable";
  fs::rename(root_ / "docs-away", docs_);
  ASSERT_TRUE(WaitUpdated("o", 1, last, 30s)) << Row("o");
  EXPECT_EQ(Search("o", "aardvark").size(), 1u);
}

// Rejected documents are kept with their reason, once each, and survive a restart.
TEST_F(CollectionsServerTest, RejectedDocuments) {
  WriteFile(docs_ / "good.txt", "fine");
  WriteFile(docs_ / "bad.pdf", "%PDF-1.4\nbroken beyond repair");
  Start();
  ASSERT_EQ(Create("r", docs_, false, "txt pdf"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("r", 1, "0"));
  std::string bad = (docs_ / "bad.pdf").string();
  std::string list = RunTemplate(
      "#getbadkeys(r)\n#DO(BADKEYS)\n$BadKeys.Key|$BadKeys.New|$BadKeys.Reason\n#DONE\n");
  EXPECT_EQ(list.substr(0, bad.size() + 3), bad + "|1|") << list;
  EXPECT_GT(list.size(), bad.size() + 4) << "a reason is given";
  // Updated again, the file is rejected again but listed once.
  std::string last = Registry("LastUpdate1");
  std::this_thread::sleep_for(1100ms);
  WriteFile(docs_ / "bad.pdf", "%PDF-1.4\nstill broken");
  Page("schedule.hts", "name=r");
  ASSERT_TRUE(WaitUpdated("r", 1, last));
  EXPECT_EQ(ReadFile(root_ / "data" / "zoranel" / "r.bad"), bad + "\n");
  Stop();
  Start();
  EXPECT_EQ(RunTemplate("#getbadkeys(r)\n#DO(BADKEYS)\n$BadKeys.Key|$BadKeys.New\n#DONE\n"),
            bad + "|0\n");
  EXPECT_EQ(RunTemplate("#initindex(r)\n#getbadkeys(r)\n[$BadKeys.Key]\n"), "[]\n");
  EXPECT_EQ(ReadFile(root_ / "data" / "zoranel" / "r.bad"), "");
}

// Files an update cannot walk are listed with the rejected documents and their reason: a name
// with a line break, and a folder of mode 000 (readable to root all the same: as root only the
// name is checked here; the feeder's own test covers an unreadable folder for root too).
TEST_F(CollectionsServerTest, WhatAnUpdateCannotWalkIsListed) {
  WriteFile(docs_ / "good.txt", "fine");
  WriteFile(docs_ / "line\nbreak.txt", "never indexed");
  WriteFile(docs_ / "locked" / "in.txt", "unreadable");
  fs::permissions(docs_ / "locked", fs::perms::none);
  Start();
  ASSERT_EQ(Create("w", docs_, false, "txt"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("w", 1, "0"));
  std::string list =
      RunTemplate("#getbadkeys(w)\n#DO(BADKEYS)\n$BadKeys.Key|$BadKeys.Reason\n#DONE\n");
  std::string expected = docs_.string() + "/line\\nbreak.txt|its name holds a line break\n";
  if (::geteuid() != 0) {
    expected =
        docs_.string() + "/locked/|the folder cannot be read: Permission denied\n" + expected;
  }
  std::string sorted;
  {
    std::vector<std::string> lines;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) sorted += l;
  }
  EXPECT_EQ(sorted, expected);
  EXPECT_NE(ReadFile(root_ / "data" / "zoranel" / "w.bad").find("line\\nbreak.txt\n"),
            std::string::npos);
  EXPECT_EQ(Documents("w"), ::geteuid() == 0 ? 2 : 1) << "good.txt, and locked/in.txt for root";
  fs::permissions(docs_ / "locked", fs::perms::owner_all);
}

// Documents whose reader gives no text: indexed (found by name), listed with the bad keys with
// the reason, also after a restart, and never reported to the feeder as failed.
TEST_F(CollectionsServerTest, DocumentsWithoutText) {
  WriteFile(docs_ / "good.txt", "fine words");
  WriteFile(docs_ / "empty.txt", "");
  WriteFile(docs_ / "blank.txt", " \n\t\n");
  Start();
  ASSERT_EQ(Create("nt", docs_, false, "txt"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("nt", 1, "0"));
  EXPECT_EQ(Documents("nt"), 3);
  std::string empty = (docs_ / "empty.txt").string(), blank = (docs_ / "blank.txt").string();
  const std::string expected =
      blank + "|indexed by its fields and name only: no text extracted (reader: text)\n" + empty +
      "|indexed by its fields and name only: empty file: no text extracted (reader: text)\n";
  const std::string list_template =
      "#getbadkeys(nt)\n#DO(BADKEYS)\n$BadKeys.Key|$BadKeys.Reason\n#DONE\n";
  std::string list = RunTemplate(list_template);
  // The engine reports them in the order it read them; compare as a set of lines.
  auto sorted = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(list), sorted(expected)) << list;
  EXPECT_EQ(Search("nt", "empty"), std::vector<std::string>{empty});
  EXPECT_EQ(Search("nt", "DisplayName = blank.txt"), std::vector<std::string>{blank});
  // The feeder recorded them as handed over: not offered again as failed.
  std::string explained =
      RunProgram(root_, {ZRCOLL_PATH, "explain", CollectionFolder("nt").string(), empty, "--area",
                         docs_.string(), "--extensions", "txt", "--common", ZR_COMMON_DIR});
  EXPECT_NE(explained.find("history: handed over by an update"), std::string::npos) << explained;
  EXPECT_NE(explained.find("no text: empty file: no text extracted (reader: text)"),
            std::string::npos)
      << explained;
  Stop();
  Start();
  EXPECT_EQ(sorted(RunTemplate(list_template)), sorted(expected)) << "reasons kept by the index";
}

// A collection's state reads in the language of the pages, on the list and on its own page.
TEST_F(CollectionsServerTest, StatesReadInThePagesLanguage) {
  WriteFile(docs_ / "a.txt", "alpha");
  for (const char* language : {"en", "cs"}) {
    for (const char* page : {"collections.hts", "collection.hts"}) {
      WriteFile(home_ / "templates" / language / page,
                ReadFile(fs::path(ZR_TEMPLATES_DIR) / language / page));
    }
  }
  Start();
  ASSERT_EQ(Create("s", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("s", 1, "0"));
  struct Case {
    const char* language;
    std::string row, facts;
  } cases[] = {
      {"en", "<td class=\"state\" data-label=\"State\">open</td>", "<dt>State</dt><dd>open</dd>"},
      {"cs", "<td class=\"state\" data-label=\"Stav\">otevřená</td>",
       "<dt>Stav</dt><dd>otevřená</dd>"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunTemplate(std::string("#setlanguage(") + c.language + ")\n[$ReturnValue]\n"),
              "[0]\n");
    std::string list = Page("collections.hts");
    EXPECT_NE(list.find(c.row), std::string::npos) << c.language << "\n" << list;
    std::string own = Page("collection.hts", "name=s");
    EXPECT_NE(own.find(c.facts), std::string::npos) << c.language << "\n" << own;
  }
}

// A damaged settings file is said on the Collections page, in both languages: put back from the
// good copy, or, without one, with the indexes no entry names offered for use again.
TEST_F(CollectionsServerTest, DamagedSettingsAreShownOnTheCollectionsPage) {
  WriteFile(docs_ / "a.txt", "alpha");
  for (const char* language : {"en", "cs"}) {
    WriteFile(home_ / "templates" / language / "collections.hts",
              ReadFile(fs::path(ZR_TEMPLATES_DIR) / language / "collections.hts"));
  }
  Start();
  ASSERT_EQ(Create("s", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("s", 1, "0"));
  Stop();
  fs::path settings = root_ / "config" / "zoranel" / "zrsrv.cfg";
  std::string sound = ReadFile(settings);
  struct Case {
    const char* language;
    bool good_copy;
    std::vector<std::string> shown;
  } cases[] = {
      {"en", true, {"The settings file was damaged (it is empty)", "zrsrv.cfg.damaged"}},
      {"cs", true, {"Soubor nastavení byl poškozen (it is empty)"}},
      {"en",
       false,
       {"The settings file is damaged (it is empty)", "Indexes without a collection",
        "<input type=\"hidden\" name=\"name\" value=\"lost\">",
        "<button>Use the existing index</button>"}},
  };
  fs::path data = root_ / "data" / "zoranel";
  fs::create_directories(data / "collections");
  fs::copy(CollectionFolder("s"), data / "collections" / "lost", fs::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.good_copy ? " with" : " without") + " a good copy");
    WriteFile(settings, sound);
    fs::remove(settings.string() + ".damaged");
    Start();
    ASSERT_EQ(RunTemplate(std::string("#setlanguage(") + c.language + ")\n[$ReturnValue]\n"),
              "[0]\n");
    Stop();
    if (!c.good_copy) fs::remove(settings.string() + ".good");
    WriteFile(settings, "");
    Start();
    std::string list = Page("collections.hts");
    for (const auto& text : c.shown) EXPECT_NE(list.find(text), std::string::npos) << text << list;
    EXPECT_EQ(ReadFile(settings.string() + ".damaged"), "");
    Stop();
  }
}

// The page that explains one file: indexed, skipped by the folder walk, rejected, without text.
TEST_F(CollectionsServerTest, ExplainPage) {
  WriteFile(docs_ / "good.txt", "Seven words of text are here now.");
  WriteFile(docs_ / "empty.txt", "");
  WriteFile(docs_ / "noise.txt", std::string("\x7f\x45\x4c\x46\0\0\0\0", 8));
  WriteFile(docs_ / "pic.jpg", "not a picture");
  for (const char* page : {"explain.hts", "collection.hts"}) {
    Template(page, ReadFile(fs::path(ZR_TEMPLATES_DIR) / "en" / page));
  }
  Start();
  ASSERT_EQ(Create("ex", docs_, false, "txt"), "[0]\n");
  ASSERT_TRUE(WaitUpdated("ex", 1, "0"));
  struct Case {
    const char* file;
    std::vector<std::string> parts;
  } cases[] = {
      {"good.txt",
       {"walked by the updates", "handed to the index",
        "<dt>In the collection</dt><dd>\n yes\n</dd>", "<dd>text</dd>", "33 bytes, 7 words",
        "Seven words of text are here now"}},
      {"pic.jpg",
       {"skipped (extension): no pattern of the area matches: *.txt",
        "<dt>In the collection</dt><dd>\n no\n</dd>"}},
      {"noise.txt",
       {"could not be indexed; the next update offers it again",
        "<dt>Rejected</dt><dd>not a document format the engine reads ("}},
      {"empty.txt",
       {"handed to the index", "0 bytes, 0 words",
        "empty file: no text extracted (reader: text); found by its name and fields only"}},
  };
  for (const Case& c : cases) {
    std::string page = Page("explain.hts", "name=ex&path=" + (docs_ / c.file).string());
    for (const std::string& part : c.parts) {
      EXPECT_NE(page.find(part), std::string::npos) << c.file << ": " << part << "\n" << page;
    }
  }
  EXPECT_EQ(Page("explain.hts", "name=ex").find("<dl"), std::string::npos) << "no file asked";
  EXPECT_NE(RunTemplate("#explainfile(ex, docs/good.txt)").find("absolute file path"),
            std::string::npos);
  // A file the page cannot explain: it says why, and shows no facts.
  const std::string kNotFull = "Give the file by its full path, starting with /";
  const std::string kNotOpen = "Collection <b>shut</b> is not open";
  struct Refused {
    std::string query;
    const std::string& said;
  } refused[] = {
      {"name=ex&path=docs%2F..%2Fgood.txt", kNotFull},
      {"name=ex&path=good.txt", kNotFull},
      {"name=ex&path=.%2Fgood.txt&Explain.File=forged&Explain.Indexed=1", kNotFull},
      {"name=ex&path=~%2Fgood.txt", kNotFull},
      {"name=shut&path=" + (docs_ / "good.txt").string(), kNotOpen},
  };
  for (const Refused& r : refused) {
    std::string page = Page("explain.hts", r.query);
    EXPECT_NE(page.find("<p class=\"error\" role=\"alert\">" + r.said), std::string::npos)
        << r.query << "\n"
        << page;
    EXPECT_EQ(page.find("<dl"), std::string::npos) << r.query << "\n" << page;
  }
  for (const char* query : {"name=ex", "name=ex&ReturnValue=2"}) {
    std::string page = Page("explain.hts", query);
    EXPECT_EQ(page.find("role=\"alert\""), std::string::npos) << query << "\n" << page;
  }
  // #explainfile says which it was.
  struct Status {
    std::string args;
    std::string result;
  } statuses[] = {
      {"ex, " + (docs_ / "good.txt").string(), "[0]\n"},
      {"ex, " + (docs_ / "missing.txt").string(), "[0]\n"},
      {"ex, good.txt", "[2]\n"},
      {"ex, ", "[2]\n"},
      {"shut, /x", "[1]\n"},
      {"a/b, /x", "[1]\n"},
  };
  for (const Status& st : statuses) {
    std::string page = RunTemplate("#explainfile(" + st.args + ")\n[$ReturnValue]\n");
    EXPECT_EQ(page.substr(page.rfind('[')), st.result) << st.args << "\n" << page;
  }
  EXPECT_NE(Page("collection.hts", "name=ex").find("/ui/explain.hts?name=ex"), std::string::npos);
}

// A server killed in the middle of an update: the next start opens the collection and the next
// update completes it, with every document once and no batch file left over.
TEST_F(CollectionsServerTest, KilledDuringAnUpdate) {
  const int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(docs_ / ("d" + std::to_string(i / 300)) / ("f" + std::to_string(i) + ".txt"),
              "common word" + std::to_string(i) + " " + std::string(2000, 'x'));
  }
  Start();
  ASSERT_EQ(Create("k", docs_), "[0]\n");
  ASSERT_TRUE(WaitFor([&] { return State("k") == "updating" && Documents("k") > 0; }, 60s))
      << Row("k");
  // Searches answer while the update writes.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Search("k", "common").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  Stop(SIGKILL);
  EXPECT_EQ(Registry("IndexTime1"), "-2") << "the interrupted update is due again";
  Start();
  ASSERT_TRUE(WaitUpdated("k", 1, "0", 300s)) << Row("k");
  EXPECT_EQ(Documents("k"), kFiles);
  EXPECT_EQ(Search("k", "word2999").size(), 1u);
  EXPECT_EQ(Search("k", "word0").size(), 1u);
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(CollectionFolder("k") / "kol_temp")) {
    (void)e;
    ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u) << "no batch file is left to be submitted twice";
}

// A collection deleted while its update runs: the update stops first.
TEST_F(CollectionsServerTest, DeleteStopsARunningUpdate) {
  for (int i = 0; i < 2000; ++i) {
    WriteFile(docs_ / ("f" + std::to_string(i) + ".txt"), "text " + std::string(3000, 'y'));
  }
  Start();
  ASSERT_EQ(Create("d", docs_), "[0]\n");
  ASSERT_TRUE(WaitFor([&] { return State("d") == "updating"; }, 60s)) << Row("d");
  EXPECT_EQ(RunTemplate("#deletecoll(d)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_FALSE(fs::exists(CollectionFolder("d")));
  EXPECT_EQ(Registry("CollectionCount"), "0");
  EXPECT_EQ(Row("d"), "");
}

// Every file below the user's settings and data folders with its contents: what a command that
// refused to act must leave as it was.
std::string Snapshot(const fs::path& root) {
  std::string out;
  for (const char* top : {"config", "data"}) {
    if (!fs::exists(root / top)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      out += f.string() + (fs::is_regular_file(f) ? "=" + ReadFile(f) : std::string("/")) + "\n";
    }
  }
  return out;
}

// A command that changes state acts for a browser's page only when the page's request is a POST
// from the server's own pages. A link, a bookmark or typed address, another program's or
// another site's request gets the command's failure and the reason "refused", and nothing
// changes; the same commands act for a form of our pages.
TEST_F(CollectionsServerTest, ChangesNeedAPostFromTheServersOwnPages) {
  WriteFile(docs_ / "a.txt", "alpha");
  Start();
  ASSERT_EQ(Create("keep", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("keep", 1, "0"));
  const std::string style = std::string(ZR_COMMON_DIR) + "/style/fs";
  const fs::path put = root_ / "data" / "put.cfg", written = root_ / "data" / "written.txt";
  struct Command {
    std::string line;
    std::string accepted;  // the results for a form of our pages ("" when not looked at)
  } commands[] = {
      {"#createcoll('made', 'colls/made', '" + style + "', '" + docs_.string() +
           "', FS, '1', '', '0')",
       "[0][]"},
      {"#schedulecoll(made)", "[0][]"},
      {"#updatecoll(made)", ""},
      {"#initindex(made)", "[][]"},
      {"#closecoll(made)", "[0][]"},
      {"#reopencoll(made, colls/made)", "[0][]"},
      {"#opencoll(made, colls/made)", "[1][exists]"},
      {"#deletecoll(made)", "[0][]"},
      {"#closecoll(keep)", ""},
      {"#reopencoll(keep, colls/keep)", ""},
      {"#clearerrors", "[][]"},
      {"#emptiedcoll(keep)", ""},
      {"#rebuildcoll(nosuch)", ""},
      {"#catsave('c1', 'new')", "[0][]"},
      {"#catdel('c1')", "[0][]"},
      {"#agtsave('a1', 'new')", "[0][]"},
      {"#agtdel('a1')", "[0][]"},
      {"#qrysave('q1', 'new')", "[0][]"},
      {"#qrydel('q1')", "[0][]"},
      {"#opendoc('/etc/passwd')", "[1][]"},  // acts, but opens no file the collections lack
      {"#setlanguage(en)", "[0][]"},
      {"#autostart(on)", "[0][]"},
      {"#autostart(off)", "[0][]"},
      {"#PutCfgValue(" + put.string() + ", Section, Key, value)", "[][]"},
      {"#OUTPUT " + written.string(), "[][]"},
  };
  for (size_t i = 0; i < std::size(commands); ++i) {
    Template("c" + std::to_string(i) + ".hts",
             commands[i].line +
                 "\n[$ReturnValue][$CommandErrorKind]\n#IFDEF(CommandError) why: $CommandError\n");
  }
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(60);
  const std::string cookie = SessionCookie();
  ASSERT_FALSE(cookie.empty());
  struct Request {
    const char* what;
    const char* method;
    httplib::Headers headers;
    int status;  // 403: the page service refuses the request before any page runs
  } refused[] = {
      {"a link of our pages", "GET", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"a bookmark, a typed address or another program's link",
       "GET",
       {{"Sec-Fetch-Site", "none"}},
       200},
      {"a browser that names nothing", "GET", {}, 200},
      {"a form that another program opened", "POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"a POST that names no origin", "POST", {}, 200},
      {"a form of another site",
       "POST",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       403},
      {"a form of a sandboxed document", "POST", {{"Origin", "null"}}, 403},
      {"a form of another port",
       "POST",
       {{"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}},
       403},
  };
  auto send = [&](const Request& r, size_t i, const std::string& query) {
    httplib::Headers headers = r.headers;
    headers.emplace("Cookie", cookie);
    std::string path = "/ui/c" + std::to_string(i) + ".hts";
    return std::string(r.method) == "GET"
               ? cli.Get((path + "?" + query).c_str(), headers)
               : cli.Post(path.c_str(), headers, query, "application/x-www-form-urlencoded");
  };
  const std::string query = "QUERY=lynx&Params=words%3Dlynx";
  std::string before = Snapshot(root_);
  for (size_t i = 0; i < std::size(commands); ++i) {
    for (const Request& r : refused) {
      SCOPED_TRACE(commands[i].line + " from " + r.what);
      auto res = send(r, i, query);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, r.status);
      if (r.status == 200) {
        EXPECT_NE(res->body.find("][refused]\n"), std::string::npos) << res->body;
        EXPECT_NE(res->body.find("why: Refused -- "), std::string::npos) << res->body;
      }
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Snapshot(root_), before) << "a refused command changed nothing";
  EXPECT_EQ(Registry("CollectionCount"), "1");
  EXPECT_EQ(State("keep"), "open");

  // A form of our pages: named by its Origin, or by Sec-Fetch-Site alone.
  const Request ours[] = {
      {"a form of our pages", "POST", {{"Origin", Origin()}}, 200},
      {"a form of our pages without Origin", "POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (size_t i = 0; i < std::size(commands); ++i) {
    const Request& r = ours[i % 2];
    SCOPED_TRACE(commands[i].line + " from " + r.what);
    auto res = send(r, i, query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.find("refused"), std::string::npos) << res->body;
    if (!commands[i].accepted.empty()) {
      EXPECT_NE(res->body.find(commands[i].accepted + "\n"), std::string::npos) << res->body;
    }
  }
  EXPECT_TRUE(fs::exists(put));
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(Registry("Name1"), "keep");
}

// The mail page makes a collection only from its form (a POST of our pages), never from a link:
// the address of the form's request, opened as a link, makes nothing.
TEST_F(CollectionsServerTest, TheMailPageMakesCollectionsOnlyFromItsForm) {
  for (const char* page : {"mail.hts", "mailrow.hts"}) {
    WriteFile(home_ / "templates" / "en" / page,
              ReadFile(fs::path(ZR_TEMPLATES_DIR) / "en" / page));
  }
  Start();
  httplib::Client cli("127.0.0.1", port_);
  const std::string form = "action=create&folder=" + docs_.string() + "&name=m1&monitoring=1";
  for (const char* site : {"same-origin", "none"}) {
    SCOPED_TRACE(site);
    auto res = cli.Get(("/ui/mail.hts?" + form).c_str(),
                       {{"Cookie", SessionCookie()}, {"Sec-Fetch-Site", site}});
    ASSERT_TRUE(res);
    EXPECT_EQ(Registry("CollectionCount"), "<absent>") << res->body;
  }
  // So does its form sent from elsewhere than our pages.
  auto res = cli.Post("/ui/mail.hts", {{"Cookie", SessionCookie()}}, form,
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(Registry("CollectionCount"), "<absent>") << res->body;
  Page("mail.hts", form);
  EXPECT_EQ(Registry("Name1"), "m1");
}

// The collections page tells the user why a form that did not come from its own pages changed
// nothing.
TEST_F(CollectionsServerTest, TheCollectionsPageSaysWhyAChangeWasRefused) {
  WriteFile(home_ / "templates" / "en" / "collections.hts",
            ReadFile(fs::path(ZR_TEMPLATES_DIR) / "en" / "collections.hts"));
  Start();
  httplib::Client cli("127.0.0.1", port_);
  auto res =
      cli.Post("/ui/collections.hts", {{"Cookie", SessionCookie()}, {"Sec-Fetch-Site", "none"}},
               "action=create&name=r&area=" + docs_.string() + "&monitoring=0",
               "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("The change was refused"), std::string::npos) << res->body;
  EXPECT_EQ(Registry("CollectionCount"), "<absent>");
}

// Templates that are no page of their own (an indexing job's, the parts that pages include, the
// desktop search's list) are not found through /ui, in any language; their callers still reach
// them: the indexing job, the pages that include them and the automation API.
TEST_F(CollectionsServerTest, TemplatesThatAreNoPagesAreNotFoundThroughTheUi) {
  const char* parts[] = {"fsindex.hts",    "mailindex.hts",  "mailrow.hts",
                         "searchform.hts", "savesearch.hts", "shellhits.hts"};
  for (const char* language : {"en", "cs"}) {
    for (const char* part : parts) {
      WriteFile(home_ / "templates" / language / part,
                ReadFile(fs::path(ZR_TEMPLATES_DIR) / language / part));
    }
    WriteFile(home_ / "templates" / language / "notfound.hts", "not found");
    WriteFile(home_ / "templates" / language / "language.hts",
              "#setlanguage('$lang')\n[$ReturnValue]");
  }
  WriteFile(docs_ / "a.txt", "alpha");
  Start();
  // The schedule still runs the folder indexer.
  ASSERT_EQ(Create("keep", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("keep", 1, "0"));
  EXPECT_EQ(Documents("keep"), 1);
  httplib::Client cli("127.0.0.1", port_);
  for (const char* language : {"en", "cs"}) {
    ASSERT_EQ(Page("language.hts", std::string("lang=") + language), "[0]\n");
    for (const char* part : parts) {
      for (const std::string& path :
           {std::string("/ui/") + part, std::string("/ui/?template=") + part}) {
        SCOPED_TRACE(std::string(language) + " " + path);
        for (const char* method : {"GET", "POST"}) {
          httplib::Headers headers = {{"Cookie", SessionCookie()}, {"Origin", Origin()}};
          auto res = std::string(method) == "GET"
                         ? cli.Get((path + (path.find('?') == std::string::npos ? "?" : "&") +
                                    "SrcName=keep")
                                       .c_str(),
                                   headers)
                         : cli.Post(path.c_str(), headers, "SrcName=keep",
                                    "application/x-www-form-urlencoded");
          ASSERT_TRUE(res);
          EXPECT_EQ(res->status, 404) << method;
          EXPECT_EQ(res->body, "not found\n") << method;
        }
      }
    }
  }
  // A page still includes a part, and the automation API still reaches the desktop search's.
  ASSERT_EQ(Page("language.hts", "lang=en"), "[0]\n");
  EXPECT_NE(RunTemplate("#INCLUDE(cs/searchform.hts)\n").find("<form"), std::string::npos);
  httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
  std::string object = "/api/objects/" + NewObject();
  cli.Post((object + "/SetParamsURL").c_str(), auth, R"({"query":"words=alpha"})",
           "application/json");
  auto hits = cli.Post((object + "/GetPage").c_str(), auth, R"({"template":"shellhits.hts"})",
                       "application/json");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->body.rfind("kind=search&status=ok&retrieved=1", 0), 0u) << hits->body;
}

}  // namespace
}  // namespace zr
