// SPDX-License-Identifier: GPL-3.0-or-later
// ExplainFile: each rule that leaves a file out, on a temporary tree, and agreement with what a
// real run hands over; the history entry of a file that failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dirfeed/dirfeed.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// Callbacks are plain function pointers and cannot capture anything, so a test hangs one of these
// on rec->UserData. OnBulk fills `keys` during the run and OnUpdate reads `fail` at each commit;
// `fail` must therefore be set before DirFeed is called.
struct Seen {
  std::set<std::string> keys;
  std::string fail;  // UpdateDo reports this key as failed
};

// Steps through the name and value pairs by two until a null name. The strings live only during
// the call, so the set keeps copies. These tests give no FieldTable, so the key is the default
// one, folder plus name, and can be compared with a full path.
int OnBulk(FolderInfoRec* rec, const char* const* fields) {
  for (const char* const* p = fields; p[0] != nullptr; p += 2) {
    if (std::string(p[0]) == "VdkVgwKey") static_cast<Seen*>(rec->UserData)->keys.insert(p[1]);
  }
  return kHandOverTaken;
}

// The feeder frees the returned list, so each call builds a fresh one with DirFeedKeyListNew. An
// empty `fail` gives null, which means that nothing failed.
char** OnUpdate(FolderInfoRec* rec) {
  const std::string& fail = static_cast<Seen*>(rec->UserData)->fail;
  return fail.empty() ? nullptr : DirFeedKeyListNew({fail});
}

const DirFeedCallbackItem kCallbacks[] = {
    {kDirFeedCallbacksTag, nullptr},
    DirFeedCallback<AddToBulkUpdateFn>("AddToBulkUpdate", OnBulk),
    DirFeedCallback<UpdateDoFn>("UpdateDo", OnUpdate),
    {nullptr, nullptr}};

// Gives each test its own fresh tree. The process id in the folder name keeps test processes that
// run side by side out of each other's files.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must spell the same path as the initialisers of area_ and hist_, which run before SetUp.
    // Clearing it first removes what a run that died before TearDown left behind.
    dir_ = fs::temp_directory_path() / ("zr-explain-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"area/sub/deeper", "area/.dot", "area/folder.pdf", "outside", "hist"}) {
      fs::create_directories(dir_ / d);
    }
    for (const char* f :
         {"area/a.txt", "area/b.PDF", "area/c.jpg", "area/.hidden.txt", "area/sub/d.txt",
          "area/sub/deeper/e.txt", "area/.dot/f.txt", "area/dirfeed.cfg", "outside/g.txt"}) {
      std::ofstream(dir_ / f) << "words";
    }
    // Three kinds of link: to a folder outside the area (never followed), to a file inside it
    // (walked like a file) and to a file outside it (left out as "symlink").
    fs::create_directory_symlink(dir_ / "outside", dir_ / "area/linked");
    fs::create_symlink(dir_ / "area/a.txt", dir_ / "area/alias.txt");
    fs::create_symlink(dir_ / "outside/g.txt", dir_ / "area/away.txt");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The record only points into `patterns`, so that vector must outlive it and stay unchanged
  // afterwards. The terminating null goes in before data() is taken, because push_back may move
  // the array. Call this once per vector, or it gains a second null.
  FolderInfoRec Rec(int subfolders, int hidden, std::vector<const char*>* patterns) {
    patterns->push_back(nullptr);
    roots_ = {area_.c_str(), nullptr};
    FolderInfoRec rec;
    rec.FolderList = roots_.data();
    rec.FileList = patterns->data();
    rec.WalkSubfolders = subfolders;
    rec.IncludeHidden = hidden;
    rec.RetryPolicy = -1;
    rec.HistoryFolder = hist_.c_str();
    return rec;
  }

  std::string Path(const std::string& rel) { return (dir_ / rel).string(); }

  fs::path dir_;
  // Kept as a string member because the record holds its c_str(); a temporary would leave
  // FolderList dangling.
  std::string area_ =
      (fs::temp_directory_path() / ("zr-explain-" + std::to_string(getpid())) / "area").string();
  std::string hist_ =
      (fs::temp_directory_path() / ("zr-explain-" + std::to_string(getpid())) / "hist/").string();
  std::vector<const char*> roots_;
};

TEST_F(ExplainTest, EachRuleIsNamed) {
  struct Case {
    const char* path;
    int subfolders;
    int hidden;
    std::vector<const char*> patterns;
    const char* rule;
  } cases[] = {
      {"area/a.txt", 1, 0, {"*.txt", "*.pdf"}, ""},
      {"area/b.PDF", 1, 0, {"*.txt", "*.pdf"}, ""},
      {"area/alias.txt", 1, 0, {"*.txt"}, ""},  // a link to a file is walked
      {"area/c.jpg", 1, 0, {"*.txt", "*.pdf"}, "extension"},
      {"area/c.jpg", 1, 0, {"report-*"}, "pattern"},
      {"area/c.jpg", 1, 0, {"*.j?g"}, ""},
      {"area/.hidden.txt", 1, 0, {"*.txt"}, "hidden"},
      {"area/.hidden.txt", 1, 1, {"*.txt"}, ""},
      {"area/.dot/f.txt", 1, 0, {"*.txt"}, "hidden"},
      {"area/.dot/f.txt", 1, 1, {"*.txt"}, ""},
      {"area/sub/deeper/e.txt", 1, 0, {"*.txt"}, ""},
      {"area/sub/d.txt", 0, 0, {"*.txt"}, "subfolder"},
      {"area/linked/g.txt", 1, 0, {"*.txt"}, "symlink"},
      {"area/away.txt", 1, 0, {"*.txt"}, "symlink"},
      {"outside/g.txt", 1, 0, {"*.txt"}, "outside the area"},
      {"area/nothing.txt", 1, 0, {"*.txt"}, "missing"},
      {"area/gone/x.txt", 1, 0, {"*.txt"}, "missing"},
      {"area/folder.pdf", 1, 0, {"*.pdf"}, "not a file"},
      {"area/dirfeed.cfg", 1, 0, {"*"}, "reserved name"},
  };
  // The reference is not const because Rec appends the null to the case's own pattern list, which
  // then stays alive while the record points to it.
  for (Case& c : cases) {
    FolderInfoRec rec = Rec(c.subfolders, c.hidden, &c.patterns);
    FileExplanation e = ExplainFile(rec, Path(c.path), SystemDirFeedEnv());
    EXPECT_EQ(e.rule, c.rule) << c.path << ": " << e.detail;
    // The detail is required for walked files too, where the rule is empty.
    EXPECT_FALSE(e.detail.empty()) << c.path;
  }
}

// For every path of the tree, ExplainFile says "walked" exactly when a run hands the file over.
TEST_F(ExplainTest, AgreesWithARun) {
  for (int subfolders : {0, 1}) {
    for (int hidden : {0, 1}) {
      std::vector<const char*> patterns = {"*.txt", "*.pdf", "*.cfg"};
      FolderInfoRec rec = Rec(subfolders, hidden, &patterns);
      // Without this the first pass would write history lists, and later passes would find the
      // files unchanged and not hand them over, although ExplainFile still names no rule for them.
      rec.CountOnly = 1;
      Seen seen;
      rec.UserData = &seen;
      ASSERT_EQ(DirFeed(&rec, kCallbacks), 0);
      // Covers folders, links and everything outside the area as well, so wrong acceptances show
      // up too. The iterator lists area/linked but does not descend into it, as it does not follow
      // folder links by default.
      for (auto it = fs::recursive_directory_iterator(dir_);
           it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        FileExplanation e = ExplainFile(rec, path, SystemDirFeedEnv());
        EXPECT_EQ(e.rule.empty(), seen.keys.count(path) == 1)
            << path << " subfolders " << subfolders << " hidden " << hidden << ": " << e.rule;
      }
    }
  }
}

// CountOnly stays 0 here, so the run writes the history lists that ExplainFile reads back. One run
// leaves both outcomes: a.txt is named as failed by OnUpdate, d.txt is committed normally.
TEST_F(ExplainTest, HistoryOfAFailedFile) {
  std::vector<const char*> patterns = {"*.txt"};
  FolderInfoRec rec = Rec(1, 0, &patterns);
  Seen seen;
  seen.fail = Path("area/a.txt");
  rec.UserData = &seen;
  FileExplanation before = ExplainFile(rec, Path("area/a.txt"), SystemDirFeedEnv());
  EXPECT_FALSE(before.in_history);
  ASSERT_EQ(DirFeed(&rec, kCallbacks), 0);
  FileExplanation failed = ExplainFile(rec, Path("area/a.txt"), SystemDirFeedEnv());
  ASSERT_TRUE(failed.in_history);
  // The -1 comes from the RetryPolicy set in Rec; another policy would record something else.
  EXPECT_EQ(failed.history.retry, -1);
  EXPECT_TRUE(failed.changed);  // a failed file is offered again
  FileExplanation done = ExplainFile(rec, Path("area/sub/d.txt"), SystemDirFeedEnv());
  ASSERT_TRUE(done.in_history);
  EXPECT_EQ(done.history.retry, 0);
  EXPECT_FALSE(done.changed);
  // Appending takes the size from 5 to 10 bytes, so the change shows even if the two time stamps
  // are equal. The temporary stream closes at the end of the statement, before the file is
  // examined.
  std::ofstream(Path("area/sub/d.txt"), std::ios::app) << " more";
  EXPECT_TRUE(ExplainFile(rec, Path("area/sub/d.txt"), SystemDirFeedEnv()).changed);
}

}  // namespace
}  // namespace zr
