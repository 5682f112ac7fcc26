// SPDX-License-Identifier: GPL-3.0-or-later
// zrcoll, the real binary, on a small folder of documents in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "zrtest/process.h"

namespace fs = std::filesystem;

namespace zr {
namespace {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ZrcollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zrcoll-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs/sub");
    std::ofstream(dir_ / "docs/a.txt") << "alpha budget";
    std::ofstream(dir_ / "docs/sub/b.html") << "<html><title>B</title><body>beta</body></html>";
    std::ofstream(dir_ / "docs/sub/c.bin", std::ios::binary) << std::string("\0\1\2\3\4", 5);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs zrcoll; env sets "NAME=value" entries in the environment.
  Result Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), ZRCOLL_BIN);
    args.push_back("--common");
    args.push_back(ZR_COMMON_DIR);
    zr::test::RunOptions options;
    if (!env.empty()) options.env = zr::test::EnvironmentWith(env);
    zr::test::RunResult run = zr::test::Run(args, options);
    Result r;
    r.exit_code = run.status >= 0 && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    r.out = run.out;
    r.err = run.err;
    return r;
  }

  std::string Coll() { return (dir_ / "coll").string(); }

  // The keys of the documents holding a word, sorted.
  std::vector<std::string> Keys(const std::string& word) {
    Result r = Run({"search", Coll(), "--query", word, "--fields", "VdkVgwKey", "--count", "1000"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> keys;
    while (std::getline(lines, line)) {
      if (line.rfind("retrieved ", 0) != 0) keys.push_back(line);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The count line of an add ("added ..."), or "" when it printed none.
  static std::string Counts(const Result& r) {
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("added ", 0) == 0) return line;
    }
    return "";
  }

  int Documents() {
    Result r = Run({"info", Coll()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.rfind("documents ", 0) == 0 ? std::atoi(r.out.c_str() + 10) : -1;
  }

  fs::path dir_;
};

TEST_F(ZrcollTest, CreateAddInfoSubmit) {
  Result r = Run({"create", Coll(), "--style", "fs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("rejected: " + (dir_ / "docs/sub/c.bin").string()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("submitted 3 documents in 1 batches, 1 rejected"), std::string::npos)
      << r.out;
  r = Run({"info", Coll()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("documents 2\nstyle fs\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("field FileExtension keyword\n"), std::string::npos);

  std::string del = (dir_ / "del.bdf").string();
  std::ofstream(del) << "VdkVgwKey: " << (dir_ / "docs/a.txt").string() << "\n<<EOD>>\n";
  r = Run({"submit", Coll(), "--delete", del});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(del));
  r = Run({"info", Coll()});
  EXPECT_EQ(r.out.rfind("documents 1\n", 0), 0u) << r.out;
}

// A collection whose index lies in the folder it indexes leaves its own files out, on the first
// add and on the next.
TEST_F(ZrcollTest, TheIndexInsideTheFolderIsNotIndexed) {
  const fs::path folder = dir_ / "docs";
  const std::string coll = (folder / "index").string();
  Result r = Run({"create", coll, "--style", "fs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (int round = 0; round < 2; ++round) {
    r = Run({"add", coll, folder.string(), "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(coll + "/"), std::string::npos) << "round " << round << ": " << r.out;
    // (The rejected file counts again when the second add comes within the second of the
    // rejection: times compare in whole seconds.)
    const std::string counts = round == 0 ? "added 2, updated 0, unchanged 0, deleted 0, rejected "
                                          : "added 0, updated 0, unchanged 2, deleted 0, rejected ";
    EXPECT_EQ(Counts(r).rfind(counts, 0), 0u) << "round " << round << ": " << r.out;
  }
  r = Run({"info", coll});
  EXPECT_EQ(r.out.rfind("documents 2\n", 0), 0u) << r.out;
}

// Odd names never split a line or a column of the output, and a link out of the folder is not
// followed.
TEST_F(ZrcollTest, OddNamesAreEscapedAndLinksStayInTheFolder) {
  fs::create_directories(dir_ / "odd");
  std::ofstream(dir_ / "odd/tab\tname.txt") << "tabbed zebra";
  std::ofstream(dir_ / "odd/bad\xff.txt") << "latin zebra";
  std::ofstream(dir_ / "odd/line\nbreak.txt") << "broken zebra";
  std::ofstream(dir_ / "secret.txt") << "secret zebra";
  fs::create_symlink(dir_ / "secret.txt", dir_ / "odd/away.txt");
  fs::create_symlink(dir_ / "odd/tab\tname.txt", dir_ / "odd/alias.txt");
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"add", Coll(), (dir_ / "odd").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string odd = (dir_ / "odd").string();
  EXPECT_NE(r.out.find("rejected: " + odd + "/line\\nbreak.txt (a line break"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("skipped: " + odd + "/away.txt (a link to a file outside the folder)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("submitted 3 documents"), std::string::npos) << r.out;

  EXPECT_EQ(Keys("zebra"), (std::vector<std::string>{odd + "/alias.txt", odd + "/bad\\xFF.txt",
                                                     odd + "/tab\\tname.txt"}));
}

// explain for a file that is indexed, one the feeder skips, one the engine rejects and one that
// gives no text; times and the temporary folder are normalised.
TEST_F(ZrcollTest, ExplainTellsWhyAFileIsOrIsNotFound) {
  std::ofstream(dir_ / "docs/empty.docx");  // no bytes at all
  std::ofstream(dir_ / "docs/skip.jpg") << "picture";
  std::ofstream(dir_ / "docs/fr.txt") << "Le manuel de l\xe2\x80\x99utilisateur parle d'argent.";
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("no text: " + (dir_ / "docs/empty.docx").string()), std::string::npos)
      << r.out;
  auto normalise = [&](std::string text) {
    for (const std::string& from : {dir_.string()}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), "T");
    }
    for (size_t at = 0; (at = text.find(" UTC", at)) != std::string::npos; at += 4) {
      if (at >= 19) text.replace(at - 19, 19, "TIME");
      at -= 15;
    }
    return text;
  };
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"docs/fr.txt",
       "file: T/docs/fr.txt\nfeeder: walked\ncollection: indexed\nkey: T/docs/fr.txt\n"
       "reader: text\ntitle: fr.txt\ntext: 44 bytes, 6 words\nfirst words: Le manuel de "
       "l\xe2\x80\x99utilisateur parle d'argent\nindexed at: TIME UTC\n"},
      {"docs/skip.jpg",
       "file: T/docs/skip.jpg\nfeeder: skipped (extension): no pattern of the area matches: "
       "*.txt *.html *.bin *.docx\ncollection: indexed\nkey: T/docs/skip.jpg\nreader: text\n"
       "title: skip.jpg\ntext: 7 bytes, 1 words\nfirst words: picture\nindexed at: TIME UTC\n"},
      {"docs/sub/c.bin",
       "file: T/docs/sub/c.bin\nfeeder: walked\ncollection: not indexed\nkey: T/docs/sub/c.bin\n"
       "rejected: not a document format the engine reads (at TIME UTC)\n"},
      {"docs/empty.docx",
       "file: T/docs/empty.docx\nfeeder: walked\ncollection: indexed\nkey: T/docs/empty.docx\n"
       "reader: text\ntitle: empty.docx\ntext: 0 bytes, 0 words\nindexed at: TIME UTC\n"
       "no text: empty file: no text extracted (reader: text)\n"},
      {"elsewhere/none.txt",
       "file: T/elsewhere/none.txt\nfeeder: skipped (outside the area): the file is below no "
       "folder of the area\ncollection: not indexed\nkey: T/elsewhere/none.txt\n"},
  };
  for (const Case& c : cases) {
    r = Run({"explain", Coll(), (dir_ / c.file).string(), "--area", (dir_ / "docs").string(),
             "--extensions", "txt html bin docx"});
    EXPECT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
    EXPECT_EQ(normalise(r.out), c.want) << c.file;
  }
  r = Run({"explain", Coll(), (dir_ / "docs/sub/c.bin").string(), "--area",
           (dir_ / "docs").string(), "--no-subdirs"});
  EXPECT_NE(r.out.find("feeder: skipped (subfolder)"), std::string::npos) << r.out;
  r = Run({"explain", Coll(), (dir_ / "docs/a.txt").string()});
  EXPECT_NE(r.out.find("feeder: not checked"), std::string::npos) << r.out;
  EXPECT_EQ(Run({"explain", Coll()}).exit_code, 2);
  EXPECT_EQ(Run({"explain", (dir_ / "nocoll").string(), (dir_ / "docs/a.txt").string()}).exit_code,
            1);
}

// add walks by the feeder's rules, which explain tells: a file explain says the feeder skips is
// not indexed by add either (hidden files and files in hidden folders were, once).
TEST_F(ZrcollTest, AddIndexesWhatExplainSaysTheFeederWalks) {
  struct Case {
    const char* file;
    bool walked;
  } cases[] = {{"docs/seen.txt", true},
               {"docs/.h.txt", false},
               {"docs/.hid/in.txt", false},
               {"docs/sub/.d.txt", false},
               {"docs/sub/deep.txt", true}};
  for (const Case& c : cases) {
    fs::create_directories((dir_ / c.file).parent_path());
    std::ofstream(dir_ / c.file) << "zebra";
  }
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"add", Coll(), (dir_ / "docs").string(), "--quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> found = Keys("zebra");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir_ / c.file).string();
    r = Run({"explain", Coll(), path, "--area", (dir_ / "docs").string()});
    EXPECT_EQ(r.out.find("\nfeeder: walked\n") != std::string::npos, c.walked) << r.out;
    EXPECT_EQ(std::count(found.begin(), found.end(), path), c.walked ? 1 : 0);
  }
  // A hidden folder named as the folder to add is left out too, and said so.
  r = Run({"add", Coll(), (dir_ / "docs/.hid").string(), "--quiet"});
  EXPECT_NE(r.out.find("skipped: " + (dir_ / "docs/.hid").string() + " (a hidden folder"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Keys("zebra"), found);
}

TEST_F(ZrcollTest, FailuresExitNonZeroWithAMessage) {
  struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {{"info", "/nonexistent/coll"}, 1, "cannot open collection /nonexistent/coll"},
      {{"create", "COLL", "--style", "nostyle"}, 1, "cannot create collection"},
      {{"submit", "COLL", "--insert", "/nonexistent/batch"}, 1, "submit failed"},
      {{"add", "COLL", "/nonexistent/folder"}, 1, "neither a file nor a folder"},
      {{"add", "COLL"}, 2, "usage:"},
      {{"info"}, 2, "usage:"},
      {{"frob", "COLL"}, 2, "usage:"},
      {{"info", "COLL", "--locale", "klingon"}, 1, "unknown locale"},
  };
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  for (auto& c : cases) {
    for (auto& a : c.args) {
      if (a == "COLL") a = Coll();
    }
    Result r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << " in: " << r.err;
  }
}

// A second add after one change to the folder: the counts it prints and what a search finds
// then. The first add takes inc/ (three documents and one the engine rejects) and other/; the
// second takes inc/ alone, so other/ must stay as it is.
TEST_F(ZrcollTest, AddTakesOnlyWhatChanged) {
  using Change = std::function<void(const fs::path& inc)>;
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> options;
    std::string counts;
    const char* word;                // a search for it finds exactly these files:
    std::vector<std::string> found;  // below dir_
    std::string path = "inc";        // the folder as the second add names it
  } cases[] = {
      {"unchanged",
       [](const fs::path&) {},
       {},
       "added 0, updated 0, unchanged 3, deleted 0, rejected 1",
       "alpha",
       {"inc/a.txt"}},
      {"touched",
       [&](const fs::path& inc) {
         fs::last_write_time(inc / "a.txt", earlier + std::chrono::seconds(30));
       },
       {},
       "added 0, updated 1, unchanged 2, deleted 0, rejected 1",
       "alpha",
       {"inc/a.txt"}},
      {"grown, same time",
       [&](const fs::path& inc) {
         std::ofstream(inc / "a.txt", std::ios::app) << " sprout";
         fs::last_write_time(inc / "a.txt", earlier);
       },
       {},
       "added 0, updated 1, unchanged 2, deleted 0, rejected 1",
       "sprout",
       {"inc/a.txt"}},
      {"deleted",
       [](const fs::path& inc) { fs::remove(inc / "b.txt"); },
       {},
       "added 0, updated 0, unchanged 2, deleted 1, rejected 1",
       "beta",
       {}},
      {"deleted, --no-delete",
       [](const fs::path& inc) { fs::remove(inc / "b.txt"); },
       {"--no-delete"},
       "added 0, updated 0, unchanged 2, deleted 0, rejected 1",
       "beta",
       {"inc/b.txt"}},
      {"renamed",
       [](const fs::path& inc) { fs::rename(inc / "sub/s.txt", inc / "sub/t.txt"); },
       {},
       "added 1, updated 0, unchanged 2, deleted 1, rejected 1",
       "sigma",
       {"inc/sub/t.txt"}},
      {"subfolder gone",
       [](const fs::path& inc) { fs::remove_all(inc / "sub"); },
       {},
       "added 0, updated 0, unchanged 2, deleted 1, rejected 1",
       "sigma",
       {}},
      {"new file",
       [](const fs::path& inc) { std::ofstream(inc / "c.txt") << "gamma common"; },
       {},
       "added 1, updated 0, unchanged 3, deleted 0, rejected 1",
       "gamma",
       {"inc/c.txt"}},
      {"other folder kept",
       [](const fs::path&) {},
       {},
       "added 0, updated 0, unchanged 3, deleted 0, rejected 1",
       "omega",
       {"other/o.txt"}},
      {"folder named another way",
       [](const fs::path&) {},
       {},
       "added 0, updated 0, unchanged 3, deleted 0, rejected 1",
       "common",
       {"inc/a.txt", "inc/b.txt", "inc/sub/s.txt", "other/o.txt"},
       "other/../inc/./"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "coll");
    fs::remove_all(dir_ / "inc");
    fs::remove_all(dir_ / "other");
    fs::create_directories(dir_ / "inc/sub");
    fs::create_directories(dir_ / "other");
    std::ofstream(dir_ / "inc/a.txt") << "alpha common";
    std::ofstream(dir_ / "inc/b.txt") << "beta common";
    std::ofstream(dir_ / "inc/sub/s.txt") << "sigma common";
    std::ofstream(dir_ / "inc/bad.bin", std::ios::binary) << std::string("\0\1\2\3", 4);
    std::ofstream(dir_ / "other/o.txt") << "omega common";
    for (const char* f : {"inc/a.txt", "inc/b.txt", "inc/sub/s.txt", "other/o.txt"}) {
      fs::last_write_time(dir_ / f, earlier);
    }
    ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
    Result r = Run({"add", Coll(), (dir_ / "inc").string(), (dir_ / "other").string(), "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Counts(r), "added 4, updated 0, unchanged 0, deleted 0, rejected 1") << r.out;
    EXPECT_NE(r.out.find("submitted 5 documents in 1 batches, 1 rejected"), std::string::npos);

    c.change(dir_ / "inc");
    std::vector<std::string> args = {"add", Coll(), dir_.string() + "/" + c.path, "--quiet"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Counts(r), c.counts) << r.out;
    std::vector<std::string> want;
    for (const std::string& f : c.found) want.push_back((dir_ / f).string());
    EXPECT_EQ(Keys(c.word), want);
  }
}

// A run stopped in the middle (SIGINT, sent by the test hook at a known engine event) keeps what
// the engine committed, and the next run adds the rest and nothing twice.
TEST_F(ZrcollTest, AStoppedAddKeepsWhatWasCommittedAndTheNextCompletes) {
  constexpr int kFiles = 160;
  fs::create_directories(dir_ / "many");
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(dir_ / "many" / ("w" + std::to_string(i) + ".txt")) << "item common";
  }
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  // ZR_COMMIT_SECONDS=0 asks the engine for a commit after every document, where it commits by
  // time; an engine that commits every 100 documents ignores it.
  Result r = Run({"add", Coll(), (dir_ / "many").string(), "--quiet"},
                 {"ZRCOLL_INTERRUPT_AFTER_PROGRESS=150", "ZR_COMMIT_SECONDS=0"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("\nstopped: "), std::string::npos) << r.out;
  int committed = Documents();
  // A stop at the 150th event comes after some commit and before the last document.
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, kFiles);

  r = Run({"add", Coll(), (dir_ / "many").string(), "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Counts(r), "added " + std::to_string(kFiles - committed) + ", updated 0, unchanged " +
                           std::to_string(committed) + ", deleted 0, rejected 0")
      << r.out;
  EXPECT_EQ(Documents(), kFiles);
  EXPECT_EQ(Keys("item").size(), static_cast<size_t>(kFiles));
}

// A file the engine rejected is not read again while it stays as it was; once it changes, it is.
TEST_F(ZrcollTest, ARejectedFileIsReadAgainOnlyOnceItChanged) {
  fs::create_directories(dir_ / "rej");
  fs::path bad = dir_ / "rej/bad.bin";
  std::ofstream(bad, std::ios::binary) << std::string("\0\1\2\3", 4);
  std::ofstream(dir_ / "rej/good.txt") << "good common";
  // Times compare in whole seconds: the rejection must come in a later second than the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  const std::string skipped = "rejected: " + bad.string() + " (at ";
  struct Step {
    const char* name;
    bool rewrite;     // write the file again before the add
    bool read_again;  // whether the add hands it to the engine
  } steps[] = {{"first add", false, true},
               {"unchanged", false, false},
               {"unchanged again", false, false},
               {"rewritten", true, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.rewrite) std::ofstream(bad, std::ios::binary) << std::string("\0\1\2\3\4", 5);
    Result r = Run({"add", Coll(), (dir_ / "rej").string(), "--quiet"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(skipped) == std::string::npos, step.read_again) << r.out;
    EXPECT_EQ(r.out.find("rejected: " + bad.string() + "\n") != std::string::npos, step.read_again)
        << r.out;
    EXPECT_NE(Counts(r).find(", rejected 1"), std::string::npos) << r.out;
  }
}

// The server's update job hands the directory feeder's fields to the engine. A collection made
// that way is up to date for zrcoll add (same keys, same stored time and size), and a feeder run
// over a collection's folder gives the keys zrcoll gave.
int TakeBlock(zr::FolderInfoRec* rec, const char* const* fields) {
  std::string& batch = *static_cast<std::string*>(rec->UserData);
  for (size_t i = 0; fields[i] != nullptr && fields[i + 1] != nullptr; i += 2) {
    batch.append(fields[i]).append(": ").append(fields[i + 1]).append("\n");
  }
  batch.append("<<EOD>>\n");
  return zr::kHandOverTaken;
}

char** NothingFailed(zr::FolderInfoRec*) { return nullptr; }

TEST_F(ZrcollTest, FeederAndAddAgreeOnKeysTimesAndSizes) {
  fs::create_directories(dir_ / "area/deeper");
  std::ofstream(dir_ / "area/x.txt") << "xylophone common";
  std::ofstream(dir_ / "area/deeper/y.txt") << "yodel common";
  std::string area = (dir_ / "area").string(), history = (dir_ / "hist").string() + "/";
  fs::create_directories(history);
  const char* folders[] = {area.c_str(), nullptr};
  const char* patterns[] = {"*", nullptr};
  std::string batch;
  zr::FolderInfoRec rec;
  rec.FolderList = folders;
  rec.FileList = patterns;
  rec.WalkSubfolders = 1;
  rec.HistoryFolder = history.c_str();
  rec.FieldTable = zr::kDocumentFieldTable;  // the server's
  rec.UserData = &batch;
  const zr::DirFeedCallbackItem callbacks[] = {{zr::kDirFeedCallbacksTag, nullptr},
                                               zr::DirFeedCallback("AddToBulkUpdate", TakeBlock),
                                               zr::DirFeedCallback("UpdateDo", NothingFailed),
                                               {nullptr, nullptr}};
  ASSERT_EQ(zr::DirFeed(&rec, callbacks), zr::kRunGoing);
  std::ofstream(dir_ / "feed.bif") << batch;

  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  Result r = Run({"submit", Coll(), "--insert", (dir_ / "feed.bif").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> fed = Keys("common");
  EXPECT_EQ(fed, (std::vector<std::string>{area + "/deeper/y.txt", area + "/x.txt"}));
  r = Run({"add", Coll(), area, "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Counts(r), "added 0, updated 0, unchanged 2, deleted 0, rejected 0") << r.out;

  // The other way round: zrcoll's keys are the feeder's.
  fs::remove_all(dir_ / "coll");
  ASSERT_EQ(Run({"create", Coll(), "--style", "fs"}).exit_code, 0);
  ASSERT_EQ(Run({"add", Coll(), area + "/", "--quiet"}).exit_code, 0);
  EXPECT_EQ(Keys("common"), fed);
}

}  // namespace
}  // namespace zr
