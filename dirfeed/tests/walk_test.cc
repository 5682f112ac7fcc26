// SPDX-License-Identifier: GPL-3.0-or-later
// Feeder runs over temporary folder trees: hand-overs, commits, history lists and interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dirfeed/dirfeed.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// What the callbacks saw, and how they answer. Reached through FolderInfoRec::UserData.
struct Recorder {
  // Log of calls in the order they arrive, one string each, such as "insert <key>" or
  // "commit-delete". Skipped and IntrptRequest calls are not logged here, so tests that compare
  // the whole log need not account for them.
  std::vector<std::string> events;
  // Hand-over code for the n-th offer (1-based) of insertion `key`; default: taken.
  std::function<int(const std::string& key, int offer)> insert_code;
  // IntrptRequest's answer for the n-th call (1-based) at `place`.
  std::function<int(int place, int call)> interrupt;
  std::set<std::string> fail_insert;  // keys UpdateDo reports as failed ("*": all)
  std::set<std::string> fail_delete;
  // Keys taken since the last commit. Failed() empties the batch at each commit; Feed() does not,
  // so an aborted run leaves its keys here for the next run's commit.
  std::vector<std::string> batch_insert;
  std::vector<std::string> batch_delete;
  std::vector<std::string> skipped;  // "path: why" of each Skipped call
  // Counts each AddToBulkUpdate call, including those answered with "full" or a refusal, so a file
  // offered again gets a new number.
  int offers = 0;
  // One counter for all places together, not one per place. With a hand-over, a commit and a
  // second hand-over, the second hand-over is call 3, and the tests' lambdas compare against that
  // number.
  int interrupt_calls = 0;
  std::string leave_out;  // UpdateCfg leaves out the subfolder whose path ends so

  // Matches the whole string, so a key that is merely the start of another one is not counted.
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
};

Recorder* Rec(FolderInfoRec* rec) { return static_cast<Recorder*>(rec->UserData); }

// `fields` is a flat list name, value, name, value, ended by a null name, hence the step of two. A
// list without the key field gives "?", which then shows up in the event log instead of stopping
// the test.
std::string KeyOf(const char* const* fields) {
  for (const char* const* p = fields; p[0] != nullptr; p += 2) {
    if (std::string(p[0]) == "VdkVgwKey") return p[1];
  }
  return "?";
}

// The event is logged before the answer is chosen, so an offer that is refused or finds the batch
// full is still visible. The key joins the batch for the two taking codes alone; a file first
// answered "full" and then taken yields two events but one batch entry.
int OnBulk(FolderInfoRec* rec, const char* const* fields) {
  Recorder* r = Rec(rec);
  const std::string key = KeyOf(fields);
  r->events.push_back("insert " + key);
  ++r->offers;
  const int code = r->insert_code ? r->insert_code(key, r->offers) : kHandOverTaken;
  if (code == kHandOverTaken || code == kHandOverCommitNow) r->batch_insert.push_back(key);
  return code;
}

// Builds a commit's answer: the batch's keys that are also in `fail`. With batch {a, b} and fail
// {b} it returns {b}. "*" is passed through as a key of its own, whatever the batch holds.
// Clearing the batch keeps a later commit from reporting the same hand-overs again.
char** Failed(std::vector<std::string>* batch, const std::set<std::string>& fail) {
  std::vector<std::string> keys;
  if (fail.count("*")) keys.push_back("*");
  for (const std::string& key : *batch) {
    if (fail.count(key)) keys.push_back(key);
  }
  batch->clear();
  return DirFeedKeyListNew(keys);
}

char** OnUpdateDo(FolderInfoRec* rec) {
  Recorder* r = Rec(rec);
  r->events.push_back("commit-insert");
  return Failed(&r->batch_insert, r->fail_insert);
}

int OnDelete(FolderInfoRec* rec, const char* key) {
  Recorder* r = Rec(rec);
  r->events.push_back(std::string("delete ") + key);
  r->batch_delete.push_back(key);
  return kHandOverTaken;
}

char** OnDeleteDo(FolderInfoRec* rec) {
  Recorder* r = Rec(rec);
  r->events.push_back("commit-delete");
  return Failed(&r->batch_delete, r->fail_delete);
}

// The level and code go into the event text, so a test can compare a string such as "error 1
// ERR_WRHIST" and also see where the error fell among the other calls.
int OnError(FolderInfoRec* rec, int level, const char* code) {
  Rec(rec)->events.push_back("error " + std::to_string(level) + " " + code);
  return 0;
}

int OnInterrupt(FolderInfoRec* rec, int place) {
  Recorder* r = Rec(rec);
  ++r->interrupt_calls;
  return r->interrupt ? r->interrupt(place, r->interrupt_calls) : 0;
}

// Compares the end of the subfolder's path, which arrives with a trailing slash. A `leave_out` of
// "/s/" therefore matches ".../docs/s/" but not ".../docs/ss/". While `leave_out` is empty each
// subfolder is walked; without that test, ends_with would be true for any path.
int OnUpdateCfg(FolderInfoRec* rec, const char* subfolder) {
  Recorder* r = Rec(rec);
  r->events.push_back(std::string("cfg ") + subfolder);
  const bool leave_out =
      !r->leave_out.empty() && std::string_view(subfolder).ends_with(r->leave_out);
  return leave_out ? kSubfolderLeaveOut : kSubfolderWalk;
}

int OnSkipped(FolderInfoRec* rec, const char* path, const char* why) {
  Rec(rec)->skipped.push_back(std::string(path) + ": " + why);
  return 0;
}

// The table opens with the tag entry and ends with a null pair. The deletion entry is spelled in
// lower case here and as "AddToDelete" in a later table; the "delete" events the tests expect
// depend on this spelling being found too.
const DirFeedCallbackItem kCallbacks[] = {
    {kDirFeedCallbacksTag, nullptr},
    DirFeedCallback("Skipped", &OnSkipped),
    DirFeedCallback("AddToBulkUpdate", &OnBulk),
    DirFeedCallback("UpdateDo", &OnUpdateDo),
    DirFeedCallback("addtodelete", &OnDelete),
    DirFeedCallback("DeleteDo", &OnDeleteDo),
    DirFeedCallback("ErrMessage", &OnError),
    DirFeedCallback("IntrptRequest", &OnInterrupt),
    {nullptr, nullptr},
};

class FeedTest : public ::testing::Test {
 protected:
  // Gives each test its own folder with docs and hist side by side, so history lists never turn up
  // among the walked files. The environment lambdas capture `this` and read the fixture's fields
  // at call time, so a test can change day, mount or write failures between two runs without
  // setting them up again.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/zrfeedXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    docs_ = base_ + "/docs/";
    hist_ = base_ + "/hist/";
    fs::create_directories(docs_);
    fs::create_directories(hist_);
    env_.day_stamp = [this] { return day_; };
    env_.find_mount = [this](const std::string& path, MountInfo* mount, std::string* resolved) {
      *resolved = path;
      mount->mount_point = mount_point_;
      mount->drive_type = drive_type_;
      mount->label = label_;
      return 0;
    };
    // Counts the attempt before it may fail, so `writes_` includes writes that were refused. A
    // simulated failure returns before the disk is touched and leaves the earlier list as it was.
    env_.write_file = [this](const std::string& path, std::string_view contents) {
      ++writes_;
      if (fail_writes_) return EIO;
      return SystemDirFeedEnv().write_file(path, contents);
    };
    rec_.UserData = &recorder_;
    // With -1 a failed file is offered again at the next run, even on the same day. Most history
    // lines expected below rest on this; RetryPolicies tries the other values.
    rec_.RetryPolicy = -1;
    rec_.WalkSubfolders = 1;
    rec_.ForwardSlashes = 1;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes a file below docs_ with a fixed modification time.
  void Put(const std::string& rel, int64_t mtime = 1000000, const std::string& text = "text") {
    const std::string path = docs_ + rel;
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary and is closed at the end of this statement. The time has to be set
    // after that, since a later flush would overwrite it with the current time.
    std::ofstream(path) << text;
    SetTime(rel, mtime);
  }
  // Sets access and modification time to whole seconds, the unit that the expected history lines
  // use. The file must exist already.
  void SetTime(const std::string& rel, int64_t mtime) {
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (docs_ + rel).c_str(), times, 0), 0) << rel;
  }

  // Runs one feed over docs_ and returns its result; events of earlier runs are dropped.
  int Feed() {
    // Resets what is counted per run. The failure sets, the answer lambdas and `rec_` stay as the
    // test left them, so a test that wants a normal second run has to clear them itself.
    recorder_.events.clear();
    recorder_.skipped.clear();
    recorder_.offers = 0;
    recorder_.interrupt_calls = 0;
    writes_ = 0;
    // The pointer arrays are locals that borrow the strings of the fixture's vectors, so
    // FolderList, FileList and FieldTable hold good during this call alone and are set anew at
    // each run. HistoryFolder points into `hist_` and lasts as long as that string is not changed;
    // CheckRoot calls made between runs rely on it.
    std::vector<const char*> roots;
    for (const std::string& r : roots_) roots.push_back(r.c_str());
    // An empty `roots_` stands for docs_. An empty `patterns_` gets no such default: it reaches
    // the feeder as a list that holds just the terminator.
    if (roots_.empty()) roots.push_back(docs_.c_str());
    roots.push_back(nullptr);
    std::vector<const char*> files;
    for (const std::string& p : patterns_) files.push_back(p.c_str());
    files.push_back(nullptr);
    std::vector<const char*> table;
    for (const std::string& t : table_) table.push_back(t.c_str());
    table.push_back(nullptr);
    rec_.FolderList = roots.data();
    rec_.FileList = files.data();
    rec_.HistoryFolder = hist_.c_str();
    rec_.FieldTable = table.data();
    return DirFeedWithEnv(&rec_, callbacks_, env_);
  }

  std::string HistoryOf(const std::string& folder_rel) const {
    RootInfo root;
    root.root = docs_;
    std::ifstream in(hist_ + HistoryFileName(root, docs_ + folder_rel));
    if (!in) return "<none>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The history line of one file, or "<none>".
  std::string LineOf(const std::string& folder_rel, const std::string& name) const {
    std::istringstream in(HistoryOf(folder_rel));
    std::string line;
    while (std::getline(in, line)) {
      // The separator is part of the comparison, so "a.txt" does not match a line for "a.txt2".
      // `name` must be given as it is stored: a backslash in a file name is written "/b" in the
      // list.
      if (line.compare(0, name.size() + 1, name + "\\") == 0) return line;
    }
    return "<none>";
  }
  // Sorted because a directory iterator promises no order, while the tests compare whole vectors.
  std::vector<std::string> HistoryFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(hist_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The insertion key of a file when the field table sets no VdkVgwKey: its full path. With a key
  // of its own in the table, the expected events must be spelled out instead.
  std::string Key(const std::string& rel) const { return docs_ + rel; }
  std::vector<std::string> Events() const { return recorder_.events; }

  std::string base_, docs_, hist_;
  std::vector<std::string> roots_;
  // These defaults are what each test starts from. Patterns and field table are turned into C
  // arrays by Feed(), so changing them takes effect at the next run. The field table is flat: a
  // field name followed by its source.
  std::vector<std::string> patterns_ = {"*.txt"};
  std::vector<std::string> table_ = {"DisplayName", "FILENAME", "FileSize", "FILESIZE"};
  // Not owned. A test that uses its own table has to keep it alive until its last Feed() call.
  const DirFeedCallbackItem* callbacks_ = kCallbacks;
  FolderInfoRec rec_;
  Recorder recorder_;
  DirFeedEnv env_;
  // The stamp day_stamp hands out. It matters under retry policy 1, where a failed file's history
  // line records the day of the failure.
  int day_ = 5;
  int writes_ = 0;
  bool fail_writes_ = false;
  std::string mount_point_ = "/";
  int drive_type_ = kDriveFixed;
  std::string label_;
};

TEST_F(FeedTest, FirstRunSecondRunAndChanges) {
  Put("b.txt", 2000, "bb");
  Put("a.txt", 1000, "a");
  Put("c.TXT", 3000, "ccc");
  Put("skip.doc");
  Put("dirfeed.cfg");
  Put(".hidden.txt");
  ASSERT_EQ(Feed(), 0);
  // The files were created in the order b, a, c but are offered by name, and "c.TXT" is taken by
  // the pattern "*.txt". The two commits come at the end of the root, deletions before insertions.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("a.txt"), "insert " + Key("b.txt"),
                                      "insert " + Key("c.TXT"), "commit-delete", "commit-insert"}));
  // After a first line with the folder, each line holds name, modification time, size and retry
  // mark, here 0 for "handed over". For b.txt that is 2000 and the 2 bytes of "bb".
  EXPECT_EQ(HistoryOf(""), ";" + docs_ +
                               "\n"
                               "a.txt\\1000\\1\\0\\*\n"
                               "b.txt\\2000\\2\\0\\*\n"
                               "c.TXT\\3000\\3\\0\\*\n");

  // Nothing changed: nothing is handed over and no history list is written.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  EXPECT_EQ(writes_, 0);

  // Touched, removed and new files.
  SetTime("b.txt", 2500);
  fs::remove(docs_ + "c.TXT");
  Put("d.txt", 4000, "dddd");
  ASSERT_EQ(Feed(), 0);
  // The deletion of c.TXT stands between b and d: old list and folder are gone through together in
  // name order, not as insertions first and deletions after. b.txt kept its size of 2, so the new
  // time alone makes it count as changed.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("b.txt"), "delete " + Key("c.TXT"),
                                      "insert " + Key("d.txt"), "commit-delete", "commit-insert"}));
  EXPECT_EQ(HistoryOf(""), ";" + docs_ +
                               "\n"
                               "a.txt\\1000\\1\\0\\*\n"
                               "b.txt\\2500\\2\\0\\*\n"
                               "d.txt\\4000\\4\\0\\*\n");

  // Hidden files join when asked for; dirfeed.cfg never does.
  rec_.IncludeHidden = 1;
  patterns_ = {"*"};
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key(".hidden.txt")), 1);
  EXPECT_EQ(recorder_.Count("insert " + Key("skip.doc")), 1);
  EXPECT_EQ(recorder_.Count("insert " + Key("dirfeed.cfg")), 0);
}

TEST_F(FeedTest, EmptyPatternListDeletesEverything) {
  Put("a.txt");
  Put("s/b.txt");
  ASSERT_EQ(Feed(), 0);
  // No file matches any more, so each file in the history counts as gone although it is still on
  // the disk. Once its last entry is dropped, a folder's list is removed as well.
  patterns_.clear();
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("a.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("s/b.txt")), 1);
  EXPECT_EQ(HistoryFiles(), std::vector<std::string>{});
}

TEST_F(FeedTest, RetryPolicies) {
  struct Case {
    int32_t policy;
    const char* line;     // history line of the failed file ({T} = its time)
    bool again_same_day;  // offered by a further run on the day of the failure
    bool again_next_day;
  };
  // Policy -1 stores time 0 and mark -1; 0 differs from the real 7000, so the file is offered at
  // the next run. Policy 0 stores 7000 as if the hand-over had worked, and the file is left alone.
  // Policy 1 stores time 0 with day 5: held back for the rest of day 5, offered on day 6.
  const Case cases[] = {
      {-1, "f.txt\\0\\1\\-1\\*", true, true},
      {0, "f.txt\\7000\\1\\0\\*", false, false},
      {1, "f.txt\\0\\1\\5\\*", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // Each policy must start from an empty history. A line left by the previous case would decide
    // whether f.txt is offered in the first run.
    fs::remove_all(hist_);
    fs::create_directories(hist_);
    fs::remove_all(docs_);
    Put("f.txt", 7000, "f");
    Put("ok.txt", 7000, "o");
    rec_.RetryPolicy = c.policy;
    recorder_.fail_insert = {Key("f.txt")};
    day_ = 5;
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(LineOf("", "f.txt"), c.line);
    // ok.txt was in the same batch as the failed file. Its normal line shows that a commit's
    // answer marks the keys it names and not the whole batch.
    EXPECT_EQ(LineOf("", "ok.txt"), "ok.txt\\7000\\1\\0\\*");
    recorder_.fail_insert.clear();
    ASSERT_EQ(Feed(), 0);
    EXPECT_EQ(recorder_.Count("insert " + Key("f.txt")), c.again_same_day ? 1 : 0);
    EXPECT_EQ(recorder_.Count("insert " + Key("ok.txt")), 0);
    // Under policy -1 the run above has already taken the file, so there is no next-day run to
    // check and `again_next_day` is not read for that case.
    if (!c.again_same_day) {
      day_ = 6;
      ASSERT_EQ(Feed(), 0);
      EXPECT_EQ(recorder_.Count("insert " + Key("f.txt")), c.again_next_day ? 1 : 0);
      if (c.again_next_day) {
        EXPECT_EQ(LineOf("", "f.txt"), "f.txt\\7000\\1\\0\\*");
      }
    }
  }
}

TEST_F(FeedTest, EverythingFailedAndRefusedHandOvers) {
  Put("a.txt", 100);
  Put("b.txt", 200);
  recorder_.fail_insert = {"*"};
  ASSERT_EQ(Feed(), 0);
  // The single key "*" stands for the whole batch: both files get time 0 and mark -1 although
  // neither was named.
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\0\\4\\-1\\*");
  EXPECT_EQ(LineOf("", "b.txt"), "b.txt\\0\\4\\-1\\*");
  recorder_.fail_insert.clear();
  // A refused hand-over (code 7) fails at once.
  recorder_.insert_code = [this](const std::string& key, int) {
    return key == Key("a.txt") ? 7 : kHandOverTaken;
  };
  ASSERT_EQ(Feed(), 0);
  // Unlike the "full" answer, a refusal does not lead to a second offer in the same run. The file
  // goes back to the failed state while b.txt, offered in the same run, is committed as usual.
  EXPECT_EQ(recorder_.Count("insert " + Key("a.txt")), 1);
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\0\\4\\-1\\*");
  EXPECT_EQ(LineOf("", "b.txt"), "b.txt\\200\\4\\0\\*");
}

TEST_F(FeedTest, FailedDeletionIsOfferedAgain) {
  Put("a.txt", 100);
  ASSERT_EQ(Feed(), 0);
  fs::remove(docs_ + "a.txt");
  recorder_.fail_delete = {Key("a.txt")};
  ASSERT_EQ(Feed(), 0);
  // The file is gone but its line stays, with time 0 and mark -1. That line is what lets the next
  // run offer the deletion again; dropping it here would leave the document in the index for good.
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\0\\4\\-1\\*");
  recorder_.fail_delete.clear();
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("a.txt")), 1);
  EXPECT_EQ(HistoryOf(""), "<none>");
}

TEST_F(FeedTest, BatchFlushAt500AndFullBatch) {
  for (int i = 1; i <= 1200; ++i) {
    char name[32];
    // The zero-padded number makes name order equal to numeric order, which the checks on
    // neighbouring events need. The time 1000 + i differs per file, so a line mixed up with
    // another file's would show.
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    Put(name, 1000 + i);
  }
  int taken = 0;
  // Trace: offers 1 to 1000 are taken, with a commit asked for at the 500th and 1000th. Offer 1001
  // is f1001.txt and finds the batch full, so `taken` stays at 1000. Offer 1002 is the same file
  // again and is taken. The count ends at 1200, short of the next multiple of 500.
  recorder_.insert_code = [&](const std::string&, int offer) {
    // The 1001st offer finds the batch full once; every 500th taken asks for a commit.
    if (offer == 1001) return kHandOverFull;
    return ++taken % 500 == 0 ? kHandOverCommitNow : kHandOverTaken;
  };
  // One failure in the first batch of 500 and one in the second. Each commit reports its own
  // batch, so both lines must end up marked although they are settled by different commits.
  recorder_.fail_insert = {Key("f0002.txt"), Key("f0700.txt")};
  ASSERT_EQ(Feed(), 0);
  const std::vector<std::string> ev = Events();
  std::vector<size_t> commits;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i] == "commit-insert") commits.push_back(i);
  }
  // Commits right after the 500th and 1000th file, for the full batch before the 1001st is
  // offered again, and at the end of the root.
  ASSERT_EQ(commits.size(), 4u);
  // The event before the commit is the insertion itself: a commit asked for by the insertion side
  // does not bring a commit-delete with it. That pair appears at the end of the root.
  EXPECT_EQ(ev[commits[0] - 1], "insert " + Key("f0500.txt"));
  EXPECT_EQ(ev[commits[0] + 1], "insert " + Key("f0501.txt"));
  EXPECT_EQ(ev[commits[1] - 1], "insert " + Key("f1000.txt"));
  EXPECT_EQ(ev[commits[2] - 1], "insert " + Key("f1001.txt"));
  EXPECT_EQ(ev[commits[2] + 1], "insert " + Key("f1001.txt"));
  EXPECT_EQ(recorder_.Count("insert " + Key("f1001.txt")), 2);
  EXPECT_EQ(ev.back(), "commit-insert");
  EXPECT_EQ(LineOf("", "f0001.txt"), "f0001.txt\\1001\\4\\0\\*");
  EXPECT_EQ(LineOf("", "f0002.txt"), "f0002.txt\\0\\4\\-1\\*");
  EXPECT_EQ(LineOf("", "f0700.txt"), "f0700.txt\\0\\4\\-1\\*");
  EXPECT_EQ(LineOf("", "f1001.txt"), "f1001.txt\\2001\\4\\0\\*");
  EXPECT_EQ(LineOf("", "f1200.txt"), "f1200.txt\\2200\\4\\0\\*");
}

TEST_F(FeedTest, FullPendingTableIsCommittedWithTheFolderAtHand) {
  // 1001 changed folders and no commit asked for: the 1001st finds all 1000 slots taken.
  for (int i = 1; i <= 1001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%04d/f.txt", i);
    Put(name, 100);
  }
  recorder_.fail_insert = {Key("d0002/f.txt"), Key("d1001/f.txt")};
  ASSERT_EQ(Feed(), 0);
  const std::vector<std::string> ev = Events();
  // 1001 insertions plus two pairs of commits: one pair when the table of pending folders is full,
  // one at the end of the root.
  ASSERT_EQ(ev.size(), 1001u + 4u);
  EXPECT_EQ(ev[1000], "insert " + Key("d1001/f.txt"));
  EXPECT_EQ(ev[1001], "commit-delete");
  EXPECT_EQ(ev[1002], "commit-insert");
  // The first commit settles the 1000 waiting folders and the one being processed together. d0002
  // lies among the waiting ones and d1001 is the folder at hand; both failures must be found,
  // while their neighbours get the real time 100.
  EXPECT_EQ(LineOf("d0001/", "f.txt"), "f.txt\\100\\4\\0\\*");
  EXPECT_EQ(LineOf("d0002/", "f.txt"), "f.txt\\0\\4\\-1\\*");
  EXPECT_EQ(LineOf("d1000/", "f.txt"), "f.txt\\100\\4\\0\\*");
  EXPECT_EQ(LineOf("d1001/", "f.txt"), "f.txt\\0\\4\\-1\\*");
}

TEST_F(FeedTest, AbortKeepsUncommittedFilesPending) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) Put(name, 100);
  ASSERT_EQ(Feed(), 0);
  fs::remove(docs_ + "e.txt");
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) SetTime(name, 200);
  // Abort at the second hand-over.
  recorder_.interrupt = [](int place, int call) {
    return place == kPlaceHandOver && call == 2 ? kRunAborted : 0;
  };
  // An aborted run returns 2, a stopped one 1, a complete one 0. After an abort neither commit
  // callback is called.
  ASSERT_EQ(Feed(), 2);
  EXPECT_EQ(Events(), std::vector<std::string>{"insert " + Key("a.txt")});
  // a was handed over, b's hand-over was prevented: both pending. c and d keep their old lines,
  // and e, whose deletion was never reported, stays listed.
  EXPECT_EQ(HistoryOf(""), ";" + docs_ +
                               "\n"
                               "a.txt\\0\\4\\-1\\*\n"
                               "b.txt\\0\\4\\-1\\*\n"
                               "c.txt\\100\\4\\0\\*\n"
                               "d.txt\\100\\4\\0\\*\n"
                               "e.txt\\100\\4\\0\\*\n");
  recorder_.interrupt = nullptr;
  ASSERT_EQ(Feed(), 0);
  // a and b are offered because their stored time is 0, c and d because their old lines say 100
  // and the files say 200. e is reported now because its line was kept.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("a.txt"), "insert " + Key("b.txt"),
                                      "insert " + Key("c.txt"), "insert " + Key("d.txt"),
                                      "delete " + Key("e.txt"), "commit-delete", "commit-insert"}));
  EXPECT_EQ(LineOf("", "b.txt"), "b.txt\\200\\4\\0\\*");
  EXPECT_EQ(LineOf("", "e.txt"), "<none>");
}

TEST_F(FeedTest, CommitInTheMiddleOfAFolderKeepsTheRestOfItsList) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) Put(name, 100);
  rec_.FlushPerFolder = 1;
  ASSERT_EQ(Feed(), 0);
  fs::remove(docs_ + "d.txt");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) SetTime(name, 200);
  // a asks for a commit at once; the hand-over of b is then aborted, so no further commit runs
  // and the list written by a's commit is the one that stays.
  recorder_.insert_code = [](const std::string&, int offer) {
    return offer == 1 ? kHandOverCommitNow : kHandOverTaken;
  };
  // Calls are counted over all places: 1 is the hand-over of a, 2 the commit that a asked for, 3
  // the hand-over of b.
  recorder_.interrupt = [](int place, int call) {
    return place == kPlaceHandOver && call == 3 ? kRunAborted : 0;
  };
  ASSERT_EQ(Feed(), 2);
  EXPECT_EQ(Events(), (std::vector<std::string>{"insert " + Key("a.txt"), "commit-insert"}));
  // The commit falls while b, c and d have not been reached. Their old lines are carried over
  // unchanged, so the next run still sees b and c as changed and d as gone. Writing just the lines
  // settled so far would lose the deletion of d.
  EXPECT_EQ(HistoryOf(""), ";" + docs_ +
                               "\n"
                               "a.txt\\200\\4\\0\\*\n"
                               "b.txt\\100\\4\\0\\*\n"
                               "c.txt\\100\\4\\0\\*\n"
                               "d.txt\\100\\4\\0\\*\n");
  recorder_.insert_code = nullptr;
  recorder_.interrupt = nullptr;
  ASSERT_EQ(Feed(), 0);
  // With a flush per folder there are two pairs of commits: one for the folder and one at the end
  // of the root, the latter even when nothing is left to commit.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("b.txt"), "insert " + Key("c.txt"),
                                      "delete " + Key("d.txt"), "commit-delete", "commit-insert",
                                      "commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, StopCommitsWhatWasHandedOver) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) Put(name, 100);
  Put("sub/x.txt", 100);
  recorder_.interrupt = [](int place, int call) {
    return place == kPlaceHandOver && call >= 3 ? kRunStopped : 0;
  };
  // Call 3 is the question before c.txt. Unlike an abort, a stop still commits: a and b get their
  // real time, while c, which was held back, is listed as pending with time 0 and mark -1.
  ASSERT_EQ(Feed(), 1);
  // The folder is committed at once; the end of the root commits again; sub is not processed.
  EXPECT_EQ(Events(), (std::vector<std::string>{"insert " + Key("a.txt"), "insert " + Key("b.txt"),
                                                "commit-delete", "commit-insert", "commit-delete",
                                                "commit-insert"}));
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\100\\4\\0\\*");
  EXPECT_EQ(LineOf("", "c.txt"), "c.txt\\0\\4\\-1\\*");
  EXPECT_EQ(HistoryOf("sub/"), "<none>");
  recorder_.interrupt = nullptr;
  ASSERT_EQ(Feed(), 0);
  // Just the work that was cut off is done: c because of its pending line, sub/x.txt because sub
  // has no list yet.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("c.txt"), "insert " + Key("sub/x.txt"),
                                      "commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, AbortAtCommitLeavesBatchesUncommitted) {
  Put("a.txt", 100);
  // The question at this place comes before either commit callback, so not even commit-delete is
  // logged. a.txt was taken by the callback but never confirmed, and is therefore listed as
  // pending, to be offered again.
  recorder_.interrupt = [](int place, int) { return place == kPlaceCommit ? kRunAborted : 0; };
  ASSERT_EQ(Feed(), 2);
  EXPECT_EQ(Events(), std::vector<std::string>{"insert " + Key("a.txt")});
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\0\\4\\-1\\*");
}

TEST_F(FeedTest, RenamedAndHiddenFoldersVanish) {
  Put("top.txt");
  Put("sub/x.txt");
  Put("sub/deep/y.txt");
  Put(".hid/z.txt");
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key(".hid/z.txt")), 0);
  EXPECT_NE(HistoryOf("sub/deep/"), "<none>");

  fs::rename(docs_ + "sub", docs_ + "sub2");
  // A rename keeps the files' times, but history is looked up by folder. The files below sub2 have
  // no list and are offered as new, and the lists of sub and sub/deep lead to deletions, also for
  // the nested folder.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key("sub2/x.txt")), 1);
  EXPECT_EQ(recorder_.Count("insert " + Key("sub2/deep/y.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("sub/x.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("sub/deep/y.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("top.txt")), 0);
  EXPECT_EQ(HistoryOf("sub/"), "<none>");
  EXPECT_EQ(HistoryOf("sub/deep/"), "<none>");

  // Subfolders no longer walked count as vanished.
  rec_.WalkSubfolders = 0;
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("sub2/x.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("top.txt")), 0);
}

TEST_F(FeedTest, VanishedSearchStaysBelowTheRootAndIsCaseSensitive) {
  // Two roots whose names differ in letter case only, and one whose name extends the other's.
  const std::string upper = base_ + "/Docs/", longer = base_ + "/docs2/";
  fs::create_directories(upper);
  fs::create_directories(longer);
  std::ofstream(upper + "u.txt") << "u";
  std::ofstream(longer + "l.txt") << "l";
  Put("d.txt");
  roots_ = {docs_, upper, longer};
  ASSERT_EQ(Feed(), 0);
  // The second run must report nothing but one pair of commits per root. If the search for
  // vanished folders ignored letter case or compared "docs" without its slash, one root would take
  // the lists of another for its own and offer their files for deletion. The test needs a file
  // system that tells "docs" from "Docs".
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"commit-delete", "commit-insert", "commit-delete",
                                      "commit-insert", "commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, MissingRootLeavesHistoryAlone) {
  Put("a.txt");
  Put("s/b.txt");
  ASSERT_EQ(Feed(), 0);
  const std::vector<std::string> before = HistoryFiles();
  fs::rename(docs_, base_ + "/elsewhere");
  // A root that cannot be found says nothing about its files: no deletions are offered and the
  // lists stay as they are, so the files need not be indexed again once the root is back.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  EXPECT_EQ(HistoryFiles(), before);
}

// An unmounted disk leaves its mount point behind: the same folder on another device, or an
// empty one. A guarded run does not take its files for deleted until the change is accepted.
TEST_F(FeedTest, GuardedRootOnAnotherDeviceIsNotWalkedUntilAccepted) {
  Put("a.txt");
  Put("s/b.txt");
  uint64_t shift = 0;  // the fault: another file system at the root
  // Runs the real stat and then adds `shift` to the device of the root alone. Changing `shift`
  // between runs looks like another disk mounted at the same path; subfolders keep their real
  // device.
  env_.stat_path = [&](const std::string& path, FsEntry* out) {
    int err = SystemDirFeedEnv().stat_path(path, out);
    if (path == docs_) out->device += shift;
    return err;
  };
  // A history written without a guard has no device: nothing to compare the first time.
  ASSERT_EQ(Feed(), 0);
  shift = 7;
  rec_.GuardRoots = kGuardCheck;
  // The device is already shifted here, yet the root is usable: the unguarded run before recorded
  // none. The run that follows records the shifted one as the device to compare with.
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootUsable);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  const std::vector<std::string> recorded = HistoryFiles();
  EXPECT_EQ(recorded.size(), 3u) << "two lists and the device";

  // Another device at the root, holding other files: not walked, the history stays.
  shift = 9;
  // The removal makes this the harmful case: if the root were walked, a.txt would be offered for
  // deletion. The run reports the error instead, still returns 0 and keeps its pair of commits.
  fs::remove(docs_ + "a.txt");
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootOtherDevice);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"error 1 ERR_ROOTDEV", "commit-delete", "commit-insert"}));
  EXPECT_EQ(HistoryFiles(), recorded);
  EXPECT_NE(LineOf("", "a.txt"), "<none>");

  // Accepted: walked as it is, and its device is the one to compare from now on.
  rec_.GuardRoots = kGuardAccept;
  ASSERT_EQ(Feed(), 0);
  // `shift` is still 9. s/b.txt is unchanged and stays silent, and the check below finds the root
  // usable because the accepted run replaced the recorded device.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"delete " + Key("a.txt"), "commit-delete", "commit-insert"}));
  rec_.GuardRoots = kGuardCheck;
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootUsable);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, GuardedEmptiedRootIsNotWalkedUntilAccepted) {
  Put("a.txt");
  Put("s/t/b.txt");
  rec_.GuardRoots = kGuardCheck;
  ASSERT_EQ(Feed(), 0);
  const std::vector<std::string> recorded = HistoryFiles();
  // The folder still holds something (a file of no indexed type): an ordinary deletion.
  fs::remove(docs_ + "a.txt");
  fs::remove_all(docs_ + "s");
  // other.doc matches no pattern, but it keeps the root from being empty. The guard looks at
  // whether the folder holds anything at all, not at whether it holds files to index.
  Put("other.doc");
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootUsable);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("a.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key("s/t/b.txt")), 1);

  // Empty where the history holds files (also only below the root): not walked.
  fs::remove(docs_ + "other.doc");
  Put("s/t/b.txt");
  ASSERT_EQ(Feed(), 0);
  fs::remove_all(docs_ + "s");
  // The root's own files were deleted in an earlier run, so the remaining history entry is that of
  // s/t. The check has to look at lists below the root too, or this loss would pass as an ordinary
  // empty folder.
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootEmptied);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"error 1 ERR_ROOTEMPTY", "commit-delete", "commit-insert"}));
  EXPECT_NE(HistoryOf("s/t/"), "<none>");

  // Accepted: everything goes, and an empty root with an empty history is no fault.
  rec_.GuardRoots = kGuardAccept;
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("s/t/b.txt")), 1);
  rec_.GuardRoots = kGuardCheck;
  EXPECT_EQ(CheckRoot(rec_, docs_, env_), kRootUsable);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  // The file lists are gone with their last entries; what remains is the record of the device,
  // which the guard needs for the next comparison.
  for (const std::string& name : HistoryFiles()) EXPECT_TRUE(name.ends_with(".dev")) << name;

  // Without a guard an emptied root is walked as before, and no device is recorded.
  fs::remove_all(hist_);
  // The history folder is made anew so that a device record from the guarded runs cannot hide
  // whether the unguarded run writes one.
  fs::create_directories(hist_);
  Put("a.txt");
  rec_.GuardRoots = kGuardOff;
  ASSERT_EQ(Feed(), 0);
  fs::remove(docs_ + "a.txt");
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key("a.txt")), 1);
  EXPECT_EQ(HistoryFiles(), std::vector<std::string>{});
  EXPECT_EQ(CheckRoot(rec_, base_ + "/nowhere/", env_), kRootMissing);
}

TEST_F(FeedTest, HiddenRootIsNotWalkedAndKeepsItsHistory) {
  const std::string hidden = base_ + "/.hidden/";
  fs::create_directories(hidden);
  std::ofstream(hidden + "h.txt") << "h";
  roots_ = {hidden};
  rec_.IncludeHidden = 1;
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + hidden + "h.txt"), 1);
  const std::vector<std::string> before = HistoryFiles();
  ASSERT_EQ(before.size(), 1u);
  rec_.IncludeHidden = 0;
  // The root itself is now excluded by its hidden name. It is treated like a root that cannot be
  // reached: its file is not offered for deletion and its list stays.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  EXPECT_EQ(HistoryFiles(), before);
}

TEST_F(FeedTest, UnlistableFolderKeepsItsFiles) {
  Put("s/a.txt");
  Put("s/t/b.txt");
  ASSERT_EQ(Feed(), 0);
  // EMFILE stands for a passing fault: s exists but cannot be listed. Neither s/a.txt nor
  // s/t/b.txt, which lies below and is not reached, may be taken for deleted.
  env_.list_folder = [this](const std::string& folder, std::vector<FsEntry>* out) {
    if (folder == docs_ + "s/") return EMFILE;
    return SystemDirFeedEnv().list_folder(folder, out);
  };
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  EXPECT_NE(HistoryOf("s/t/"), "<none>");
}

// What the patterns take but the run cannot walk is told, with the reason, each run: a name with
// a line break, and a folder that cannot be listed (mode 000 for a user; for root, which reads
// it all the same, the seam's answer EACCES).
TEST_F(FeedTest, WhatCannotBeWalkedIsTold) {
  Put("ok.txt");
  Put("line\nbreak.txt");
  Put("ignored\n.pdf");  // the patterns do not take it: nothing to tell
  Put("sub\nfolder/in.txt");
  Put(".hidden\nfolder/in.txt");
  Put("locked/in.txt");
  Put("denied/in.txt");
  // Done after the file inside was created, since mode 000 would keep an ordinary user from
  // creating it.
  fs::permissions(docs_ + "locked", fs::perms::none);
  const bool root = ::geteuid() == 0;
  env_.list_folder = [this](const std::string& folder, std::vector<FsEntry>* out) {
    if (folder == docs_ + "denied/") return EACCES;
    return SystemDirFeedEnv().list_folder(folder, out);
  };
  // ".hidden\nfolder" is missing from this list because hidden folders are left out before their
  // name is judged. Folders are told with a trailing slash. Both sides are sorted, so the order of
  // the calls is not part of the check.
  std::vector<std::string> told = {
      docs_ + "denied/: the folder cannot be read: Permission denied",
      docs_ + "line\nbreak.txt: its name holds a line break",
      docs_ + "sub\nfolder/: its name holds a line break: its files are not walked"};
  if (!root) told.push_back(docs_ + "locked/: the folder cannot be read: Permission denied");
  std::sort(told.begin(), told.end());
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(Feed(), 0);
    std::vector<std::string> skipped = recorder_.skipped;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, told);
    // In the second run ok.txt is unchanged and not offered, while the list of skipped paths is
    // the same again: being told does not depend on the history.
    EXPECT_EQ(recorder_.Count("insert " + Key("ok.txt")), run == 1 ? 1 : 0);
  }
  // Gives the owner access again; otherwise TearDown could not remove the file inside when the
  // test runs as an ordinary user.
  fs::permissions(docs_ + "locked", fs::perms::owner_all);
}

TEST_F(FeedTest, LabelledMediumKeepsHistoryPerLabel) {
  drive_type_ = kDriveCdrom;
  label_ = "HOLIDAY";
  mount_point_ = base_;
  Put("p.txt");
  ASSERT_EQ(Feed(), 0);
  // The name is made of the label in brackets and the path below the mount point, with "^" for
  // each slash. Mount point and drive letter do not enter it: with base_ as mount point, docs_
  // becomes "^docs^".
  EXPECT_EQ(HistoryFiles(), std::vector<std::string>{"[HOLIDAY]^docs^.lst"});
  EXPECT_EQ(recorder_.Count("insert " + Key("p.txt")), 1);
  // Another disc in the same drive: its own lists; the first disc's list is left alone.
  label_ = "WORK";
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key("p.txt")), 1);
  EXPECT_EQ(HistoryFiles(), (std::vector<std::string>{"[HOLIDAY]^docs^.lst", "[WORK]^docs^.lst"}));
  // The first disc mounted somewhere else finds its history.
  label_ = "HOLIDAY";
  const std::string moved = base_ + "/mnt/";
  fs::create_directories(moved);
  fs::rename(docs_, moved + "docs");
  roots_ = {moved + "docs/"};
  // Mount point and root have moved together, so the part below the mount point is still "/docs/"
  // and the name is again "[HOLIDAY]^docs^.lst". The rename kept the file's time, so nothing is
  // offered although the full path is a new one.
  mount_point_ = base_ + "/mnt";
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, TableKeyIsKeptForUnchangedFiles) {
  table_ = {"DisplayName", "FILENAME", "VdkVgwKey", "CONSTANT id-${DisplayName}"};
  Put("a.txt", 100);
  Put("b.txt", 100);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events()[0], "insert id-a.txt");
  // A key that comes from the field table is stored as an extra last field. When the file is gone,
  // its deletion is offered under this stored key and not under the path.
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\100\\4\\0\\*\\id-a.txt");
  SetTime("b.txt", 200);  // the folder's list is rewritten; a's key must survive
  ASSERT_EQ(Feed(), 0);
  fs::remove(docs_ + "a.txt");
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete id-a.txt"), 1);
}

TEST_F(FeedTest, OddNamesRoundTrip) {
  Put("back\\slash.txt", 100);
  Put("semi;colon.txt", 100);
  Put("line\nbreak.txt", 100);
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key("back\\slash.txt")), 1);
  EXPECT_EQ(recorder_.Count("insert " + Key("line\nbreak.txt")), 0);
  // The backslash separates the fields of a line, so one inside a name is stored as "/b". A slash
  // cannot occur in a file name, which keeps the stored form unambiguous: "back/bslash.txt" can
  // mean nothing but "back\slash.txt".
  EXPECT_EQ(LineOf("", "back/bslash.txt"), "back/bslash.txt\\100\\4\\0\\*");
  ASSERT_EQ(Feed(), 0);
  // Silence in the second run shows that the stored names were read back to the same names. A
  // wrong reading would give a deletion of the misread name and a fresh insertion.
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, LongFolderNamesGetShortenedHistoryNames) {
  // The two folder paths come to 265 and 386 characters, more than the 255 bytes a single file
  // name can have, so a history name cannot spell them out. The shortened names must still differ
  // from each other, be the same in the next run and lead back to the full paths for the deletions
  // at the end.
  const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/";
  Put(deep + "x.txt");
  Put(deep + std::string(120, 'c') + "/y.txt");
  ASSERT_EQ(Feed(), 0);
  for (const std::string& name : HistoryFiles()) EXPECT_LE(name.size(), 255u) << name;
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"commit-delete", "commit-insert"}));
  fs::remove_all(docs_ + std::string(120, 'a'));
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("delete " + Key(deep + "x.txt")), 1);
  EXPECT_EQ(recorder_.Count("delete " + Key(deep + std::string(120, 'c') + "/y.txt")), 1);
  EXPECT_EQ(HistoryFiles(), std::vector<std::string>{});
}

TEST_F(FeedTest, CountOnlyFlushPerFolderAndWriteErrors) {
  Put("a.txt");
  Put("s/b.txt");
  rec_.CountOnly = 1;
  // A counting run offers files as usual but leaves no history behind, so the run after it offers
  // both files again.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("insert " + Key("a.txt")), 1);
  EXPECT_EQ(HistoryFiles(), std::vector<std::string>{});

  rec_.CountOnly = 0;
  rec_.FlushPerFolder = 1;
  ASSERT_EQ(Feed(), 0);
  // One pair of commits after each of the two folders and a last one at the end of the root.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("a.txt"), "commit-delete", "commit-insert",
                                      "insert " + Key("s/b.txt"), "commit-delete", "commit-insert",
                                      "commit-delete", "commit-insert"}));

  rec_.FlushPerFolder = 0;
  Put("c.txt", 5);
  fail_writes_ = true;
  // The new file c.txt makes the root's list due for writing. The failed write is reported once
  // through ErrMessage, and the run still returns 0.
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(recorder_.Count("error 1 ERR_WRHIST"), 1);
}

TEST_F(FeedTest, PartlyReadHistoryKeepsEntriesRead) {
  Put("a.txt", 100);
  Put("b.txt", 100);
  ASSERT_EQ(Feed(), 0);
  env_.read_file = [](const std::string& path, std::string* contents) {
    const int err = SystemDirFeedEnv().read_file(path, contents);
    if (err != 0) return err;
    // The cut falls exactly at the start of b's line, so the header and a's line remain whole.
    // a.txt is then known as unchanged and b.txt looks new: a partly read list costs some repeated
    // hand-overs but not all of them.
    contents->resize(contents->find("b.txt"));  // the read broke off before b's line
    return EIO;
  };
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"error 1 ERR_RDHIST", "insert " + Key("b.txt"),
                                                "commit-delete", "commit-insert"}));
}

TEST_F(FeedTest, SubfolderPlaceAndUpdateCfg) {
  Put("s/a.txt");
  Put("t/b.txt");
  const DirFeedCallbackItem with_cfg[] = {
      {"dirfeed_callbacks", nullptr},
      DirFeedCallback("AddToBulkUpdate", &OnBulk),
      DirFeedCallback("UpdateCfg", &OnUpdateCfg),
      DirFeedCallback("IntrptRequest", &OnInterrupt),
      {nullptr, nullptr},
  };
  callbacks_ = with_cfg;
  std::vector<int> places;
  // The place is recorded before the size is tested, so the third call finds three entries and
  // stops. The calls are: subfolder s, hand-over of s/a.txt, subfolder t.
  recorder_.interrupt = [&](int place, int) {
    places.push_back(place);
    return place == kPlaceSubfolder && places.size() > 2 ? kRunStopped : 0;
  };
  ASSERT_EQ(Feed(), 1);
  // There is no "cfg" event for t: the interrupt question for a subfolder comes before UpdateCfg
  // is asked. No commit is logged since this table has no commit callbacks.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"cfg " + docs_ + "s/", "insert " + Key("s/a.txt")}));
  EXPECT_EQ(places, (std::vector<int>{kPlaceSubfolder, kPlaceHandOver, kPlaceSubfolder}));
}

TEST_F(FeedTest, LinksToFilesWithinTheAreaCountOthersAreNotFollowed) {
  Put("real/a.txt");
  fs::create_symlink(docs_ + "real/a.txt", docs_ + "link.txt");
  fs::create_directory_symlink(docs_ + "real", docs_ + "linkdir");
  fs::create_directory_symlink(docs_, docs_ + "real/loop");  // would walk forever if followed
  fs::create_symlink(docs_ + "nothing.txt", docs_ + "dangling.txt");
  // A link out of the area would make any file of the system searchable: not followed.
  const std::string outside = docs_.substr(0, docs_.size() - 1) + "-outside.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, docs_ + "out.txt");
  ASSERT_EQ(Feed(), 0);
  fs::remove(outside);
  // link.txt is offered under its own path beside its target, as a separate document. Nothing
  // appears under linkdir or real/loop, and the dangling link is passed over.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"insert " + Key("link.txt"), "insert " + Key("real/a.txt"),
                                      "commit-delete", "commit-insert"}));
}

// FileNote hears of every listed file that is not offered: why the walk leaves it out, or that
// its history says it is unchanged (a caller counts those and reports what it cannot index).
int OnNote(FolderInfoRec* rec, const char* path, const char* rule) {
  Rec(rec)->events.push_back(std::string("note ") + (rule[0] != '\0' ? rule : "unchanged") + " " +
                             path);
  return 0;
}

TEST_F(FeedTest, FileNoteTellsWhatIsNotOffered) {
  const DirFeedCallbackItem table[] = {
      {kDirFeedCallbacksTag, nullptr},
      DirFeedCallback("AddToBulkUpdate", &OnBulk),
      DirFeedCallback("FileNote", &OnNote),
      DirFeedCallback("UpdateDo", &OnUpdateDo),
      {nullptr, nullptr},
  };
  callbacks_ = table;
  Put("a.txt");
  Put("b.txt");
  Put(".h.txt");
  Put("c.jpg");
  Put("line\nbreak.txt");
  Put(".hidden/d.txt");
  const std::string outside = docs_.substr(0, docs_.size() - 1) + "-outside.txt";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, docs_ + "out.txt");
  // Sorted on both sides, so the test fixes which notes arrive and not when they arrive among the
  // insertions.
  auto sorted = [&] {
    std::vector<std::string> events = Events();
    std::sort(events.begin(), events.end());
    return events;
  };
  // These four are told in both runs. .hidden/d.txt is not among them: its folder is not walked,
  // so the file is never listed.
  const std::vector<std::string> left_out = {
      "note extension " + Key("c.jpg"), "note hidden " + Key(".h.txt"),
      "note line break " + Key("line\nbreak.txt"), "note symlink " + Key("out.txt")};
  ASSERT_EQ(Feed(), 0);
  std::vector<std::string> want = {"commit-insert", "insert " + Key("a.txt"),
                                   "insert " + Key("b.txt")};
  want.insert(want.end(), left_out.begin(), left_out.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted(), want);

  Put("b.txt", 2000000);
  Put("sub/e.txt");
  env_.list_folder = [this](const std::string& folder, std::vector<FsEntry>* out) {
    return folder == docs_ + "sub/" ? EACCES : SystemDirFeedEnv().list_folder(folder, out);
  };
  ASSERT_EQ(Feed(), 0);
  // b.txt has a new time and is offered; a.txt is reported as unchanged. For sub the note names
  // the folder itself, since its files cannot be known.
  want = {"commit-insert", "insert " + Key("b.txt"), "note unchanged " + Key("a.txt"),
          "note not listed " + Key("sub/")};
  want.insert(want.end(), left_out.begin(), left_out.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted(), want);
  fs::remove(outside);
}

// UpdateCfg may leave a subfolder out (a caller's own files inside the area): nothing below it is
// offered, and its files are not gone either; a later run that walks it again sees its changes.
TEST_F(FeedTest, UpdateCfgLeavesASubfolderOutAndItsFilesStay) {
  Put("s/a.txt");
  Put("s/deeper/b.txt");
  Put("t/c.txt");
  ASSERT_EQ(Feed(), 0);
  const DirFeedCallbackItem table[] = {
      {kDirFeedCallbacksTag, nullptr},
      DirFeedCallback("AddToBulkUpdate", &OnBulk),
      DirFeedCallback("UpdateDo", &OnUpdateDo),
      DirFeedCallback("AddToDelete", &OnDelete),
      DirFeedCallback("DeleteDo", &OnDeleteDo),
      DirFeedCallback("UpdateCfg", &OnUpdateCfg),
      {nullptr, nullptr},
  };
  callbacks_ = table;
  recorder_.leave_out = "/s/";
  Put("s/a.txt", 2000000);
  Put("t/c.txt", 2000000);
  ASSERT_EQ(Feed(), 0);
  // s/deeper is not even asked about, as the walk does not go below a folder that is left out.
  // s/a.txt has changed but is not offered, and neither file below s is offered for deletion.
  EXPECT_EQ(Events(), (std::vector<std::string>{"cfg " + docs_ + "s/", "cfg " + docs_ + "t/",
                                                "insert " + Key("t/c.txt"), "commit-delete",
                                                "commit-insert"}));
  callbacks_ = kCallbacks;
  ASSERT_EQ(Feed(), 0);
  // This table has no UpdateCfg, so s is walked again. Its old list was kept, which is why the
  // changed s/a.txt is offered and the unchanged s/deeper/b.txt is not.
  EXPECT_EQ(Events(), (std::vector<std::string>{"insert " + Key("s/a.txt"), "commit-delete",
                                                "commit-insert"}));
}

TEST_F(FeedTest, TextUpdateGetsFileText) {
  // Static because the callback is a plain function pointer: a member of a local class cannot
  // capture the test's variables, but it can use a static one.
  static std::string seen;
  struct Text {
    static int Add(FolderInfoRec*, const char* const*, const char* text) {
      seen = text;
      return kHandOverTaken;
    }
  };
  const DirFeedCallbackItem table[] = {
      {kDirFeedCallbacksTag, nullptr},
      DirFeedCallback("AddToTextUpdate", &Text::Add),
      {nullptr, nullptr},
  };
  callbacks_ = table;
  Put("a.txt", 100, "hello text");
  ASSERT_EQ(Feed(), 0);
  EXPECT_EQ(seen, "hello text");
  // Without UpdateDo every insertion counts as failed (retried at the next run).
  EXPECT_EQ(LineOf("", "a.txt"), "a.txt\\0\\10\\-1\\*");
}

TEST_F(FeedTest, WrongInputOrCallbackTable) {
  Put("a.txt");
  const DirFeedCallbackItem bad_tag[] = {{"CALLBACKS", nullptr}, {nullptr, nullptr}};
  const DirFeedCallbackItem bad_name[] = {
      {kDirFeedCallbacksTag, nullptr}, DirFeedCallback("AddToBulk", &OnBulk), {nullptr, nullptr}};
  // Both a wrong tag and an unknown callback name make the run return -1, so a misspelled entry is
  // reported and not silently left out.
  callbacks_ = bad_tag;
  EXPECT_EQ(Feed(), -1);
  callbacks_ = bad_name;
  EXPECT_EQ(Feed(), -1);
  EXPECT_EQ(DirFeed(&rec_, nullptr), -1);
  callbacks_ = kCallbacks;
  hist_ = "";
  EXPECT_EQ(Feed(), -1);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace zr
