// SPDX-License-Identifier: GPL-3.0-or-later
// Searches: VdkSearchNew and the reads of a result list (information, document identifiers,
// document maps, field batches, highlights). Queries are compiled in query_compile.cc, sort
// orders read in sort_order.cc and field values formatted in field_values.cc.
//
// A search opens one reader per collection, combined into one Xapian database, and keeps it:
// the result list is read from that snapshot only. The first kFirstPage hits are taken when the
// search is made; later pages come from the same snapshot, which stays readable while another
// handle commits once; should it have gone (several commits later), the search reopens and
// reads the current state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "query_parser.h"
#include "schema.h"
#include "search_internal.h"

namespace zr::engine {

namespace {

// Runs searches and hands their results out as C records. VdkSearchNew parses the texts, reserves
// readers, opens one per distinct collection, compiles the query and stores the first hits in the
// VdkSearchRec. Reads by position go through SearchGuard and Fetch, which lengthens that list on
// demand. Hits carry combined document numbers; CollOf and LocalId turn them back into a
// collection and its own document. Document identifiers outlive the search: VdkDocMap resolves
// them through the number table and a separate cached reader.
constexpr Xapian::doccount kFirstPage = 1000;
constexpr size_t kSnippetWords = 30;

// Guards numbers, which the whole process shares. Entries are only ever appended, so a number once
// given out keeps its meaning.
std::mutex numbers_mu;
std::vector<NumberedCollection> numbers;  // number n is element n - 1

// Guards the set and the life of its members: VdkParserFree deletes while holding it, and
// ParseQuery holds it while it reads a parser.
std::mutex parsers_mu;
std::set<VdkParser> parsers;

}  // namespace

// Compares the database as well as the handle: a new collection may get the address of a freed one
// and must not inherit its number. The first pair gets 1, the next new pair 2, and asking for the
// first again returns 1.
uint32_t CollectionNumber(VdkCollection handle, const std::shared_ptr<SharedDb>& db) {
  std::lock_guard<std::mutex> lock(numbers_mu);
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i].handle == handle && numbers[i].db == db) return static_cast<uint32_t>(i + 1);
  }
  numbers.push_back(NumberedCollection{handle, db, std::make_shared<CachedReader>()});
  return static_cast<uint32_t>(numbers.size());
}

// Copies the entry out, since a later push_back may move the elements once the lock is gone. The
// copy still shares its CachedReader with the table.
bool CollectionByNumber(uint32_t number, NumberedCollection* out) {
  std::lock_guard<std::mutex> lock(numbers_mu);
  if (number == 0 || number > numbers.size()) return false;
  *out = numbers[number - 1];
  return true;
}

std::string DocumentText(const Xapian::Document& doc) {
  std::string text;
  if (!DecompressText(doc.get_data(), &text)) text.clear();
  return text;
}

}  // namespace zr::engine

struct VdkParserRec {
  bool case_sensitive = false;
};

// Both restrictions use OP_FILTER, which takes weights from its left side only, so a source query
// or key list narrows the hits without changing their scores.
Xapian::Query VdkSearchRec::BuildQuery(const Xapian::Database& database, bool all_local) const {
  zr::engine::CompileContext ctx;
  ctx.db = database;
  ctx.stemmer = main->stemmer;
  ctx.style = colls.empty() ? nullptr : colls[0].style.get();
  ctx.date_input = main->date_input;
  ctx.all_local = all_local;
  Xapian::Query q = zr::engine::Compile(root, ctx);
  if (root.kind == zr::engine::query::Kind::kAll) q = Xapian::Query::MatchAll;
  if (source_root) {
    Xapian::Query src = zr::engine::Compile(*source_root, ctx);
    q = Xapian::Query(Xapian::Query::OP_FILTER, q, src);
  }
  if (!keys.empty()) {
    std::vector<Xapian::Query> terms;
    for (const auto& k : keys) terms.emplace_back(zr::engine::KeyTerm(k));
    q = Xapian::Query(Xapian::Query::OP_FILTER, q,
                      Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
  }
  return q;
}

// Appends at the present end of hits, so element p is the hit of rank p. The list may move as it
// grows: a Hit reference taken before a call must not be used after it.
bool VdkSearchRec::Fetch(uint32_t p) {
  if (p < hits.size()) return true;
  if (p >= retrieved || !enquire) return false;
  // Asks for at least as many hits as are already held, so a reader walking forward causes few
  // matches. With 1000 held, p = 1000 gives max(101, 1000) = 1000; p = 5000 gives max(4101, 1000)
  // = 4101.
  Xapian::doccount want = std::max<Xapian::doccount>(p + 1 - hits.size() + 100, hits.size());
  Xapian::MSet m = enquire->get_mset(hits.size(), want);
  bool flat = m.get_max_possible() <= 0;
  for (auto it = m.begin(); it != m.end(); ++it) {
    hits.push_back(zr::engine::Hit{*it, flat ? 100 : it.get_percent()});
  }
  // retrieved can be an estimate, so the page may end before p even though p passed the check
  // above.
  return p < hits.size();
}

using zr::engine::query::Node;

namespace {

// Parses one query text with the parser chosen; reports a syntax error as a session message.
VdkError ParseQuery(VdkSession session, const char* text, intptr_t parser, const char* what,
                    Node* out) {
  zr::engine::MainState& main = *session->main;
  std::string q = text != nullptr ? text : "";
  zr::engine::query::ParseResult r;
  if (parser == VdkParser_FreeText) {
    r = zr::engine::query::ParseFreeText(q, main.stemmer.empty() ? main.locale : main.stemmer);
  } else {
    bool case_sensitive = false;
    if (parser != VdkParser_Default) {
      std::lock_guard<std::mutex> lock(zr::engine::parsers_mu);
      // The value may be any integer, so it is only looked up as an address until the set proves
      // it a living parser.
      auto* p = reinterpret_cast<VdkParser>(parser);
      if (zr::engine::parsers.count(p) == 0) return VdkError_InvalidArgs;
      case_sensitive = p->case_sensitive;
    }
    r = zr::engine::query::Parse(q, case_sensitive);
  }
  if (!r.ok) {
    zr::engine::Message(main, session, VdkLevel_Error,
                        std::string("VdkSearchNew: syntax error in the ") + what + " at position " +
                            std::to_string(r.error_pos) + ": " + r.error);
    return VdkError_QuerySyntax;
  }
  *out = std::move(r.root);
  return VdkSuccess;
}

}  // namespace

extern "C" {

VDK_API VdkError VdkParserNew(VdkSession session, const VdkParserArgRec* args, VdkParser* parser) {
  if (parser == nullptr) return VdkError_InvalidArgs;
  *parser = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  std::string op = args->operatorText != nullptr ? zr::engine::Upper(args->operatorText) : "";
  bool case_sensitive;
  if (op == "<WORD>" || op == "<CASE>") {
    case_sensitive = true;
  } else if (op == "<STEM>" || op.empty()) {
    case_sensitive = false;
  } else {
    zr::engine::Message(*session->main, session, VdkLevel_Error,
                        "VdkParserNew: unknown operator text " + op);
    return VdkError_InvalidArgs;
  }
  auto* p = new (std::nothrow) VdkParserRec;
  if (p == nullptr) return VdkError_OutOfMemory;
  p->case_sensitive = case_sensitive;
  std::lock_guard<std::mutex> lock(zr::engine::parsers_mu);
  zr::engine::parsers.insert(p);
  *parser = p;
  return VdkSuccess;
}

VDK_API VdkError VdkParserFree(VdkParser parser) {
  if (parser == nullptr) return VdkError_InvalidArgs;
  std::lock_guard<std::mutex> lock(zr::engine::parsers_mu);
  // Tests the pointer without reading through it. Searches already made do not need the parser, as
  // ParseQuery read its flag during VdkSearchNew.
  if (zr::engine::parsers.erase(parser) == 0) return VdkError_InvalidArgs;
  delete parser;
  return VdkSuccess;
}

// Parses the texts and the sort order before it reserves readers, so an error there costs no
// files. The unique_ptr owns the record until the end: each early return frees it and leaves the
// caller's pointer null.
VDK_API VdkError VdkSearchNew(VdkSession session, const VdkSearchNewArgRec* args,
                              VdkSearch* search) {
  if (search == nullptr) return VdkError_InvalidArgs;
  *search = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  if ((args->numCollections > 0 && args->collections == nullptr) ||
      (args->numKeys > 0 && (args->keys == nullptr || args->keyKind != 1))) {
    return VdkError_InvalidArgs;
  }
  zr::engine::MainState& main = *session->main;
  std::unique_ptr<VdkSearchRec> s;
  try {
    s = std::make_unique<VdkSearchRec>();
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  }
  s->session = session;
  s->main = session->main;
  s->min_score = std::max(args->minScore, 0);
  VdkError st = ParseQuery(session, args->query, args->queryParser, "query", &s->root);
  if (st != VdkSuccess) return st;
  if (args->sourceQuery != nullptr && args->sourceQuery[0] != '\0') {
    Node src;
    st = ParseQuery(session, args->sourceQuery, VdkParser_Default, "source query", &src);
    if (st != VdkSuccess) return st;
    s->source_root = std::move(src);
  }
  for (uint16_t i = 0; i < args->numKeys; ++i) {
    if (args->keys[i] != nullptr) s->keys.emplace_back(args->keys[i]);
  }
  // BuildQuery takes an empty list as no key filter, so a list of nothing but null keys would
  // otherwise leave the search unrestricted.
  if (args->numKeys > 0 && s->keys.empty()) s->keys.emplace_back();  // matches nothing
  for (uint16_t i = 0; i < args->numCollections; ++i) {
    VdkCollection c = args->collections[i];
    if (c == nullptr) return VdkError_InvalidArgs;
    // Two handles on the same SharedDb would put each of its documents into the result twice.
    bool seen = std::any_of(s->colls.begin(), s->colls.end(),
                            [&](const zr::engine::SearchColl& sc) { return sc.db == c->db; });
    if (seen) continue;
    // The order of colls fixes the meaning of combined document numbers: Xapian deals them out to
    // the databases in turn, and CollOf and LocalId undo that. With two collections, number 5
    // gives (5 - 1) % 2 = 0, the first collection, and (5 - 1) / 2 + 1 = 3, its document 3.
    s->colls.push_back(zr::engine::SearchColl{c, c->db, zr::engine::CollectionNumber(c, c->db),
                                              c->db->CurrentStyle()});
  }
  s->plan = zr::engine::MakeHitPlan(s->root, main.stemmer);
  std::vector<zr::engine::SortKey> sort_keys;
  std::string sort_error;
  if (args->sortSpec != nullptr &&
      !zr::engine::ParseSort(args->sortSpec, s->colls.empty() ? nullptr : s->colls[0].style.get(),
                             &sort_keys, &sort_error)) {
    zr::engine::Message(main, session, VdkLevel_Error, "VdkSearchNew: " + sort_error);
    return VdkError_InvalidArgs;
  }
  std::unique_ptr<Xapian::MultiValueKeyMaker> maker;
  s->readers.Release();
  // Reserves one reader for each distinct database before the first is opened.
  if (!s->readers.Take(s->colls.size())) {
    zr::engine::Message(main, session, VdkLevel_Warning,
                        "VdkSearchNew: every reader the open-file limit allows is in use (" +
                            std::to_string(zr::engine::ReaderCapacity()) + "); try again");
    return VdkError_Busy;
  }
  st = zr::engine::Guard(&main, session, "VdkSearchNew", [&]() -> VdkError {
    // Guard may run this function a second time. Starting from an empty database and list keeps
    // the retry from adding each collection and hit twice.
    s->db = Xapian::Database();
    s->hits.clear();
    bool all_local = true;
    for (const auto& c : s->colls) {
      s->db.add_database(c.db->OpenReader());
      all_local = all_local && !c.db->remote;
    }
    if (s->colls.empty()) return VdkSuccess;  // an empty list searches nothing
    Xapian::Query q;
    // QueryError is neither a std::exception nor a Xapian error, so Guard would let it through to
    // the C caller.
    try {
      q = s->BuildQuery(s->db, all_local);
    } catch (const zr::engine::QueryError& e) {
      zr::engine::Message(main, session, VdkLevel_Error, "VdkSearchNew: " + e.message);
      return e.status;
    }
    s->enquire.emplace(s->db);
    Xapian::Enquire& enq = *s->enquire;
    enq.set_query(q);
    zr::engine::ApplySort(enq, sort_keys, &maker);
    // Passed as the number of documents to check at least, this makes the matcher consider them
    // all, so its match counts before any percentage cut-off are exact.
    const Xapian::doccount all = s->db.get_doccount();
    s->processed = all;
    if (s->min_score > 0) {
      // Counts the matches without fetching hits. It has to run before the cut-off is set, as
      // merged is the count before the minimum score applies.
      Xapian::MSet whole = enq.get_mset(0, 0, all);
      s->merged = whole.get_matches_estimated();
      enq.set_cutoff(s->Cutoff());
    }
    Xapian::MSet m = enq.get_mset(0, zr::engine::kFirstPage, all);
    s->retrieved = m.get_matches_estimated();
    if (s->min_score == 0) s->merged = s->retrieved;
    // A highest possible weight of 0 means that no term ranks, and a percentage of it would say
    // nothing, so each hit gets 100.
    bool flat = m.get_max_possible() <= 0;
    s->boolean_only = flat;
    for (auto it = m.begin(); it != m.end(); ++it) {
      int pct = flat ? 100 : it.get_percent();
      s->hits.push_back(zr::engine::Hit{*it, pct});
    }
    // A percentage cut-off can drop hits that the estimate still counted.
    if (s->min_score > 0 && m.size() < zr::engine::kFirstPage) {
      s->retrieved = static_cast<uint32_t>(s->hits.size());
    }
    // No hit scores above 100, so a higher minimum leaves none.
    if (s->min_score > 100) {
      // Cutoff stops at 100, so with a minimum of 150 the matcher still returns hits at 100.
      // Setting retrieved to 0 as well keeps Fetch from reading them back.
      s->hits.clear();
      s->retrieved = 0;
    }
    return VdkSuccess;
  });
  if (st != VdkSuccess) return st;
  s->sort_maker = std::move(maker);
  if (args->notify != nullptr) {
    zr::engine::RegisterLive(s.get(), args->notify, args->notifyContext);
  }
  *search = s.release();
  return VdkSuccess;
}

VDK_API VdkError VdkSearchFree(VdkSearch search) {
  if (search == nullptr) return VdkError_InvalidArgs;
  // RegisterLive was given the bare pointer, so the registration has to end before the record is
  // deleted.
  if (search->live) zr::engine::UnregisterLive(search);
  delete search;
  return VdkSuccess;
}

// Reports the counts taken by VdkSearchNew; a later reopen does not renew them. With 200
// documents, 40 matches and 12 of them at the minimum score, processed is 200, merged 40 and
// retrieved 12.
VDK_API VdkError VdkSearchGetInfo(VdkSearch search, const VdkSearchInfoArgRec* args,
                                  VdkSearchInfoRec** info) {
  if (info == nullptr) return VdkError_InvalidArgs;
  *info = nullptr;
  if (search == nullptr) return VdkError_InvalidArgs;
  if (args != nullptr && args->version != VDK_VERSION) return VdkError_BadRecord;
  auto* rec = static_cast<VdkSearchInfoRec*>(std::calloc(1, sizeof(VdkSearchInfoRec)));
  if (rec == nullptr) return VdkError_OutOfMemory;
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->merged = search->merged;
  rec->retrieved = search->retrieved;
  rec->processed = search->processed;
  *info = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkSearchInfoFree(VdkSearchInfoRec* info) {
  std::free(info);
  return VdkSuccess;
}

VDK_API VdkError VdkSearchNthToDocId(VdkSearch search, uint32_t position, VdkDocId* doc_id,
                                     int32_t* score) {
  if (search == nullptr || doc_id == nullptr) return VdkError_InvalidArgs;
  *doc_id = 0;
  bool have = false;
  VdkError st = zr::engine::SearchGuard(search, search->session, "VdkSearchNthToDocId", [&] {
    have = search->Fetch(position);
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!have) return VdkError_NoSuchHit;
  // Taken only after Fetch, which may move the list. With collections numbered 3 and 7, combined
  // number 6 is colls[1], document 5 / 2 + 1 = 3, and the identifier is 7 << 32 | 3.
  const zr::engine::Hit& h = search->hits[position];
  *doc_id = zr::engine::MakeDocId(search->CollOf(h.docid).number, search->LocalId(h.docid));
  if (score != nullptr) *score = h.percent;
  return VdkSuccess;
}

// Needs no search: the identifier alone leads to the document, whose key is read from the current
// state and not from a search's snapshot.
VDK_API VdkError VdkDocMap(VdkSession session, const VdkDocMapArgRec* args, VdkDocMapRec** map) {
  if (map == nullptr) return VdkError_InvalidArgs;
  *map = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  zr::engine::NumberedCollection nc;
  // 0x0000000700000003 splits into collection 7 and document 3. Document numbers in Xapian start
  // at 1, so 0 is refused here.
  auto local = static_cast<Xapian::docid>(args->docId & 0xFFFFFFFFu);
  if (!zr::engine::CollectionByNumber(static_cast<uint32_t>(args->docId >> 32), &nc) ||
      local == 0) {
    return VdkError_NoSuchDoc;
  }
  std::string key;
  bool found = false;
  VdkError st = zr::engine::Guard(session->main.get(), session, "VdkDocMap", [&] {
    try {
      // Held for the open, the reopen and the read, as a Xapian database must not be used by two
      // threads at once.
      std::lock_guard<std::mutex> lock(nc.reader->mu);
      try {
        if (!nc.reader->db) {
          nc.reader->db = nc.db->OpenReader();
        } else {
          nc.reader->db->reopen();
        }
        key = nc.reader->db->get_document(local).get_value(zr::engine::kSlotKey);
      } catch (const Xapian::DocNotFoundError&) {
        // A missing document says nothing against the reader, so it is kept; the outer handler
        // turns this into VdkError_NoSuchDoc instead of an engine error from Guard.
        throw;
      } catch (const Xapian::Error&) {
        nc.reader->db.reset();  // opened afresh by the next call (and Guard's retry)
        throw;
      }
      found = true;
    } catch (const Xapian::DocNotFoundError&) {
      found = false;
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!found) return VdkError_NoSuchDoc;
  const char** unused = nullptr;
  char* block = zr::engine::PackTexts(sizeof(VdkDocMapRec), {key}, &unused);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkDocMapRec*>(block);
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->collection = nc.handle;
  rec->key = unused[0];
  *map = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocMapFree(VdkDocMapRec* map) {
  std::free(map);
  return VdkSuccess;
}

// Lays the values out row by row: field j of row r is element r * numFields + j, so each row must
// add exactly that many values, even for unknown names. Fewer rows than asked for, even none, is a
// success.
VDK_API VdkError VdkDocReadBatch(VdkSession session, const VdkReadBatchArgRec* args,
                                 VdkDocBatchRec** batch) {
  if (batch == nullptr) return VdkError_InvalidArgs;
  *batch = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  VdkSearch s = args->search;
  if (s == nullptr || (args->numFields > 0 && args->fieldNames == nullptr)) {
    return VdkError_InvalidArgs;
  }
  const size_t nf = args->numFields;
  std::vector<std::string> values;
  uint32_t rows = 0;
  VdkError st = zr::engine::SearchGuard(s, session, "VdkDocReadBatch", [&] {
    values.clear();
    rows = 0;
    for (uint32_t i = 0; i < args->count; ++i) {
      uint32_t p = args->first + i;
      // The sum wraps at 32 bits: first = 4294967295 with i = 1 gives 0, which is below first and
      // ends the batch.
      if (p < args->first || !s->Fetch(p)) break;
      const zr::engine::Hit& h = s->hits[p];
      const zr::engine::Style& style = *s->CollOf(h.docid).style;
      Xapian::Document doc;
      try {
        doc = s->db.get_document(h.docid);
      } catch (const Xapian::DocNotFoundError&) {
        // Deleted since (the snapshot was reopened): the row keeps its place, empty.
        values.insert(values.end(), nf, std::string());
        ++rows;
        continue;
      }
      for (size_t j = 0; j < nf; ++j) {
        const char* name = args->fieldNames[j] != nullptr ? args->fieldNames[j] : "";
        if (zr::engine::SameName(name, "Score")) {
          values.push_back(std::to_string(h.percent));
        } else if (zr::engine::SameName(name, "Snippet")) {
          values.push_back(zr::engine::SnippetOfStored(
              s->plan, doc.get_data(), zr::engine::kSnippetWords, "{hl_on}", "{hl_of}"));
        } else if (const zr::engine::FieldDef* f = zr::engine::FindField(style, name)) {
          std::string v = doc.get_value(f->slot);
          if (f->kind == zr::engine::FieldKind::kDate) {
            v = v.empty() ? v : zr::engine::FormatDate(v, s->main->date_picture);
          } else if (f->kind == zr::engine::FieldKind::kNumber) {
            v = zr::engine::FormatNumber(v);
          }
          values.push_back(std::move(v));
        } else {
          values.emplace_back();
        }
      }
      ++rows;
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  const char** array = nullptr;
  char* block = zr::engine::PackTexts(sizeof(VdkDocBatchRec), values, &array);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkDocBatchRec*>(block);
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->numRows = rows;
  rec->numFields = static_cast<uint16_t>(nf);
  rec->values = array;
  *batch = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocBatchFree(VdkDocBatchRec* batch) {
  std::free(batch);
  return VdkSuccess;
}

// Lists the distinct matched stretches in the order they first occur. Letter case is ignored when
// comparing, and the first spelling is kept: Budget followed by budget gives only Budget.
VDK_API VdkError VdkHighlightRead(VdkSession session, const VdkHighlightArgRec* args,
                                  VdkHighlightRec** highlight) {
  if (highlight == nullptr) return VdkError_InvalidArgs;
  *highlight = nullptr;
  if (session == nullptr || args == nullptr || args->search == nullptr) {
    return VdkError_InvalidArgs;
  }
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  VdkSearch s = args->search;
  std::vector<std::string> words;
  bool have = false;
  VdkError st = zr::engine::SearchGuard(s, session, "VdkHighlightRead", [&] {
    words.clear();
    have = s->Fetch(args->position);
    if (!have) return VdkError(VdkSuccess);
    std::string text = zr::engine::DocumentText(s->db.get_document(s->hits[args->position].docid));
    std::set<std::string> seen;
    for (const zr::engine::TextSpan& span : zr::engine::FindHits(s->plan, text)) {
      std::string w = text.substr(span.begin, span.end - span.begin);
      if (seen.insert(zr::engine::Lower(w)).second) words.push_back(std::move(w));
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!have) return VdkError_NoSuchHit;
  // One block: the record, the nodes, the texts.
  size_t rec = sizeof(VdkHighlightRec) + words.size() * sizeof(VdkTermNode);
  const char** texts = nullptr;
  // rec counts the nodes too, so the pointer array and texts start behind them and one std::free
  // releases the whole chain.
  char* block = zr::engine::PackTexts(rec, words, &texts);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* h = reinterpret_cast<VdkHighlightRec*>(block);
  auto* nodes = reinterpret_cast<VdkTermNode*>(block + sizeof(VdkHighlightRec));
  h->size = sizeof *h;
  h->version = VDK_VERSION;
  h->numTerms = static_cast<uint32_t>(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    nodes[i].term = texts[i];
    nodes[i].next = i + 1 < words.size() ? &nodes[i + 1] : nullptr;
  }
  h->terms = words.empty() ? nullptr : nodes;
  *highlight = h;
  return VdkSuccess;
}

VDK_API VdkError VdkHighlightFree(VdkHighlightRec* highlight) {
  std::free(highlight);
  return VdkSuccess;
}

}  // extern "C"
