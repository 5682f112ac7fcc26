// SPDX-License-Identifier: GPL-3.0-or-later
// Search and documents: the template keywords #QUERY, #BLOCKQUERY, #DOC and #LOADINFO and the
// server commands #docoutput and #viewpdfhl.
//
// A search is built from the request symbols of the page (Query, QParser, Case, DeliverTo,
// VdkVgwKey, SourceQuery, SortSpec, ResultScore) on the requesting document's own engine session,
// and kept as the document's CachedSearch: a request that carries its searchID reuses it, so
// paging and opening a hit never run the query again. #QUERY fills the repeat table RESULT with
// a window of hits (ResultOffset, default 0, and ResultCount, default 50; the fields of Fields;
// DOC.Highlights and DOC.DOC on request) as asked: a window at or past the last hit, or of size 0
// or less, gives the table its columns and no rows (an offset below 0 starts at the first hit),
// and ResultOffset and ResultCount stay as the page set them. #DOC fills it with the one hit at
// KOL_Rank. #docoutput writes the hit's document
// text into the page, HTML-encoded, with every hit marked; #viewpdfhl gives the address of the
// PDF viewer for a PDF hit. Searched collections are looked up by name in the open collections.
//
// Threads: the hooks run on the page's thread; the uses of one document's search are serialised
// by its SearchLock, and collection handles are used under a lease of the collections
// (Collections::Lease).
#ifndef ZRSEARCH_SEARCH_H_
#define ZRSEARCH_SEARCH_H_

#include <string>
#include <string_view>

#include "zrcollections/collections.h"
#include "zrtemplate/template.h"

namespace zr {

// Installs the search keywords in |master| and routes #docoutput and #viewpdfhl here.
// |collections| must outlive every context copied from |master|.
void InstallSearch(tmpl::GlobalData* master, Collections* collections);

// Whether an open collection holds a document with key |key| (searched in a session spawned for
// the call, so any thread may ask).
bool HoldsDocument(Collections* collections, const std::string& key);

// The page's "open" action: opens the original of the document with key |key| with the desktop's
// program, when an open collection holds a document of that key. Returns 0 when started, 1 when
// the key names no document of an open collection, -1 when the program could not be started.
int OpenOriginal(Collections* collections, const std::string& key);

}  // namespace zr

#endif  // ZRSEARCH_SEARCH_H_
