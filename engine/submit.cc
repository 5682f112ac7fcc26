// SPDX-License-Identifier: GPL-3.0-or-later
// Bulk submit: batch files and key lists become documents of the collection. Batch files are
// read by ParseBatch of vdk/batch_file.h, where the format is described beside the BatchWriter
// the engine's callers write them with.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "filter_chain.h"
#include "internal.h"
#include "live.h"
#include "query_parser.h"
#include "readers.h"
#include "schema.h"
#include "vdk/batch_file.h"
#include "vdk/vdk_gateway.h"

namespace zr::engine {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

using DocInput = zr::BatchBlock;

struct DocOutput {
  bool ok = false;
  std::string why;   // rejected: the reason
  std::string note;  // indexed without text: why (slot kSlotNote)
  size_t text_bytes = 0;
  Xapian::Document doc;
};

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

const std::string* FindField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds C<Word> for every word of text that holds a capital letter, as written. Words in lower
// case get no C term: a document holds a word exactly in lower case when the wdf of the
// lower-case term exceeds the summed wdf of its C variants (see schema.h).
void AddCaseTerms(Xapian::Document& doc, const std::string& text) {
  Xapian::Utf8Iterator it(text), end;
  std::string word;
  bool capital = false;
  auto flush = [&] {
    if (capital && word.size() <= 64) doc.add_term("C" + word, 1);
    word.clear();
    capital = false;
  };
  for (; it != end; ++it) {
    unsigned ch = *it;
    if (Xapian::Unicode::is_wordchar(ch)) {
      if (Xapian::Unicode::tolower(ch) != ch) capital = true;
      Xapian::Unicode::append_utf8(word, ch);
    } else {
      flush();
    }
  }
  flush();
}

// Whether text holds a character Xapian's term generator joins words with: ' or its typographic
// forms U+2019 and U+201B.
bool HasApostrophe(std::string_view text) {
  return text.find('\'') != std::string_view::npos ||
         text.find("\xE2\x80\x99") != std::string_view::npos ||
         text.find("\xE2\x80\x9B") != std::string_view::npos;
}

// Xapian keeps a word joined by an apostrophe as one term ("l'utilisateur", "bigendian'ing").
// Its further words (query::ApostropheParts) are added at the same positions, each with its
// stem as the indexer gives it (none for a part that is its own stem), so that "utilisateur"
// finds the document and phrases over the parts match too. Terms of the text and of text fields
// (X<FIELD>:) are covered; keys, keywords and case terms are not.
void AddApostropheParts(Xapian::Document& doc, const Xapian::Stem* stem) {
  struct Extra {
    std::string prefix, word;
    std::vector<Xapian::termpos> positions;
  };
  std::vector<Extra> extras;
  for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
    const std::string term = *t;
    if (term.find('\'') == std::string::npos) continue;
    size_t start = 0;
    if (term[0] >= 'A' && term[0] <= 'Z') {
      size_t colon = term.find(':');
      if (term[0] != 'X' || colon == std::string::npos) continue;
      start = colon + 1;
    }
    Extra e{term.substr(0, start), term.substr(start), {}};
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) e.positions.push_back(*p);
    if (!e.positions.empty()) extras.push_back(std::move(e));
  }
  for (const Extra& e : extras) {
    for (const std::string& part : query::ApostropheParts(e.word)) {
      for (Xapian::termpos p : e.positions) doc.add_posting(e.prefix + part, p);
      std::string s = stem != nullptr ? (*stem)(part) : std::string();
      if (!s.empty()) {
        doc.add_term("Z" + e.prefix + s, static_cast<Xapian::termcount>(e.positions.size()));
      }
    }
  }
}

// The cores this process may run on: confined to some of the machine's cores (taskset, a
// cpuset), it starts no more workers than it has.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

class Indexer {
 public:
  Indexer(const MainState& main, const Style& style) : main_(main), style_(style) {
    if (!main.stemmer.empty()) {
      stem_ = IndexStemmer(main.stemmer);
      termgen_.set_stemmer(stem_);
      termgen_.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
    }
    termgen_.set_max_word_length(64);
  }

  // Reads a file document (or runs the style's filters on it) and builds its index entry.
  DocOutput FromFile(const DocInput& in) {
    DocOutput out;
    if (in.key.empty()) {
      out.why = "no document key";
      return out;
    }
    const std::string* ext_field = FindField(in.fields, "FileExtension");
    std::string ext = ext_field != nullptr ? Lower(*ext_field) : ExtensionOf(in.key);
    std::vector<const FilterDef*> filters;
    for (const FilterDef& f : style_.filters) {
      if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end() ||
          std::find(f.extensions.begin(), f.extensions.end(), "*") != f.extensions.end()) {
        filters.push_back(&f);
      }
    }
    Extracted x;
    ReadStatus st = ReadStatus::kOk;
    bool took = false;
    if (!filters.empty()) st = RunFilters(filters, in.key, &x, &took, &out.why);
    if (st == ReadStatus::kOk && !took) {
      st = ReadDocument(in.key, ext, DefaultLimits(), &x, &out.why);
    }
    if (st != ReadStatus::kOk) return out;
    if (x.title.empty()) {
      const std::string* name = FindField(in.fields, "DisplayName");
      x.title = name != nullptr ? *name : BaseName(in.key);
    }
    // A reader that gives no text is not a silent success: the document is indexed by its
    // fields and name (so it stays findable) and reported.
    if (Blank(x.text)) {
      x.text.clear();
      struct stat st_buf;
      bool empty_file = stat(in.key.c_str(), &st_buf) == 0 && st_buf.st_size == 0;
      out.note = std::string(empty_file ? "empty file: " : "") +
                 "no text extracted (reader: " + (x.format.empty() ? "unknown" : x.format) + ")";
    }
    out.doc = Build(in, x, in.key);
    out.text_bytes = x.text.size();
    if (!out.note.empty()) out.doc.add_value(kSlotNote, out.note);
    out.ok = true;
    return out;
  }

  Xapian::Document Build(const DocInput& in, const Extracted& x, const std::string& source) {
    Xapian::Document doc;
    termgen_.set_document(doc);
    termgen_.index_text(x.text);
    AddCaseTerms(doc, x.text);
    // Only a text with an apostrophe can give terms with parts (a walk over all terms spared).
    bool apostrophe = HasApostrophe(x.text);
    auto index_field = [&](const std::string& name, const std::string& value) {
      apostrophe = apostrophe || HasApostrophe(value);
      termgen_.increase_termpos();
      termgen_.index_text(value, 1, FieldPrefix('X', name));
      termgen_.increase_termpos();
      termgen_.index_text(value);  // the words of titles and authors are found by plain search
      AddCaseTerms(doc, value);
    };
    doc.add_boolean_term(KeyTerm(in.key));
    doc.add_value(kSlotKey, in.key);
    std::string title = x.title, author = x.author, date = x.date, src = source;
    for (const auto& [field, from] : style_.maps) {
      const std::string* v = FindField(in.fields, from);
      if (v == nullptr) continue;
      if (field == "Title") title = *v;
      if (field == "Author") author = *v;
      if (field == "Date") date = *v;
      if (field == "Source") src = *v;
    }
    if (const std::string* d = FindField(in.fields, "Date")) date = *d;
    if (!title.empty()) {
      doc.add_value(kSlotTitle, title);
      index_field("Title", title);
    }
    if (!author.empty()) {
      doc.add_value(kSlotAuthor, author);
      index_field("Author", author);
    }
    std::string iso = NormaliseDate(date, main_.date_input);
    if (!iso.empty()) doc.add_value(kSlotDate, iso);
    doc.add_value(kSlotSize, Xapian::sortable_serialise(static_cast<double>(x.text.size())));
    doc.add_value(kSlotSource, src);
    if (!x.page_starts.empty()) {
      std::string starts;
      for (size_t s : x.page_starts) {
        if (!starts.empty()) starts += ',';
        starts += std::to_string(s);
      }
      doc.add_value(kSlotPageStarts, starts);
    }
    doc.add_value(kSlotFormat, x.format);
    doc.add_value(kSlotIndexed, NowIso());
    for (const auto& [name, value] : in.fields) {
      const FieldDef* def = style_.Find(name);
      if (def == nullptr || def->slot < kFirstStyleSlot) continue;
      switch (def->kind) {
        case FieldKind::kText:
          doc.add_value(def->slot, value);
          termgen_.increase_termpos();
          termgen_.index_text(value, 1, FieldPrefix('X', name));
          apostrophe = apostrophe || HasApostrophe(value);
          break;
        case FieldKind::kKeyword: {
          doc.add_value(def->slot, value);
          std::string term = FieldPrefix('K', name) + Lower(value);
          if (term.size() <= 240) doc.add_boolean_term(term);
          break;
        }
        case FieldKind::kDate: {
          std::string v = NormaliseDate(value, main_.date_input);
          doc.add_value(def->slot, v.empty() ? value : v);
          break;
        }
        case FieldKind::kNumber:
          doc.add_value(def->slot, Xapian::sortable_serialise(std::strtod(value.c_str(), nullptr)));
          break;
        default:
          break;
      }
    }
    if (apostrophe) AddApostropheParts(doc, main_.stemmer.empty() ? nullptr : &stem_);
    doc.set_data(CompressText(x.text));
    // The term generator holds a reference to the document, and Xapian's reference counts are
    // not atomic: it lets go here, before the document goes to the writing thread.
    termgen_.set_document(Xapian::Document());
    return doc;
  }

 private:
  const MainState& main_;
  const Style& style_;
  Xapian::Stem stem_;
  Xapian::TermGenerator termgen_;
};

// Reads one document through a gateway driver: its text fields with the table entries, its
// text with the stream entries.
DocOutput FromGateway(const VdkGatewayRegistration& gw, Indexer& indexer, const DocInput& in) {
  DocOutput out;
  void* ctx = gw.context;
  void* handle = nullptr;
  void* table = nullptr;
  VdkGwTableInfo* info = nullptr;
  if (gw.handle != nullptr) gw.handle(ctx, &handle);
  if (gw.tableHandle != nullptr) gw.tableHandle(ctx, handle, &table);
  DocInput doc_in = in;
  std::vector<const char*> names;
  int16_t rc = gw.tableGetInfo != nullptr ? gw.tableGetInfo(ctx, handle, table, &info) : 0;
  if (rc != 0 || info == nullptr) {
    out.why = "the gateway gave no table information (status " + std::to_string(rc) + ")";
  } else {
    for (uint16_t i = 0; i < info->numFields; ++i) {
      if (info->fields[i] != nullptr && info->fields[i]->kind == 1 &&
          info->fields[i]->name != nullptr) {
        names.push_back(info->fields[i]->name);
      }
    }
    const char* keys[] = {in.key.c_str()};
    VdkGwReadRequest req{};
    req.size = sizeof req;
    req.version = VDK_VERSION;
    req.numKeys = 1;
    req.keys = keys;
    req.numFieldNames = static_cast<uint16_t>(names.size());
    req.fieldNames = names.data();
    void* record = nullptr;
    VdkGwRow* row = nullptr;
    rc = names.empty() ? 0 : gw.tableRead(ctx, &record, &req, &row);
    if (rc != 0) {
      out.why = "the gateway could not read the fields (status " + std::to_string(rc) + ")";
    } else {
      if (row != nullptr && row->values != nullptr) {
        for (size_t i = 0; i < names.size(); ++i) {
          if (row->values[i] != nullptr) doc_in.fields.emplace_back(names[i], row->values[i]);
        }
      }
      if (gw.rowRelease != nullptr && !names.empty()) gw.rowRelease(ctx, &record, row);
      Extracted x;
      VdkGwStreamRequest sreq{};
      sreq.size = sizeof sreq;
      sreq.version = VDK_VERSION;
      sreq.fieldName = "DOC";
      sreq.key = in.key.c_str();
      void* stream = nullptr;
      rc = gw.streamNew(ctx, table, &stream, &sreq);
      if (rc != 0) {
        out.why = "the gateway could not open the text (status " + std::to_string(rc) + ")";
      } else {
        bool ended = false;
        for (int reads = 0; reads < 100000 && !ended && rc == 0; ++reads) {
          VdkGwReadResult* res = nullptr;
          rc = gw.streamRead(ctx, stream, &res);
          if (rc != 0 || res == nullptr) break;
          bool any = false;
          for (uint32_t c = 0; c < res->numChunks; ++c) {
            const VdkGwChunk& chunk = res->chunks[c];
            if (chunk.kind == VdkGwChunk_End) {
              ended = true;
              break;
            }
            if (chunk.kind == VdkGwChunk_Text && chunk.text != nullptr) {
              x.text.append(chunk.text, chunk.length);
              any = true;
            }
          }
          if (!any) ended = true;
          if (x.text.size() > (64u << 20)) {
            rc = -1;
            out.why = "text exceeds the limit";
          }
        }
        if (gw.streamRelease != nullptr) gw.streamRelease(ctx, stream);
        if (rc != 0 && out.why.empty()) {
          out.why = "the gateway could not read the text (status " + std::to_string(rc) + ")";
        }
        if (rc == 0) {
          if (!IsUtf8(x.text)) x.text = ToUtf8(x.text, "");
          x.format = "gateway";
          out.doc = indexer.Build(doc_in, x, in.key);
          out.text_bytes = x.text.size();
          out.ok = true;
        }
      }
    }
  }
  if (info != nullptr && gw.tableInfoRelease != nullptr) gw.tableInfoRelease(ctx, table, info);
  if (table != nullptr && gw.tableRelease != nullptr) gw.tableRelease(ctx, table);
  return out;
}

// Commits of a long submit. Each commit flushes and syncs the index, so they come by time, not
// by document: every kCommitSeconds, or sooner when the text indexed since the last commit
// reaches kCommitTextBytes (Xapian holds the uncommitted postings in memory, roughly in
// proportion to that text, about ten times its size). ZR_COMMIT_SECONDS in the
// environment sets the interval (0: after every document).
constexpr double kCommitSeconds = 10;
constexpr size_t kCommitTextBytes = 3u << 20;

double CommitSeconds() {
  const char* v = std::getenv("ZR_COMMIT_SECONDS");
  if (v == nullptr || *v == '\0') return kCommitSeconds;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  return *end == '\0' && s >= 0 ? s : kCommitSeconds;
}

// Documents read and not yet written: at most kQueueDocs, and no more once their text reaches
// kQueueTextBytes (see ReadAhead). They pile up while the writer commits; short documents come
// fast, hence the count, and the text bound keeps the memory they hold small.
constexpr size_t kQueueDocs = 1024;
constexpr size_t kQueueTextBytes = 4u << 20;

// Where a submit's threads wait, for tuning: with ZR_SUBMIT_STATS=1 in the environment each
// insert prints one line to stderr at its end. Off, it costs one clock read per wait.
struct SubmitStats {
  using Clock = std::chrono::steady_clock;
  bool on = false;
  Clock::time_point start = Clock::now();
  double room_wait = 0;  // workers waiting for room in the read-ahead, summed over workers
  double drain = 0;      // workers idle at the end: from a worker's last document to the last one's
  double writer_wait = 0;  // the writer waiting for a document to write
  double commit = 0;       // the writer committing
  size_t commits = 0;
  size_t peak_queue_docs = 0, peak_queue_bytes = 0;

  static double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
  void Print(size_t docs, unsigned threads) const {
    if (!on) return;
    std::fprintf(stderr,
                 "submit stats: %zu documents, %u workers, %.2f s; workers waiting for room "
                 "%.2f s, drain %.2f s; writer waiting %.2f s, committing %.2f s in %zu commits; "
                 "read-ahead peak %zu documents, %.1f MB of text\n",
                 docs, threads, Since(start), room_wait, drain, writer_wait, commit, commits,
                 peak_queue_docs, static_cast<double>(peak_queue_bytes) / (1 << 20));
  }
};

bool SubmitStatsOn() {
  const char* v = std::getenv("ZR_SUBMIT_STATS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Documents read on worker threads (one per core) and handed to the writing thread in the order
// they complete, so that a long document holds up neither the writer nor the other workers.
// Documents read and not yet released by the writer are bounded by kQueueDocs and
// kQueueTextBytes; the writer releases each one it writes or sets aside (a document waiting for
// an earlier one with its key), so the bound never blocks the submit. With no worker threads the
// writer reads each document itself, in the order of submission.
class ReadAhead {
 public:
  using ReadFn = std::function<DocOutput(Indexer&, const DocInput&)>;

  ReadAhead(const std::vector<DocInput>& docs, unsigned threads, const MainState& main,
            const Style& style, ReadFn read, SubmitStats* stats)
      : docs_(docs),
        read_(std::move(read)),
        stats_(stats),
        inline_indexer_(main, style),
        worker_end_(threads) {
    for (unsigned t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t, &main, &style] { Work(t, main, style); });
    }
  }
  ~ReadAhead() { Stop(); }

  // The next completed document: its index and output; false when none is left.
  bool Next(size_t* index, DocOutput* out) {
    if (workers_.empty()) {
      if (inline_next_ >= docs_.size()) return false;
      *index = inline_next_++;
      *out = read_(inline_indexer_, docs_[*index]);
      return true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (taken_ == docs_.size()) return false;
    auto t0 = SubmitStats::Clock::now();
    ready_cv_.wait(lock, [&] { return !ready_.empty(); });
    stats_->writer_wait += SubmitStats::Since(t0);
    *index = ready_.front().first;
    *out = std::move(ready_.front().second);
    ready_.pop_front();
    ++taken_;
    return true;
  }

  // The writer is done with a document of this much text: its room in the read-ahead is free.
  void Release(size_t text_bytes) {
    if (workers_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      --held_docs_;
      held_bytes_ -= text_bytes;
    }
    room_cv_.notify_all();
  }

  // Stops the workers after their current document and waits for them.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    room_cv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // Time the workers spent idle at the end, each from its last document to the last worker's.
  double Drain() const {
    if (worker_end_.empty()) return 0;
    auto last = *std::max_element(worker_end_.begin(), worker_end_.end());
    double idle = 0;
    for (auto e : worker_end_) idle += std::chrono::duration<double>(last - e).count();
    return idle;
  }

 private:
  void Work(unsigned t, const MainState& main, const Style& style) {
    Indexer indexer(main, style);
    for (;;) {
      size_t i = next_++;
      if (i >= docs_.size()) {
        worker_end_[t] = SubmitStats::Clock::now();
        return;
      }
      {
        std::unique_lock<std::mutex> lock(mu_);
        auto t0 = SubmitStats::Clock::now();
        room_cv_.wait(lock, [&] {
          return stop_ || (held_docs_ < kQueueDocs && held_bytes_ < kQueueTextBytes);
        });
        stats_->room_wait += SubmitStats::Since(t0);
        if (stop_) return;
      }
      DocOutput out = read_(indexer, docs_[i]);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++held_docs_;
        held_bytes_ += out.text_bytes;
        stats_->peak_queue_docs = std::max(stats_->peak_queue_docs, held_docs_);
        stats_->peak_queue_bytes = std::max(stats_->peak_queue_bytes, held_bytes_);
        ready_.emplace_back(i, std::move(out));
      }
      ready_cv_.notify_one();
    }
  }

  const std::vector<DocInput>& docs_;
  ReadFn read_;
  SubmitStats* stats_;
  Indexer inline_indexer_;
  size_t inline_next_ = 0;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable ready_cv_, room_cv_;
  // Under mu_:
  std::deque<std::pair<size_t, DocOutput>> ready_;  // completed, not yet taken
  size_t taken_ = 0;
  size_t held_docs_ = 0, held_bytes_ = 0;  // read and not yet released by the writer
  bool stop_ = false;
  std::vector<SubmitStats::Clock::time_point> worker_end_;
  std::vector<std::thread> workers_;
};

class Submitter {
 public:
  explicit Submitter(VdkCollection c)
      : c_(c), main_(*c->main), db_(*c->db), style_(db_.CurrentStyle()) {}

  // Sends an event; returns true when the call-back asks to stop.
  bool Event(uint16_t bits, int32_t kind, int16_t value, const std::vector<const char*>* keys) {
    if (c_->event_callback == nullptr || (c_->event_mask & bits) == 0) return false;
    VdkEventRec ev{};
    ev.size = sizeof ev;
    ev.version = VDK_VERSION;
    ev.collection = c_;
    ev.eventBits = bits;
    ev.progressKind = kind;
    ev.progressValue = value;
    if (keys != nullptr) {
      ev.numKeys = static_cast<uint16_t>(keys->size());
      ev.keys = keys->data();
    }
    return c_->event_callback(c_->event_user, &ev) == -2;
  }

  bool Progress(size_t done, size_t total) {
    int16_t pm = static_cast<int16_t>(total == 0 ? 1000 : done * 1000 / total);
    if (pm == last_pm_) return false;
    last_pm_ = pm;
    return Event(VdkEvent_Progress, 1, pm, nullptr);
  }

  VdkError Insert(const std::vector<DocInput>& docs) {
    VdkGatewayRegistration gw{};
    bool gateway = !style_->gateway.empty();
    if (gateway && !main_.FindGateway(style_->gateway, &gw)) {
      Message(main_, c_->session, VdkLevel_Error,
              "VdkCollectionSubmit: gateway \"" + style_->gateway + "\" is not registered");
      return VdkError_NoGateway;
    }
    if (Event(VdkEvent_Progress, 2, 0, nullptr)) return Stop();
    const size_t n = docs.size();
    // Worker threads read the documents (files, or gateway entries when the driver allows calls
    // from several threads) and build their index entries; this thread writes them as they
    // complete and commits.
    // A worker per core: more would stretch the time of each document (readers have a time
    // limit) for little gain, the writing thread takes a small part of a core.
    unsigned threads = std::clamp(UsableCores(), 1u, 4u);
    if (gateway && (gw.flags & VdkGw_ThreadSafe) == 0) threads = 0;
    threads = static_cast<unsigned>(std::min<size_t>(threads, n));
    auto read = [&](Indexer& indexer, const DocInput& in) {
      DocOutput out;
      try {
        out = gateway ? FromGateway(gw, indexer, in) : indexer.FromFile(in);
      } catch (const Xapian::Error& e) {
        out = DocOutput{};
        out.why = e.get_description();
      } catch (const std::exception& e) {
        out = DocOutput{};
        out.why = e.what();
      }
      return out;
    };
    // The previous document with the same key, by index (n: none). A document waits for the
    // previous one with its key to be written first, so that the last one of a key wins.
    std::vector<size_t> previous(n, n);
    {
      std::unordered_map<std::string_view, size_t> last;
      for (size_t i = 0; i < n; ++i) {
        if (docs[i].key.empty()) continue;
        auto [it, fresh] = last.try_emplace(docs[i].key, i);
        if (!fresh) previous[i] = std::exchange(it->second, i);
      }
    }
    SubmitStats stats;
    stats.on = SubmitStatsOn();
    // Keys reported by event at the end, with their index: the events list them in the order of
    // submission.
    std::vector<std::pair<size_t, std::string>> rejected_keys, no_text_keys;
    std::vector<std::string> committed_keys;
    const auto interval = std::chrono::duration<double>(CommitSeconds());
    auto last_commit = std::chrono::steady_clock::now();
    size_t pending_bytes = 0;
    auto write = [&](size_t i, DocOutput& out) {
      const std::string& key = docs[i].key;
      if (!out.ok) {
        rejected_keys.emplace_back(i, key);
        if (!key.empty()) db_.writer->set_metadata(RejectedKey(key), NowIso() + "\t" + out.why);
        Message(main_, c_->session, VdkLevel_Warning,
                "Document rejected: " + (key.empty() ? "(no key)" : key) + ": " + out.why);
        return;
      }
      pending_bytes += out.text_bytes;
      db_.writer->replace_document(KeyTerm(key), out.doc);
      ForgetRejection(key);
      committed_keys.push_back(key);
      if (!out.note.empty()) {
        no_text_keys.emplace_back(i, key);
        Message(main_, c_->session, VdkLevel_Warning,
                "Document indexed without text: " + key + ": " + out.note);
      }
      auto now = std::chrono::steady_clock::now();
      if (now - last_commit >= interval || pending_bytes >= kCommitTextBytes) {
        db_.writer->commit_transaction();
        NotifyCommitted(db_, committed_keys);  // live searches
        committed_keys.clear();
        db_.writer->begin_transaction(true);
        pending_bytes = 0;
        last_commit = std::chrono::steady_clock::now();
        stats.commit += std::chrono::duration<double>(last_commit - now).count();
        ++stats.commits;
      }
    };
    VdkError status = VdkSuccess;
    try {
      ReadAhead reader(docs, threads, main_, *style_, read, &stats);
      db_.writer->begin_transaction(true);
      std::vector<bool> written(n, false);
      std::unordered_map<size_t, std::pair<size_t, DocOutput>> waiting;  // by the index awaited
      size_t handled = 0, index = 0;
      DocOutput got;
      while (status == VdkSuccess && reader.Next(&index, &got)) {
        std::optional<std::pair<size_t, DocOutput>> cur{std::in_place, index, std::move(got)};
        bool waited = false;  // cur was set aside (and released) earlier
        while (cur) {
          auto [i, out] = std::move(*cur);
          cur.reset();
          if (previous[i] != n && !written[previous[i]]) {
            // Released now, or the read-ahead could fill with such documents while the one they
            // wait for waits for room.
            reader.Release(out.text_bytes);
            waiting.emplace(previous[i], std::make_pair(i, std::move(out)));
            break;
          }
          write(i, out);
          written[i] = true;
          if (!waited) reader.Release(out.text_bytes);
          if (Progress(++handled, n)) {
            status = VdkError_Stopped;
            break;
          }
          if (auto w = waiting.find(i); w != waiting.end()) {
            cur = std::move(w->second);
            waiting.erase(w);
            waited = true;
          }
        }
      }
      reader.Stop();
      stats.drain = reader.Drain();
      std::sort(rejected_keys.begin(), rejected_keys.end());
      std::sort(no_text_keys.begin(), no_text_keys.end());
      if (status == VdkSuccess && !rejected_keys.empty() &&
          KeysEvent(VdkEvent_Rejected, rejected_keys)) {
        status = VdkError_Stopped;
      }
      if (status == VdkSuccess && !no_text_keys.empty() &&
          KeysEvent(VdkEvent_NoText, no_text_keys)) {
        status = VdkError_Stopped;
      }
      if (status == VdkSuccess && Event(VdkEvent_Progress, 2, 0, nullptr)) {
        status = VdkError_Stopped;
      }
      if (status != VdkSuccess) {
        db_.writer->cancel_transaction();
        return Stop();
      }
      auto t0 = SubmitStats::Clock::now();
      db_.writer->commit_transaction();
      stats.commit += SubmitStats::Since(t0);
      ++stats.commits;
      NotifyCommitted(db_, committed_keys);  // live searches
      stats.Print(n, threads);
    } catch (...) {
      try {
        db_.writer->cancel_transaction();
      } catch (const Xapian::Error&) {
      }
      throw;
    }
    Event(VdkEvent_Progress, 1, 1000, nullptr);
    return VdkSuccess;
  }

  VdkError Delete(const std::vector<std::string>& keys) {
    if (Event(VdkEvent_Progress, 2, 0, nullptr)) return Stop();
    db_.writer->begin_transaction(true);
    for (size_t i = 0; i < keys.size(); ++i) {
      db_.writer->delete_document(KeyTerm(keys[i]));
      ForgetRejection(keys[i]);
      if (Progress(i + 1, keys.size())) {
        db_.writer->cancel_transaction();
        return Stop();
      }
    }
    if (Event(VdkEvent_Progress, 2, 0, nullptr)) {
      db_.writer->cancel_transaction();
      return Stop();
    }
    db_.writer->commit_transaction();
    Event(VdkEvent_Progress, 1, 1000, nullptr);
    return VdkSuccess;
  }

 private:
  // Sends the keys in events of at most 65535 keys; true when the call-back asks to stop.
  bool KeysEvent(uint16_t bits, const std::vector<std::pair<size_t, std::string>>& keys) {
    for (size_t at = 0; at < keys.size(); at += 65535) {
      std::vector<const char*> part;
      for (size_t i = at; i < keys.size() && i < at + 65535; ++i) {
        part.push_back(keys[i].second.c_str());
      }
      if (Event(bits, 0, 0, &part)) return true;
    }
    return false;
  }

  // Removes the rejection record of a key that is now indexed or deleted.
  void ForgetRejection(const std::string& key) {
    std::string meta = RejectedKey(key);
    if (!db_.writer->get_metadata(meta).empty()) db_.writer->set_metadata(meta, "");
  }

  VdkError Stop() {
    Message(main_, c_->session, VdkLevel_Status,
            "VdkCollectionSubmit: stopped by the event call-back; nothing of this submit was "
            "written");
    return VdkError_Stopped;
  }

  VdkCollection c_;
  MainState& main_;
  SharedDb& db_;
  // The style for the whole submit: a VdkCollectionOpen meanwhile replaces the shared one.
  const std::shared_ptr<const Style> style_;
  int16_t last_pm_ = -1;
};

// Reads and removes the batch files. Returns false when one cannot be read.
bool ReadBatches(VdkCollection c, const VdkSubmitArgRec* args, std::vector<DocInput>* docs) {
  for (uint32_t i = 0; i < args->count; ++i) {
    const char* path = args->list[i];
    if (path == nullptr) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      Message(*c->main, c->session, VdkLevel_Error,
              std::string("VdkCollectionSubmit: cannot read the batch file ") + path);
      return false;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    in.close();
    // The batch is consumed: a later submit of the same job appends to a fresh file.
    unlink(path);
    if (ParseBatch(buf.str(), docs) != 0) {
      Message(*c->main, c->session, VdkLevel_Warning,
              std::string("VdkCollectionSubmit: incomplete last block ignored in ") + path);
    }
  }
  return true;
}

}  // namespace
}  // namespace zr::engine

extern "C" {

VDK_API VdkError VdkCollectionSubmit(VdkCollection collection, const VdkSubmitArgRec* args) {
  if (collection == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  if (args->count > 0 && args->list == nullptr) return VdkError_InvalidArgs;
  if (!collection->writable) {
    zr::engine::Message(*collection->main, collection->session, VdkLevel_Error,
                        "VdkCollectionSubmit: the collection is open read only");
    return VdkError_ReadOnly;
  }
  uint32_t op = args->operation;
  if (op != VdkSubmit_InsertKeys && op != VdkSubmit_DeleteKeys && op != VdkSubmit_InsertFile &&
      op != VdkSubmit_DeleteFile) {
    return VdkError_BadOperation;
  }
  zr::engine::SharedDb& db = *collection->db;
  std::lock_guard<std::mutex> write_lock(db.write_mu);
  return zr::engine::Guard(collection->main.get(), collection->session, "VdkCollectionSubmit",
                           [&]() -> VdkError {
                             std::vector<zr::engine::DocInput> docs;
                             if (op == VdkSubmit_InsertFile || op == VdkSubmit_DeleteFile) {
                               if (!zr::engine::ReadBatches(collection, args, &docs))
                                 return VdkError_Io;
                             } else {
                               for (uint32_t i = 0; i < args->count; ++i) {
                                 if (args->list[i] == nullptr) continue;
                                 zr::engine::DocInput d;
                                 d.key = args->list[i];
                                 d.fields.emplace_back("VdkVgwKey", d.key);
                                 docs.push_back(std::move(d));
                               }
                             }
                             {
                               std::lock_guard<std::mutex> lock(db.mu);
                               if (!db.writer) return VdkError_ReadOnly;
                             }
                             zr::engine::Submitter submitter(collection);
                             if (op == VdkSubmit_InsertFile || op == VdkSubmit_InsertKeys) {
                               return submitter.Insert(docs);
                             }
                             std::vector<std::string> keys;
                             for (auto& d : docs) {
                               if (!d.key.empty()) keys.push_back(d.key);
                             }
                             return submitter.Delete(keys);
                           });
}

}  // extern "C"
