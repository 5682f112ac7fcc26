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
#include "vdk/vdk.h"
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

int Usage() {
  std::fprintf(stderr,
               "usage: zrcoll create COLL --style DIR|NAME\n"
               "       zrcoll submit COLL --insert FILE | --delete FILE\n"
               "       zrcoll add COLL PATH... [--no-delete]\n"
               "       zrcoll info COLL\n"
               "       zrcoll explain COLL FILE [--area DIR [--extensions LIST] [--no-subdirs]\n"
               "                                [--hidden]]\n"
               "       zrcoll search|doc|watch COLL... (see zrcoll search --help)\n"
               "options: --common DIR, --locale NAME, --quiet\n");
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

std::string FileDate(time_t t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Appends one insert block in the engine's batch format. The path holds no line break.
void AppendBlock(FILE* f, const fs::path& path, const struct stat& st) {
  std::string key = path.string();
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::fprintf(f,
               "Date: %s\nFolder: %s\nFileExtension: %s\nDisplayName: %s\nVdkVgwKey: %s\n"
               "FileSize: %lld\n<<EOD>>\n",
               FileDate(st.st_mtime).c_str(), path.parent_path().string().c_str(), ext.c_str(),
               path.filename().string().c_str(), key.c_str(), static_cast<long long>(st.st_size));
}

// Opens a fresh batch file with a unique name (the engine removes each batch it has read).
FILE* NewBatch(std::string* path) {
  std::string tmpl = (fs::temp_directory_path() / "zrcoll-XXXXXX.bif").string();
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) return nullptr;
  *path = tmpl;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(tmpl.c_str());
  }
  return f;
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

// The stored time of a file as the collection holds it: the batch's Date (FileDate, local time)
// after the engine's normalisation.
std::string StoredDate(time_t t) { return IsoTime(t, false); }

// What the collection holds of a document: its Date and FileSize values ("" when unknown).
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

// One file found by the walk.
struct Found {
  fs::path path;  // absolute, lexically normal: its string is the document key
  struct stat st;
  bool is_new;  // no document of its key before this run
};

// The files below the PATH arguments, and which keys of the collection they cover.
struct Walk {
  std::vector<Found> files;
  std::unordered_set<std::string> keys;  // the keys of files
  std::vector<std::string> folders;      // walked completely: key prefixes ending with "/"
  std::vector<std::string> file_roots;   // PATH arguments that are files: their keys
  bool ok = true;                        // false: a PATH is missing or a walk failed
};

void AddFound(const fs::path& key_path, Walk* w, Counters& counters) {
  struct stat st;
  if (stat(key_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string key = key_path.string();
  if (key.find_first_of("\r\n") != std::string::npos) {
    std::printf("rejected: %s (a line break in the name cannot be a document key)\n",
                zr::EscapeForLine(key).c_str());
    ++counters.rejected;
    return;
  }
  // A file below two PATH arguments is taken once.
  if (w->keys.insert(key).second) w->files.push_back(Found{key_path, st, false});
}

// Walks the PATH arguments. The key of a file is its absolute, lexically normal path with links
// not resolved: the directory feeder's key for the same file below a collection's area.
Walk WalkPaths(const Options& o, Counters& counters) {
  Walk w;
  // The collection's own index may lie in a folder it indexes: its files are no documents.
  const fs::path own = fs::absolute(o.collection).lexically_normal();
  for (const std::string& arg : o.paths) {
    if (g_interrupted) break;
    fs::path root = fs::absolute(arg).lexically_normal();
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      std::string prefix = root.string();
      if (prefix.back() != '/') prefix += '/';
      // A link counts only when it leads to a file within the folder: a link out of it would add
      // any file of the system.
      std::string real_root = fs::canonical(root, ec).string() + "/";
      auto it =
          fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
      for (; !g_interrupted && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code same_ec;
        if (it->is_directory(same_ec) && fs::equivalent(it->path(), own, same_ec)) {
          it.disable_recursion_pending();
          continue;
        }
        if (!it->is_regular_file(ec)) continue;
        if (it->is_symlink(ec)) {
          std::error_code link_ec;
          std::string target = fs::canonical(it->path(), link_ec).string();
          if (link_ec || target.compare(0, real_root.size(), real_root) != 0) {
            std::printf("skipped: %s (a link to a file outside the folder)\n",
                        zr::EscapeForLine(it->path().string()).c_str());
            continue;
          }
        }
        AddFound(it->path(), &w, counters);
      }
      // Only a complete walk tells which files are gone.
      if (ec) {
        std::fprintf(stderr, "zrcoll: reading %s failed (%s); nothing below it is deleted\n",
                     root.c_str(), ec.message().c_str());
        w.ok = false;
      } else if (!g_interrupted) {
        w.folders.push_back(prefix);
      }
    } else if (fs::is_regular_file(root, ec)) {
      AddFound(root, &w, counters);
      w.file_roots.push_back(root.string());
    } else {
      std::fprintf(stderr, "zrcoll: %s is neither a file nor a folder\n", arg.c_str());
      w.ok = false;
    }
  }
  return w;
}

// True when the key lies below a walked folder or is a walked file argument.
bool Covered(const Walk& w, const std::string& key) {
  for (const std::string& prefix : w.folders) {
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) return true;
  }
  for (const std::string& file : w.file_roots) {
    if (key == file) return true;
  }
  return false;
}

// Brings the collection up to date with the files below the PATH arguments: files whose time
// and size equal the collection's Date and FileSize are left alone, new and changed files are
// submitted in batches, and documents of files gone from a completely walked folder are deleted
// (unless --no-delete); a renamed file is a delete and an add. SIGINT keeps what the engine has
// committed, and the next run completes the rest. The output keeps the line "submitted N
// documents in B batches, R rejected" that scripts read, then one line of the counts.
int Add(Engine& engine, const Options& o, Counters& counters) {
  // Each submit ends with the engine's workers waiting for its slowest document, so batches are
  // large; a stop still keeps what the engine committed (it commits every few seconds).
  constexpr int kBatch = 10000;
  std::unordered_map<std::string, Stamp> stamps;
  std::unordered_map<std::string, std::string> rejected_at;
  if (!ReadStamps(engine.collection(), &stamps, &rejected_at)) return 1;
  Walk walk = WalkPaths(o, counters);

  // Sort the walked files into new, changed and unchanged ones.
  std::unordered_set<std::string> new_keys;
  std::vector<const Found*> submit;  // new and changed files, in walk order
  long unchanged = 0;
  for (Found& f : walk.files) {
    // A file the engine rejected is read again only once it changed (its content or its time,
    // which also moves the change time) after the rejection: a file that times out in a reader
    // would otherwise cost that time at every run.
    auto rej = rejected_at.find(f.path.string());
    if (rej != rejected_at.end() &&
        IsoTime(std::max(f.st.st_mtime, f.st.st_ctime), true) < rej->second) {
      std::printf("rejected: %s (at %s UTC; unchanged since, not read again)\n",
                  zr::EscapeForLine(rej->first).c_str(), rej->second.c_str());
      ++counters.rejected;
      continue;
    }
    auto it = stamps.find(f.path.string());
    if (it == stamps.end()) {
      f.is_new = true;
      new_keys.insert(f.path.string());
    } else if (it->second.date == StoredDate(f.st.st_mtime) &&
               it->second.size == std::to_string(static_cast<long long>(f.st.st_size))) {
      ++unchanged;
      continue;
    }
    submit.push_back(&f);
  }
  counters.new_keys = &new_keys;
  const long walk_rejected = counters.rejected;  // line breaks, rejected before and unchanged

  // Documents of gone files go first, so that a renamed file is never found twice.
  std::vector<std::string> gone;
  if (!o.no_delete) {
    for (const auto& [key, stamp] : stamps) {
      if (walk.keys.count(key) == 0 && Covered(walk, key)) gone.push_back(key);
    }
  }
  bool stopped = false, failed = false;
  long deleted = 0;
  if (!gone.empty() && !g_interrupted) {
    std::vector<const char*> list;
    for (const std::string& key : gone) list.push_back(key.c_str());
    VdkError st = engine.Submit(VdkSubmit_DeleteKeys, list);
    stopped = st == VdkError_Stopped;
    failed = st != VdkSuccess && !stopped;
    if (st == VdkSuccess) deleted = static_cast<long>(gone.size());
  }

  long batches = 0, submitted = 0;
  for (size_t at = 0; at < submit.size() && !stopped && !failed; at += kBatch) {
    if (g_interrupted) {
      stopped = true;
      break;
    }
    std::string batch;
    FILE* f = NewBatch(&batch);
    if (f == nullptr) {
      std::fprintf(stderr, "zrcoll: cannot create a batch file in %s\n",
                   fs::temp_directory_path().c_str());
      failed = true;
      break;
    }
    size_t end = std::min(submit.size(), at + kBatch);
    for (size_t i = at; i < end; ++i) AppendBlock(f, submit[i]->path, submit[i]->st);
    bool written = std::fclose(f) == 0;
    VdkError st =
        written ? engine.Submit(VdkSubmit_InsertFile, {batch.c_str()}) : VdkError(VdkFail);
    unlink(batch.c_str());  // normally gone already: the engine consumes what it reads
    if (!written) std::fprintf(stderr, "zrcoll: cannot write the batch file %s\n", batch.c_str());
    ++batches;
    submitted += static_cast<long>(end - at);
    stopped = st == VdkError_Stopped;
    failed = st != VdkSuccess && !stopped;
  }
  stopped = stopped || g_interrupted;

  // Rejected documents count as neither added nor updated. The "submitted" line counts the
  // engine's rejections only, so that submitted minus rejected is what this run indexed.
  const long rejected_now = counters.rejected - walk_rejected;
  long added = 0, updated = 0;
  for (long i = 0; i < submitted; ++i) (submit[i]->is_new ? added : updated)++;
  added -= counters.rejected_new;
  updated -= rejected_now - counters.rejected_new;
  std::printf("submitted %ld documents in %ld batches, %ld rejected\n", submitted, batches,
              rejected_now);
  std::printf("added %ld, updated %ld, unchanged %ld, deleted %ld, rejected %ld\n", added, updated,
              unchanged, deleted, counters.rejected);
  if (stopped) {
    std::printf(
        "stopped: the counts include documents not yet committed; what was committed stays, and "
        "the next zrcoll add completes the rest\n");
  }
  return walk.ok && !stopped && !failed ? 0 : 1;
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
