// SPDX-License-Identifier: GPL-3.0-or-later
// The search box's words made into the engine's query language. The box reads its own small
// language (box_query.h) and writes the engine's: every word escaped, every group in
// parentheses, so that what the box made is always a valid engine query and a fault can only be
// a fault of what was typed, named at its place in the words.
#include "zrsearch/box_query.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace zr {
namespace {

// One piece of what was typed, made by Lex and read by the parsing methods of Translator.
// Positions count bytes from 1, so that 0 is free to mean "no position". For title:"a b" the token
// starts at 1 and its value at 8, after the opening quote.
struct Token {
  enum Kind { kWord, kPhrase, kLParen, kRParen, kOr, kAnd, kNot, kEnd } kind = kEnd;
  std::string text;    // a word, or a phrase's words; for a prefix, its value
  std::string prefix;  // a field prefix in lower case ("title"), or ""
  bool negated = false;
  size_t pos = 0;        // 1-based, where the token starts (its "-" included)
  size_t value_pos = 0;  // 1-based, where a prefix's value starts
  bool quoted = false;   // a prefix's value was in quotes
};

constexpr const char* kPrefixes[] = {"title", "ext",  "dir",  "from",      "to",
                                     "date",  "size", "type", "collection"};

// The cast matters: std::isspace is undefined for negative values, which the bytes of UTF-8 text
// can be where char is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A word as the engine's language reads it: its syntax characters escaped, the wildcards kept.
std::string EngineWord(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (std::strchr("<>()\"'\\,=!", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A quoted text of the engine's language: inside quotes only the quote and the backslash are
// special.
std::string EngineQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An empty word gives false, so the empty pieces between commas are not reported as wildcard
// errors.
bool OnlyWildcards(std::string_view word) {
  return !word.empty() && word.find_first_not_of("*?") == std::string_view::npos;
}

// Looks for "<", at least one letter, an optional "/" with digits, and ">", as in <OR> or
// <NEAR/5>. The letter is what keeps size:<10k in the box's own language: a digit follows its "<",
// so the scan goes on to the next "<".
bool HasEngineOperator(std::string_view words) {
  for (size_t lt = words.find('<'); lt != std::string_view::npos; lt = words.find('<', lt + 1)) {
    size_t i = lt + 1;
    while (i < words.size() && std::isalpha(static_cast<unsigned char>(words[i]))) ++i;
    if (i == lt + 1) continue;
    if (i < words.size() && words[i] == '/') {
      ++i;
      while (i < words.size() && std::isdigit(static_cast<unsigned char>(words[i]))) ++i;
    }
    if (i < words.size() && words[i] == '>') return true;
  }
  return false;
}

// Reads the day, month or year of a date: value "2021", "2021-03" or "2021-03-05". Gives the
// first day of the stretch and the first day after it, in ISO form.
bool DateStretch(std::string_view text, std::string* first, std::string* after) {
  using namespace std::chrono;
  // Takes one to four digits and nothing else, so a sign, a blank or an empty part such as the end
  // of "2021-" is refused, and the int cannot overflow.
  auto number = [](std::string_view s, int* out) {
    if (s.empty() || s.size() > 4) return false;
    int v = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  std::string_view parts[3];
  int n = 0;
  size_t start = 0;
  while (n < 3) {
    size_t dash = text.find('-', start);
    parts[n++] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
    // Reached only when a dash follows the part just stored, so "2021-03-05" leaves by the break
    // above while "2021-03-05-1" is refused.
    if (n == 3) return false;  // a fourth part
  }
  // A missing month or day counts as 1, which makes the start the first day of the stretch. The
  // year needs exactly four digits; month and day may have one, so 2021-3 reads as 2021-03.
  int y = 0, m = 1, d = 1;
  if (parts[0].size() != 4 || !number(parts[0], &y)) return false;
  if (n >= 2 && (parts[1].size() > 2 || !number(parts[1], &m))) return false;
  if (n == 3 && (parts[2].size() > 2 || !number(parts[2], &d))) return false;
  year_month_day from{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses dates the calendar does not have, such as 2021-02-30 or month 13.
  if (!from.ok()) return false;
  // The first day after the stretch, by calendar arithmetic: 2021 gives 2022-01-01, 2021-12 rolls
  // over to 2022-01-01, and 2021-02-28 goes through a count of days to reach 2021-03-01.
  year_month_day to = n == 1   ? year_month_day{year{y + 1}, January, day{1}}
                      : n == 2 ? year_month_day{from.year() / from.month() / 1} + months{1}
                               : year_month_day{sys_days{from} + days{1}};
  auto iso = [](const year_month_day& v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(v.year()),
                  static_cast<unsigned>(v.month()), static_cast<unsigned>(v.day()));
    return std::string(buf);
  };
  *first = iso(from);
  *after = iso(to);
  return true;
}

// A size such as "10k", "1M", "2.5MB" or "300" in bytes; k, M and G are powers of 1024.
std::optional<uint64_t> SizeBytes(std::string_view text) {
  size_t i = 0;
  uint64_t whole = 0;
  // The fraction is gathered apart from the whole part, which stays in exact integers. For "2.5MB"
  // whole is 2 and fraction 0.5, giving 2 * 1048576 + 524288 = 2621440.
  double fraction = 0, scale = 0.1;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (whole > (uint64_t{1} << 50)) return std::nullopt;
    whole = whole * 10 + static_cast<uint64_t>(text[i++] - '0');
    digits = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      fraction += (text[i++] - '0') * scale;
      scale /= 10;
      digits = true;
    }
  }
  // A digit on either side of the point is enough: ".5k" is 512, but "." or "k" alone is no size.
  if (!digits) return std::nullopt;
  std::string unit = Lower(text.substr(i));
  uint64_t factor = unit == "" || unit == "b"     ? 1
                    : unit == "k" || unit == "kb" ? uint64_t{1} << 10
                    : unit == "m" || unit == "mb" ? uint64_t{1} << 20
                    : unit == "g" || unit == "gb" ? uint64_t{1} << 30
                                                  : 0;
  // A factor of 0 marks an unknown unit. The whole rest of the text must be the unit, so "10kx"
  // fails here too.
  if (factor == 0) return std::nullopt;
  // The cast drops any part of a byte: 1.3k is 1024 + 307 = 1331.
  return whole * factor + static_cast<uint64_t>(fraction * static_cast<double>(factor));
}

// A recursive descent parser over the tokens: Or splits a group at OR, And joins what stands
// between, and Unary reads one operand, calling Or again for parentheses. These methods return
// engine text. An empty string means that the operand adds nothing to the query, not that it
// failed; failure is kept in failed_, which the loops check.
class Translator {
 public:
  explicit Translator(std::string_view words, BoxQuery* out) : s_(words), out_(out) {}

  // Lex must succeed first, since it puts the end token in place that the parser relies on. The
  // query is written only when nothing failed, but the collection lists are filled during parsing
  // and may hold entries after a failure, so a caller has to look at ok first. Empty words give ok
  // with an empty query.
  void Run() {
    if (!Lex()) return;
    std::string q = Or();
    if (failed_) return;
    // The outermost Or stops at the end token or at a ")" that no group has taken, so a ")" here
    // has no partner.
    if (Cur().kind == Token::kRParen) {
      Fail(Cur().pos, "close", "There is a \")\" without its \"(\".");
      return;
    }
    // This has to wait until parsing is over: in "collection:a OR cat" the prefix is read before
    // the OR is seen.
    if (alternatives_at_top_ > 1 && first_collection_pos_ != 0) {
      Fail(first_collection_pos_, "place",
           "collection: narrows the whole search: it cannot be one side of an OR.");
      return;
    }
    out_->ok = true;
    out_->query = std::move(q);
  }

 private:
  struct Item {
    std::string text;
    bool negated = false;
  };

  // Keeps the first error and ignores later ones, so callers may report again while they unwind.
  // It returns false in both cases, which lets Lex and Quoted return its result directly.
  bool Fail(size_t pos, const char* kind, std::string text) {
    if (failed_) return false;
    failed_ = true;
    out_->ok = false;
    out_->error_pos = pos;
    out_->error_kind = kind;
    out_->error = std::move(text);
    return false;
  }

  const Token& Cur() const { return tokens_[at_]; }
  void Advance() {
    // The end token is last and is never stepped over, so Cur always has a token to return once
    // Lex has succeeded.
    if (tokens_[at_].kind != Token::kEnd) ++at_;
  }

  // Reads a quoted text starting at s_[i] == '"'; leaves i after the closing quote.
  bool Quoted(size_t* i, std::string* text) {
    // There is no escape inside quotes: the next quote closes the text, whatever stands before it.
    size_t close = s_.find('"', *i + 1);
    if (close == std::string_view::npos) return Fail(*i + 1, "quote", "A quote is not closed.");
    *text = std::string(s_.substr(*i + 1, close - *i - 1));
    *i = close + 1;
    return true;
  }

  // Cuts the words into tokens, closed by one kEnd token. Prefixes, quotes and the leading "-" are
  // settled here, so the parser does not go back to the characters. It stops at the first unclosed
  // quote or prefix without a value.
  bool Lex() {
    size_t i = 0;
    while (i < s_.size()) {
      if (IsBlank(s_[i])) {
        ++i;
        continue;
      }
      Token t;
      t.pos = i + 1;
      // A "-" negates only when something to negate follows directly. A lone "-", the first dash
      // of "--x" and the "-" in "-)" stay ordinary text. Dashes inside a word, as in a-b, never
      // get here because the word loop below takes them.
      if (s_[i] == '-' && i + 1 < s_.size() && !IsBlank(s_[i + 1]) && s_[i + 1] != ')' &&
          s_[i + 1] != '-') {
        t.negated = true;
        ++i;
      }
      char c = s_[i];
      if (c == '(' || c == ')') {
        t.kind = c == '(' ? Token::kLParen : Token::kRParen;
        tokens_.push_back(t);
        ++i;
        continue;
      }
      if (c == '"') {
        t.kind = Token::kPhrase;
        if (!Quoted(&i, &t.text)) return false;
        tokens_.push_back(t);
        continue;
      }
      size_t start = i;
      // Parentheses and quotes end a word without a blank, so cat(dog) gives four tokens: cat,
      // "(", dog and ")".
      while (i < s_.size() && !IsBlank(s_[i]) && s_[i] != '(' && s_[i] != ')' && s_[i] != '"') {
        ++i;
      }
      std::string_view word = s_.substr(start, i - start);
      t.kind = Token::kWord;
      size_t colon = word.find(':');
      std::string name = colon == std::string_view::npos ? "" : Lower(word.substr(0, colon));
      bool known = false;
      for (const char* p : kPrefixes) known = known || name == p;
      if (known) {
        // From here on type: is the same as ext:. The error below still uses name, so it shows the
        // prefix that was typed.
        t.prefix = name == "type" ? "ext" : name;
        // start and colon count from 0 and the value follows the colon, hence the 2: in
        // "title:cat" the colon is at 5 and the value at position 7.
        t.value_pos = start + colon + 2;
        t.text = std::string(word.substr(colon + 1));
        // The quote must come right after the colon. In title:a"b c" the value is a, and "b c"
        // becomes a phrase of its own.
        if (t.text.empty() && i < s_.size() && s_[i] == '"') {
          t.quoted = true;
          ++t.value_pos;  // the value starts after the quote
          if (!Quoted(&i, &t.text)) return false;
        }
        // Catches "title: cat", where a blank follows the colon, and title:"" as well. The methods
        // that read values can therefore count on at least one character.
        if (t.text.empty()) {
          return Fail(start + 1, "value", "The prefix " + name + ": needs a value after it.");
        }
      } else {
        t.text = std::string(word);
        // Only capitals make an operator. A "-" in front makes it a word again, so -OR leaves out
        // the word OR.
        if (!t.negated && (word == "OR" || word == "AND" || word == "NOT")) {
          t.kind = word == "OR" ? Token::kOr : word == "AND" ? Token::kAnd : Token::kNot;
        }
      }
      tokens_.push_back(std::move(t));
    }
    Token end;
    // One past the last character, still a place that can be shown in the words.
    end.pos = s_.size() + 1;
    tokens_.push_back(end);
    return true;
  }

  // The tokens at which And stops. AND is not among them, so callers that need an operand test for
  // it separately.
  bool EndsGroup(const Token& t) const {
    return t.kind == Token::kEnd || t.kind == Token::kRParen || t.kind == Token::kOr;
  }

  // Reads alternatives up to the ")" or the end, leaving that token for the caller. "cat OR dog
  // fish" becomes "(cat) <OR> (dog <AND> fish)"; a single alternative is returned without
  // parentheses of its own.
  std::string Or() {
    std::vector<std::string> alternatives;
    int count = 0;
    while (!failed_) {
      if (Cur().kind == Token::kOr) {
        Fail(Cur().pos, "operand", "OR needs words before it.");
        break;
      }
      std::string a = And();
      ++count;
      if (!a.empty()) alternatives.push_back(std::move(a));
      if (failed_ || Cur().kind != Token::kOr) break;
      size_t pos = Cur().pos;
      Advance();
      if (EndsGroup(Cur()) || Cur().kind == Token::kAnd) {
        Fail(pos, "operand", "OR needs words after it.");
        break;
      }
    }
    // Only the outermost call runs at depth 0. The count includes alternatives without text, so
    // "collection:a OR cat" counts 2 although one string was kept; Run needs that to refuse it.
    if (depth_ == 0) alternatives_at_top_ = count;
    if (alternatives.size() == 1) return alternatives[0];
    std::string out;
    for (const std::string& a : alternatives) {
      out += (out.empty() ? "(" : " <OR> (") + a + ")";
    }
    return out;
  }

  // Joins the operands up to the next OR, ")" or the end; AND may be written or left out. Operands
  // to be left out are gathered apart, wherever they stand: "a -c b -d" becomes "(a <AND> b) <NOT>
  // (c <OR> d)".
  std::string And() {
    std::vector<std::string> with, without;
    bool any = false;
    while (!failed_ && !EndsGroup(Cur())) {
      // The reference stays good after Advance, because tokens_ does not change once Lex is done.
      // The errors below thus name the place of the operator, not of the token after it.
      const Token& t = Cur();
      if (t.kind == Token::kAnd) {
        if (!any) return Fail(t.pos, "operand", "AND needs words before it."), "";
        Advance();
        if (EndsGroup(Cur()) || Cur().kind == Token::kAnd) {
          return Fail(t.pos, "operand", "AND needs words after it."), "";
        }
        continue;
      }
      bool negated = false;
      if (t.kind == Token::kNot) {
        Advance();
        if (EndsGroup(Cur()) || Cur().kind == Token::kAnd || Cur().kind == Token::kNot) {
          return Fail(t.pos, "operand", "NOT needs words after it."), "";
        }
        negated = true;
      }
      Item item = Unary(negated);
      // Set even when the operand gives no text, so that AND after collection:a is not reported as
      // having no words before it.
      any = true;
      if (item.text.empty()) continue;
      (item.negated ? without : with).push_back(std::move(item.text));
    }
    auto join = [](const std::vector<std::string>& parts, const char* op) {
      std::string out;
      for (const std::string& p : parts) out += (out.empty() ? "" : op) + p;
      return out;
    };
    if (without.empty()) return with.size() == 1 ? with[0] : join(with, " <AND> ");
    std::string left_out = join(without, " <OR> ");
    if (with.empty()) return "<NOT> (" + left_out + ")";
    return "(" + join(with, " <AND> ") + ") <NOT> (" + left_out + ")";
  }

  Item Unary(bool negated) {
    Token t = Cur();
    Advance();
    Item item;
    // NOT and "-" cancel each other: "NOT -cat" asks for cat.
    item.negated = negated != t.negated;
    switch (t.kind) {
      case Token::kLParen: {
        ++depth_;
        std::string inner = Or();
        --depth_;
        if (failed_) return item;
        // Or has returned without an error, so anything but ")" here is the end of the words. The
        // place named is that of the "(" itself, one further when a "-" stands before it.
        if (Cur().kind != Token::kRParen) {
          Fail(t.pos + (t.negated ? 1 : 0), "paren", "A \"(\" is not closed.");
          return item;
        }
        Advance();
        if (!inner.empty()) item.text = "(" + inner + ")";
        return item;
      }
      case Token::kPhrase:
        // A phrase of nothing but blanks is left out of the query and is no error.
        if (t.text.find_first_not_of(" \t\r\n") != std::string::npos) {
          item.text = EngineQuoted(t.text);
        }
        return item;
      case Token::kWord:
        if (!t.prefix.empty()) {
          // The sign is passed on for collection:, which writes to one of two lists. The other
          // prefixes ignore it, and And places their text by item.negated.
          item.text = Prefix(t, item.negated);
          return item;
        }
        item.text = Word(t);
        return item;
      default:
        return item;
    }
  }

  // A word without a prefix. Commas inside it separate words, as blanks do.
  std::string Word(const Token& t) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= t.text.size()) {
      size_t comma = t.text.find(',', start);
      if (comma == std::string::npos) comma = t.text.size();
      std::string_view piece = std::string_view(t.text).substr(start, comma - start);
      if (OnlyWildcards(piece)) {
        // start moves the place to the faulty piece: in "a,*" it is 2, so the error names position
        // 3.
        Fail(t.pos + (t.negated ? 1 : 0) + start, "wildcard",
             "A word needs letters beside * and ?.");
        return {};
      }
      if (!piece.empty()) parts.push_back(EngineWord(piece));
      start = comma + 1;
    }
    // Several pieces get parentheses of their own, so "a,b" stands as one operand, "(a <AND> b)",
    // also when it is negated. A word of commas alone gives nothing.
    if (parts.size() == 1) return parts[0];
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "(" : " <AND> ") + p;
    return out.empty() ? out : out + ")";
  }

  // The words of a prefix's value in a <CONTAINS> clause.
  std::string ContainsValue(const Token& t) {
    return t.quoted ? EngineQuoted(t.text) : EngineWord(t.text);
  }

  // Turns one prefix and its value into an engine clause, in parentheses so that it can be joined
  // to others. An empty result means either a failure or a collection:, which goes into the output
  // lists and not into the query.
  std::string Prefix(const Token& t, bool negated) {
    const std::string& v = t.text;
    if (t.prefix == "title") return "(Title <CONTAINS> " + ContainsValue(t) + ")";
    // The mail collections keep the sender (its name, or its address when it has no name) in
    // KOLGW_SENDER; a file collection has no such field, so from: finds only mail.
    if (t.prefix == "from") return "(KOLGW_SENDER <CONTAINS> " + ContainsValue(t) + ")";
    if (t.prefix == "to") {
      Fail(t.pos, "to", "to: cannot be searched yet: the collections do not keep recipients.");
      return {};
    }
    if (t.prefix == "ext") {
      // A list such as "jpg,.png" becomes one clause for each extension, joined with <OR>. A
      // leading dot is dropped and empty pieces are skipped, so ext:. has nothing left and fails
      // below.
      std::string out;
      size_t n = 0, start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string one = v.substr(start, comma - start);
        if (!one.empty() && one[0] == '.') one.erase(0, 1);
        if (!one.empty()) {
          out += (out.empty() ? "" : " <OR> ") + ("(FileExtension = " + EngineQuoted(one) + ")");
          ++n;
        }
        start = comma + 1;
      }
      if (n == 0) Fail(t.pos, "value", "The prefix ext: needs a value after it.");
      return n > 1 ? "(" + out + ")" : out;
    }
    if (t.prefix == "dir") {
      // The folder and everything below it: the document's path starts with the folder's.
      std::string folder = v;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      // The slash at the end keeps /a/b from also finding /a/bc. The root is a slash already.
      if (folder != "/") folder += '/';
      return "(VdkVgwKey <STARTS> " + EngineQuoted(folder) + ")";
    }
    if (t.prefix == "date") return Date(t);
    if (t.prefix == "size") return Size(t);
    // collection: narrows the search as a whole; the server applies it to the collections.
    if (depth_ > 0) {
      Fail(t.pos, "place",
           "collection: narrows the whole search: it cannot be inside parentheses.");
      return {};
    }
    // Only the first place is kept, for the error in Run about OR.
    if (first_collection_pos_ == 0) first_collection_pos_ = t.pos;
    if (negated) {
      out_->excluded_collections.push_back(v);
      // Each position is pushed together with its value, so the same index in both lists belongs
      // to the same collection.
      out_->excluded_positions.push_back(t.value_pos);
    } else {
      out_->collections.push_back(v);
      out_->collection_positions.push_back(t.value_pos);
    }
    return {};
  }

  // date:2021, date:2021-03, date:2021-03-05, and ranges of those: 2020..2022, 2020.., ..2022.
  std::string Date(const Token& t) {
    const std::string& v = t.text;
    size_t dots = v.find("..");
    // Without ".." both ends are the same value, so date:2021 becomes "((Date >= 2021-01-01) <AND>
    // (Date < 2022-01-01))". In a range an empty end is open, but ".." alone is refused.
    std::string low = dots == std::string::npos ? v : v.substr(0, dots);
    std::string high = dots == std::string::npos ? v : v.substr(dots + 2);
    std::string from, after, unused;
    bool ok = (low.empty() || DateStretch(low, &from, &unused)) &&
              (high.empty() || DateStretch(high, &unused, &after)) &&
              (!low.empty() || !high.empty());
    if (!ok) {
      Fail(t.value_pos, "date",
           "date: takes a day, a month or a year (2021-03-05, 2021-03, 2021) or a range of "
           "them (2020..2022).");
      return {};
    }
    // Both are zero-padded ISO text, so with four-digit years comparing the strings compares the
    // dates. For 2022..2020 from is 2022-01-01 and after is 2021-01-01, which fails.
    if (!from.empty() && !after.empty() && after <= from) {
      Fail(t.value_pos, "date", "The date range ends before it starts.");
      return {};
    }
    std::string out;
    if (!from.empty()) out = "(Date >= " + from + ")";
    if (!after.empty()) out += (out.empty() ? "" : " <AND> ") + ("(Date < " + after + ")");
    return out.find("<AND>") != std::string::npos ? "(" + out + ")" : out;
  }

  // size:>1M, size:<10k, size:>=2k, size:100k..1M, size:4096.
  std::string Size(const Token& t) {
    const std::string& v = t.text;
    auto fail = [&] {
      Fail(t.value_pos, "size",
           "size: takes a size with > or < before it, such as >1M or <10k, or a range 10k..1M.");
      return std::string();
    };
    size_t dots = v.find("..");
    if (dots != std::string::npos) {
      // Each end is read with its own unit, so 10..20k starts at 10 bytes. Both ends are needed
      // and both belong to the range; 5k..5k is allowed.
      std::optional<uint64_t> low = SizeBytes(v.substr(0, dots));
      std::optional<uint64_t> high = SizeBytes(v.substr(dots + 2));
      if (!low || !high || *high < *low) return fail();
      return "((FileSize >= " + std::to_string(*low) +
             ") <AND> (FileSize <= " + std::to_string(*high) + "))";
    }
    std::string op = "=";
    size_t i = 0;
    // The operators of two characters must be tried first: taking only ">" from ">=2k" would leave
    // "=2k", which SizeBytes refuses.
    if (v.starts_with(">=") || v.starts_with("<=")) {
      op = v.substr(0, 2);
      i = 2;
    } else if (v[0] == '>' || v[0] == '<' || v[0] == '=') {
      op = v.substr(0, 1);
      i = 1;
    }
    std::optional<uint64_t> bytes = SizeBytes(std::string_view(v).substr(i));
    if (!bytes) return fail();
    return "(FileSize " + op + " " + std::to_string(*bytes) + ")";
  }

  // A view of the caller's text and a pointer to the caller's result: both must outlive the
  // Translator.
  std::string_view s_;
  BoxQuery* out_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  int depth_ = 0;
  int alternatives_at_top_ = 0;
  // 0 while no collection: has been read, as real positions start at 1.
  size_t first_collection_pos_ = 0;
  bool failed_ = false;
};

}  // namespace

// Words that already hold an engine operator pass through unchanged, with engine_language set. Box
// prefixes are then not read, so the collection lists are not filled from them.
BoxQuery TranslateBoxWords(std::string_view words) {
  BoxQuery out;
  if (HasEngineOperator(words)) {
    out.ok = true;
    out.engine_language = true;
    out.query = std::string(words);
    return out;
  }
  Translator(words, &out).Run();
  return out;
}

// Writes or, and and not in capitals where they stand outside quotes between other words: "cat or
// dog" gives "cat OR dog". It returns an empty string when nothing changed, so the result can be
// tested for a suggestion. The length stays the same, so positions still fit the words as typed.
std::string CapitalizedOperators(std::string_view words) {
  std::string out(words);
  bool changed = false, quoted = false;
  size_t i = 0;
  bool words_before = false;
  while (i < out.size()) {
    // The closing quote turns quoted off again, and the test below then steps over the quote
    // itself.
    if (out[i] == '"') quoted = !quoted;
    if (quoted || IsBlank(out[i]) || out[i] == '"') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < out.size() && !IsBlank(out[end]) && out[end] != '"') ++end;
    std::string_view w = std::string_view(out).substr(i, end - i);
    bool op = w == "or" || w == "and" || w == "not";
    // An operator at the very end has no right side and would only make the parser fail, so "cat
    // or" is left alone.
    bool words_after = out.find_first_not_of(" \t\r\n", end) != std::string::npos;
    if (op && words_before && words_after) {
      // w is one of three plain ASCII words here, so toupper needs no cast to unsigned char.
      for (size_t k = i; k < end; ++k) out[k] = static_cast<char>(std::toupper(out[k]));
      changed = true;
    }
    words_before = true;
    i = end;
  }
  return changed ? out : std::string();
}

}  // namespace zr
