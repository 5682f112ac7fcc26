// SPDX-License-Identifier: GPL-3.0-or-later
// The registry, start-up and the event call-back of Collections, in process, on real collections
// in a temporary folder.
#include "zrcollections/collections.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "collections_fixture.h"
#include "zrpages/doc.h"
#include "zrpages/server_commands.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// Drives Collections through its public calls and checks the outcome on both sides, in return
// values and private tables and in the settings and .bad files on disk. The tests that need real
// collections follow one order: CreateCollection builds the engine folders, Shipped lists them in
// the settings, Make constructs the object and StartCollections opens what it can. Shipped
// overwrites the text that SetUp wrote, which is why these tests repeat the Common line. Events
// are then passed straight to CollectionCallback with hand-made records, and the progress command
// goes through the dispatcher.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A relative value is joined to the base folder and its dot parts are resolved: "../../x" drops
// bin and search and gives /srv/x. A leading slash, a double backslash or a drive letter makes the
// value come back unchanged. An empty value gives the base itself, while a bare ".." keeps a slash
// at its end, so callers that append to or compare results must expect both forms.
TEST(AbsPath, ResolvesAgainstTheProgramFolder) {
  struct Case {
    const char* value;
    const char* result;
  } cases[] = {
      {"./coll", "/srv/search/bin/coll"},
      {"../common", "/srv/search/common"},
      {"../../x", "/srv/x"},
      {"data", "/srv/search/bin/data"},
      {"/abs/path", "/abs/path"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"D:\\x", "D:\\x"},
      {"", "/srv/search/bin"},
      {"..", "/srv/search/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsPath(c.value, "/srv/search/bin"), c.result) << c.value;
}

TEST(CollectionNames, PathPartsAndControlCharactersAreRefused) {
  // The name with an accented letter matters because its UTF-8 bytes are negative where char is
  // signed, and a plain "less than space" test would refuse them as control characters.
  for (const char* good : {"docs", "My_Documents", "a.b", "čaj", "x-1_2"}) {
    EXPECT_TRUE(Collections::IsValidCollectionName(good)) << good;
  }
  // Two dots in a row are refused even inside a name, as in "a..b", though the single dot of "a.b"
  // passes. The comma is refused too; it separates the arguments of server commands such as
  // #getprogress(docs, 2).
  for (const char* bad :
       {"", "a/b", "a\\b", "..", "a..b", "/", "line\nbreak", "tab\t", "a b", "a,b"}) {
    EXPECT_FALSE(Collections::IsValidCollectionName(bad)) << bad;
  }
}

TEST_F(CollectionsTest, RegistryEntriesAddFindAndRemove) {
  Collections& c = Make();
  EXPECT_EQ(c.CollectionCount(), 0);
  // Numbers start at 1, and a name that is not registered yields the count plus one, the place a
  // new entry would take: 1 in an empty registry, 4 for "B" after three entries.
  EXPECT_EQ(c.FindRegistryIndex("a"), 1);
  EXPECT_TRUE(c.AddRegistryEntry("a", "pa", "/docs/a", "FS", "1", "txt", "1", "0"));
  EXPECT_TRUE(c.AddRegistryEntry("b", "pb", "/docs/b", "FS", "0", "pdf", "0", "-1"));
  EXPECT_TRUE(c.AddRegistryEntry("c", "pc", "/docs/c", "VDK", "0", "N/A", "1", "12345"));
  EXPECT_EQ(c.CollectionCount(), 3);
  EXPECT_EQ(c.FindRegistryIndex("b"), 2);
  EXPECT_EQ(c.FindRegistryIndex("B"), 4) << "names compare with letter case";
  EXPECT_FALSE(fs::exists(root_ / "bin" / "zrsrv.cfg.tmp"));
  EXPECT_EQ(ReadFile(root_ / "bin" / "zrsrv.cfg").find("Name1"), std::string::npos)
      << "the shipped settings stay untouched";

  // Removing number 2 of 3 moves the last entry down, so the numbers run from 1 to the count
  // without a gap.
  EXPECT_TRUE(c.RemoveRegistryEntry("b"));
  EXPECT_EQ(c.CollectionCount(), 2);
  RegistryEntry moved = c.ReadRegistryEntry(2);
  EXPECT_EQ(moved.name, "c");
  EXPECT_EQ(moved.type, "VDK");
  EXPECT_EQ(moved.monitoring, 1);
  EXPECT_EQ(moved.index_time, 12345) << "schedule keys move with their entry";
  // Key falls back to "<absent>" for a missing key, so the empty string shows that the keys of the
  // vacated number are blanked, not missing.
  EXPECT_EQ(Key("Name3"), "");
  EXPECT_EQ(Key("IndexTime3"), "");
  EXPECT_TRUE(c.RemoveRegistryEntry("nothing"));
  EXPECT_EQ(c.CollectionCount(), 2);
  // A removed number taken again starts clean.
  EXPECT_TRUE(c.AddRegistryEntry("d", "pd", "/docs/d", "FS", "1", "txt", "0", "0"));
  // AddRegistryEntry takes neither of these two values, so they have to read as 0 whatever entry
  // held number 3 before.
  EXPECT_EQ(c.ReadRegistryEntry(3).last_update, 0);
  EXPECT_EQ(c.ReadRegistryEntry(3).offline, 0);
}

// Returns the errno to fail a named step with, or 0 to let it go on. Only the step that puts the
// new file in place of the old one fails. The string_view makes this a comparison of text; two
// const char pointers would compare by address.
int FailRename(const char* step) { return std::string_view(step) == "rename" ? EROFS : 0; }

// A settings file that cannot be replaced fails the entry writes, and leaves the registry as it
// was.
TEST_F(CollectionsTest, RegistryWritesThatFailSaySo) {
  Collections& c = Make();
  ASSERT_TRUE(c.AddRegistryEntry("a", "pa", "/docs/a", "FS", "1", "txt", "1", "0"));
  // The hook outlives this test unless it is reset, and would then fail the writes of later ones.
  // The checks up to the reset are EXPECT, since a failed ASSERT would return before it.
  zr::SetWriteFaultHookForTesting(FailRename);
  EXPECT_FALSE(c.AddRegistryEntry("b", "pb", "/docs/b", "FS", "1", "txt", "1", "0"));
  EXPECT_FALSE(c.RemoveRegistryEntry("a"));
  EXPECT_TRUE(c.RemoveRegistryEntry("nothing")) << "nothing to write";
  zr::SetWriteFaultHookForTesting(nullptr);
  EXPECT_EQ(c.CollectionCount(), 1);
  EXPECT_EQ(c.FindRegistryIndex("a"), 1);
  // Index 2 with a count of 1 means "not found", so nothing of the failed entry can be looked up.
  EXPECT_EQ(c.FindRegistryIndex("b"), 2);
}

TEST_F(CollectionsTest, StartUpOpensOrSetsOffline) {
  CreateCollection(root_ / "data" / "zoranel" / "good");
  CreateCollection(root_ / "abs");
  std::ofstream(root_ / "data" / "zoranel" / "good.bad") << "a\n\nb  \n";
  // The four entries cover a collection marked offline that opens again, a folder that does not
  // exist, an absolute path, and an interrupted update. The relative path "good" is looked up
  // under data/zoranel, where CreateCollection put it.
  Shipped("[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
          "\nCollectionCount=4\n"
          "Name1=good\nPath1=good\nIndexTime1=5\nOffline1=1\n"
          "Name2=gone\nPath2=nothing/here\nIndexTime2=0\n"
          "Name3=abs\nPath3=" +
          (root_ / "abs").string() +
          "\nIndexTime3=0\n"
          "Name4=due\nPath4=good\nIndexTime4=-2\n");
  Collections& c = Make();
  int64_t before = std::time(nullptr);
  // One collection that cannot be opened does not fail the start: the result is still 0 and "gone"
  // is only listed as offline.
  EXPECT_EQ(c.StartCollections(), 0);
  ASSERT_NE(c.Session(), nullptr);
  EXPECT_EQ(CollectionsTestPeer::OpenCollections(c).count("good"), 1u);
  EXPECT_EQ(CollectionsTestPeer::OpenCollections(c).count("abs"), 1u);
  EXPECT_EQ(CollectionsTestPeer::OfflineCollections(c), std::set<std::string>{"gone"});
  EXPECT_EQ(Key("Offline1"), "0") << "offline at the last start, open now";
  EXPECT_EQ(Key("Offline2"), "1");
  // The new time is the clock at start-up plus 1800 seconds. The clock is read before the start
  // and again after it, so the check holds even if a second passes in between.
  int64_t planned = std::atoll(Key("IndexTime1").c_str());
  EXPECT_GE(planned, before + 1800) << "postponed by SDelay4Monitor";
  EXPECT_LE(planned, std::time(nullptr) + 1800);
  EXPECT_EQ(Key("IndexTime3"), "0");
  EXPECT_EQ(Key("IndexTime4"), "-2") << "an interrupted update stays due";
  // This is an ASSERT because the next line reads element 1, which a shorter list would not have.
  // The spaces after "b" in the file are trimmed.
  ASSERT_EQ(CollectionsTestPeer::BadKeys(c)["good"].size(), 2u)
      << "blank lines skipped at start-up";
  EXPECT_EQ(CollectionsTestPeer::BadKeys(c)["good"][1].key, "b");
  EXPECT_EQ(CollectionsTestPeer::PhaseCounter(c)["good"], 1);
  // #reopencoll reads blank lines as the empty key.
  c.LoadBadKeyFile("good", false);
  // Three keys, not five: loading again replaces the two keys from start-up and does not add to
  // them.
  EXPECT_EQ(CollectionsTestPeer::BadKeys(c)["good"].size(), 3u);
  EXPECT_EQ(CollectionsTestPeer::BadKeys(c)["good"][1].key, "");
}

// A lease finds the open collections by name, lists the offline ones apart, and carries the
// generation it was taken in: a close counts it up, so that a search made before is not reused.
TEST_F(CollectionsTest, LeasesSeeTheOpenHandlesOfTheirGeneration) {
  CreateCollection(root_ / "data" / "zoranel" / "good");
  CreateCollection(root_ / "abs");
  Shipped("[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
          "\nCollectionCount=3\n"
          "Name1=good\nPath1=good\n"
          "Name2=gone\nPath2=nothing/here\n"
          "Name3=abs\nPath3=" +
          (root_ / "abs").string() + "\n");
  Collections& c = Make();
  c.StartCollections();
  uint64_t before = 0;
  {
    // The block ends this lease before CloseOpenHandle runs; a handle found through it must not be
    // used after that close.
    Collections::Lease lease(c);
    before = lease.generation();
    EXPECT_NE(lease.Find("good"), nullptr);
    EXPECT_EQ(lease.Find("gone"), nullptr) << "offline";
    EXPECT_EQ(lease.Find("nothing"), nullptr);
    std::vector<std::string> names;
    for (const auto& [name, handle] : lease.All()) {
      names.push_back(name);
      EXPECT_EQ(handle, lease.Find(name));
    }
    // The handles come in order of name, not of registry number, where "good" is first.
    EXPECT_EQ(names, (std::vector<std::string>{"abs", "good"}));
    EXPECT_EQ(lease.Offline(), std::vector<std::string>{"gone"});
  }
  // The optional tells two outcomes apart: a value is the engine's result of a close, and nullopt
  // means there was no handle to close. Calls of the second kind leave the generation alone, so
  // the three calls here raise it by 1.
  EXPECT_EQ(c.CloseOpenHandle("good"), std::optional<VdkError>(VdkSuccess));
  EXPECT_EQ(c.CloseOpenHandle("good"), std::nullopt) << "closed already";
  EXPECT_EQ(c.CloseOpenHandle("gone"), std::nullopt) << "never open";
  Collections::Lease after(c);
  EXPECT_EQ(after.generation(), before + 1) << "one close, one step";
  EXPECT_EQ(after.Find("good"), nullptr);
  EXPECT_NE(after.Find("abs"), nullptr);
  EXPECT_EQ(c.OpenNames(), std::vector<std::string>{"abs"});
}

TEST_F(CollectionsTest, EventsKeepProgressAndRejectedKeys) {
  CreateCollection(root_ / "data" / "zoranel" / "c1");
  Shipped("[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
          "\nCollectionCount=1\nName1=c1\nPath1=c1\n");
  Collections& c = Make();
  c.StartCollections();
  ASSERT_EQ(app_->EnsureDataDir(), 0);
  // at() throws if c1 was not opened, where operator[] would insert a null handle and let the test
  // go on with it.
  VdkCollection h = CollectionsTestPeer::OpenCollections(c).at("c1");
  const char* keys[] = {"/k1", "", "/k2", "/k1"};
  VdkEventRec e{};
  e.size = sizeof(e);
  e.version = VDK_VERSION;
  e.collection = h;
  e.eventBits = VdkEvent_Rejected;
  e.numKeys = 4;
  e.keys = keys;
  // The four keys hold an empty one and a repeat, which leaves /k1 and /k2. Sending the same event
  // again must add nothing to the file or to the tables.
  EXPECT_EQ(Collections::CollectionCallback(&c, &e), 0);
  EXPECT_EQ(Collections::CollectionCallback(&c, &e), 0);
  EXPECT_EQ(ReadFile(root_ / "data" / "zoranel" / "c1.bad"), "/k1\n/k2\n") << "each key once";
  EXPECT_EQ(CollectionsTestPeer::NewBadKeys(c)["c1"], (std::vector<std::string>{"/k1", "/k2"}));
  EXPECT_EQ(CollectionsTestPeer::BadKeys(c)["c1"][0].flag, 1);

  VdkEventRec p{};
  p.size = sizeof(p);
  p.version = VDK_VERSION;
  p.collection = h;
  p.eventBits = VdkEvent_Progress;
  p.progressKind = 2;
  Collections::CollectionCallback(&c, &p);
  p.progressKind = 1;
  p.progressValue = 500;
  Collections::CollectionCallback(&c, &p);
  // Start-up leaves the counter at 1. Kind 2 steps it to 2, and kind 1 only stores its value, 500,
  // as the progress within that phase.
  EXPECT_EQ(CollectionsTestPeer::PhaseCounter(c)["c1"], 2);
  EXPECT_EQ(CollectionsTestPeer::PhaseProgress(c)["c1"], 500);

  // A handle that belongs to no open collection changes nothing; an abort stops the engine.
  p.collection = reinterpret_cast<VdkCollection>(&p);
  // The address of p serves only as a value that matches no open handle, so the callback must
  // compare it and not read through it. The value 900 differs from 500, so a wrong match would
  // show.
  p.progressValue = 900;
  Collections::CollectionCallback(&c, &p);
  EXPECT_EQ(CollectionsTestPeer::PhaseProgress(c)["c1"], 500);
  CollectionsTestPeer::AbortIndexing(c) = true;
  // The same event returned 0 above, so the -2 comes from the abort flag alone.
  EXPECT_EQ(Collections::CollectionCallback(&c, &e), -2);
}

// #getprogress through the dispatcher, with the counters set by hand.
TEST_F(CollectionsTest, ProgressPerMille) {
  CreateCollection(root_ / "data" / "zoranel" / "docs");
  Shipped("[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
          "\nCollectionCount=1\nName1=docs\nPath1=docs\n");
  Collections& c = Make();
  c.StartCollections();
  std::unique_ptr<tmpl::GlobalData> gd = tmpl::GlobalDataInit(nullptr);
  InstallServerCommands(gd.get(), &c);
  struct Case {
    int counter, progress;
    const char* line;
    const char* result;
  } cases[] = {
      {2, 500, "#getprogress(docs, 2)", "750"}, {1, 0, "#getprogress(docs, 2)", "10"},
      {3, 0, "#getprogress(docs, 2)", "990"},   {1, 400, "#getprogress(docs)", "400"},
      {1, 400, "#getprogress(docs, 0)", "10"},  {1, 400, "#getprogress(docs, x)", "10"},
      {2, 0, "#GETPROGRESS(docs, 1)", "990"},
  };
  // The results fit ((counter - 1) * 1000 + progress) / phases, kept within 10 and 990. Counter 2
  // with progress 500 over 2 phases gives 1500 / 2 = 750; counter 3 with 0 gives 1000, cut to 990.
  // Without a second argument there is one phase. A count of 0 or one that is no number gives 10.
  // The command name is matched without regard to letter case.
  for (const auto& t : cases) {
    CollectionsTestPeer::PhaseCounter(c)["docs"] = t.counter;
    CollectionsTestPeer::PhaseProgress(c)["docs"] = t.progress;
    tmpl::VarChar line(t.line);
    DispatchServerCommand(gd.get(), &line, 0);
    EXPECT_EQ(tmpl::GetSymbValue(gd.get(), "ReturnValue"), t.result) << t.line << " " << t.counter;
  }
  // Only the progress entry goes and the counter stays, so the missing progress is enough to
  // answer -1.
  CollectionsTestPeer::PhaseProgress(c).erase("docs");
  tmpl::VarChar line("#getprogress(docs)");
  DispatchServerCommand(gd.get(), &line, 0);
  EXPECT_EQ(tmpl::GetSymbValue(gd.get(), "ReturnValue"), "-1");
}

}  // namespace
}  // namespace zr
