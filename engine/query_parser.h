// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's query language: text in, a syntax tree out. Internal to libzrengine.
//
// The default language (operators in angle brackets, quotes for phrases, wildcards, field
// operators and comparisons, grouping and prefix forms) and the free-text language (words
// accrued, stop words dropped, quotes still make phrases). The tree knows nothing of Xapian or
// of collections; query_compile.cc compiles it against a database snapshot. Pure functions: any
// thread.
#ifndef ZR_ENGINE_QUERY_PARSER_H_
#define ZR_ENGINE_QUERY_PARSER_H_

#include <string>
#include <string_view>
#include <vector>

namespace zr::engine::query {

enum class Kind {
  kAll,     // every document (an empty query)
  kWord,    // text: one word, mode says how it matches
  kPhrase,  // words: adjacent, in order
  kAnd,
  kOr,
  kAccrue,
  kNot,   // children[0] without children[1]; children[0] is kAll for a lone <NOT>
  kNear,  // children within window words of each other, any order
  kField  // field op value (or children for <CONTAINS>)
};

enum class Mode { kStem, kWord, kCase, kWildcard };

enum class FieldOp {
  kContains,
  kStarts,
  kEnds,
  kSubstring,
  kMatches,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe
};

struct Node {
  Kind kind = Kind::kAll;
  Mode mode = Mode::kStem;         // kWord and kPhrase
  std::string text;                // kWord: the word (wildcard patterns keep "\" escapes)
  std::vector<std::string> words;  // kPhrase
  unsigned window = 0;             // kNear: the distance in words
  std::string field;               // kField
  FieldOp op = FieldOp::kContains;
  std::string value;  // kField, all but kContains
  std::vector<Node> children;
  size_t pos = 0;  // 1-based byte position in the query text
};

struct ParseResult {
  bool ok = false;
  Node root;
  size_t error_pos = 0;  // 1-based
  std::string error;     // what was expected or found
};

// The default parser. With case_sensitive every word matches exactly as written.
ParseResult Parse(std::string_view text, bool case_sensitive);

// The free-text parser; stop words of the language (a Xapian stemmer name, e.g. "english")
// are dropped unless nothing else remains.
ParseResult ParseFreeText(std::string_view text, std::string_view language);

// True when word is a stop word of the language (lower-case word).
bool IsStopWord(std::string_view word, std::string_view language);

// Matches text against a wildcard pattern: "*" any run, "?" one UTF-8 character, "\" makes
// the next character literal.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// The literal start of a pattern, before its first unescaped wildcard, without escapes.
std::string WildcardPrefix(std::string_view pattern);

// True when the word holds an unescaped "*" or "?".
bool HasWildcard(std::string_view word);

// The further index words of a word that holds an apostrophe, as the index keeps it (lower
// case, the typographic apostrophe U+2019 folded to "'"; the whole word stays a word too).
// After an elided article, pronoun or preposition of French, Italian or Catalan ("l'", "d'",
// "qu'", "jusqu'", "dell'", "all'", "nell'", "un'", ...) the rest is a word: "l'utilisateur" gives
// "utilisateur". An English contraction gives nothing ("don't", "it's", "we'll"). Any other word
// gives its parts: "bigendian'ing" gives "bigendian" and "ing". The indexer adds these words at
// the position of the whole word, so that queries for them (and phrases over them) match.
std::vector<std::string> ApostropheParts(std::string_view word);

// Removes "\" escapes.
std::string Unescape(std::string_view word);

// A readable form of the tree, for tests and messages.
std::string Describe(const Node& node);

}  // namespace zr::engine::query

#endif  // ZR_ENGINE_QUERY_PARSER_H_
