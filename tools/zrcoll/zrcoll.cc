// SPDX-License-Identifier: GPL-3.0-or-later
// zrcoll: a command-line look into the engine's collections.
//
//   zrcoll create COLL --style DIR|NAME     create a collection from a style
//   zrcoll submit COLL --insert FILE        submit a batch file (consumed by the engine)
//   zrcoll submit COLL --delete FILE
//   zrcoll add COLL PATH... [--no-delete]   bring files and folders (subfolders too) up to date
//                                           in the collection (see Add)
//   zrcoll info COLL                        document count and fields
//   zrcoll explain COLL FILE                why a file is (not) found: whether the feeder walks
//                                           it (with --area DIR, --extensions "txt pdf",
//                                           --no-subdirs, --hidden as the collection's settings)
//                                           and what the collection holds of it
//   zrcoll search|doc|watch COLL...         queries (search_cmds.cc)
//
// Options before or after the command: --common DIR (shared resource folder; default the
// "common" folder beside the program folder), --locale NAME (default english), --quiet.
// Exit status: 0 success, 1 failure (also a run stopped by SIGINT), 2 wrong usage.
//
// Test hook: with ZRCOLL_INTERRUPT_AFTER_PROGRESS=N in the environment, add sends itself SIGINT at
// the engine's N-th progress event, so that tests stop a run at a known point.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "output.h"
#include "search_cmds.h"
#include "vdk/batch_file.h"
#include "vdk/vdk.h"
#include "zrplatform/cli.h"
#include "zrplatform/fileio.h"

namespace fs = std::filesystem;

namespace zr {
namespace {

struct Options {
  std::string command;
  std::string collection;
  std::string common;
  std::string locale = "english";
  std::string style;
  std::string insert_file;
  std::string delete_file;
  std::vector<std::string> paths;
  std::string area;        // explain: the collection's document folder
  std::string extensions;  // explain: its extension list, blank-separated
  bool subdirs = true;
  bool hidden = false;
  bool quiet = false;
  bool no_delete = false;  // add: keep documents whose files are gone
};

// Set by SIGINT during add: the run stops at the next engine event or batch, keeping what the
// engine has committed.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

struct Counters {
  bool quiet = false;
  long rejected = 0;
  int phase = 0;
  int last_report = -1;
  long progress_events = 0;
  long interrupt_after = 0;  // the test hook's N, 0 when not set
  // add: the keys that were not in the collection before this run, and how many of them the
  // engine rejected (the rest of the rejected keys were in it already).
  const std::unordered_set<std::string>* new_keys = nullptr;
  long rejected_new = 0;
  std::vector<std::string>* rejected_keys = nullptr;  // add: the engine's rejections, collected
};

const char* LevelName(uint16_t level) {
  switch (level) {
    case VdkLevel_Fatal:
      return "fatal";
    case VdkLevel_Error:
      return "error";
    case VdkLevel_Warning:
      return "warning";
    default:
      return "info";
  }
}

int16_t OnMessage(void*, const VdkMessageRec* m) {
  std::fprintf(stderr, "zrcoll: %s: %s\n", LevelName(m->level), m->text);
  return 0;
}

int16_t OnEvent(void* user, const VdkEventRec* ev) {
  auto* c = static_cast<Counters*>(user);
  if (ev->eventBits & VdkEvent_Rejected) {
    for (uint16_t i = 0; i < ev->numKeys; ++i) {
      std::printf("rejected: %s\n", zr::EscapeForLine(ev->keys[i]).c_str());
      if (c->new_keys != nullptr && c->new_keys->count(ev->keys[i]) != 0) ++c->rejected_new;
      if (c->rejected_keys != nullptr) c->rejected_keys->push_back(ev->keys[i]);
    }
    c->rejected += ev->numKeys;
  } else if (ev->eventBits & VdkEvent_NoText) {
    for (uint16_t i = 0; i < ev->numKeys; ++i) {
      std::printf("no text: %s\n", zr::EscapeForLine(ev->keys[i]).c_str());
    }
  } else if (ev->eventBits & VdkEvent_Progress) {
    if (++c->progress_events == c->interrupt_after) raise(SIGINT);
    if (ev->progressKind == 2) {
      ++c->phase;
      c->last_report = -1;
    } else if (ev->progressKind == 1 && !c->quiet) {
      int tenth = ev->progressValue / 100;
      if (tenth != c->last_report) {
        c->last_report = tenth;
        std::fprintf(stderr, "progress: phase %d %d/1000\n", c->phase, ev->progressValue);
      }
    }
  }
  return g_interrupted ? -2 : 0;
}

// The shared resource folder of the installed tree: common/ beside the program folder. A program
// run from elsewhere (the build folder) is given --common.
std::string DefaultCommon() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "common";
  exe[n] = '\0';
  return (fs::path(exe).parent_path().parent_path() / "common").string();
}

constexpr char kUsage[] =
    "usage: zrcoll create COLL --style DIR|NAME\n"
    "       zrcoll submit COLL --insert FILE | --delete FILE\n"
    "       zrcoll add COLL PATH... [--no-delete]\n"
    "       zrcoll info COLL\n"
    "       zrcoll explain COLL FILE [--area DIR [--extensions LIST] [--no-subdirs]\n"
    "                                [--hidden]]\n"
    "       zrcoll search|doc|watch COLL... (see zrcoll search --help)\n"
    "       zrcoll --help | --version\n"
    "options: --common DIR, --locale NAME, --quiet\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--common") {
      if (!value(&o->common)) return false;
    } else if (a == "--locale") {
      if (!value(&o->locale)) return false;
    } else if (a == "--style") {
      if (!value(&o->style)) return false;
    } else if (a == "--insert") {
      if (!value(&o->insert_file)) return false;
    } else if (a == "--delete") {
      if (!value(&o->delete_file)) return false;
    } else if (a == "--area") {
      if (!value(&o->area)) return false;
    } else if (a == "--extensions") {
      if (!value(&o->extensions)) return false;
    } else if (a == "--no-subdirs") {
      o->subdirs = false;
    } else if (a == "--hidden") {
      o->hidden = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--no-delete") {
      o->no_delete = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) words.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      std::fprintf(stderr, "zrcoll: unknown option %s\n", a.c_str());
      return false;
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2) return false;
  o->command = words[0];
  o->collection = words[1];
  o->paths.assign(words.begin() + 2, words.end());
  if (o->common.empty()) o->common = DefaultCommon();
  return true;
}

class Engine {
 public:
  ~Engine() {
    // A close that fails has printed the engine's message; the command's own status stands.
    if (coll_ != nullptr) (void)VdkCollectionClose(coll_);
    if (session_ != nullptr) (void)VdkSessionFree(session_);
  }

  bool Start(const Options& o) {
    VdkSessionNewArgRec args{};
    args.size = sizeof args;
    args.version = VDK_VERSION;
    args.common = o.common.c_str();
    args.locale = o.locale.c_str();
    args.charmap = "utf8";
    args.dateInput = "YMD";
    args.messageCallback = OnMessage;
    args.messageMask = VdkLevel_Fatal | VdkLevel_Error | VdkLevel_Warning;
    args.further = 21;
    VdkError st = VdkSessionNew(&session_, &args);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: cannot start the engine (status %d)\n", st);
      return false;
    }
    return true;
  }

  bool Open(const std::string& path, uint16_t mode, const char* style, Counters* counters) {
    VdkCollectionOpenArgRec args{};
    args.size = sizeof args;
    args.version = VDK_VERSION;
    args.path = path.c_str();
    args.accessMode = mode;
    args.eventCallback = OnEvent;
    args.eventUser = counters;
    args.eventMask = 0x0F00;
    if (style != nullptr) {
      args.styleFolder = style;
      args.createFlags = 11;
    }
    VdkError st = VdkCollectionOpen(session_, &coll_, &args);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: cannot %s collection %s (status %d)\n",
                   style != nullptr ? "create" : "open", path.c_str(), st);
      return false;
    }
    return true;
  }

  // Returns the engine's status; a failure other than a stop is reported on stderr.
  VdkError Submit(uint32_t op, const std::vector<const char*>& list) {
    VdkSubmitArgRec args{};
    args.size = sizeof args;
    args.version = VDK_VERSION;
    args.operation = op;
    args.count = static_cast<uint32_t>(list.size());
    args.list = list.data();
    args.reserved1 = 10;
    args.reserved2 = 11;
    VdkError st = VdkCollectionSubmit(coll_, &args);
    if (st != VdkSuccess && st != VdkError_Stopped) {
      std::fprintf(stderr, "zrcoll: submit failed (status %d)\n", st);
    }
    return st;
  }

  VdkCollection collection() const { return coll_; }

 private:
  VdkSession session_ = nullptr;
  VdkCollection coll_ = nullptr;
};

// Opens a fresh batch file with a unique name (the engine removes each batch it has read).
int NewBatch(std::string* path) {
  std::string tmpl = (fs::temp_directory_path() / "zrcoll-XXXXXX.bif").string();
  int fd = mkstemps(tmpl.data(), 4);
  if (fd >= 0) *path = tmpl;
  return fd;
}

// "YYYY-MM-DDThh:mm:ss" of a time, local or UTC.
std::string IsoTime(time_t t, bool utc) {
  struct tm tm;
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// What the collection holds of a document: its Date and FileSize values ("" when unknown). The
// Date is the file's time in local time, as the engine normalises the feeder's field.
struct Stamp {
  std::string date;
  std::string size;
};

// Every key of the collection with its stamp, and the rejected keys with the time (UTC) of their
// rejection. A style without a FileSize field gives keys with empty stamps, so that every file
// counts as changed. Returns false when the list cannot be read.
bool ReadStamps(VdkCollection coll, std::unordered_map<std::string, Stamp>* out,
                std::unordered_map<std::string, std::string>* rejected) {
  static const char* const kFields[] = {"Date", "FileSize"};
  VdkKeyListArgRec args{sizeof args, VDK_VERSION, 2, kFields};
  VdkKeyListRec* list = nullptr;
  VdkError st = VdkCollectionKeyList(coll, &args, &list);
  if (st == VdkError_InvalidArgs) {
    args.numFields = 0;
    st = VdkCollectionKeyList(coll, &args, &list);
  }
  if (st != VdkSuccess) {
    std::fprintf(stderr, "zrcoll: cannot list the documents of the collection (status %d)\n", st);
    return false;
  }
  const size_t columns = 1 + list->numFields;
  out->reserve(list->count);
  for (uint32_t i = 0; i < list->count; ++i) {
    const char* const* row = list->entries + i * columns;
    Stamp& stamp = (*out)[row[0]];
    if (list->numFields == 2) stamp = Stamp{row[1], row[2]};
  }
  for (uint32_t i = 0; i < list->numRejected; ++i) {
    (*rejected)[list->rejected[2 * i]] = list->rejected[2 * i + 1];
  }
  (void)VdkKeyListFree(list);
  return true;
}

// One add: the collection's stamps, the batch being filled and the counts. The directory feeder
// walks the folders (its rules, and history lists in COLL/zrcoll_hist) and offers new and
// changed files, which are compared with the collection's stamps once more, so that a collection
// the history does not know yet (made by a submit, or by an add before the history) is not read
// again.
struct AddRun {
  Engine* engine = nullptr;
  const Options* options = nullptr;
  std::unordered_map<std::string, Stamp> stamps;
  std::unordered_map<std::string, std::string> rejected_at;
  struct stat own {};  // the collection's folder: its files are no documents
  bool own_known = false;
  BatchWriter batch;
  std::vector<std::pair<std::string, bool>> batch_keys;  // key, new to the collection
  std::unordered_set<std::string> new_keys;
  std::vector<std::string> rejected_keys;  // by the engine during the submit at hand
  std::vector<std::string> gone;
  long unchanged = 0, deleted = 0, batches = 0, submitted = 0, added = 0, updated = 0;
  long walk_rejected = 0;  // line breaks, and files rejected before and unchanged since
  bool stopped = false, failed = false;
  bool unread = false;  // a folder could not be read: the run is incomplete
  bool last = false;    // the feeder has ended: what is in the batch goes now
};

AddRun* Of(FolderInfoRec* rec) { return static_cast<AddRun*>(rec->UserData); }

// Each submit ends with the engine's workers waiting for its slowest document, so batches are
// large; a stop still keeps what the engine committed (it commits every few seconds).
constexpr size_t kBatch = 10000;

void NoteRejectedBefore(AddRun* run, const std::string& key, const std::string& at) {
  std::printf("rejected: %s (at %s UTC; unchanged since, not read again)\n",
              zr::EscapeForLine(key).c_str(), at.c_str());
  ++run->walk_rejected;
}

// A new or changed file (by the history) with the feeder's fields.
int OfferFile(AddRun* run, const char* const* fields) {
  const char* key = nullptr;
  for (const char* const* p = fields; p[0] != nullptr && p[1] != nullptr; p += 2) {
    if (std::strcmp(p[0], "VdkVgwKey") == 0) key = p[1];
  }
  struct stat st;
  if (key == nullptr || stat(key, &st) != 0) return kHandOverRefused;
  // A file the engine rejected is read again only once it changed (its content or its time,
  // which also moves the change time) after the rejection: a file that times out in a reader
  // would otherwise cost that time at every run.
  auto rej = run->rejected_at.find(key);
  if (rej != run->rejected_at.end() &&
      IsoTime(std::max(st.st_mtime, st.st_ctime), true) < rej->second) {
    NoteRejectedBefore(run, rej->first, rej->second);
    return kHandOverTaken;
  }
  auto it = run->stamps.find(key);
  if (it != run->stamps.end() && it->second.date == IsoTime(st.st_mtime, false) &&
      it->second.size == std::to_string(static_cast<long long>(st.st_size))) {
    ++run->unchanged;
    return kHandOverTaken;
  }
  if (!run->batch.Add(fields)) return kHandOverRefused;
  const bool is_new = it == run->stamps.end();
  if (is_new) run->new_keys.insert(key);
  run->batch_keys.emplace_back(key, is_new);
  return run->batch.blocks() >= kBatch ? kHandOverCommitNow : kHandOverTaken;
}

int AddToBulkUpdate(FolderInfoRec* rec, const char* const* fields) {
  return OfferFile(Of(rec), fields);
}

// Submits the batch; the keys the engine rejected are the failed ones. After a stop or a failure
// every key of the batch counts as failed, so that the history offers them again and the next
// add compares them with what the collection committed.
//
// The feeder commits at the end of every folder argument; the batch waits for the next folder
// instead (one submit costs the wait for its slowest document). The files it holds then count as
// committed for the history, which makes no difference to the next add: a file the history
// knows and the collection does not hold is offered again (FileNote).
char** UpdateDo(FolderInfoRec* rec) {
  AddRun* run = Of(rec);
  if (run->batch.blocks() == 0 || (run->batch.blocks() < kBatch && !run->last)) return nullptr;
  std::string path;
  const int fd = NewBatch(&path);
  const int err = fd < 0 ? errno : run->batch.Write(fd);
  const bool written = fd >= 0 && close(fd) == 0 && err == 0;
  if (!written) {
    std::fprintf(stderr, "zrcoll: cannot write a batch file in %s (%s)\n",
                 fs::temp_directory_path().c_str(), std::strerror(err != 0 ? err : errno));
  }
  run->rejected_keys.clear();
  VdkError st =
      written ? run->engine->Submit(VdkSubmit_InsertFile, {path.c_str()}) : VdkError(VdkFail);
  if (fd >= 0) unlink(path.c_str());  // normally gone already: the engine consumes what it reads
  ++run->batches;
  run->submitted += static_cast<long>(run->batch_keys.size());
  for (const auto& [key, is_new] : run->batch_keys) (is_new ? run->added : run->updated)++;
  run->batch.Clear();
  run->batch_keys.clear();
  run->stopped = run->stopped || st == VdkError_Stopped;
  run->failed = run->failed || (st != VdkSuccess && st != VdkError_Stopped);
  if (st != VdkSuccess) return DirFeedKeyListNew({"*"});
  return DirFeedKeyListNew(run->rejected_keys);
}

// Offers a file by its path, with the fields a walk gives it.
void OfferPath(AddRun* run, const std::string& path) {
  const fs::path p(path);
  const std::string folder = p.parent_path().string() + "/";
  const DirFeedEnv env = SystemDirFeedEnv();
  FsEntry file;
  RootInfo root;
  if (env.stat_path(path, &file) != 0 || file.kind != kFsFile ||
      !ReadRootInfo(folder, true, env, &root)) {
    return;
  }
  FeedEntry entry;
  entry.name = p.filename().string();
  entry.mtime = file.mtime;
  entry.size = file.size;
  entry.key = path;
  entry.default_key = true;
  const int64_t now = env.now();
  std::vector<std::string> fields =
      BuildFields(root, now, now, folder, &entry, ParseFieldTable(kDocumentFieldTable), true);
  std::vector<const char*> pointers;
  for (const std::string& f : fields) pointers.push_back(f.c_str());
  pointers.push_back(nullptr);
  if (OfferFile(run, pointers.data()) == kHandOverCommitNow) {
    FolderInfoRec rec;
    rec.UserData = run;
    DirFeedKeyListFree(UpdateDo(&rec));
  }
}

// A document whose file is gone (by the history). Documents the collection does not hold (a file
// the engine rejected) need no delete.
int AddToDelete(FolderInfoRec* rec, const char* key) {
  AddRun* run = Of(rec);
  // Refused: the history keeps the file, and a later add without --no-delete deletes it.
  if (run->options->no_delete) return kHandOverRefused;
  if (run->stamps.count(key) != 0) run->gone.push_back(key);
  return kHandOverTaken;
}

char** DeleteDo(FolderInfoRec* rec) {
  AddRun* run = Of(rec);
  if (run->gone.empty()) return nullptr;
  std::vector<const char*> list;
  for (const std::string& key : run->gone) list.push_back(key.c_str());
  VdkError st = run->engine->Submit(VdkSubmit_DeleteKeys, list);
  if (st == VdkSuccess) run->deleted += static_cast<long>(run->gone.size());
  run->gone.clear();
  run->stopped = run->stopped || st == VdkError_Stopped;
  run->failed = run->failed || (st != VdkSuccess && st != VdkError_Stopped);
  return st == VdkSuccess ? nullptr : DirFeedKeyListNew({"*"});
}

// Files the feeder does not offer: unchanged ones are counted, a name no batch can hold and a
// link out of the folder are reported; other rules (hidden files) leave a file out silently, as
// zrcoll explain tells.
int FileNote(FolderInfoRec* rec, const char* path, const char* rule) {
  AddRun* run = Of(rec);
  if (rule[0] == '\0') {
    auto rej = run->rejected_at.find(path);
    if (rej != run->rejected_at.end()) {
      NoteRejectedBefore(run, rej->first, rej->second);
    } else if (run->stamps.count(path) == 0) {
      OfferPath(run, path);  // not committed after all (a stop, a failure)
    } else {
      ++run->unchanged;
    }
  } else if (std::strcmp(rule, "line break") == 0) {
    std::printf("rejected: %s (a line break in the name cannot be a document key)\n",
                zr::EscapeForLine(path).c_str());
    ++run->walk_rejected;
  } else if (std::strcmp(rule, "symlink") == 0) {
    std::printf("skipped: %s (a link to a file outside the folder)\n",
                zr::EscapeForLine(path).c_str());
  } else if (std::strcmp(rule, "not listed") == 0) {
    std::fprintf(stderr, "zrcoll: %s cannot be read; nothing below it is deleted\n",
                 zr::EscapeForLine(path).c_str());
    run->unread = true;
  }
  return 0;
}

// The collection's own index may lie in a folder it indexes: its files are no documents.
int UpdateCfg(FolderInfoRec* rec, const char* subfolder) {
  AddRun* run = Of(rec);
  struct stat st;
  if (run->own_known && stat(subfolder, &st) == 0 && st.st_dev == run->own.st_dev &&
      st.st_ino == run->own.st_ino) {
    return kSubfolderLeaveOut;
  }
  return kSubfolderWalk;
}

int IntrptRequest(FolderInfoRec*, int) { return g_interrupted ? kRunAborted : kRunGoing; }

const DirFeedCallbackItem kAddCallbacks[] = {
    {kDirFeedCallbacksTag, nullptr},
    DirFeedCallback<AddToBulkUpdateFn>("AddToBulkUpdate", AddToBulkUpdate),
    DirFeedCallback<UpdateDoFn>("UpdateDo", UpdateDo),
    DirFeedCallback<AddToDeleteFn>("AddToDelete", AddToDelete),
    DirFeedCallback<DeleteDoFn>("DeleteDo", DeleteDo),
    DirFeedCallback<FileNoteFn>("FileNote", FileNote),
    DirFeedCallback<UpdateCfgFn>("UpdateCfg", UpdateCfg),
    DirFeedCallback<IntrptRequestFn>("IntrptRequest", IntrptRequest),
    {nullptr, nullptr}};

// A PATH argument that names a file: the feeder's rules for it as for a file of its folder;
// whether it changed is told by the collection's stamps alone (a history list belongs to a
// whole folder).
void OfferNamedFile(AddRun* run, const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string() + "/";
  const char* folders[] = {folder.c_str(), nullptr};
  const char* patterns[] = {"*", nullptr};
  FolderInfoRec rec;
  rec.FolderList = folders;
  rec.FileList = patterns;
  rec.UserData = run;
  FileExplanation e = ExplainFile(rec, path, SystemDirFeedEnv());
  if (e.rule.empty()) {
    OfferPath(run, path);
  } else if (e.rule == "line break" || e.rule == "symlink") {
    FileNote(&rec, path.c_str(), e.rule.c_str());
  } else {
    std::printf("skipped: %s (%s)\n", zr::EscapeForLine(path).c_str(), e.detail.c_str());
  }
}

// Brings the collection up to date with the files below the PATH arguments: the directory
// feeder walks the folders by its rules (as zrcoll explain tells them; no hidden files) and
// history, files whose time and size equal the collection's Date and FileSize are left alone,
// new and changed files are submitted in batches, and documents of files gone from a walked
// folder are deleted (unless --no-delete); a renamed file is a delete and an add. SIGINT keeps
// what the engine has committed, and the next run completes the rest. The output keeps the line
// "submitted N documents in B batches, R rejected" that scripts read, then one line of the
// counts.
int Add(Engine& engine, const Options& o, Counters& counters) {
  AddRun run;
  run.engine = &engine;
  run.options = &o;
  if (!ReadStamps(engine.collection(), &run.stamps, &run.rejected_at)) return 1;
  counters.new_keys = &run.new_keys;
  counters.rejected_keys = &run.rejected_keys;
  run.own_known = stat(o.collection.c_str(), &run.own) == 0;
  // The history lists of add's walks, apart from those of a server's updates (kol_hist, which
  // explain reads): a server updates its collection from its own settings.
  const std::string history = o.collection + "/zrcoll_hist";
  if (MakeFolders(history, 0700) != 0) {
    std::fprintf(stderr, "zrcoll: cannot create the history folder %s\n", history.c_str());
    return 1;
  }

  bool ok = true;  // false: a PATH is neither a file nor a folder
  std::vector<std::string> folders, files;
  for (const std::string& arg : o.paths) {
    std::string path = fs::absolute(arg).lexically_normal().string();
    std::error_code ec;
    RootInfo root;
    if (fs::is_directory(path, ec)) {
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      if (ReadRootInfo(path + "/", false, SystemDirFeedEnv(), &root)) {
        folders.push_back(path);
      } else {
        std::printf("skipped: %s (a hidden folder: the folder walk leaves it out)\n",
                    zr::EscapeForLine(path).c_str());
      }
    } else if (fs::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "zrcoll: %s is neither a file nor a folder\n", arg.c_str());
      ok = false;
    }
  }
  if (!folders.empty() && !g_interrupted) {
    std::vector<const char*> folder_list;
    for (const std::string& f : folders) folder_list.push_back(f.c_str());
    folder_list.push_back(nullptr);
    const char* patterns[] = {"*", nullptr};
    FolderInfoRec rec;
    rec.FolderList = folder_list.data();
    rec.FileList = patterns;
    rec.WalkSubfolders = 1;
    rec.ForwardSlashes = 1;
    rec.RetryPolicy = -1;  // a failed batch is offered again; rejected files see OfferFile
    rec.HistoryFolder = history.c_str();
    rec.FieldTable = kDocumentFieldTable;
    rec.UserData = &run;
    (void)DirFeed(&rec, kAddCallbacks);
  }
  for (const std::string& f : files) {
    if (!g_interrupted) OfferNamedFile(&run, f);
  }
  run.last = true;
  if (!g_interrupted && !run.stopped && !run.failed) {
    FolderInfoRec rec;
    rec.UserData = &run;
    DirFeedKeyListFree(UpdateDo(&rec));
  }
  const bool stopped = run.stopped || g_interrupted;

  // Rejected documents count as neither added nor updated. The "submitted" line counts the
  // engine's rejections only, so that submitted minus rejected is what this run indexed.
  const long rejected_now = counters.rejected;
  const long added = run.added - counters.rejected_new;
  const long updated = run.updated - (rejected_now - counters.rejected_new);
  std::printf("submitted %ld documents in %ld batches, %ld rejected\n", run.submitted, run.batches,
              rejected_now);
  std::printf("added %ld, updated %ld, unchanged %ld, deleted %ld, rejected %ld\n", added, updated,
              run.unchanged, run.deleted, rejected_now + run.walk_rejected);
  if (stopped) {
    std::printf(
        "stopped: the counts include documents not yet committed; what was committed stays, and "
        "the next zrcoll add completes the rest\n");
  }
  return ok && !run.unread && !stopped && !run.failed ? 0 : 1;
}

int Info(Engine& engine) {
  VdkCollectionInfoRec* info = nullptr;
  VdkCollectionInfoArgRec args{sizeof(VdkCollectionInfoArgRec), VDK_VERSION, 11};
  VdkError st = VdkCollectionGetInfo(engine.collection(), &args, &info);
  if (st != VdkSuccess) {
    std::fprintf(stderr, "zrcoll: cannot read the collection information (status %d)\n", st);
    return 1;
  }
  static const char* kKinds[] = {"", "text", "keyword", "date", "number", "computed"};
  std::printf("documents %u\nstyle %s\n", info->documentCount, info->styleName);
  if (info->gateway[0] != '\0') std::printf("gateway %s\n", info->gateway);
  for (uint16_t i = 0; i < info->numFields; ++i) {
    uint16_t k = info->fields[i].kind;
    std::printf("field %s %s\n", info->fields[i].name, k <= 5 ? kKinds[k] : "?");
  }
  (void)VdkCollectionInfoFree(info);
  return 0;
}

// The engine refuses files larger than this (its reader limit).
constexpr uintmax_t kEngineFileLimit = 512u << 20;

// "*.ext" for each word of a blank-separated extension list ("*" for an empty list).
std::vector<std::string> ExtensionPatterns(const std::string& extensions) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < extensions.size()) {
    size_t end = std::min(extensions.find_first_of(" ,", at), extensions.size());
    if (end > at) out.push_back("*." + extensions.substr(at, end - at));
    at = end + 1;
  }
  if (out.empty()) out.push_back("*");
  return out;
}

// The feeder's part: whether a run over the area walks the file, and its history entry (the
// history lists a server keeps in COLL/kol_hist).
void ExplainFeeder(const Options& o, const std::string& key) {
  if (o.area.empty()) {
    std::printf("feeder: not checked (give the collection's folder with --area)\n");
    return;
  }
  std::string area = fs::absolute(o.area).lexically_normal().string();
  std::vector<std::string> patterns = ExtensionPatterns(o.extensions);
  std::vector<const char*> file_list, folder_list = {area.c_str(), nullptr};
  for (const std::string& p : patterns) file_list.push_back(p.c_str());
  file_list.push_back(nullptr);
  std::string history = o.collection + "/kol_hist/";
  zr::FolderInfoRec rec;
  rec.FolderList = folder_list.data();
  rec.FileList = file_list.data();
  rec.WalkSubfolders = o.subdirs ? 1 : 0;
  rec.IncludeHidden = o.hidden ? 1 : 0;
  std::error_code ec;
  if (fs::is_directory(history, ec)) rec.HistoryFolder = history.c_str();
  zr::FileExplanation e = zr::ExplainFile(rec, key, zr::SystemDirFeedEnv());
  if (!e.rule.empty()) {
    std::printf("feeder: skipped (%s): %s\n", e.rule.c_str(), e.detail.c_str());
    return;
  }
  std::printf("feeder: walked\n");
  if (rec.HistoryFolder == nullptr) return;
  if (!e.in_history) {
    std::printf("history: not seen by an update yet\n");
  } else if (e.history.retry != 0) {
    std::printf("history: the last update failed; offered again by the next one\n");
  } else if (e.changed) {
    std::printf("history: changed since the last update; offered again by the next one\n");
  } else {
    std::printf("history: handed over by an update\n");
  }
}

int Explain(Engine& engine, const Options& o) {
  if (o.paths.size() != 1) return Usage();
  // The feeder's key is the path as walked: absolute, links not resolved.
  std::string key = fs::absolute(o.paths[0]).lexically_normal().string();
  std::printf("file: %s\n", key.c_str());
  std::error_code ec;
  uintmax_t size = fs::file_size(key, ec);
  if (!ec && size > kEngineFileLimit) {
    std::printf("size: %ju bytes, over the engine's limit of %ju: it is rejected\n", size,
                kEngineFileLimit);
  }
  ExplainFeeder(o, key);
  VdkDocReportRec* r = nullptr;
  VdkError st = VdkCollectionDocReport(engine.collection(), key.c_str(), &r);
  if (st != VdkSuccess) {
    std::fprintf(stderr, "zrcoll: cannot read the collection (status %d)\n", st);
    return 1;
  }
  std::printf("collection: %s\n", r->indexed ? "indexed" : "not indexed");
  std::printf("key: %s\n", key.c_str());
  if (r->indexed) {
    std::printf("reader: %s\n", r->format);
    if (r->title[0] != '\0') std::printf("title: %s\n", r->title);
    std::printf("text: %u bytes, %u words\n", r->textBytes, r->words);
    if (r->firstWords[0] != '\0') std::printf("first words: %s\n", r->firstWords);
    if (r->indexedAt[0] != '\0') std::printf("indexed at: %s UTC\n", r->indexedAt);
    if (r->noText[0] != '\0') std::printf("no text: %s\n", r->noText);
  }
  if (r->rejected[0] != '\0') {
    std::printf("rejected: %s (at %s UTC)\n", r->rejected, r->rejectedAt);
  }
  (void)VdkDocReportFree(r);
  return 0;
}

int Main(int argc, char** argv) {
  // A collection holds every word of the user's documents: what zrcoll makes (the index folders
  // and Xapian's files) is the user's alone.
  zr::UsePrivateFileModes();
  if (argc == 2) {
    if (int rc = zr::AnswerHelpOrVersion(argv[1], "zrcoll", kUsage); rc >= 0) return rc;
  }
  if (IsSearchCommand(argc, argv)) return RunSearchCommand(argc, argv, DefaultCommon());
  Options o;
  if (!ParseArgs(argc, argv, &o)) return Usage();
  Counters counters;
  counters.quiet = o.quiet;
  Engine engine;
  if (!engine.Start(o)) return 1;
  if (o.command == "create") {
    if (o.style.empty()) return Usage();
    std::string style = o.style;
    std::error_code ec;
    if (!fs::is_directory(style, ec)) style = o.common + "/style/" + style;
    if (!engine.Open(o.collection, VdkAccess_ReadWrite, style.c_str(), &counters)) return 1;
    std::printf("created %s\n", o.collection.c_str());
    return 0;
  }
  if (o.command == "info") {
    if (!engine.Open(o.collection, VdkAccess_ReadOnly, nullptr, &counters)) return 1;
    return Info(engine);
  }
  if (o.command == "explain") {
    if (!engine.Open(o.collection, VdkAccess_ReadOnly, nullptr, &counters)) return 1;
    return Explain(engine, o);
  }
  if (o.command == "submit") {
    bool insert = !o.insert_file.empty();
    if (insert == !o.delete_file.empty()) return Usage();
    if (!engine.Open(o.collection, VdkAccess_ReadWrite, nullptr, &counters)) return 1;
    const std::string& file = insert ? o.insert_file : o.delete_file;
    if (engine.Submit(insert ? VdkSubmit_InsertFile : VdkSubmit_DeleteFile, {file.c_str()}) !=
        VdkSuccess) {
      return 1;
    }
    std::printf("submitted %s, %ld rejected\n", file.c_str(), counters.rejected);
    return 0;
  }
  if (o.command == "add") {
    if (o.paths.empty()) return Usage();
    if (!engine.Open(o.collection, VdkAccess_ReadWrite, nullptr, &counters)) return 1;
    // The first SIGINT asks for a clean stop, a second one ends the program at once.
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    if (const char* n = std::getenv("ZRCOLL_INTERRUPT_AFTER_PROGRESS")) {
      counters.interrupt_after = std::atol(n);
    }
    return Add(engine, o, counters);
  }
  return Usage();
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
