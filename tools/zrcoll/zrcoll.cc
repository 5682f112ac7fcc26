// zrcoll: a command-line look into the engine's collections.
//
//   zrcoll create COLL --style DIR|NAME     create a collection from a style
//   zrcoll submit COLL --insert FILE        submit a batch file (consumed by the engine)
//   zrcoll submit COLL --delete FILE
//   zrcoll add COLL PATH...                 index files and folders (subfolders too)
//   zrcoll info COLL                        document count and fields
//   zrcoll explain COLL FILE                why a file is (not) found: whether the feeder walks
//                                           it (with --area DIR, --extensions "txt pdf",
//                                           --no-subdirs, --hidden as the collection's settings)
//                                           and what the collection holds of it
//   zrcoll search|doc|watch COLL...         queries (search_cmds.cc)
//
// Options before or after the command: --common DIR (shared resource folder; default the
// "common" folder beside the program folder), --locale NAME (default english), --quiet.
// Exit status: 0 success, 1 failure, 2 wrong usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "output.h"
#include "search_cmds.h"
#include "vdk/vdk.h"

namespace fs = std::filesystem;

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
};

struct Counters {
  bool quiet = false;
  long rejected = 0;
  int phase = 0;
  int last_report = -1;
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
    }
    c->rejected += ev->numKeys;
  } else if (ev->eventBits & VdkEvent_NoText) {
    for (uint16_t i = 0; i < ev->numKeys; ++i) {
      std::printf("no text: %s\n", zr::EscapeForLine(ev->keys[i]).c_str());
    }
  } else if (ev->eventBits & VdkEvent_Progress) {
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
  return 0;
}

std::string DefaultCommon() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    fs::path p = fs::path(exe).parent_path().parent_path() / "common";
    std::error_code ec;
    if (fs::is_directory(p / "style", ec)) return p.string();
  }
  return ZR_SOURCE_COMMON;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zrcoll create COLL --style DIR|NAME\n"
               "       zrcoll submit COLL --insert FILE | --delete FILE\n"
               "       zrcoll add COLL PATH...\n"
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
    if (coll_ != nullptr) VdkCollectionClose(coll_);
    if (session_ != nullptr) VdkSessionFree(session_);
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

  bool Submit(uint32_t op, const std::vector<const char*>& list) {
    VdkSubmitArgRec args{};
    args.size = sizeof args;
    args.version = VDK_VERSION;
    args.operation = op;
    args.count = static_cast<uint32_t>(list.size());
    args.list = list.data();
    args.reserved1 = 10;
    args.reserved2 = 11;
    VdkError st = VdkCollectionSubmit(coll_, &args);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: submit failed (status %d)\n", st);
      return false;
    }
    return true;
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

// Appends one insert block in the engine's batch format. Returns false for a path that cannot
// be written as a batch line.
bool AppendBlock(FILE* f, const fs::path& path, const struct stat& st) {
  std::string key = path.string();
  if (key.find('\n') != std::string::npos || key.find('\r') != std::string::npos) return false;
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::fprintf(f,
               "Date: %s\nFolder: %s\nFileExtension: %s\nDisplayName: %s\nVdkVgwKey: %s\n"
               "FileSize: %lld\n<<EOD>>\n",
               FileDate(st.st_mtime).c_str(), path.parent_path().string().c_str(), ext.c_str(),
               path.filename().string().c_str(), key.c_str(), static_cast<long long>(st.st_size));
  return true;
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

int Add(Engine& engine, const Options& o, Counters& counters) {
  constexpr int kBatch = 500;
  std::string batch;
  FILE* f = nullptr;
  int in_batch = 0;
  long total = 0, batches = 0;
  bool ok = true;
  auto flush = [&] {
    if (f == nullptr) return true;
    std::fclose(f);
    f = nullptr;
    in_batch = 0;
    ++batches;
    bool submitted = engine.Submit(VdkSubmit_InsertFile, {batch.c_str()});
    unlink(batch.c_str());  // normally gone already: the engine consumes what it reads
    return submitted;
  };
  auto add_file = [&](const fs::path& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (f == nullptr) f = NewBatch(&batch);
    if (f == nullptr) {
      std::fprintf(stderr, "zrcoll: cannot create a batch file in %s\n",
                   fs::temp_directory_path().c_str());
      ok = false;
      return;
    }
    if (!AppendBlock(f, fs::absolute(p), st)) {
      std::printf("rejected: %s (a line break in the name cannot be a document key)\n",
                  zr::EscapeForLine(p.string()).c_str());
      ++counters.rejected;
      return;
    }
    ++total;
    if (++in_batch >= kBatch && !flush()) ok = false;
  };
  for (const std::string& root : o.paths) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) {
      // A link counts only when it leads to a file within the folder: a link out of it would add
      // any file of the system.
      std::string real_root = fs::canonical(root, ec).string() + "/";
      for (auto it = fs::recursive_directory_iterator(
               root, fs::directory_options::skip_permission_denied, ec);
           ok && !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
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
        add_file(it->path());
      }
    } else if (fs::is_regular_file(root, ec)) {
      add_file(root);
    } else {
      std::fprintf(stderr, "zrcoll: %s is neither a file nor a folder\n", root.c_str());
      ok = false;
    }
    if (!ok) break;
  }
  if (ok && !flush()) ok = false;
  if (f != nullptr) {
    std::fclose(f);
    unlink(batch.c_str());
  }
  std::printf("submitted %ld documents in %ld batches, %ld rejected\n", total, batches,
              counters.rejected);
  return ok ? 0 : 1;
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
  VdkCollectionInfoFree(info);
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
  VdkDocReportFree(r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    if (!engine.Submit(insert ? VdkSubmit_InsertFile : VdkSubmit_DeleteFile, {file.c_str()})) {
      return 1;
    }
    std::printf("submitted %s, %ld rejected\n", file.c_str(), counters.rejected);
    return 0;
  }
  if (o.command == "add") {
    if (o.paths.empty()) return Usage();
    if (!engine.Open(o.collection, VdkAccess_ReadWrite, nullptr, &counters)) return 1;
    return Add(engine, o, counters);
  }
  return Usage();
}
