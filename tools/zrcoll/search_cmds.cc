// SPDX-License-Identifier: GPL-3.0-or-later
// zrcoll search, doc and watch: query collections from the command line.
//
//   zrcoll search COLL... [--query Q] [--freetext] [--case] [--source-query Q] [--sort S]
//                 [--min-score N] [--keys K1,K2] [--fields F1,F2] [--offset N] [--count N]
//       prints "retrieved N", then one line per hit: the fields' values separated by tabs
//   zrcoll doc COLL... --query Q --rank N [--mode 0|1|8]
//       prints the hit's document stream, matched words between "{hl_on}" and "{hl_of}"
//   zrcoll watch COLL... --query Q [--seconds N]
//       prints the keys of the documents of each notification as they arrive (until
//       interrupted, or for N seconds)
//
// Shared options: --common DIR, --locale NAME. Collections are opened read only; a
// "tcp://host:port" collection is a database served by xapian-tcpsrv.
#include "search_cmds.h"
#include "output.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace zr {

namespace fs = std::filesystem;

namespace {

// Turns the command line into engine calls and writes the results to standard output, with errors
// on standard error. Parse fills a SearchArgs, and RunSearchCommand checks it and hands it to a
// Runner, which owns the engine handles. Start must succeed before Search, and Search before
// PrintHits or PrintDoc, because each step uses the handles the one before it stored. A watch
// prints through OnNotify instead, while RunSearchCommand keeps giving the session work until a
// signal or the time limit sets the end.
struct SearchArgs {
  std::string command;
  std::vector<std::string> collections;
  std::string common, locale = "english";
  std::string query, source_query, sort;
  bool has_query = false, freetext = false, case_sensitive = false, help = false;
  int min_score = 0;
  std::vector<std::string> keys;
  std::vector<std::string> fields = {"Score", "VdkVgwKey", "Title"};
  // A negative seconds means no time limit. ToLong refuses negative numbers, so only leaving out
  // --seconds gives that.
  long offset = 0, count = 20, rank = 0, mode = 1, seconds = -1;
};

// Cuts at each comma and drops empty pieces, so "a,,b" gives a and b, and an empty string gives an
// empty list.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  // For "K1,K2" the first pass takes "K1" and moves i to 3. The second finds no comma, takes "K2"
  // and moves i to 6, past the size of 5, which ends the loop.
  while (i <= s.size()) {
    size_t c = s.find(',', i);
    if (c == std::string::npos) c = s.size();
    if (c > i) out.push_back(s.substr(i, c - i));
    i = c + 1;
  }
  return out;
}

// Accepts a whole decimal number of zero or more: "12" passes, "12x" and "-5" do not. *out is
// written only on success. A number too large for long is accepted as LONG_MAX, the value strtol
// gives then.
bool ToLong(const std::string& s, long* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // An empty string needs its own test, since strtol leaves end on the terminating zero there, as
  // it does after a complete number.
  if (s.empty() || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

constexpr char kUsage[] =
    "usage: zrcoll search COLL... [--query Q] [--freetext] [--case] [--source-query Q]\n"
    "                     [--sort S] [--min-score N] [--keys K1,K2] [--fields F1,F2]\n"
    "                     [--offset N] [--count N]\n"
    "       zrcoll doc COLL... --query Q --rank N [--mode 0|1|8]\n"
    "       zrcoll watch COLL... --query Q [--seconds N]\n"
    "options: --common DIR, --locale NAME\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Options and plain words may come in any order. The first plain word becomes the command and the
// others the collections, so at least two are needed. On false, *a may be partly filled and the
// caller prints the usage.
bool Parse(int argc, char** argv, SearchArgs* a) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    std::string v;
    // Takes the next argument as the option's value, even one that starts with "--". It moves the
    // loop's own i, so the value is not read again as a word.
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    long n = 0;
    if (o == "--common") {
      if (!value()) return false;
      a->common = v;
    } else if (o == "--locale") {
      if (!value()) return false;
      a->locale = v;
    } else if (o == "--query") {
      if (!value()) return false;
      a->query = v;
      a->has_query = true;
    } else if (o == "--source-query") {
      if (!value()) return false;
      a->source_query = v;
    } else if (o == "--sort") {
      if (!value()) return false;
      a->sort = v;
    } else if (o == "--freetext") {
      a->freetext = true;
    } else if (o == "--case") {
      a->case_sensitive = true;
    } else if (o == "--keys") {
      if (!value()) return false;
      a->keys = SplitCommas(v);
    } else if (o == "--fields") {
      if (!value()) return false;
      a->fields = SplitCommas(v);
    } else if (o == "--min-score" || o == "--offset" || o == "--count" || o == "--rank" ||
               o == "--mode" || o == "--seconds") {
      if (!value() || !ToLong(v, &n)) return false;
      // Capped before the cast, so that a large number cannot be cut off in the narrowing to int:
      // 250 becomes 100.
      if (o == "--min-score") a->min_score = static_cast<int>(std::min(n, 100L));
      if (o == "--offset") a->offset = n;
      if (o == "--count") a->count = n;
      if (o == "--rank") a->rank = n;
      if (o == "--mode") a->mode = n;
      if (o == "--seconds") a->seconds = n;
    } else if (o == "--help") {
      a->help = true;
      // Parsing ends here with command and collections still empty, so the caller must look at
      // help before anything else.
      return true;
    } else if (o == "--") {
      // Everything after a bare "--" is a plain word, which allows a collection name that starts
      // with "--".
      for (++i; i < argc; ++i) words.push_back(argv[i]);
    } else if (o.size() > 1 && o[0] == '-' && o[1] == '-') {
      std::fprintf(stderr, "zrcoll: unknown option %s\n", o.c_str());
      return false;
    } else {
      words.push_back(o);
    }
  }
  if (words.size() < 2) return false;
  a->command = words[0];
  a->collections.assign(words.begin() + 1, words.end());
  return true;
}

// Engine messages go to standard error, so they never mix with the hits or keys on standard
// output. Start's mask asks for the fatal and error levels.
int16_t OnMessage(void*, const VdkMessageRec* m) {
  std::fprintf(stderr, "zrcoll: %s\n", m->text);
  return 0;
}

// Set by the signal handler and read by the watch loop. The handler does nothing else, so the
// cleanup runs in normal code after the loop has ended.
std::atomic<bool> stop_watch{false};
void OnSignal(int) { stop_watch = true; }

struct WatchState {
  VdkSession session = nullptr;
};

// Receives document ids, which VdkDocMap turns into keys. The context is the WatchState given to
// Search, and its session must be set before that call.
int16_t OnNotify(void* context, const VdkNotifyRec* n) {
  auto* w = static_cast<WatchState*>(context);
  for (uint32_t i = 0; i < n->count; ++i) {
    VdkDocMapArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.docId = n->docIds[i];
    VdkDocMapRec* map = nullptr;
    // A document whose key cannot be looked up is left out, and the rest of the notification is
    // still printed.
    if (VdkDocMap(w->session, &a, &map) != VdkSuccess) continue;
    std::printf("%s\n", zr::EscapeForLine(map->key).c_str());
    (void)VdkDocMapFree(map);
  }
  // Output to a file or pipe is buffered in blocks. Without the flush a reader would see the keys
  // much later than they arrive.
  std::fflush(stdout);
  return 0;
}

// Owns the session, the opened collections, the parser and the search of one command, and releases
// them on every way out of RunSearchCommand.
class Runner {
 public:
  // Releases in the reverse order of creation: the search before the parser it may use, and the
  // session last, since the others were made from it. The null tests cover a Start or Search that
  // ended early.
  ~Runner() {
    if (search_ != nullptr) (void)VdkSearchFree(search_);
    if (parser_ != nullptr) (void)VdkParserFree(parser_);
    for (VdkCollection c : colls_) (void)VdkCollectionClose(c);
    if (session_ != nullptr) (void)VdkSessionFree(session_);
  }

  bool Start(const SearchArgs& a) {
    VdkSessionNewArgRec s{};
    s.size = sizeof s;
    s.version = VDK_VERSION;
    s.common = a.common.c_str();
    s.locale = a.locale.c_str();
    s.charmap = "utf8";
    s.dateInput = "YMD";
    s.datePicture = "${yyyy}-${mm}-${dd}";
    s.messageCallback = OnMessage;
    s.messageMask = VdkLevel_Fatal | VdkLevel_Error;
    s.further = 21;
    VdkError st = VdkSessionNew(&session_, &s);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: cannot start the engine (status %d)\n", st);
      return false;
    }
    for (const std::string& path : a.collections) {
      VdkCollectionOpenArgRec o{};
      o.size = sizeof o;
      o.version = VDK_VERSION;
      o.path = path.c_str();
      o.accessMode = VdkAccess_ReadOnly;
      VdkCollection c = nullptr;
      st = VdkCollectionOpen(session_, &c, &o);
      if (st != VdkSuccess) {
        std::fprintf(stderr, "zrcoll: cannot open collection %s (status %d)\n", path.c_str(), st);
        return false;
      }
      // Stored only once it is open, so after a failure on a later path the destructor closes
      // exactly those that were opened.
      colls_.push_back(c);
    }
    return true;
  }

  // Call it once per Runner, after Start: a second call would overwrite search_ and parser_
  // without freeing them. The notify callback and context are null except for watch.
  bool Search(const SearchArgs& a, VdkNotifyCallback notify, void* context) {
    std::vector<const char*> keys;
    // These pointers refer to the strings in a.keys, and the list itself lasts until this method
    // returns, after VdkSearchNew.
    for (const auto& k : a.keys) keys.push_back(k.c_str());
    VdkSearchNewArgRec s{};
    s.size = sizeof s;
    s.version = VDK_VERSION;
    // has_query tells a missing --query, passed as null, from an empty one. The search command may
    // run without a query, for example with --keys alone.
    s.query = a.has_query ? a.query.c_str() : nullptr;
    s.sourceQuery = a.source_query.empty() ? nullptr : a.source_query.c_str();
    s.queryParser = a.freetext ? VdkParser_FreeText : VdkParser_Default;
    s.reserved1 = -1;
    s.sortSpec = a.sort.empty() ? nullptr : a.sort.c_str();
    s.notify = notify;
    s.notifyContext = context;
    s.numCollections = static_cast<uint16_t>(colls_.size());
    s.collections = colls_.data();
    s.numKeys = static_cast<uint16_t>(keys.size());
    s.keys = keys.data();
    s.keyKind = keys.empty() ? 0 : 1;
    s.reserved5 = keys.empty() ? 0 : 11;
    s.minScore = a.min_score;
    // The parser made here replaces the choice between free text and default above, so --case
    // takes precedence over --freetext. It is kept in parser_ because the search is given its
    // handle.
    if (a.case_sensitive) {
      VdkParserArgRec p{};
      p.size = sizeof p;
      p.version = VDK_VERSION;
      p.reserved1 = -1;
      p.operatorText = "<WORD>";
      p.reserved2 = 11;
      if (VdkParserNew(session_, &p, &parser_) == VdkSuccess) {
        s.queryParser = reinterpret_cast<intptr_t>(parser_);
      }
    }
    VdkError st = VdkSearchNew(session_, &s, &search_);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: the search failed (status %d)\n", st);
      return false;
    }
    return true;
  }

  // The number of hits of the whole search, whatever --offset and --count say, or 0 when the
  // engine cannot tell.
  uint32_t Retrieved() {
    VdkSearchInfoArgRec a{sizeof(VdkSearchInfoArgRec), VDK_VERSION, 11};
    VdkSearchInfoRec* info = nullptr;
    if (VdkSearchGetInfo(search_, &a, &info) != VdkSuccess) return 0;
    uint32_t n = info->retrieved;
    (void)VdkSearchInfoFree(info);
    return n;
  }

  // The count line comes first, so it is already written when reading the hits fails. With 2 hits,
  // --offset 1 and --count 5 print "retrieved 2" and one line.
  int PrintHits(const SearchArgs& a) {
    std::printf("retrieved %u\n", Retrieved());
    std::vector<const char*> names;
    for (const auto& f : a.fields) names.push_back(f.c_str());
    VdkReadBatchArgRec r{};
    r.size = sizeof r;
    r.version = VDK_VERSION;
    r.search = search_;
    // The engine's fields are 32 bits wide, so larger numbers are held at the maximum instead of
    // wrapping round to a small one.
    r.first = static_cast<uint32_t>(std::min(a.offset, 0xFFFFFFFFL));
    r.count = static_cast<uint32_t>(std::min(a.count, 0xFFFFFFFFL));
    r.numFields = static_cast<uint16_t>(names.size());
    r.fieldNames = names.data();
    VdkDocBatchRec* b = nullptr;
    VdkError st = VdkDocReadBatch(session_, &r, &b);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: reading the hits failed (status %d)\n", st);
      return 1;
    }
    for (uint32_t i = 0; i < b->numRows; ++i) {
      for (uint16_t j = 0; j < b->numFields; ++j) {
        // The values lie row after row in one array: with 3 fields, row 2, column 1 is element 7.
        // A null value prints as an empty column, which keeps the later columns in place.
        const char* value = b->values[i * b->numFields + j];
        std::printf("%s%s", j > 0 ? "\t" : "",
                    zr::EscapeForLine(value != nullptr ? value : "").c_str());
      }
      std::printf("\n");
    }
    (void)VdkDocBatchFree(b);
    return 0;
  }

  // Copies the stream chunk by chunk until an end item or an empty chunk. The text is written as
  // it comes, without the escaping that hits get, so line breaks in the document stay.
  int PrintDoc(const SearchArgs& a) {
    VdkStreamNewArgRec n{};
    n.size = sizeof n;
    n.version = VDK_VERSION;
    n.mode = static_cast<int32_t>(a.mode);
    n.search = search_;
    n.position = static_cast<uint32_t>(std::min(a.rank, 0xFFFFFFFFL));
    n.reserved = a.mode == 1 ? 11 : 0;
    VdkDocStream stream = nullptr;
    VdkError st = VdkDocStreamNew(session_, &n, &stream);
    if (st != VdkSuccess) {
      std::fprintf(stderr, "zrcoll: cannot open the document of rank %ld (status %d)\n", a.rank,
                   st);
      return 1;
    }
    bool ended = false;
    int result = 0;
    while (!ended) {
      VdkStreamReadArgRec r{sizeof(VdkStreamReadArgRec), VDK_VERSION};
      VdkStreamChunkRec* chunk = nullptr;
      st = VdkDocStreamRead(stream, &r, &chunk);
      if (st != VdkSuccess) {
        std::fprintf(stderr, "zrcoll: reading the document failed (status %d)\n", st);
        result = 1;
        break;
      }
      if (chunk->numItems == 0) ended = true;
      for (uint32_t i = 0; i < chunk->numItems; ++i) {
        const VdkStreamItemRec* it = chunk->items[i];
        if (it->kind == VdkItem_Text) {
          std::fputs(it->text, stdout);
        } else if (it->kind == VdkItem_Block) {
          // A block is written by its length, so zero bytes inside it do not cut it short.
          std::fwrite(it->text, 1, it->length, stdout);
        } else if (it->kind == VdkItem_Hit) {
          std::printf("{hl_on}%s{hl_of}", it->text);
        } else if (it->kind == VdkItem_End) {
          ended = true;
        }
      }
      (void)VdkDocStreamChunkFree(chunk);
    }
    (void)VdkDocStreamFree(stream);
    return result;
  }

  VdkSession session() const { return session_; }

 private:
  VdkSession session_ = nullptr;
  VdkParser parser_ = nullptr;
  VdkSearch search_ = nullptr;
  std::vector<VdkCollection> colls_;
};

}  // namespace

// Finds the first plain word. The values of --common and --locale are stepped over, so "--common
// DIR search" is judged by "search" and not by DIR.
bool IsSearchCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--common" || w == "--locale") {
      ++i;
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && w[1] == '-') continue;
    return w == "search" || w == "doc" || w == "watch";
  }
  return false;
}

int RunSearchCommand(int argc, char** argv, const std::string& default_common) {
  SearchArgs a;
  if (!Parse(argc, argv, &a)) return Usage();
  if (a.help) {
    // "zrcoll search --help", as zrcoll's own usage points to it.
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (a.common.empty()) a.common = default_common;
  if ((a.command == "doc" || a.command == "watch") && !a.has_query) return Usage();
  if (a.command == "doc" && a.mode != 0 && a.mode != 1 && a.mode != 8) return Usage();
  // Declared after a, so it is destroyed first, while the strings it passed to the engine by
  // pointer still exist.
  Runner r;
  if (!r.Start(a)) return 1;
  if (a.command == "search") {
    if (!r.Search(a, nullptr, nullptr)) return 1;
    return r.PrintHits(a);
  }
  if (a.command == "doc") {
    if (!r.Search(a, nullptr, nullptr)) return 1;
    return r.PrintDoc(a);
  }
  WatchState w;
  w.session = r.session();
  if (!r.Search(a, OnNotify, &w)) return 1;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Printed once the search and the signal handlers are in place, so a caller can wait for this
  // line before it adds documents.
  std::printf("watching\n");
  std::fflush(stdout);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds);
  // Without a limit, seconds is -1 and until lies in the past, but the first test keeps the clock
  // from being asked. With --seconds 0 the loop never runs.
  while (!stop_watch && (a.seconds < 0 || std::chrono::steady_clock::now() < until)) {
    VdkError st = VdkSessionWork(r.session());
    // Status 1 keeps the loop going just as success does. Any other status ends the watch with
    // exit code 1.
    if (st != VdkSuccess && st != 1) {
      std::fprintf(stderr, "zrcoll: the work step failed (status %d)\n", st);
      return 1;
    }
  }
  return 0;
}

}  // namespace zr
