// SPDX-License-Identifier: GPL-3.0-or-later
// Query construction (GetSearchHandle), the source listing (#LOADINFO), the result table
// (#QUERY, #BLOCKQUERY, #DOC) and the document view (#docoutput, #viewpdfhl).
#include "zrsearch/search.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vdk/vdk_search.h"
#include "zrpages/doc.h"
#include "zrpages/server_commands.h"
#include "zrplatform/ascii.h"
#include "zrplatform/launcher.h"
#include "zrsearch/box_query.h"
#include "zrtemplate/encodings.h"

namespace zr {
namespace {

Collections* g_collections = nullptr;

constexpr size_t kMaxFields = 49;

// The documents that keep a search. A kept search holds a reader of each of its collections,
// and the engine allows only so many (VdkError_Busy beyond): a new search that finds none free
// makes every idle document give its search back (it searches again when asked for another
// page), and only when that is not enough is the request overloaded.
std::mutex g_keepers_lock;
std::vector<std::weak_ptr<CZRServerDoc>> g_keepers;

void NoteKeeper(CZRServerDoc* doc) {
  std::lock_guard<std::mutex> lock(g_keepers_lock);
  std::erase_if(g_keepers, [&](const std::weak_ptr<CZRServerDoc>& w) {
    auto d = w.lock();
    return d == nullptr || d.get() == doc;
  });
  g_keepers.push_back(doc->weak_from_this());
}

// Frees the kept searches of the documents other than |doc| that no request uses now. Returns
// whether any was freed.
bool FreeIdleSearches(CZRServerDoc* doc) {
  std::vector<std::shared_ptr<CZRServerDoc>> docs;
  {
    std::lock_guard<std::mutex> lock(g_keepers_lock);
    for (const auto& w : g_keepers) {
      if (auto d = w.lock(); d != nullptr && d.get() != doc) docs.push_back(std::move(d));
    }
  }
  bool freed = false;
  for (const auto& d : docs) {
    std::unique_lock<std::mutex> search(d->SearchLock, std::try_to_lock);
    if (!search.owns_lock() || d->CachedSearch == nullptr) continue;
    (void)VdkSearchFree(d->CachedSearch);
    d->CachedSearch = nullptr;
    d->CachedSearchId.clear();
    freed = true;
  }
  return freed;
}

CZRServerDoc* RequestingDoc(tmpl::GlobalData* gd) {
  auto* out = static_cast<PageOutput*>(gd->output);
  return out != nullptr ? out->document : nullptr;
}

std::string Sym(const tmpl::GlobalData* gd, std::string_view name, std::string_view def = {}) {
  return std::string(tmpl::GetSymbValue(gd, name, def));
}

bool Flag(std::string_view value) {
  return !value.empty() && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

// Splits at any of |separators|, dropping empty pieces.
std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void SetNumber(tmpl::GlobalData* gd, std::string_view name, int64_t value) {
  tmpl::TabSymbAdd(gd, name, std::to_string(value), 0);
}

// The name of an open collection handle, or "".
std::string NameOfHandle(VdkCollection handle) { return g_collections->OpenNameOf(handle); }

// Builds or reuses the search of the request. The caller holds the document's SearchLock and
// a lease of the collections' handles. Returns the search (owned by the document) or null.
VdkSearch GetSearchHandle(tmpl::GlobalData* gd, CZRServerDoc* doc, const Collections::Lease& lease,
                          uint32_t* retrieved) {
  std::string id = Sym(gd, "searchID");
  uint64_t generation = lease.generation();
  bool reuse = !id.empty() && id == doc->CachedSearchId && doc->CachedSearch != nullptr &&
               doc->CachedSearchGeneration == generation;
  if (!reuse) {
    if (doc->CachedSearch != nullptr) (void)VdkSearchFree(doc->CachedSearch);
    doc->CachedSearch = nullptr;
    doc->CachedSearchId.clear();

    VdkSearchNewArgRec args{};
    args.size = sizeof(args);
    args.version = VDK_VERSION;
    std::vector<VdkCollection> handles;
    std::string deliver = Sym(gd, "DeliverTo");
    if (!deliver.empty()) {
      size_t room = lease.All().size();
      for (const std::string& name : Split(deliver, " ,")) {
        if (handles.size() >= room) break;
        if (VdkCollection h = lease.Find(name)) handles.push_back(h);
      }
    }
    if (!handles.empty()) {
      args.numCollections = static_cast<uint16_t>(handles.size());
      args.collections = handles.data();
    }
    std::vector<std::string> keys;
    std::vector<const char*> key_ptrs;
    std::string key_text = Sym(gd, "VdkVgwKey");
    if (!key_text.empty()) {
      size_t start = 0;
      while (start <= key_text.size()) {
        size_t end = key_text.find('`', start);
        if (end == std::string::npos) end = key_text.size();
        std::string piece = key_text.substr(start, end - start);
        while (!piece.empty() && static_cast<unsigned char>(piece.back()) <= 32) piece.pop_back();
        for (char& ch : piece) {
          if (ch == '\n' || ch == '\r') ch = ' ';
        }
        keys.push_back(std::move(piece));
        start = end + 1;
      }
      for (const auto& k : keys) key_ptrs.push_back(k.c_str());
      args.numKeys = static_cast<uint16_t>(key_ptrs.size());
      args.keys = key_ptrs.data();
      args.keyKind = 1;
      args.reserved5 = 11;
    }
    std::string query = Sym(gd, "Query"), source_query = Sym(gd, "SourceQuery");
    if (!query.empty()) args.query = query.c_str();
    if (!source_query.empty()) args.sourceQuery = source_query.c_str();
    std::string score = Sym(gd, "ResultScore");
    if (!score.empty()) args.minScore = tmpl::ReadDecimal(score);
    args.reserved1 = -1;
    std::string sort = Sym(gd, "SortSpec");
    if (!sort.empty()) args.sortSpec = sort.c_str();
    if (EqualsAsciiNoCase(Sym(gd, "QParser"), "FREETEXT")) args.queryParser = VdkParser_FreeText;
    VdkParser parser = nullptr;
    if (EqualsAsciiNoCase(Sym(gd, "Case"), "YES")) {
      VdkParserArgRec p{};
      p.size = sizeof(p);
      p.version = VDK_VERSION;
      p.reserved1 = -1;
      p.operatorText = "<WORD>";
      p.reserved2 = 11;
      if (VdkParserNew(doc->DocSession(), &p, &parser) == VdkSuccess) {
        args.queryParser = reinterpret_cast<intptr_t>(parser);
      }
    }
    VdkSearch search = nullptr;
    VdkError rc = VdkError_InvalidArgs;
    if (doc->DocSession() != nullptr) {
      // A syntax error is the user's mistake in what was typed, and the page says what it is:
      // it stays out of the server's messages. Any other failure of the search is reported.
      MessageList& messages = g_collections->messages();
      messages.HoldMessages(doc->DocSession());
      rc = VdkSearchNew(doc->DocSession(), &args, &search);
      if (rc == VdkError_Busy && FreeIdleSearches(doc)) {
        rc = VdkSearchNew(doc->DocSession(), &args, &search);
      }
      // Out of readers or descriptors is a load, not a fault: the answer says "try again".
      if (rc == VdkError_Busy) doc->NoteOverload();
      messages.ReleaseMessages(doc->DocSession(), rc != VdkError_QuerySyntax);
    }
    if (parser != nullptr) (void)VdkParserFree(parser);
    if (rc != VdkSuccess || search == nullptr) {
      if (rc != VdkSuccess) {
        SetNumber(gd, "Error", static_cast<int16_t>(rc));
        // What went wrong, in the engine's words, for the page to show.
        std::string text = g_collections->messages().LastError(doc->DocSession());
        constexpr std::string_view kPrefix = "VdkSearchNew: ";
        if (std::string_view(text).substr(0, kPrefix.size()) == kPrefix) {
          text.erase(0, kPrefix.size());
        }
        tmpl::TabSymbAdd(gd, "ErrorText", text, 0, true);
      }
      return nullptr;
    }
    // The identifier is a serial number, not the handle's address: an address is reused once a
    // search is freed, and a page of an old search must never reach a newer one.
    static std::atomic<uint64_t> serial{0};
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%" PRIX64, ++serial);
    doc->CachedSearch = search;
    doc->CachedSearchId = hex;
    doc->CachedSearchGeneration = generation;
    NoteKeeper(doc);
  }
  tmpl::TabSymbAdd(gd, "searchID", doc->CachedSearchId, 0);
  VdkSearchInfoArgRec info_args{};
  info_args.size = sizeof(info_args);
  info_args.version = VDK_VERSION;
  info_args.reserved = 11;
  VdkSearchInfoRec* info = nullptr;
  if (VdkSearchGetInfo(doc->CachedSearch, &info_args, &info) == VdkSuccess && info != nullptr) {
    SetNumber(gd, "Retrieved", info->retrieved);
    SetNumber(gd, "Processed", info->processed);
    SetNumber(gd, "Merged", info->merged);
    *retrieved = info->retrieved;
    (void)VdkSearchInfoFree(info);
  } else {
    Report(gd, "VdkSearchGetInfo failed");
  }
  return doc->CachedSearch;
}

std::optional<std::string> GetHitSource(CZRServerDoc* doc, VdkSearch search, uint32_t position) {
  VdkDocId id = 0;
  if (VdkSearchNthToDocId(search, position, &id, nullptr) != VdkSuccess) return std::nullopt;
  VdkDocMapArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.docId = id;
  VdkDocMapRec* map = nullptr;
  if (VdkDocMap(doc->DocSession(), &args, &map) != VdkSuccess || map == nullptr) {
    return std::nullopt;
  }
  std::string name = NameOfHandle(map->collection);
  (void)VdkDocMapFree(map);
  return name;
}

std::string GetHitHighlights(CZRServerDoc* doc, VdkSearch search, uint32_t position) {
  VdkHighlightArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.reserved = 3;
  args.search = search;
  args.position = position;
  VdkHighlightRec* h = nullptr;
  if (VdkHighlightRead(doc->DocSession(), &args, &h) != VdkSuccess || h == nullptr) return {};
  std::string out;
  for (VdkTermNode* n = h->terms; n != nullptr; n = n->next) {
    if (!out.empty()) out += ',';
    out += n->term != nullptr ? n->term : "";
  }
  (void)VdkHighlightFree(h);
  return out;
}

// Appends document text to a collected text whose hits are marked with "{hl_on}" and "{hl_of}":
// the document's own such texts get a word joiner (invisible) after the brace, so that they stay
// text when the page replaces the markers.
void AppendText(std::string* out, std::string_view text) {
  for (size_t at = text.find("{hl_"); at != std::string_view::npos; at = text.find("{hl_")) {
    out->append(text.substr(0, at + 1)).append("\xE2\x81\xA0");
    text.remove_prefix(at + 1);
  }
  out->append(text);
}

// A hit mark of the direct output with "{n}" replaced by the hit's number (from 1), "{p}" by the
// number before it and "{x}" by the number after it, so that a page can link hit to hit.
std::string NumberMark(std::string_view mark, int64_t n) {
  if (mark.find('{') == std::string_view::npos) return std::string(mark);
  std::string out;
  for (size_t i = 0; i < mark.size(); ++i) {
    std::string_view rest = mark.substr(i);
    if (rest.starts_with("{n}") || rest.starts_with("{p}") || rest.starts_with("{x}")) {
      out += std::to_string(rest[1] == 'n' ? n : rest[1] == 'p' ? n - 1 : n + 1);
      i += 2;
    } else {
      out.push_back(mark[i]);
    }
  }
  return out;
}

// Reads the hit's document text. Collecting mode (direct false): returns the text with |on| and
// |off| around each hit. Direct mode: writes the text HTML-encoded into the page, each line
// followed by DocLineSeparator, and returns nothing. Publishes HighlightCount after a complete
// reading.
std::optional<std::string> GetDocumentText(tmpl::GlobalData* gd, CZRServerDoc* doc,
                                           VdkSearch search, uint32_t position, bool mark,
                                           bool direct, std::string_view on, std::string_view off,
                                           int mode_override = -1) {
  VdkStreamNewArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.mode = mode_override >= 0 ? mode_override : (mark ? VdkStream_Hits : VdkStream_Text);
  if (args.mode == VdkStream_Hits) args.reserved = 11;
  args.search = search;
  args.position = position;
  std::string separator = direct ? Sym(gd, "DocLineSeparator") : std::string();
  VdkDocStream stream = nullptr;
  if (VdkDocStreamNew(doc->DocSession(), &args, &stream) != VdkSuccess || stream == nullptr) {
    Report(gd, "VdkDocStreamNew failed");
    return std::nullopt;
  }
  auto write = [&](std::string_view text) {
    if (gd->hooks.OutputHook != nullptr) gd->hooks.OutputHook(gd, text);
  };
  std::string collected;
  if (!direct) collected.reserve(10000);
  int64_t hits = 0;
  bool ended = false, complete = false;
  while (!ended) {
    VdkStreamReadArgRec read{};
    read.size = sizeof(read);
    read.version = VDK_VERSION;
    VdkStreamChunkRec* chunk = nullptr;
    if (VdkDocStreamRead(stream, &read, &chunk) != VdkSuccess || chunk == nullptr) {
      Report(gd, "VdkDocStreamRead failed");
      break;
    }
    if (chunk->numItems == 0) ended = true;  // past the end: nothing more will come
    for (uint32_t i = 0; i < chunk->numItems; ++i) {
      const VdkStreamItemRec* item = chunk->items[i];
      std::string_view text;
      if (item->kind == VdkItem_Text || item->kind == VdkItem_Hit) {
        text = item->text != nullptr ? std::string_view(item->text) : std::string_view();
      } else if (item->kind == VdkItem_Block) {
        text = std::string_view(item->text, item->length);
      }
      switch (item->kind) {
        case VdkItem_Text:
        case VdkItem_Block:
          if (!direct) {
            AppendText(&collected, text);
          } else if (item->kind == VdkItem_Text) {
            write(tmpl::TranslateForHTML(text, true));
          } else {
            size_t start = 0;
            for (size_t nl = text.find('\n'); nl != std::string_view::npos;
                 nl = text.find('\n', start)) {
              write(tmpl::TranslateForHTML(text.substr(start, nl - start), true));
              write(separator);
              write("\n");
              start = nl + 1;
            }
            write(tmpl::TranslateForHTML(text.substr(start), true));
          }
          break;
        case VdkItem_Hit:
          if (mode_override >= 0) break;
          ++hits;
          if (direct) {
            write(NumberMark(on, hits));
            write(tmpl::TranslateForHTML(text, true));
            write(NumberMark(off, hits));
          } else {
            collected.append(on).append(text).append(off);
          }
          break;
        case VdkItem_End:
          ended = complete = true;
          break;
        default:
          break;
      }
    }
    (void)VdkDocStreamChunkFree(chunk);
  }
  if (complete && mode_override < 0) SetNumber(gd, "HighlightCount", hits);
  (void)VdkDocStreamFree(stream);
  if (direct) return std::nullopt;
  return collected;
}

void FillResultTable(tmpl::GlobalData* gd, CZRServerDoc* doc, VdkSearch search, uint32_t retrieved,
                     int64_t offset, int64_t count, int64_t document_count) {
  if (offset < 0) offset = 0;
  if (count > static_cast<int64_t>(retrieved) - offset) count = retrieved - offset;
  if (count < 0) count = 0;
  bool highlights = Flag(Sym(gd, "Highlights"));
  bool inline_marks = Flag(Sym(gd, "HighlightsInline"));
  std::string field_text = Sym(gd, "Fields");
  if (field_text.empty()) field_text = g_collections->app().Fields;
  std::vector<std::string> fields = Split(field_text, " ,");
  if (fields.size() > kMaxFields) fields.resize(kMaxFields);
  std::vector<const char*> field_ptrs;
  for (const auto& f : fields) field_ptrs.push_back(f.c_str());

  VdkDocBatchRec* batch = nullptr;
  if (count > 0) {
    VdkReadBatchArgRec args{};
    args.size = sizeof(args);
    args.version = VDK_VERSION;
    args.search = search;
    args.first = static_cast<uint32_t>(offset);
    args.count = static_cast<uint32_t>(count);
    args.numFields = static_cast<uint16_t>(field_ptrs.size());
    args.fieldNames = field_ptrs.data();
    if (VdkDocReadBatch(doc->DocSession(), &args, &batch) != VdkSuccess || batch == nullptr) {
      Report(gd, "VdkDocReadBatch failed");
      return;
    }
  }
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "RESULT");
  t->literal = true;  // document fields and text are outside data
  int source_col = -1, rank_col = -1;
  for (size_t j = 0; j < fields.size(); ++j) {
    t->columns.push_back("DOC." + fields[j]);
    // Only the snippet and the document's text carry the search's hit markers; in a title or a
    // subject the same texts are the document's own and are shown as they are.
    t->highlighted.push_back(EqualsAsciiNoCase(fields[j], "Snippet"));
    if (EqualsAsciiNoCase(fields[j], "KOL_Source")) source_col = static_cast<int>(j);
    if (EqualsAsciiNoCase(fields[j], "KOL_Rank")) rank_col = static_cast<int>(j);
  }
  t->columns.push_back("DOC.Highlights");
  t->highlighted.push_back(false);
  t->columns.push_back("DOC.DOC");
  t->highlighted.push_back(true);
  uint32_t rows = batch != nullptr ? batch->numRows : 0;
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t position = static_cast<uint32_t>(offset) + i;
    std::vector<std::optional<std::string>> row(t->columns.size() + 1);
    for (size_t j = 0; j < fields.size(); ++j) {
      if (static_cast<int>(j) == source_col) {
        row[j + 1] = GetHitSource(doc, search, position).value_or("");
      } else if (static_cast<int>(j) == rank_col) {
        row[j + 1] = std::to_string(position);
      } else {
        const char* v = batch->values[i * batch->numFields + j];
        row[j + 1] = v != nullptr ? v : "";
      }
    }
    row[fields.size() + 1] = highlights ? GetHitHighlights(doc, search, position) : "";
    std::string text;
    if (static_cast<int64_t>(position) < document_count) {
      text = GetDocumentText(gd, doc, search, position, inline_marks, false, "{hl_on}", "{hl_of}")
                 .value_or("");
    }
    row[fields.size() + 2] = std::move(text);
    t->rows.push_back(std::move(row));
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  if (!t->columns.empty() && t->rowCount > 0) tmpl::TabRepeatSetSymbols(gd, *t, 0);
  if (batch != nullptr) (void)VdkDocBatchFree(batch);
}

// Runs |body| with the document's search lock and the collections' handles held.
template <typename Body>
void WithSearch(CZRServerDoc* doc, Body body) {
  std::lock_guard<std::mutex> search_lock(doc->SearchLock);
  Collections::Lease lease(*g_collections);
  body(lease);
}

// The window of hits #QUERY gives when the request names no size.
constexpr std::string_view kDefaultResultCount = "50";

void QueryHook(tmpl::GlobalData* gd) {
  tmpl::TabSymbAdd(gd, "Error", std::nullopt, 0);
  CZRServerDoc* doc = RequestingDoc(gd);
  if (doc == nullptr || g_collections == nullptr) return;
  WithSearch(doc, [&](const Collections::Lease& lease) {
    uint32_t retrieved = 0;
    VdkSearch search = GetSearchHandle(gd, doc, lease, &retrieved);
    if (search == nullptr) return;
    // The window is taken as asked: one at or past the end, or of size 0 or less, has no rows,
    // and the page that asked for it decides what to show instead.
    std::string offset = Sym(gd, "ResultOffset");
    std::string count = Sym(gd, "ResultCount");
    FillResultTable(gd, doc, search, retrieved, tmpl::ReadDecimal(offset),
                    tmpl::ReadDecimal(count.empty() ? kDefaultResultCount : count),
                    tmpl::ReadDecimal(Sym(gd, "DocumentCount", "0")));
  });
}

// The key of the hit at |position|, or "" when there is none.
std::string KeyAt(CZRServerDoc* doc, VdkSearch search, int64_t position) {
  const char* field = "VdkVgwKey";
  VdkReadBatchArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.search = search;
  args.first = static_cast<uint32_t>(position);
  args.count = 1;
  args.numFields = 1;
  args.fieldNames = &field;
  VdkDocBatchRec* batch = nullptr;
  std::string key;
  if (position >= 0 && VdkDocReadBatch(doc->DocSession(), &args, &batch) == VdkSuccess &&
      batch != nullptr) {
    if (batch->numRows > 0 && batch->values[0] != nullptr) key = batch->values[0];
    (void)VdkDocBatchFree(batch);
  }
  return key;
}

// The search of a one-hit request: position KOL_Rank, or 0 when the search had to be made anew
// without success first. Calls |body| with the search and the position.
//
// A link that names its document (VdkVgwKey) opens that document and no other: a new search
// is restricted to that key (GetSearchHandle), and a kept search whose hit at KOL_Rank is
// another document (the server was restarted, or the search is another client's) is replaced
// by one restricted to the key. Either way the document is then the hit at position 0, which
// KOL_Rank says to the rest of the page.
template <typename Body>
void WithOneHit(tmpl::GlobalData* gd, CZRServerDoc* doc, Body body) {
  WithSearch(doc, [&](const Collections::Lease& lease) {
    int64_t position = tmpl::ReadDecimal(Sym(gd, "KOL_Rank", "0"));
    std::string key = Sym(gd, "VdkVgwKey");
    std::string id = Sym(gd, "searchID");
    bool may_reuse = !id.empty() && id == doc->CachedSearchId && doc->CachedSearch != nullptr;
    uint32_t retrieved = 0;
    VdkSearch search = GetSearchHandle(gd, doc, lease, &retrieved);
    if (search == nullptr) {
      search = GetSearchHandle(gd, doc, lease, &retrieved);
      position = 0;
    }
    if (search == nullptr) return;
    if (!key.empty() && (!may_reuse || KeyAt(doc, search, position) != key)) {
      if (may_reuse) {
        tmpl::TabSymbAdd(gd, "searchID", std::nullopt, 0);
        retrieved = 0;
        search = GetSearchHandle(gd, doc, lease, &retrieved);
        if (search == nullptr) return;
      }
      position = 0;
      tmpl::TabSymbAdd(gd, "KOL_Rank", "0", 0);
    }
    body(search, retrieved, position < 0 ? 0 : position);
  });
}

void DocHook(tmpl::GlobalData* gd) {
  tmpl::TabSymbAdd(gd, "Error", std::nullopt, 0);
  CZRServerDoc* doc = RequestingDoc(gd);
  if (doc == nullptr || g_collections == nullptr) return;
  WithOneHit(gd, doc, [&](VdkSearch search, uint32_t retrieved, int64_t position) {
    FillResultTable(gd, doc, search, retrieved, position, 1, position + 1);
  });
}

void LoadInfoHook(tmpl::GlobalData* gd) {
  tmpl::TabSymbAdd(gd, "Error", std::nullopt, 0);
  if (g_collections == nullptr) return;
  Collections& c = *g_collections;
  struct Source {
    std::string name;
    bool open;
    VdkCollection handle;
  };
  Collections::Lease lease(c);
  std::vector<Source> sources;
  for (const auto& [name, h] : lease.All()) sources.push_back({name, true, h});
  for (const auto& name : lease.Offline()) sources.push_back({name, false, nullptr});
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "SOURCE");
  t->literal = true;
  t->columns = {"SourceName", "ProfileType", "SearchType", "SourceFields"};
  for (const Source& s : sources) {
    int i = c.FindRegistryIndex(s.name);
    bool fsall = i <= c.CollectionCount() &&
                 c.app().ReadSettingString("Fulltext", "Type" + std::to_string(i), "") == "FSALL";
    std::string fields = "vdkvgwkey";
    if (s.open) {
      fields.clear();
      VdkCollectionInfoArgRec args{};
      args.size = sizeof(args);
      args.version = VDK_VERSION;
      args.reserved = 11;
      VdkCollectionInfoRec* info = nullptr;
      c.WithTablesLocked([&] {
        if (VdkCollectionGetInfo(s.handle, &args, &info) == VdkSuccess && info != nullptr) {
          for (uint16_t f = 0; f < info->numFields; ++f) {
            fields += info->fields[f].name;
            fields += ' ';
          }
          (void)VdkCollectionInfoFree(info);
        }
      });
      while (!fields.empty() && fields.back() == ' ') fields.pop_back();
    }
    std::string type = s.open ? (fsall ? "SearchFN" : "Search") : (fsall ? "OfflineFN" : "Offline");
    t->rows.push_back({std::nullopt, s.name, std::string(), type, fields});
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  if (t->rowCount > 0) tmpl::TabRepeatSetSymbols(gd, *t, 0);
}

int32_t DocOutputCommand(tmpl::GlobalData* gd, const tmpl::VarChar&) {
  CZRServerDoc* doc = RequestingDoc(gd);
  if (doc == nullptr || g_collections == nullptr) return 0;
  WithOneHit(gd, doc, [&](VdkSearch search, uint32_t, int64_t position) {
    GetDocumentText(gd, doc, search, static_cast<uint32_t>(position),
                    Flag(Sym(gd, "HighlightsInline")), true, Sym(gd, "HighlightOn", "<b>"),
                    Sym(gd, "HighlightOff", "</b>"));
  });
  return 0;
}

// #viewpdfhl: the address of the PDF viewer for the hit, with the page of its first hit and its
// words for the viewer's find, in the symbol PdfViewURL. The PDF itself is served by
// /document only for a document of an open collection.
int32_t ViewPdfCommand(tmpl::GlobalData* gd, const tmpl::VarChar&) {
  CZRServerDoc* doc = RequestingDoc(gd);
  if (doc == nullptr || g_collections == nullptr) return 0;
  std::string key = Sym(gd, "VdkVgwKey");
  if (key.empty()) return 0;
  WithOneHit(gd, doc, [&](VdkSearch search, uint32_t, int64_t position) {
    std::optional<std::string> data = GetDocumentText(
        gd, doc, search, static_cast<uint32_t>(position), false, false, "", "", VdkStream_PdfHits);
    // The first hit's page: the highlight data lists <loc pg=P ...> per hit, pages from 0.
    int page = 1;
    if (data) {
      size_t at = data->find("pg=");
      if (at != std::string::npos) {
        at += 3;
        while (at < data->size() && ((*data)[at] == '"' || (*data)[at] == '\'')) ++at;
        page = tmpl::ReadDecimal(data->substr(at)) + 1;
      }
    }
    std::string words = GetHitHighlights(doc, search, static_cast<uint32_t>(position));
    for (char& ch : words) {
      if (ch == ',') ch = ' ';
    }
    std::string url = "/static/pdfjs/web/viewer.html?file=" +
                      tmpl::UrlForm("/document?key=" + tmpl::UrlForm(key)) +
                      "#page=" + std::to_string(page) + "&search=" + tmpl::UrlForm(words) +
                      "&phrase=false";
    tmpl::TabSymbAdd(gd, "PdfViewURL", url, 0, true);
  });
  return 0;
}

// Escapes the characters the query language treats as syntax, so that a word typed into a field
// of the advanced form is searched as that word.
std::string QueryWord(std::string_view word) {
  std::string out;
  for (char ch : word) {
    if (std::strchr("<>()\"'\\,=!*?", ch) != nullptr) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

bool IsIsoDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(d[i]))) return false;
  }
  return true;
}

// #buildquery: the search form's fields become the request of the search. Query is the text of
// the box (words) joined with <AND> to the advanced fields: title and author words, file types, a
// date range. With the option box ("#buildquery(box)") the words are what a person typed into
// the search box and are translated (TranslateBoxWords); without it they are in the query
// language already. sort (relevance, date, title) becomes SortSpec, freetext and case the parser
// switches, and without a choice of collections DeliverTo names every open collection; the box's
// collection: prefixes choose the collections instead. OperatorWords is the box's words with a
// lower-case or, and or not written as the operator (undefined when there is none). SearchesAll
// is 1 when the search covers every open collection (none chosen, or all of them), else
// undefined. QueryError says what is wrong with a field, QueryErrorKind which fault it is (date,
// daterange, words); for words, QueryErrorFault names the fault (box_query.h) and QueryErrorPos
// its place in the words, from 1.
int32_t BuildQueryCommand(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::vector<std::string> options = ServerCommandArgs(line);
  bool box = std::find(options.begin(), options.end(), "box") != options.end();
  std::vector<std::string> parts;
  std::string words = Sym(gd, "words");
  if (words.empty()) {
    words = Sym(gd, "Query");
    // The box's own text stays available to the page (Query becomes the whole query).
    if (!words.empty()) tmpl::TabSymbAdd(gd, "words", words, 0, true);
  }
  while (!words.empty() && std::isspace(static_cast<unsigned char>(words.back()))) words.pop_back();
  // QueryErrorKind names what is wrong for the pages, which word it in their language.
  auto query_error = [gd](std::string_view kind, std::string_view text) {
    tmpl::TabSymbAdd(gd, "QueryError", text, 0);
    tmpl::TabSymbAdd(gd, "QueryErrorKind", kind, 0);
    return 1;
  };
  auto words_error = [&](std::string_view fault, size_t pos, std::string_view text) {
    tmpl::TabSymbAdd(gd, "QueryErrorFault", fault, 0);
    SetNumber(gd, "QueryErrorPos", static_cast<int64_t>(pos));
    return query_error("words", text);
  };
  BoxQuery typed;
  typed.ok = true;
  typed.query = words;
  if (box) {
    typed = TranslateBoxWords(words);
    if (!typed.ok) return words_error(typed.error_kind, typed.error_pos, typed.error);
    std::string capitals = CapitalizedOperators(words);
    tmpl::TabSymbAdd(gd, "OperatorWords",
                     capitals.empty() ? std::nullopt : std::optional<std::string_view>(capitals),
                     0);
  }
  const std::string& box_query = typed.query;
  if (!box_query.empty()) parts.push_back("(" + box_query + ")");
  for (const auto& [symbol, field] : {std::pair<const char*, const char*>{"title", "Title"},
                                      std::pair<const char*, const char*>{"author", "Author"}}) {
    std::vector<std::string> list = Split(Sym(gd, symbol), " \t");
    if (list.empty()) continue;
    std::string part = std::string("(") + field + " <CONTAINS>";
    for (const auto& w : list) part += " " + QueryWord(w);
    parts.push_back(part + ")");
  }
  std::vector<std::string> types = Split(Sym(gd, "filetype"), " ,.");
  if (!types.empty()) {
    std::string part = "(";
    for (size_t i = 0; i < types.size(); ++i) {
      if (i > 0) part += " <OR> ";
      part += "FileExtension = " + QueryWord(types[i]);
    }
    parts.push_back(part + ")");
  }
  for (const auto& [symbol, op] : {std::pair<const char*, const char*>{"datefrom", ">="},
                                   std::pair<const char*, const char*>{"dateto", "<="}}) {
    std::string date = Sym(gd, symbol);
    if (date.empty()) continue;
    if (!IsIsoDate(date)) {
      return query_error("date", "A date must be written as year-month-day, e.g. 2024-03-31.");
    }
    parts.push_back(std::string("(Date ") + op + " " + date + ")");
  }
  // A range that ends before it starts holds no date: say so rather than find nothing.
  std::string from = Sym(gd, "datefrom"), to = Sym(gd, "dateto");
  if (!from.empty() && !to.empty() && to < from) {
    return query_error("daterange", "The From date is after the To date.");
  }
  std::string query;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) query += " <AND> ";
    query += parts[i];
  }
  if (parts.size() == 1 && !box_query.empty()) query = box_query;
  tmpl::TabSymbAdd(gd, "Query", query.empty() ? std::optional<std::string_view>() : query, 0, true);
  std::string sort = Sym(gd, "sort");
  if (sort == "date") tmpl::TabSymbAdd(gd, "SortSpec", "Date desc", 0);
  if (sort == "title") tmpl::TabSymbAdd(gd, "SortSpec", "Title asc", 0);
  if (Flag(Sym(gd, "freetext"))) tmpl::TabSymbAdd(gd, "QParser", "FREETEXT", 0);
  if (Flag(Sym(gd, "case"))) tmpl::TabSymbAdd(gd, "Case", "YES", 0);
  bool searches_all = true;
  bool narrowed = !typed.collections.empty() || !typed.excluded_collections.empty();
  if (g_collections != nullptr) {
    std::vector<std::string> chosen = Split(Sym(gd, "DeliverTo"), " ,");
    std::vector<std::string> all = g_collections->OpenNames();
    // collection: in the box names the collections to search, -collection: those left out; a
    // name no open collection has is a fault of the words, not a search of nothing.
    for (const auto* names : {&typed.collections, &typed.excluded_collections}) {
      const auto& positions =
          names == &typed.collections ? typed.collection_positions : typed.excluded_positions;
      for (size_t i = 0; i < names->size(); ++i) {
        if (std::find(all.begin(), all.end(), (*names)[i]) == all.end()) {
          return words_error("collection", positions[i],
                             "There is no open collection named " + (*names)[i] + ".");
        }
      }
    }
    if (!typed.collections.empty()) chosen = typed.collections;
    if (!typed.excluded_collections.empty()) {
      if (chosen.empty()) chosen = all;
      std::erase_if(chosen, [&](const std::string& name) {
        return std::find(typed.excluded_collections.begin(), typed.excluded_collections.end(),
                         name) != typed.excluded_collections.end();
      });
      // A DeliverTo of none would search them all.
      if (chosen.empty()) {
        return words_error("nothing", typed.excluded_positions[0],
                           "Every collection is left out: there is nothing to search.");
      }
    }
    std::string joined;
    for (const std::string& name : all) {
      joined += (joined.empty() ? "" : " ") + name;
      if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
        searches_all = false;
      }
    }
    if (narrowed) {
      joined.clear();
      for (const std::string& name : chosen) joined += (joined.empty() ? "" : " ") + name;
      tmpl::TabSymbAdd(gd, "DeliverTo", joined, 0, true);
    } else if (chosen.empty() && !joined.empty()) {
      tmpl::TabSymbAdd(gd, "DeliverTo", joined, 0, true);
    }
  }
  tmpl::TabSymbAdd(gd, "SearchesAll",
                   searches_all ? std::optional<std::string_view>("1") : std::nullopt, 0);
  if (narrowed) return 0;  // collection: alone lists every document of those collections
  return query.empty() ? 1 : 0;
}

// #opendoc(key): opens the original of a document of an open collection with the desktop's
// program, for a page only. It changes state: a browser's page runs it only as a POST from the
// server's own pages (the server commands refuse it otherwise), so that neither a link nor
// another site can start programs.
int32_t OpenDocCommand(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  CZRServerDoc* doc = RequestingDoc(gd);
  if (doc == nullptr) return 1;
  std::vector<std::string> args = ServerCommandArgs(line);
  if (args.empty()) return 1;
  return OpenOriginal(g_collections, args[0]);
}

}  // namespace

bool HoldsDocument(Collections* collections, const std::string& key) {
  if (collections == nullptr || key.empty()) return false;
  Collections::Lease lease(*collections);
  std::vector<VdkCollection> open;
  for (const auto& [name, h] : lease.All()) open.push_back(h);
  VdkSession session = nullptr;
  if (open.empty() || collections->Session() == nullptr ||
      VdkSessionSpawn(collections->Session(), &session, nullptr) != VdkSuccess) {
    return false;
  }
  const char* keys[] = {key.c_str()};
  VdkSearchNewArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.reserved1 = -1;
  args.numCollections = static_cast<uint16_t>(open.size());
  args.collections = open.data();
  args.numKeys = 1;
  args.keys = keys;
  args.keyKind = 1;
  args.reserved5 = 11;
  VdkSearch search = nullptr;
  uint32_t found = 0;
  if (VdkSearchNew(session, &args, &search) == VdkSuccess && search != nullptr) {
    VdkSearchInfoRec* info = nullptr;
    if (VdkSearchGetInfo(search, nullptr, &info) == VdkSuccess && info != nullptr) {
      found = info->retrieved;
      (void)VdkSearchInfoFree(info);
    }
    (void)VdkSearchFree(search);
  }
  (void)VdkSessionFree(session);
  return found > 0;
}

int OpenOriginal(Collections* collections, const std::string& key) {
  // Only a file that the user's collections hold is opened: the key comes from a request.
  if (key.empty() || key[0] != '/' || !HoldsDocument(collections, key)) return 1;
  return CurrentLauncher()->Open(key) == 0 ? 0 : -1;
}

void InstallSearch(tmpl::GlobalData* master, Collections* collections) {
  g_collections = collections;
  master->hooks.Query = QueryHook;
  master->hooks.DocSearch = DocHook;
  master->hooks.LoadInfo = LoadInfoHook;
  // #opendoc starts a program: a browser's page runs it only as a POST from the server's pages.
  // Name, function, returns a value, changes state, syntax-error result.
  RegisterServerCommands({
      {"#docoutput", DocOutputCommand, false, false, {}},
      {"#viewpdfhl", ViewPdfCommand, false, false, {}},
      {"#opendoc", OpenDocCommand, true, true, {}},
      {"#buildquery", BuildQueryCommand, true, false, {}},
  });
}

}  // namespace zr
