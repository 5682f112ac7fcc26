// SPDX-License-Identifier: GPL-3.0-or-later
// Searches: the state behind VdkSearch and what the search sources share (compiling queries,
// finding the matched words of a text, the process's document identifiers). Internal to
// libzrengine.
#ifndef ZR_ENGINE_SEARCH_INTERNAL_H_
#define ZR_ENGINE_SEARCH_INTERNAL_H_

#include <xapian.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "query_parser.h"
#include "vdk/vdk_search.h"

namespace zr::engine {

// ---- Matching words in a document's text (highlights, snippets, streams) -------------------

struct WordMatcher {
  query::Mode mode = query::Mode::kStem;
  std::string lower;  // lower-case word (kStem, kWord), pattern (kWildcard)
  std::string exact;  // kCase
  std::string stem;   // kStem with a stemmer
};

struct SpanMatcher {
  std::vector<WordMatcher> words;
  bool phrase = true;  // adjacent in order; else within window words in any order
  unsigned window = 0;
};

struct HitPlan {
  std::vector<WordMatcher> words;
  std::vector<SpanMatcher> spans;
  std::string stemmer;
  bool Empty() const { return words.empty() && spans.empty(); }
};

struct TextSpan {
  size_t begin = 0;  // byte offsets in the text
  size_t end = 0;
};

// The positive words, phrases and proximity groups of a query (what a reader sees matched in
// the body text; field clauses and negated parts are left out).
HitPlan MakeHitPlan(const query::Node& root, const std::string& stemmer);

// The matched stretches of text, in order and without overlap.
std::vector<TextSpan> FindHits(const HitPlan& plan, std::string_view text);

// The best passage of about max_words words with markers around the hits.
std::string MakeSnippet(std::string_view text, const std::vector<TextSpan>& hits, size_t max_words,
                        const std::string& on, const std::string& off);

// The snippet of a document from its stored (compressed) text, reading no more of the text
// than it takes to find the first hits.
std::string SnippetOfStored(const HitPlan& plan, std::string_view data, size_t max_words,
                            const std::string& on, const std::string& off);

// ---- Document identifiers -----------------------------------------------------------------

// The process-wide number of a collection handle (never 0).
uint32_t CollectionNumber(VdkCollection handle, const std::shared_ptr<SharedDb>& db);
// A reader kept for VdkDocMap, brought up to date (reopen) before each use.
struct CachedReader {
  std::mutex mu;
  std::optional<Xapian::Database> db;
};
struct NumberedCollection {
  VdkCollection handle = nullptr;
  std::shared_ptr<SharedDb> db;
  std::shared_ptr<CachedReader> reader;
};
bool CollectionByNumber(uint32_t number, NumberedCollection* out);

inline VdkDocId MakeDocId(uint32_t coll, Xapian::docid doc) {
  return (static_cast<uint64_t>(coll) << 32) | doc;
}

// ---- Searches -----------------------------------------------------------------------------

struct SearchColl {
  VdkCollection handle = nullptr;
  std::shared_ptr<SharedDb> db;
  uint32_t number = 0;
  std::shared_ptr<const Style> style;  // as the search began: a reopen does not change it
};

struct Hit {
  Xapian::docid docid = 0;  // in the combined database
  int percent = 0;
};

struct LiveSearch;

// Compiles a parsed query against a database (wildcards expand to its terms).
struct CompileContext {
  Xapian::Database db;
  std::string stemmer;
  const Style* style = nullptr;  // fields: the first collection's style
  std::string date_input;
  bool all_local = true;
};
// Throws Xapian::InvalidArgumentError with a readable message for a field the style lacks
// or a value that does not fit its field.
Xapian::Query Compile(const query::Node& node, const CompileContext& ctx);

// A query that cannot be answered: a status and a message for the session.
struct QueryError {
  VdkError status;
  std::string message;
};

// Names of fields and operators, cased and compared as the query language does.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
bool SameName(std::string_view a, std::string_view b);
const FieldDef* FindField(const Style& style, std::string_view name);

// One item of a sort order: the score, or the value slot of a field.
struct SortKey {
  bool score = false;
  unsigned slot = 0;
  bool desc = false;
};

// Reads a sort order; false with |*error| for an item that is not "field [asc|desc]" or
// names no field of |style|.
bool ParseSort(const std::string& sort_list, const Style* style, std::vector<SortKey>* keys,
               std::string* error);
// Orders |enq| by |keys| (none: relevance, then newest first); |maker| keeps the key maker alive.
void ApplySort(Xapian::Enquire& enq, const std::vector<SortKey>& keys,
               std::unique_ptr<Xapian::MultiValueKeyMaker>* maker);

// A date value (ISO form) in a picture of ${dd}, ${mon}, ${yyyy}... tokens; the ISO text when it
// is not a date.
std::string FormatDate(const std::string& iso, const std::string& picture);
// A number value from its sortable form, without a fraction when it has none.
std::string FormatNumber(const std::string& serialised);
// Packs texts into one block after a record of rec_size bytes: the pointer array at
// array_offset, then the texts. Returns the block (calloc) or nullptr.
char* PackTexts(size_t rec_size, const std::vector<std::string>& texts, const char*** array);

}  // namespace zr::engine

struct VdkSearchRec {
  VdkSession session = nullptr;
  std::shared_ptr<zr::engine::MainState> main;
  std::vector<zr::engine::SearchColl> colls;
  zr::engine::ReaderLease readers;  // before db: given back after db has closed its files
  Xapian::Database db;
  std::unique_ptr<Xapian::MultiValueKeyMaker> sort_maker;  // outlives enquire
  std::optional<Xapian::Enquire> enquire;
  zr::engine::query::Node root;  // the parsed query
  std::optional<zr::engine::query::Node> source_root;
  std::vector<std::string> keys;
  int min_score = 0;          // a percentage; above 100 no hit can reach it
  bool boolean_only = false;  // no word ranks: every hit scores 100
  zr::engine::HitPlan plan;
  uint32_t merged = 0, retrieved = 0, processed = 0;
  std::vector<zr::engine::Hit> hits;  // the materialised front of the result list
  std::shared_ptr<zr::engine::LiveSearch> live;

  // The percentage cut-off of the engine's matcher, which takes at most 100.
  int Cutoff() const { return std::min(min_score, 100); }
  // Makes sure hits holds position p (reads further pages of the same snapshot). Runs under
  // SearchGuard, whose retry reopens the snapshot when later commits overwrote it.
  bool Fetch(uint32_t p);
  // The collection and document of a hit of the combined database.
  const zr::engine::SearchColl& CollOf(Xapian::docid combined) const {
    return colls[(combined - 1) % colls.size()];
  }
  Xapian::docid LocalId(Xapian::docid combined) const {
    return static_cast<Xapian::docid>((combined - 1) / colls.size() + 1);
  }
  // Builds the full Xapian query for a database (the search's and live matching's).
  Xapian::Query BuildQuery(const Xapian::Database& db, bool all_local) const;
};

namespace zr::engine {

// Guard for a read of a search's result list: when the read leaves by a DatabaseModifiedError
// (the snapshot was overwritten by later commits), the search's database is reopened before the
// one retry, which then reads the current state.
inline VdkError SearchGuard(VdkSearch s, VdkSession session, const char* operation,
                            const std::function<VdkError()>& read) {
  return Guard(s->main.get(), session, operation, read, [s] { s->db.reopen(); });
}

// Reads the stored text of a document; "" when it has none.
std::string DocumentText(const Xapian::Document& doc);

// Live searches (live.cc).
void RegisterLive(VdkSearch search, VdkNotifyCallback notify, void* context);
void UnregisterLive(VdkSearch search);

}  // namespace zr::engine

#endif  // ZR_ENGINE_SEARCH_INTERNAL_H_
