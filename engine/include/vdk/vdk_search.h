// SPDX-License-Identifier: GPL-3.0-or-later
/* vdk_search.h -- searches of the full-text engine (libzrengine): queries, result lists,
 * result fields, highlights, document streams and live searches.
 *
 * A search (VdkSearchNew) ranks the documents of its collections that match a query written in
 * the engine's query language. It keeps one snapshot of the result list, so paging through it
 * stays consistent while other handles index. Hits are addressed by their zero-based position
 * in that list. Document identifiers (VdkDocId) name a document of an open collection within
 * the process; VdkDocMap turns one into its collection handle and key.
 *
 * Ownership: texts and arrays passed in stay the caller's and are copied where kept. Blocks the
 * engine hands out (information, batches, maps, highlights, stream chunks) are the engine's and
 * stay valid until their free operation. A search belongs to its creator until VdkSearchFree;
 * the collections it searches must stay open while it is used.
 *
 * Threads: one search is used by one thread at a time; different searches may run at once.
 * Notifications of live searches are queued by the thread that commits documents and delivered
 * by VdkSessionWork on the search's session, on the thread that calls it.
 */
#ifndef VDK_VDK_SEARCH_H_
#define VDK_VDK_SEARCH_H_

#include "vdk/vdk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VdkSearchRec* VdkSearch;
typedef struct VdkParserRec* VdkParser;
typedef struct VdkDocStreamRec* VdkDocStream;

/* A document of an open collection: the collection's number in the process (high 32 bits) and
 * the document's number in the collection (low 32 bits). */
typedef uint64_t VdkDocId;

/* Status codes of searches. */
enum {
  VdkError_QuerySyntax = -70, /* the query cannot be parsed (a session message says where) */
  VdkError_NoSuchHit = -71,   /* a position at or past the retrieved count */
  VdkError_NoSuchDoc = -72,   /* a document identifier that names no document */
  VdkError_Unsupported = -73  /* a query form the searched collections cannot answer */
};

/* Query parsers: the default language, the free-text parser, or a VdkParser handle cast to
 * intptr_t (a parser setting made by VdkParserNew). */
enum { VdkParser_Default = 0, VdkParser_FreeText = -3 };

/* ---- Live-search notifications ----------------------------------------------------------- */

enum { VdkNotify_NewDocuments = 4 };

typedef struct VdkNotifyRec {
  uint16_t size;
  uint16_t version;
  VdkSession session; /* the search's session: pass it to VdkDocMap */
  VdkSearch search;
  uint16_t kind; /* VdkNotify_NewDocuments */
  uint32_t count;
  const VdkDocId* docIds; /* valid during the call */
} VdkNotifyRec;

/* Called by VdkSessionWork; the result is ignored (callers return 0). */
typedef int16_t (*VdkNotifyCallback)(void* context, const VdkNotifyRec* notification);

/* ---- Parser settings --------------------------------------------------------------------- */

typedef struct VdkParserArgRec {
  uint16_t size;
  uint16_t version;
  int32_t reserved1;        /* callers pass -1 */
  const char* operatorText; /* "<WORD>" (or "<CASE>"): words match exactly, case included;
                               "<STEM>": the default behaviour */
  int32_t reserved2;        /* callers pass 11 */
} VdkParserArgRec;

/* Makes a parser setting for VdkSearchNewArgRec.queryParser. Errors: VdkError_InvalidArgs for
 * an operator text the engine does not know. */
VDK_NODISCARD VDK_API VdkError VdkParserNew(VdkSession session, const VdkParserArgRec* args,
                                            VdkParser* parser);
VDK_NODISCARD VDK_API VdkError VdkParserFree(VdkParser parser);

/* ---- Searches ---------------------------------------------------------------------------- */

typedef struct VdkSearchNewArgRec {
  uint16_t size;
  uint16_t version;
  const char* sourceQuery;  /* optional: restricts the documents, does not change the ranking */
  const char* query;        /* optional: NULL or "" matches every document */
  intptr_t queryParser;     /* VdkParser_Default, VdkParser_FreeText or a VdkParser */
  int32_t reserved1;        /* callers pass -1 */
  const char* sortSpec;     /* optional: "field [asc|desc], ..."; "score" is relevance */
  VdkNotifyCallback notify; /* optional: makes the search live */
  void* notifyContext;
  int32_t reserved2, reserved3, reserved4; /* agents pass 11 */
  uint16_t numCollections;                 /* 0 searches nothing */
  const VdkCollection* collections;
  uint16_t numKeys; /* optional restriction to documents with these keys */
  const char* const* keys;
  int32_t keyKind;   /* 1 when keys are given */
  int32_t reserved5; /* 11 when keys are given */
  int32_t minScore;  /* hits below this Score (percent) are dropped */
} VdkSearchNewArgRec;

/* Runs a search. The same collection named twice is searched once. Errors: VdkError_QuerySyntax
 * (with a session message naming the position and what was expected), VdkError_InvalidArgs,
 * VdkError_Engine, VdkError_NotCollection (a remote collection cannot be reached),
 * VdkError_Unsupported. On failure *search is NULL. */
VDK_NODISCARD VDK_API VdkError VdkSearchNew(VdkSession session, const VdkSearchNewArgRec* args,
                                            VdkSearch* search);
/* Releases a search; a live search stops; queued notifications of it are dropped. */
VDK_NODISCARD VDK_API VdkError VdkSearchFree(VdkSearch search);

typedef struct VdkSearchInfoArgRec {
  uint16_t size;
  uint16_t version;
  int32_t reserved; /* callers pass 11 */
} VdkSearchInfoArgRec;

typedef struct VdkSearchInfoRec {
  uint16_t size;
  uint16_t version;
  uint32_t merged;    /* documents that matched before the minimum score was applied */
  uint32_t retrieved; /* hits in the result list */
  uint32_t processed; /* documents of the searched collections */
} VdkSearchInfoRec;

VDK_NODISCARD VDK_API VdkError VdkSearchGetInfo(VdkSearch search, const VdkSearchInfoArgRec* args,
                                                VdkSearchInfoRec** info);
VDK_NODISCARD VDK_API VdkError VdkSearchInfoFree(VdkSearchInfoRec* info);

/* The document at a position; *score (optional) receives its Score. */
VDK_NODISCARD VDK_API VdkError VdkSearchNthToDocId(VdkSearch search, uint32_t position,
                                                   VdkDocId* docId, int32_t* score);

/* ---- Documents --------------------------------------------------------------------------- */

typedef struct VdkDocMapArgRec {
  uint16_t size;
  uint16_t version;
  VdkDocId docId;
} VdkDocMapArgRec;

typedef struct VdkDocMapRec {
  uint16_t size;
  uint16_t version;
  VdkCollection collection; /* the handle the document was found through */
  const char* key;          /* VdkVgwKey */
} VdkDocMapRec;

/* Errors: VdkError_NoSuchDoc for an identifier no search of this process handed out or a
 * document deleted since. */
VDK_NODISCARD VDK_API VdkError VdkDocMap(VdkSession session, const VdkDocMapArgRec* args,
                                         VdkDocMapRec** map);
VDK_NODISCARD VDK_API VdkError VdkDocMapFree(VdkDocMapRec* map);

typedef struct VdkReadBatchArgRec {
  uint16_t size;
  uint16_t version;
  VdkSearch search;
  uint32_t first; /* position of the first hit */
  uint32_t count; /* hits wanted; fewer are read past the end of the list */
  uint16_t numFields;
  const char* const* fieldNames; /* compared ignoring letter case */
} VdkReadBatchArgRec;

typedef struct VdkDocBatchRec {
  uint16_t size;
  uint16_t version;
  uint32_t numRows;
  uint16_t numFields;
  const char* const* values; /* row after row: hit i, field j at i * numFields + j */
} VdkDocBatchRec;

/* Reads field values: dates in the session's date picture, numbers in decimal, Score in
 * percent, Snippet the best passage with "{hl_on}" and "{hl_of}" around matched words; a field
 * a collection lacks reads as "". */
VDK_NODISCARD VDK_API VdkError VdkDocReadBatch(VdkSession session, const VdkReadBatchArgRec* args,
                                               VdkDocBatchRec** batch);
VDK_NODISCARD VDK_API VdkError VdkDocBatchFree(VdkDocBatchRec* batch);

typedef struct VdkHighlightArgRec {
  uint16_t size;
  uint16_t version;
  int32_t reserved; /* callers pass 3 */
  VdkSearch search;
  uint32_t position;
} VdkHighlightArgRec;

typedef struct VdkTermNode {
  struct VdkTermNode* next;
  const char* term;
} VdkTermNode;

typedef struct VdkHighlightRec {
  uint16_t size;
  uint16_t version;
  uint32_t numTerms;
  VdkTermNode* terms; /* the words of the document that matched, first occurrence order */
} VdkHighlightRec;

VDK_NODISCARD VDK_API VdkError VdkHighlightRead(VdkSession session, const VdkHighlightArgRec* args,
                                                VdkHighlightRec** highlight);
VDK_NODISCARD VDK_API VdkError VdkHighlightFree(VdkHighlightRec* highlight);

/* ---- Document streams -------------------------------------------------------------------- */

enum {
  VdkStream_Text = 0,   /* the text in blocks (258) */
  VdkStream_Hits = 1,   /* text blocks, every match as its own item (313); a phrase or
                           proximity match is one item from its first to its last word */
  VdkStream_PdfHits = 8 /* an XML highlight file: <loc pg=P pos=C len=N> per hit, P the page
                           from 0, C and N characters of poppler's text of that page */
};

enum {
  VdkItem_Text = 257,  /* text: zero-terminated */
  VdkItem_Block = 258, /* block: length bytes, may hold line breaks */
  VdkItem_Hit = 313,   /* a matched word or span: zero-terminated */
  VdkItem_End = -1
};

typedef struct VdkStreamNewArgRec {
  uint16_t size;
  uint16_t version;
  int32_t mode; /* VdkStream_ */
  VdkSearch search;
  uint32_t position;
  int32_t reserved; /* 11 with mode 1 */
} VdkStreamNewArgRec;

typedef struct VdkStreamReadArgRec {
  uint16_t size;
  uint16_t version;
} VdkStreamReadArgRec;

typedef struct VdkStreamItemRec {
  uint16_t size;
  uint16_t version;
  int16_t kind; /* VdkItem_ */
  uint32_t length;
  const char* text;
} VdkStreamItemRec;

typedef struct VdkStreamChunkRec {
  uint16_t size;
  uint16_t version;
  uint32_t numItems;
  VdkStreamItemRec** items; /* at most 64 KiB of text per chunk */
} VdkStreamChunkRec;

VDK_NODISCARD VDK_API VdkError VdkDocStreamNew(VdkSession session, const VdkStreamNewArgRec* args,
                                               VdkDocStream* stream);
/* Each read gives the next chunk; the chunk holding VdkItem_End is the last, reads after it
 * give an empty chunk. */
VDK_NODISCARD VDK_API VdkError VdkDocStreamRead(VdkDocStream stream,
                                                const VdkStreamReadArgRec* args,
                                                VdkStreamChunkRec** chunk);
VDK_NODISCARD VDK_API VdkError VdkDocStreamChunkFree(VdkStreamChunkRec* chunk);
VDK_NODISCARD VDK_API VdkError VdkDocStreamFree(VdkDocStream stream);

#ifdef __cplusplus
}
#endif

#endif /* VDK_VDK_SEARCH_H_ */
