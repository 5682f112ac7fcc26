// SPDX-License-Identifier: GPL-3.0-or-later
// zrfeed: runs one feed of the directory feeder with callbacks that accept everything and prints
// one line per callback ("insert KEY", "delete KEY", "commit-insert", "commit-delete"), then the
// run's result. Administrators use it to see what an update of a collection would do.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "zrplatform/cli.h"
#include "zrplatform/fileio.h"

namespace zr {
namespace {

constexpr int kBatchSize = 500;  // the server commits its insert batch at this many documents

volatile sig_atomic_t g_interrupted = 0;

// The callbacks share this state through rec->UserData. Main keeps it on its own stack, so it
// outlives the DirFeed call that uses it.
struct ToolState {
  std::set<std::string> fail;      // keys UpdateDo reports as failed
  std::vector<std::string> batch;  // keys inserted since the last UpdateDo
  int insertions = 0;
};

ToolState* State(zr::FolderInfoRec* rec) { return static_cast<ToolState*>(rec->UserData); }

// Fields arrive as one flat array of alternating names and values, and the walk stops at the first
// null in either place. The name is compared without regard to case, the last match wins, and the
// key stays empty if no field matches.
int AddToBulkUpdate(zr::FolderInfoRec* rec, const char* const* fields) {
  const char* key = "";
  for (const char* const* p = fields; p[0] != nullptr && p[1] != nullptr; p += 2) {
    if (strcasecmp(p[0], "VdkVgwKey") == 0) key = p[1];
  }
  std::printf("insert %s\n", key);
  ToolState* state = State(rec);
  state->batch.push_back(key);
  // The counter runs over the whole feed and is not reset by UpdateDo, so the 500th, 1000th and
  // 1500th insertions ask for a commit and the others return kHandOverTaken.
  return ++state->insertions % kBatchSize == 0 ? zr::kHandOverCommitNow : zr::kHandOverTaken;
}

// Only keys of the current batch are checked against the --fail set, so a --fail key that was
// never inserted is not reported. Clearing the batch keeps a key from being reported again by a
// later commit.
char** UpdateDo(zr::FolderInfoRec* rec) {
  std::printf("commit-insert\n");
  ToolState* state = State(rec);
  std::vector<std::string> failed;
  for (const std::string& key : state->batch) {
    if (state->fail.count(key) != 0) failed.push_back(key);
  }
  state->batch.clear();
  return zr::DirFeedKeyListNew(failed);
}

int AddToDelete(zr::FolderInfoRec*, const char* key) {
  std::printf("delete %s\n", key);
  return zr::kHandOverTaken;
}

char** DeleteDo(zr::FolderInfoRec*) {
  std::printf("commit-delete\n");
  return nullptr;
}

int ErrMessage(zr::FolderInfoRec*, int level, const char* code) {
  // Standard output is buffered, so it is flushed first to keep the message after the callback
  // lines that preceded it when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "zrfeed: %s (level %d)\n", code, level);
  return 0;
}

// The signal handler only sets a flag, and the run is stopped by this return value. DirFeed can
// then return normally, and Main still prints the result and removes a temporary history folder.
int IntrptRequest(zr::FolderInfoRec*, int) { return g_interrupted ? zr::kRunAborted : 0; }

void OnSignal(int) { g_interrupted = 1; }

// The text is a printf format because of the batch size, so a literal percent sign in it must be
// doubled. Anything beyond 1023 characters would be cut off.
std::string UsageText() {
  char text[1024];
  std::snprintf(text, sizeof text,
                "usage: zrfeed [--history DIR] [--subdirs] [--ext \"txt html\"] [--count-only]\n"
                "              [--fail KEY]... ROOT...\n"
                "       zrfeed --help | --version\n"
                "Runs one feed over the ROOT folders and prints one line per callback:\n"
                "insert KEY, delete KEY, commit-insert, commit-delete; then \"result N\"\n"
                "(0 completed, 1 stopped, 2 aborted, -1 bad input). Without --history a fresh,\n"
                "temporary history folder is used, so every file counts as new. --count-only\n"
                "writes no history list. Without --ext every file is taken. --fail KEY makes\n"
                "the commit report KEY as failed. Insertions are committed every %d files.\n",
                kBatchSize);
  return text;
}

int Usage() {
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

int Main(int argc, char** argv) {
  // The history lists name the user's files: they are the user's alone.
  zr::UsePrivateFileModes();
  std::string history;
  std::vector<std::string> roots;
  std::vector<std::string> patterns;
  bool ext_given = false;
  ToolState state;
  zr::FolderInfoRec rec;
  rec.ForwardSlashes = 1;
  rec.RetryPolicy = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but stands last fails its own test and falls through to the
    // later branches.
    const bool has_value = i + 1 < argc;
    if (arg == "--history" && has_value) {
      history = argv[++i];
    } else if (arg == "--subdirs") {
      rec.WalkSubfolders = 1;
    } else if (arg == "--count-only") {
      rec.CountOnly = 1;
    } else if (arg == "--ext" && has_value) {
      ext_given = true;
      const std::string words = argv[++i];
      size_t pos = 0;
      while (pos < words.size()) {
        // Repeated blanks give no empty pattern. With "txt  html" the ends are 3, 4 and 9: the
        // first adds "*.txt", the second equals pos and is skipped, the last adds "*.html".
        const size_t end = std::min(words.find(' ', pos), words.size());
        if (end > pos) patterns.push_back("*." + words.substr(pos, end - pos));
        pos = end + 1;
      }
    } else if (arg == "--fail" && has_value) {
      state.fail.insert(argv[++i]);
    } else if (int rc = zr::AnswerHelpOrVersion(arg == "-h" ? "--help" : argv[i], "zrfeed",
                                                UsageText().c_str());
               rc >= 0) {
      return rc;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage();
    } else {
      roots.push_back(arg);
    }
  }
  if (roots.empty()) return Usage();
  if (!ext_given) patterns.push_back("*");

  std::string temp_history;
  if (history.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zrfeedXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("zrfeed: temporary history folder");
      return 1;
    }
    // A non-empty temp_history marks the folder as created here. A folder given with --history
    // leaves it empty and is therefore never removed.
    temp_history = history = pattern;
  } else {
    if (int error = zr::MakeFolders(history, 0700); error != 0) {
      std::fprintf(stderr, "zrfeed: cannot create %s: %s\n", history.c_str(), std::strerror(error));
      return 1;
    }
  }

  // These lists hold pointers into the strings of roots and patterns, so neither vector may change
  // until DirFeed has returned. Each list ends with a null pointer.
  std::vector<const char*> folder_list;
  for (const std::string& r : roots) folder_list.push_back(r.c_str());
  folder_list.push_back(nullptr);
  std::vector<const char*> file_list;
  for (const std::string& p : patterns) file_list.push_back(p.c_str());
  file_list.push_back(nullptr);
  rec.FolderList = folder_list.data();
  rec.FileList = file_list.data();
  rec.HistoryFolder = history.c_str();
  rec.FieldTable = zr::kDocumentFieldTable;  // the server's document fields
  rec.UserData = &state;

  const zr::DirFeedCallbackItem callbacks[] = {
      {zr::kDirFeedCallbacksTag, nullptr},
      zr::DirFeedCallback("AddToBulkUpdate", &AddToBulkUpdate),
      zr::DirFeedCallback("UpdateDo", &UpdateDo),
      zr::DirFeedCallback("AddToDelete", &AddToDelete),
      zr::DirFeedCallback("DeleteDo", &DeleteDo),
      zr::DirFeedCallback("ErrMessage", &ErrMessage),
      zr::DirFeedCallback("IntrptRequest", &IntrptRequest),
      {nullptr, nullptr},
  };
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  const int result = zr::DirFeed(&rec, callbacks);
  std::printf("result %d\n", result);
  std::fflush(stdout);
  if (!temp_history.empty()) {
    // The overload taking an error code does not throw for a file system error, so a failed
    // removal leaves the exit status as the feed set it.
    std::error_code ignored;
    std::filesystem::remove_all(temp_history, ignored);
  }
  return result == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
