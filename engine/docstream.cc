// SPDX-License-Identifier: GPL-3.0-or-later
// Document streams: a hit's text in chunks of items, plain (mode 0), with every match as an
// item of its own (mode 1), or as the hit locations of a PDF for a viewer's highlight file
// (mode 8).
#include <cstdlib>
#include <cstring>

#include "schema.h"
#include "search_internal.h"

namespace zr::engine {
namespace {

// Turns one hit of a search into a list of items and hands that list out in chunks. The whole list
// is built when the stream is opened: the hit is fetched, its text is cut into blocks or split
// around its matches, and an end item closes it. A read copies the next run of items into a memory
// block of its own and moves the stream's position on. A chunk therefore shares nothing with its
// stream, and the two can be freed in either order.
constexpr size_t kChunkBytes = 64 * 1024;

struct StreamItem {
  int16_t kind;
  std::string text;
};

// Cuts text into blocks of at most kChunkBytes without splitting a UTF-8 character.
void AddBlocks(std::string_view text, std::vector<StreamItem>* items) {
  while (!text.empty()) {
    // text[n] is the first byte after the cut; while it is a continuation byte, the cut moves
    // back. If a two-byte character covers bytes 65535 and 65536, n drops from 65536 to 65535 and
    // the character opens the next block.
    size_t n = std::min(text.size(), kChunkBytes);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // A run of nothing but continuation bytes brings n down to 0; cutting at the full size keeps
    // the loop moving.
    if (n == 0) n = std::min(text.size(), kChunkBytes);
    items->push_back(StreamItem{VdkItem_Block, std::string(text.substr(0, n))});
    text.remove_prefix(n);
  }
}

// Counts the bytes that are not UTF-8 continuation bytes, so "é" (C3 A9) counts as one character.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The highlight file of a PDF: one <loc> per hit, pages from 0, positions and lengths in
// characters of that page's text.
std::string PdfHighlights(std::string_view text, const std::vector<zr::engine::TextSpan>& hits,
                          const std::string& page_starts) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < page_starts.size();) {
    size_t comma = page_starts.find(',', i);
    if (comma == std::string::npos) comma = page_starts.size();
    // strtoull stops at the comma, so the list needs no copying into pieces.
    starts.push_back(std::strtoull(page_starts.c_str() + i, nullptr, 10));
    i = comma + 1;
  }
  // Without page starts the whole text counts as page 0.
  if (starts.empty()) starts.push_back(0);
  std::string out =
      "<XML><Body units=characters color=#ffff00 mode=active version=2>\n<Highlight>\n";
  // The page only moves forward, so the hits must come in ascending order. With starts 0,100,250 a
  // hit at byte 120 lands on page 1, and its position is the number of characters in bytes 100 to
  // 119.
  size_t page = 0;
  for (const zr::engine::TextSpan& h : hits) {
    while (page + 1 < starts.size() && starts[page + 1] <= h.begin) ++page;
    // A hit before the first page start would make the unsigned subtraction below wrap; the
    // minimum gives it position 0 instead.
    size_t from = std::min(starts[page], h.begin);
    out += "<loc pg=" + std::to_string(page) +
           " pos=" + std::to_string(Chars(text.substr(from, h.begin - from))) +
           " len=" + std::to_string(Chars(text.substr(h.begin, h.end - h.begin))) + ">\n";
  }
  out += "</Highlight>\n</Body>\n</XML>\n";
  return out;
}

}  // namespace
}  // namespace zr::engine

using zr::engine::AddBlocks;
using zr::engine::kChunkBytes;
using zr::engine::PdfHighlights;
using zr::engine::StreamItem;

struct VdkDocStreamRec {
  std::vector<StreamItem> items;
  // Index of the first item not yet read; equal to items.size() once the end item has been handed
  // out.
  size_t next = 0;
};

extern "C" {

VDK_API VdkError VdkDocStreamNew(VdkSession session, const VdkStreamNewArgRec* args,
                                 VdkDocStream* stream) {
  if (stream == nullptr) return VdkError_InvalidArgs;
  *stream = nullptr;
  if (session == nullptr || args == nullptr || args->search == nullptr) {
    return VdkError_InvalidArgs;
  }
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  if (args->mode != VdkStream_Text && args->mode != VdkStream_Hits &&
      args->mode != VdkStream_PdfHits) {
    return VdkError_InvalidArgs;
  }
  VdkSearch s = args->search;
  auto rec = std::make_unique<VdkDocStreamRec>();
  bool have = false;
  VdkError st = zr::engine::SearchGuard(s, session, "VdkDocStreamNew", [&] {
    // Starting from an empty list keeps items from doubling should the guard run this body more
    // than once.
    rec->items.clear();
    // hits is indexed by position only after Fetch has reported that the hit exists.
    have = s->Fetch(args->position);
    if (!have) return VdkError(VdkSuccess);
    Xapian::Document doc = s->db.get_document(s->hits[args->position].docid);
    std::string text = zr::engine::DocumentText(doc);
    if (args->mode == VdkStream_Text) {
      AddBlocks(text, &rec->items);
    } else if (args->mode == VdkStream_Hits) {
      // End of the previous hit. With "the cat sat" and a hit on bytes 4 to 7 the items are "the
      // ", the hit "cat", and " sat". Adjacent hits leave an empty gap, for which AddBlocks adds
      // nothing. The subtraction needs hits in order and without overlap.
      size_t at = 0;
      for (const zr::engine::TextSpan& h : zr::engine::FindHits(s->plan, text)) {
        AddBlocks(std::string_view(text).substr(at, h.begin - at), &rec->items);
        rec->items.push_back(StreamItem{VdkItem_Hit, text.substr(h.begin, h.end - h.begin)});
        at = h.end;
      }
      AddBlocks(std::string_view(text).substr(at), &rec->items);
    } else if (doc.get_value(zr::engine::kSlotFormat) == "pdf") {
      AddBlocks(PdfHighlights(text, zr::engine::FindHits(s->plan, text),
                              doc.get_value(zr::engine::kSlotPageStarts)),
                &rec->items);
    }
    // The end item is added in each mode, so a highlight request for a document that is not a PDF
    // yields this item alone.
    rec->items.push_back(StreamItem{VdkItem_End, ""});
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  // A missing hit leaves the guarded body with success, so it is told apart here; rec still owns
  // the record and frees it.
  if (!have) return VdkError_NoSuchHit;
  *stream = rec.release();
  return VdkSuccess;
}

VDK_API VdkError VdkDocStreamRead(VdkDocStream stream, const VdkStreamReadArgRec* args,
                                  VdkStreamChunkRec** chunk) {
  if (chunk == nullptr) return VdkError_InvalidArgs;
  *chunk = nullptr;
  if (stream == nullptr) return VdkError_InvalidArgs;
  if (args != nullptr && args->version != VDK_VERSION) return VdkError_BadRecord;
  size_t first = stream->next, last = first, bytes = 0;
  // The first item is taken whatever its size, so a hit longer than the limit still gets through.
  // Items of 30000 and 40000 bytes go out in two chunks, since 70000 exceeds 65536; the empty end
  // item joins the second. After that, a read returns a chunk with no items.
  while (last < stream->items.size() &&
         (last == first || bytes + stream->items[last].text.size() <= kChunkBytes)) {
    bytes += stream->items[last].text.size();
    ++last;
  }
  const size_t n = last - first;
  // One allocation holds the chunk record, n pointers, n item records and then the texts, so a
  // single free releases it all. The last n bytes are one terminator for each text.
  size_t size = sizeof(VdkStreamChunkRec) +
                n * (sizeof(VdkStreamItemRec*) + sizeof(VdkStreamItemRec)) + bytes + n;
  char* block = static_cast<char*>(std::calloc(1, size));
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkStreamChunkRec*>(block);
  auto** ptrs = reinterpret_cast<VdkStreamItemRec**>(block + sizeof(VdkStreamChunkRec));
  auto* items = reinterpret_cast<VdkStreamItemRec*>(ptrs + n);
  char* text = reinterpret_cast<char*>(items + n);
  for (size_t i = 0; i < n; ++i) {
    const StreamItem& it = stream->items[first + i];
    items[i].size = sizeof(VdkStreamItemRec);
    items[i].version = VDK_VERSION;
    items[i].kind = it.kind;
    items[i].length = static_cast<uint32_t>(it.text.size());
    std::memcpy(text, it.text.data(), it.text.size());
    items[i].text = text;
    // The skipped byte is still zero from calloc and ends the text.
    text += it.text.size() + 1;
    ptrs[i] = &items[i];
  }
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->numItems = static_cast<uint32_t>(n);
  rec->items = ptrs;
  // The position moves only once the chunk is complete, so a read that ran out of memory can be
  // repeated without losing items.
  stream->next = last;
  *chunk = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocStreamChunkFree(VdkStreamChunkRec* chunk) {
  std::free(chunk);
  return VdkSuccess;
}

VDK_API VdkError VdkDocStreamFree(VdkDocStream stream) {
  if (stream == nullptr) return VdkError_InvalidArgs;
  delete stream;
  return VdkSuccess;
}

}  // extern "C"
