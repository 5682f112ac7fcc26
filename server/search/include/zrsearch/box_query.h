// SPDX-License-Identifier: GPL-3.0-or-later
// The words a person types into the search box, made into the engine's query language.
//
// The box understands what users of web search and of desktop search tools type: OR, AND and
// NOT in capitals as operators, -word and -"a phrase" to leave out, "quoted phrases",
// parentheses, the * and ? wildcards, and the field prefixes title:, ext:, dir:, from:, to:,
// date:, size: and collection:. Everything else is a word, searched as that word. Pure
// functions: any thread.
#ifndef ZRSEARCH_BOX_QUERY_H_
#define ZRSEARCH_BOX_QUERY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

struct BoxQuery {
  bool ok = false;
  // The query in the engine's language; empty when the words ask for every document (nothing
  // typed, or only collection: prefixes).
  std::string query;
  // True when the words were already written in the engine's language (they hold an operator in
  // angle brackets, such as <OR>): they are passed on unchanged.
  bool engine_language = false;
  // collection: prefixes of the whole search, and the 1-based positions where each name starts.
  std::vector<std::string> collections;
  std::vector<size_t> collection_positions;
  // -collection: prefixes: collections left out.
  std::vector<std::string> excluded_collections;
  std::vector<size_t> excluded_positions;
  // When !ok: the 1-based byte position in the words, a keyword that names the fault for the
  // pages to word in their language, and an English sentence saying the same.
  size_t error_pos = 0;
  std::string error_kind;
  std::string error;
};

// Translates the box's words. Fault keywords: "quote" (a quote is not closed), "paren" (a "("
// is not closed), "close" (a ")" without its "("), "operand" (OR, AND or NOT without a word on a
// side it needs), "value" (a prefix without a value), "date" (not a day, month, year or range),
// "size" (not a size), "to" (recipients are not indexed), "place" (collection: inside
// parentheses, an OR or a NOT), "wildcard" (a word of wildcards only).
BoxQuery TranslateBoxWords(std::string_view words);

// The words with each lower-case "or", "and" and "not" between other words written in capitals,
// for a page to offer when the words found nothing; "" when there is none outside quotes.
std::string CapitalizedOperators(std::string_view words);

}  // namespace zr

#endif  // ZRSEARCH_BOX_QUERY_H_
