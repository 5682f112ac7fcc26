// SPDX-License-Identifier: GPL-3.0-or-later
// The index schema: how a document is stored in a collection's Xapian database (parts/).
//
// Terms
//   Q<key>             the document key (VdkVgwKey); keys longer than 200 bytes are stored as
//                      "QH" + the first 160 bytes + "#" + 16 hex digits of their FNV-1a hash
//   <word>             every word of the text and of text fields, lower case, with positions
//   Z<stem>            the stem of every word that begins with a letter and is not its own
//                      stem (the session locale's stemmer), no positions. A word that is its
//                      own stem has no Z term: its plain term stands for it, and a stemmed search
//                      looks for both (collections written before this hold Z terms of such
//                      words too; the same search finds the same documents there)
//   C<Word>            every word of the text, title and author that holds a capital letter, as
//                      written, no positions; serves the case-sensitive parser. A document holds
//                      a word exactly in lower case when the wdf of <word> exceeds the summed wdf
//                      of its C variants (words are split as Xapian's TermGenerator does, up to 64
//                      bytes)
//   X<FIELD>:<word>    words of a text field (FIELD upper case), with positions (Title too)
//   K<FIELD>:<value>   the whole value of a keyword field, lower case (at most 200 bytes)
//
// Value slots (the stored field values that searches read and sort by)
//   0 VdkVgwKey  1 Title  2 Author  3 Date (ISO "YYYY-MM-DDThh:mm:ss")  4 Size (bytes of text,
//   sortable_serialise)  5 Source  6 page starts (PDF: decimal byte offsets of each page in the
//   text, comma separated)  7 format (the reader that took the document: "text", "html", "pdf",
//   ...)  8 indexed at (ISO time, UTC, of the submit that wrote the document)  9 why the
//   document holds no text ("no text extracted (reader: ppt)", "empty file: ..."; absent when
//   it holds text)  16 + n: the n-th field of the style that is not built in (dates as ISO text,
//   numbers sortable_serialise, other kinds as given)
//
// Document data
//   the extracted text, compressed: "ZT1\n", the text length as decimal and "\n", then the zlib
//   stream (the text is UTF-8; page breaks of PDFs are form feeds). Snippets and document streams
//   read it back with DecompressText.
//
// Metadata keys
//   zr:schema = "1"; zr:style = the style's name; zr:locale = the locale at creation.
//   zr:rejected:<key term> = "<ISO time, UTC>\t<reason>": the last submit of that key rejected
//   it; removed when the key is indexed or deleted.
#ifndef ZR_ENGINE_SCHEMA_H_
#define ZR_ENGINE_SCHEMA_H_

#include <xapian.h>

#include <string>
#include <string_view>

#include "style.h"

namespace zr::engine {

constexpr unsigned kSlotKey = 0;
constexpr unsigned kSlotTitle = 1;
constexpr unsigned kSlotAuthor = 2;
constexpr unsigned kSlotDate = 3;
constexpr unsigned kSlotSize = 4;
constexpr unsigned kSlotSource = 5;
constexpr unsigned kSlotPageStarts = 6;
constexpr unsigned kSlotFormat = 7;
constexpr unsigned kSlotIndexed = 8;
constexpr unsigned kSlotNote = 9;
constexpr unsigned kFirstStyleSlot = 16;
constexpr unsigned kMaxStyleFields = 200;

struct BuiltinField {
  const char* name;
  FieldKind kind;
  unsigned slot;
};

inline constexpr BuiltinField kBuiltinFields[] = {
    {"VdkVgwKey", FieldKind::kKeyword, kSlotKey}, {"Title", FieldKind::kText, kSlotTitle},
    {"Author", FieldKind::kText, kSlotAuthor},    {"Date", FieldKind::kDate, kSlotDate},
    {"Size", FieldKind::kNumber, kSlotSize},      {"Source", FieldKind::kKeyword, kSlotSource},
};

// The unique term of a document key.
std::string KeyTerm(std::string_view key);

// The metadata key of a rejected document key: kRejectedPrefix + its key term.
inline constexpr std::string_view kRejectedPrefix = "zr:rejected:";
std::string RejectedKey(std::string_view key);

// The document key of a key term; false for the hashed term of a long key (and for a short key
// that looks like one), whose key cannot be told.
[[nodiscard]] bool KeyOfTerm(std::string_view term, std::string* key);

// The current time as "YYYY-MM-DDThh:mm:ss", UTC.
std::string NowIso();

// "X" + upper-case field name + ":" (text words) or "K" + ... (keyword values).
std::string FieldPrefix(char kind_letter, std::string_view field);

// Dates: "YYYY-MM-DDThh:mm:ss" from ISO dates, "DD-Mon-YYYY hh:mm:ss" (the feeder's pattern),
// "YYYY-MM-DD", RFC 2822 mail dates and numeric dates in the session's date input order
// ("MDY", "DMY", "YMD"). Returns "" when the text is not a date.
std::string NormaliseDate(std::string_view text, std::string_view date_input);

// The stemmer the indexer's term generator uses: the language's, but it gives "" (no Z term) for
// a word that is its own stem.
Xapian::Stem IndexStemmer(const std::string& language);
// Whether the plain term of a stem stands for its Z term: the stem is a word the indexer stems
// (it begins with a letter) and is its own stem.
bool PlainTermStandsForStem(const std::string& stem, const Xapian::Stem& stemmer);

std::string CompressText(std::string_view text);
// Returns false when data is not a compressed text of this schema.
[[nodiscard]] bool DecompressText(std::string_view data, std::string* text);

}  // namespace zr::engine

#endif  // ZR_ENGINE_SCHEMA_H_
