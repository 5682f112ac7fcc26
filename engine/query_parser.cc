// SPDX-License-Identifier: GPL-3.0-or-later
#include "query_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zr::engine::query {

namespace {

// Bounds the recursion of the parser. Or and Unary each count one level, so a pair of parentheses
// costs two: 99 nested pairs still parse and the 100th fails.
constexpr int kMaxDepth = 200;
// Taken when NEAR has no number, and also for NEAR/0, since a window of 0 stands for none given.
constexpr unsigned kDefaultNear = 10;

// kOp is a name in angle brackets such as <AND>; kCmp is a comparison written in signs.
enum class Tok { kWord, kQuoted, kOp, kLParen, kRParen, kComma, kCmp, kEnd };

// The text keeps its backslashes because only the parser knows whether it will be a pattern, where
// \* and * differ, or a plain word. A token left at its defaults marks the end of the query.
struct Token {
  Tok kind = Tok::kEnd;
  std::string raw;   // kWord: as written with escapes; kQuoted: content with escapes
  std::string name;  // kOp: upper-case name
  unsigned window = 0;
  FieldOp cmp = FieldOp::kEq;
  size_t pos = 0;  // 1-based
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Expects the name in upper case, as the lexer has made it.
bool KnownOp(const std::string& name) {
  static const char* kOps[] = {"AND",      "OR",     "ACCRUE", "NOT",       "NEAR",
                               "PHRASE",   "WORD",   "CASE",   "STEM",      "WILDCARD",
                               "CONTAINS", "STARTS", "ENDS",   "SUBSTRING", "MATCHES"};
  return std::find_if(std::begin(kOps), std::end(kOps),
                      [&](const char* op) { return name == op; }) != std::end(kOps);
}

// Cuts the text into tokens in one pass. i_ is the first byte not yet consumed, and each round of
// Run handles exactly one token.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Splits the whole text. Returns false with *error_pos and *error set on a lexical error.
  bool Run(std::vector<Token>* out, size_t* error_pos, std::string* error) {
    while (true) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      Token t;
      t.pos = i_ + 1;
      if (i_ >= s_.size()) {
        // The list always ends with this kEnd token. The parser reads its current token without a
        // bounds check and depends on it.
        out->push_back(t);
        return true;
      }
      char c = s_[i_];
      if (c == '(' || c == ')' || c == ',') {
        t.kind = c == '(' ? Tok::kLParen : c == ')' ? Tok::kRParen : Tok::kComma;
        ++i_;
      } else if (c == '"' || c == '\'') {
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != c) {
          // A backslash takes the next character with it, so \" does not close the quotes. A
          // backslash as the very last character escapes nothing, and the closing quote is then
          // reported as missing.
          if (s_[j] == '\\' && j + 1 < s_.size()) ++j;
          ++j;
        }
        if (j >= s_.size()) {
          *error_pos = t.pos;
          *error = std::string("expected the closing ") + c;
          return false;
        }
        t.kind = Tok::kQuoted;
        t.raw = std::string(s_.substr(i_ + 1, j - i_ - 1));
        i_ = j + 1;
      } else if (c == '<') {
        // "<" may open an operator or be a comparison. The name, an optional number and the
        // closing ">" are looked for first, without moving i_, so that falling back to the
        // comparison costs nothing.
        size_t j = i_ + 1;
        while (j < s_.size() && std::isalpha(static_cast<unsigned char>(s_[j]))) ++j;
        size_t name_end = j;
        unsigned window = 0;
        bool has_window = false;
        // The limit in the loop below keeps the number from overflowing. NEAR/1234567 is read up
        // to 123456; the 7 that follows is not ">", so the "<" ends up as a comparison.
        if (j > i_ + 1 && j < s_.size() && s_[j] == '/') {
          size_t k = j + 1;
          while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k])) &&
                 window < 100000) {
            window = window * 10 + static_cast<unsigned>(s_[k] - '0');
            ++k;
          }
          // Without a digit after the slash j stays on it, and "<NEAR/>" is not taken as an
          // operator.
          if (k > j + 1) {
            has_window = true;
            j = k;
          }
        }
        if (j > i_ + 1 && j < s_.size() && s_[j] == '>') {
          t.kind = Tok::kOp;
          for (size_t k = i_ + 1; k < name_end; ++k) {
            t.name += static_cast<char>(std::toupper(static_cast<unsigned char>(s_[k])));
          }
          // A bracketed name that is not an operator is an error rather than a comparison, and
          // only NEAR may carry a number.
          if (!KnownOp(t.name) || (has_window && t.name != "NEAR")) {
            *error_pos = t.pos;
            *error = "unknown operator " + std::string(s_.substr(i_, j + 1 - i_));
            return false;
          }
          t.window = has_window ? window : 0;
          i_ = j + 1;
        } else if (i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
          t.kind = Tok::kCmp;
          t.cmp = FieldOp::kLe;
          i_ += 2;
        } else {
          t.kind = Tok::kCmp;
          t.cmp = FieldOp::kLt;
          ++i_;
        }
      } else if (c == '>') {
        t.kind = Tok::kCmp;
        bool eq = i_ + 1 < s_.size() && s_[i_ + 1] == '=';
        t.cmp = eq ? FieldOp::kGe : FieldOp::kGt;
        i_ += eq ? 2 : 1;
      } else if (c == '=') {
        t.kind = Tok::kCmp;
        t.cmp = FieldOp::kEq;
        ++i_;
      } else if (c == '!' && i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
        t.kind = Tok::kCmp;
        t.cmp = FieldOp::kNe;
        i_ += 2;
      } else {
        // A lone "!" and quotes inside a word belong to the word, so O'Neil is one token. Only the
        // characters tested below end it.
        t.kind = Tok::kWord;
        while (i_ < s_.size()) {
          char d = s_[i_];
          if (IsSpace(d) || d == '(' || d == ')' || d == ',' || d == '<' || d == '>' || d == '=' ||
              (d == '!' && i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
            break;
          }
          if (d == '\\' && i_ + 1 < s_.size()) {
            t.raw += d;
            ++i_;
          } else if (d == '\\') {
            ++i_;  // a trailing backslash escapes nothing
            continue;
          }
          t.raw += s_[i_];
          ++i_;
        }
      }
      out->push_back(std::move(t));
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Tells Field that the word before such a token is a field name.
bool IsFieldOpToken(const Token& t) {
  if (t.kind == Tok::kCmp) return true;
  return t.kind == Tok::kOp && (t.name == "CONTAINS" || t.name == "STARTS" || t.name == "ENDS" ||
                                t.name == "SUBSTRING" || t.name == "MATCHES");
}

// These apply to the one word or quoted text that follows them.
bool IsModifier(const Token& t) {
  return t.kind == Tok::kOp &&
         (t.name == "WORD" || t.name == "CASE" || t.name == "STEM" || t.name == "WILDCARD");
}

// These may also stand before a list in parentheses, as in <AND>(a, b, c).
bool IsPrefixable(const Token& t) {
  return t.kind == Tok::kOp && (t.name == "AND" || t.name == "OR" || t.name == "ACCRUE" ||
                                t.name == "NOT" || t.name == "NEAR" || t.name == "PHRASE");
}

// Only words and phrases may be operands of NEAR and PHRASE.
bool Positional(const Node& n) { return n.kind == Kind::kWord || n.kind == Kind::kPhrase; }

std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// Recursive descent, with the loosest operators outermost: Or calls And, then Near, Field, Unary
// and Primary, and parentheses lead back to Or. So "a b <OR> c" is (a AND b) OR c. There are no
// exceptions: the first error sets failed_, after which each level returns a node of no meaning,
// and callers test failed_ before they use one.
class Parser {
 public:
  Parser(std::vector<Token> tokens, bool case_sensitive)
      : t_(std::move(tokens)), case_(case_sensitive) {}

  ParseResult Run() {
    ParseResult r;
    // An empty query is not an error; its root stays a default node.
    if (t_[0].kind == Tok::kEnd) {
      r.ok = true;
      return r;
    }
    Node n = Or(true);
    // Or stops at the first token it cannot use. Anything but the end is then an error, worded by
    // what was found.
    if (!failed_ && Cur().kind != Tok::kEnd) {
      Fail(Cur().kind == Tok::kRParen ? "unexpected \")\""
           : Cur().kind == Tok::kCmp  ? "expected a field name before the comparison"
                                      : "expected an operator or the end of the query");
    }
    if (failed_) {
      r.error_pos = error_pos_;
      r.error = error_;
      return r;
    }
    r.ok = true;
    r.root = std::move(n);
    return r;
  }

 private:
  // The token list does not change while parsing, so a reference from here stays good after
  // Advance.
  const Token& Cur() const { return t_[i_]; }
  // At the last token this gives that token again, so looking ahead is possible at any point.
  const Token& Next() const { return t_[std::min(i_ + 1, t_.size() - 1)]; }
  void Advance() {
    // Never goes past the final kEnd, which keeps Cur valid.
    if (i_ + 1 < t_.size()) ++i_;
  }

  // Only the first error is kept, since later ones merely follow from it. At the end of the text
  // the message says so, because the position alone would point behind the last character.
  Node Fail(const std::string& what) {
    if (!failed_) {
      failed_ = true;
      error_pos_ = Cur().pos;
      error_ = Cur().kind == Tok::kEnd ? what + " before the end of the query" : what;
    }
    return Node{};
  }

  // Like Fail, but for a mistake in an operand that has already been read.
  Node FailAt(size_t pos, const std::string& what) {
    if (!failed_) {
      failed_ = true;
      error_pos_ = pos;
      error_ = what;
    }
    return Node{};
  }

  static Node Combine(Kind kind, Node left, Node right) {
    // "a <AND> <NOT> b" arrives as a joined with NOT(ALL, b). It becomes NOT(a, b), which means
    // the same without going through all documents.
    if (kind == Kind::kAnd && right.kind == Kind::kNot && right.children[0].kind == Kind::kAll) {
      Node n;
      n.kind = Kind::kNot;
      n.pos = left.pos;
      n.children.push_back(std::move(left));
      n.children.push_back(std::move(right.children[1]));
      return n;
    }
    // Chains are kept flat: a OR b OR c is one node with three children. NOT is left out because
    // it has exactly two places; a third child would be ignored when the query is compiled.
    if (left.kind == kind && kind != Kind::kNot) {
      left.children.push_back(std::move(right));
      return left;
    }
    Node n;
    n.kind = kind;
    n.pos = left.pos;
    n.children.push_back(std::move(left));
    n.children.push_back(std::move(right));
    return n;
  }

  // An operand that follows another with no operator between them is joined to it by AND.
  bool StartsOperand() const {
    const Token& t = Cur();
    if (t.kind == Tok::kWord || t.kind == Tok::kQuoted || t.kind == Tok::kLParen) return true;
    // Boolean and proximity operators after an operand are infix (handled by the callers).
    return IsModifier(t);
  }

  // A comma means ACCRUE at the top level and inside plain parentheses. In the argument list of a
  // prefix operator it separates arguments, so Primary turns it off there; inner parentheses turn
  // it on again.
  Node Or(bool allow_comma) {
    if (++depth_ > kMaxDepth) return Fail("nesting too deep");
    Node left = And();
    while (!failed_) {
      const Token& t = Cur();
      Kind kind;
      if (t.kind == Tok::kOp && t.name == "OR") {
        kind = Kind::kOr;
      } else if (t.kind == Tok::kOp && t.name == "ACCRUE") {
        kind = Kind::kAccrue;
      } else if (t.kind == Tok::kComma && allow_comma) {
        kind = Kind::kAccrue;
      } else {
        break;
      }
      Advance();
      Node right = And();
      if (failed_) break;
      // OR and ACCRUE rank equally and group from the left: "a <OR> b <ACCRUE> c" is ACCRUE(OR(a,
      // b), c).
      left = Combine(kind, std::move(left), std::move(right));
    }
    --depth_;
    return left;
  }

  // AND, NOT and plain adjacency rank equally and group from the left, so "a <NOT> b c" is
  // AND(NOT(a, b), c).
  Node And() {
    Node left = Near();
    while (!failed_) {
      const Token& t = Cur();
      // After an operand an operator is infix, even when "(" follows it.
      if (t.kind == Tok::kOp && t.name == "AND") {
        Advance();
        Node right = Near();
        if (failed_) break;
        left = Combine(Kind::kAnd, std::move(left), std::move(right));
      } else if (t.kind == Tok::kOp && t.name == "NOT") {
        Advance();
        Node right = Near();
        if (failed_) break;
        left = Combine(Kind::kNot, std::move(left), std::move(right));
      } else if (StartsOperand()) {
        // There is no operator to step over here: the current token already belongs to the
        // operand.
        Node right = Near();
        if (failed_) break;
        left = Combine(Kind::kAnd, std::move(left), std::move(right));
      } else {
        break;
      }
    }
    return left;
  }

  Node Near() {
    Node left = Field();
    while (!failed_) {
      const Token& t = Cur();
      if (t.kind != Tok::kOp || (t.name != "NEAR" && t.name != "PHRASE")) break;
      bool near = t.name == "NEAR";
      unsigned window = t.window != 0 ? t.window : kDefaultNear;
      // A NEAR can be continued only by another with the same window. "a <NEAR/5> b <NEAR/5> c"
      // becomes one group of three, while <NEAR/3> in the second place is an error, since one node
      // has only one window.
      if (!Positional(left) && !(near && left.kind == Kind::kNear && left.window == window)) {
        return FailAt(left.pos, "expected a word or phrase before <" + t.name + ">");
      }
      Advance();
      Node right = Field();
      if (failed_) break;
      if (!Positional(right)) {
        return FailAt(right.pos, "expected a word or phrase next to <" + t.name + ">");
      }
      std::vector<Node> parts;
      parts.push_back(std::move(left));
      parts.push_back(std::move(right));
      left = near ? MakeNear(std::move(parts), window) : MakePhrase(std::move(parts));
      // MakePhrase refuses wildcards, so the result may be a failure.
      if (failed_) break;
    }
    return left;
  }

  Node MakeNear(std::vector<Node> parts, unsigned window) {
    Node n;
    n.kind = Kind::kNear;
    n.window = window;
    n.pos = parts[0].pos;
    for (Node& p : parts) {
      // Takes over the children of the group read so far, which keeps the chain flat for the one
      // window they share.
      if (p.kind == Kind::kNear && p.window == window) {
        for (Node& c : p.children) n.children.push_back(std::move(c));
      } else {
        n.children.push_back(std::move(p));
      }
    }
    return n;
  }

  // Merges words and phrases into a single list of words with a single mode. One part in case mode
  // makes the whole phrase case-sensitive, and stemming is lost: "run <PHRASE> fast" looks for
  // these exact words.
  Node MakePhrase(std::vector<Node> parts) {
    Node n;
    n.kind = Kind::kPhrase;
    n.pos = parts[0].pos;
    n.mode = case_ ? Mode::kCase : Mode::kWord;
    for (Node& p : parts) {
      if (p.kind == Kind::kWord) {
        if (p.mode == Mode::kWildcard) return Fail("a wildcard cannot be part of a phrase");
        if (p.mode == Mode::kCase) n.mode = Mode::kCase;
        n.words.push_back(p.text);
      } else {
        if (p.mode == Mode::kCase) n.mode = Mode::kCase;
        for (auto& w : p.words) n.words.push_back(w);
      }
    }
    return n;
  }

  Node Field() {
    // Needs a look at the next token, as a field name looks like any other word. A quoted text is
    // never taken as a field name.
    if (Cur().kind == Tok::kWord && IsFieldOpToken(Next())) {
      Node n;
      n.kind = Kind::kField;
      n.pos = Cur().pos;
      n.field = Unescape(Cur().raw);
      Advance();
      const Token op = Cur();
      Advance();
      if (op.kind == Tok::kCmp) {
        n.op = op.cmp;
      } else {
        n.op = op.name == "CONTAINS"    ? FieldOp::kContains
               : op.name == "STARTS"    ? FieldOp::kStarts
               : op.name == "ENDS"      ? FieldOp::kEnds
               : op.name == "SUBSTRING" ? FieldOp::kSubstring
                                        : FieldOp::kMatches;
      }
      if (n.op == FieldOp::kContains) {
        // Takes each following word or quoted text, with its modifier if it has one. "title
        // <CONTAINS> red car <OR> blue" asks for red and car in the title; an operator is needed
        // before the next condition.
        while (!failed_ && (Cur().kind == Tok::kWord || Cur().kind == Tok::kQuoted ||
                            (IsModifier(Cur()) &&
                             (Next().kind == Tok::kWord || Next().kind == Tok::kQuoted)))) {
          n.children.push_back(Unary());
        }
        if (!failed_ && n.children.empty()) return Fail("expected words after <CONTAINS>");
        return n;
      }
      if (Cur().kind == Tok::kQuoted) {
        // A pattern keeps its backslashes so that WildcardMatch can tell \* from *. Other values
        // are compared as text and lose them. A quoted value may be empty, an unquoted one may
        // not.
        n.value = n.op == FieldOp::kMatches ? Cur().raw : Unescape(Cur().raw);
        Advance();
        return n;
      }
      std::string value;
      // An unquoted value can run over several words, which are joined by one blank each however
      // they were spaced: "author = John   Smith" compares with "John Smith".
      while (Cur().kind == Tok::kWord) {
        if (!value.empty()) value += ' ';
        value += n.op == FieldOp::kMatches ? Cur().raw : Unescape(Cur().raw);
        Advance();
      }
      if (value.empty()) return Fail("expected a value for the field " + n.field);
      n.value = std::move(value);
      return n;
    }
    return Unary();
  }

  Node Unary() {
    if (++depth_ > kMaxDepth) return Fail("nesting too deep");
    Node result;
    const Token& t = Cur();
    // With a parenthesis after it NOT may have several arguments, which Primary reads.
    if (t.kind == Tok::kOp && t.name == "NOT" && Next().kind != Tok::kLParen) {
      size_t pos = t.pos;
      Advance();
      Node child = Unary();
      result.kind = Kind::kNot;
      result.pos = pos;
      // A default node stands for all documents, so "<NOT> b" means everything without b and still
      // has the two children that Combine and the compiler expect.
      result.children.push_back(Node{});
      result.children[0].pos = pos;
      result.children.push_back(std::move(child));
    } else if (IsModifier(t)) {
      std::string name = t.name;
      Advance();
      const Token& w = Cur();
      if (w.kind != Tok::kWord && w.kind != Tok::kQuoted) {
        result = Fail("expected a word after <" + name + ">");
      } else {
        Mode mode = name == "WORD"   ? Mode::kWord
                    : name == "CASE" ? Mode::kCase
                    : name == "STEM" ? Mode::kStem
                                     : Mode::kWildcard;
        result = WordNode(w, mode);
        Advance();
      }
    } else {
      result = Primary();
    }
    --depth_;
    return result;
  }

  // A word or quoted token with an explicit mode.
  Node WordNode(const Token& t, Mode mode) {
    Node n;
    n.pos = t.pos;
    // The pattern stays as written, escapes included, and is not split at blanks.
    if (mode == Mode::kWildcard) {
      n.kind = Kind::kWord;
      n.mode = Mode::kWildcard;
      n.text = t.raw;
      return n;
    }
    // Only quoted text is split at blanks. An unquoted word stays whole, even with an escaped
    // blank in it.
    std::vector<std::string> words = t.kind == Tok::kQuoted
                                         ? SplitBlanks(Unescape(t.raw))
                                         : std::vector<std::string>{Unescape(t.raw)};
    if (words.size() == 1) {
      n.kind = Kind::kWord;
      n.mode = mode;
      n.text = words[0];
    } else {
      // Also reached for quotes with nothing in them; the phrase then has no words and is left out
      // when compiled. A phrase knows no stem mode, so anything but case becomes exact words.
      n.kind = Kind::kPhrase;
      n.mode = mode == Mode::kCase ? Mode::kCase : Mode::kWord;
      n.words = std::move(words);
    }
    return n;
  }

  Node Primary() {
    const Token& t = Cur();
    if (t.kind == Tok::kLParen) {
      size_t pos = t.pos;
      Advance();
      Node n = Or(true);
      if (failed_) return n;
      if (Cur().kind != Tok::kRParen) return Fail("expected \")\"");
      Advance();
      // Later errors about this group should point at its opening parenthesis.
      n.pos = pos;
      return n;
    }
    // Without the parenthesis the operator has no left operand and ends in one of the errors
    // below.
    if (IsPrefixable(t) && Next().kind == Tok::kLParen) {
      std::string name = t.name;
      unsigned window = t.window != 0 ? t.window : kDefaultNear;
      size_t pos = t.pos;
      Advance();
      // The first step passed the operator, this one passes the parenthesis.
      Advance();
      std::vector<Node> args;
      while (!failed_) {
        args.push_back(Or(false));
        if (failed_) return Node{};
        if (Cur().kind == Tok::kComma) {
          Advance();
          continue;
        }
        if (Cur().kind != Tok::kRParen) return Fail("expected \",\" or \")\"");
        Advance();
        break;
      }
      if (name == "NEAR" || name == "PHRASE") {
        for (const Node& a : args) {
          if (!Positional(a)) return Fail("expected words or phrases in <" + name + ">(...)");
        }
        // An operator with one argument is just that argument.
        if (args.size() == 1) return std::move(args[0]);
        return name == "NEAR" ? MakeNear(std::move(args), window) : MakePhrase(std::move(args));
      }
      if (name == "NOT") {
        Node n;
        n.kind = Kind::kNot;
        n.pos = pos;
        if (args.size() == 1) {
          // With a single argument everything else is wanted, so all documents are the left side.
          n.children.push_back(Node{});
          n.children.push_back(std::move(args[0]));
          return n;
        }
        // The first argument is kept and all others are excluded: <NOT>(a, b, c) becomes NOT(a,
        // OR(b, c)), and with only b to exclude the OR is dropped.
        Node rest;
        rest.kind = Kind::kOr;
        rest.pos = args[1].pos;
        for (size_t k = 1; k < args.size(); ++k) rest.children.push_back(std::move(args[k]));
        n.children.push_back(std::move(args[0]));
        if (rest.children.size() == 1) {
          n.children.push_back(std::move(rest.children[0]));
        } else {
          n.children.push_back(std::move(rest));
        }
        return n;
      }
      Kind kind = name == "AND" ? Kind::kAnd : name == "OR" ? Kind::kOr : Kind::kAccrue;
      if (args.size() == 1) return std::move(args[0]);
      Node n;
      n.kind = kind;
      n.pos = pos;
      n.children = std::move(args);
      return n;
    }
    if (t.kind == Tok::kWord) {
      // An unescaped star or question mark makes a pattern even in a case-sensitive parse.
      // Otherwise an unquoted word is stemmed unless case matters.
      Mode mode = HasWildcard(t.raw) ? Mode::kWildcard : case_ ? Mode::kCase : Mode::kStem;
      Node n = WordNode(t, mode);
      Advance();
      return n;
    }
    if (t.kind == Tok::kQuoted) {
      // Quoted text is never a pattern and never stemmed: "run*" in quotes has a literal star.
      Node n = WordNode(t, case_ ? Mode::kCase : Mode::kWord);
      Advance();
      return n;
    }
    if (t.kind == Tok::kOp) return Fail("expected a word, phrase or \"(\" before <" + t.name + ">");
    if (t.kind == Tok::kCmp) return Fail("expected a field name before the comparison");
    if (t.kind == Tok::kRParen) return Fail("expected a word, phrase or \"(\" before \")\"");
    if (t.kind == Tok::kComma) return Fail("expected a word, phrase or \"(\" before \",\"");
    return Fail("expected a word, phrase or \"(\"");
  }

  std::vector<Token> t_;
  bool case_;
  size_t i_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  size_t error_pos_ = 0;
  std::string error_;
};

// Steps over one character, judged by its first byte: 0xC3 >> 5 is 6, so "é" counts two bytes. A
// stray byte counts as one, and a character cut off at the end stops at the end of the text.
bool Utf8Next(std::string_view s, size_t* i) {
  if (*i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[*i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  *i = std::min(s.size(), *i + n);
  return true;
}

// Compares from the given offsets and recurses at each star. The budget is shared by all levels
// and drops by one for each step through the pattern; once used up, the answer is false.
bool Match(std::string_view p, size_t pi, std::string_view t, size_t ti, int* budget) {
  while (pi < p.size()) {
    if (--*budget < 0) return false;
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // A star at the end takes whatever is left.
      if (pi == p.size()) return true;
      // Tries the rest of the pattern at each place, the end included, since a star may stand for
      // nothing. For "a*c" on "abc" the c fails at offset 1 and fits at offset 2.
      for (size_t k = ti; k <= t.size(); ++k) {
        if (Match(p, pi, t, k, budget)) return true;
        if (*budget < 0) return false;
      }
      return false;
    }
    if (c == '?') {
      // Takes a whole UTF-8 character, so "?" also matches "é".
      if (!Utf8Next(t, &ti)) return false;
      ++pi;
      continue;
    }
    // The next character is then compared literally. A backslash at the end of the pattern stands
    // for itself.
    if (c == '\\' && pi + 1 < p.size()) ++pi;
    if (ti >= t.size() || t[ti] != p[pi]) return false;
    ++pi;
    ++ti;
  }
  // The pattern must cover the text to its end, not just its beginning.
  return ti == t.size();
}

// The lists are compared with lower-case words byte for byte, so entries must be in lower case and
// in UTF-8.
const char* const kStopEnglish[] = {
    "a",    "about", "an",    "and",  "are",  "as",    "at",   "be",  "but",   "by",
    "for",  "from",  "had",   "has",  "have", "he",    "her",  "his", "i",     "if",
    "in",   "into",  "is",    "it",   "its",  "me",    "my",   "no",  "not",   "of",
    "on",   "or",    "our",   "she",  "so",   "such",  "that", "the", "their", "them",
    "then", "there", "these", "they", "this", "to",    "was",  "we",  "were",  "what",
    "when", "which", "who",   "will", "with", "would", "you",  "your"};
const char* const kStopGerman[] = {
    "aber", "als", "am",    "an",   "auch", "auf",   "aus",   "bei",   "das", "dass", "dem", "den",
    "der",  "des", "die",   "ein",  "eine", "einem", "einen", "einer", "es",  "für",  "im",  "in",
    "ist",  "mit", "nicht", "oder", "sich", "sie",   "und",   "von",   "zu",  "zum",  "zur"};
const char* const kStopFrench[] = {"au",  "aux",  "avec", "ce",  "ces", "dans", "de",  "des",
                                   "du",  "elle", "en",   "est", "et",  "il",   "la",  "le",
                                   "les", "leur", "mais", "ne",  "ou",  "par",  "pas", "pour",
                                   "qui", "que",  "sa",   "se",  "son", "sur",  "un",  "une"};
const char* const kStopSpanish[] = {"a",   "al",  "con", "de",  "del", "el", "en",   "es",
                                    "la",  "las", "lo",  "los", "no",  "o",  "para", "por",
                                    "que", "se",  "su",  "un",  "una", "y"};

}  // namespace

// Turns "a\*b" into "a*b". A backslash at the very end has nothing to escape and stays.
std::string Unescape(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\' && i + 1 < word.size()) ++i;
    out += word[i];
  }
  return out;
}

bool HasWildcard(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '\\') {
      // Skips the escaped character, so \* does not count.
      ++i;
    } else if (word[i] == '*' || word[i] == '?') {
      return true;
    }
  }
  return false;
}

// The literal text before the first unescaped wildcard, with escapes resolved: "ab\*c*" gives
// "ab*c". Expand begins its scan of the index there.
std::string WildcardPrefix(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' || pattern[i] == '?') break;
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    out += pattern[i];
  }
  return out;
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  int budget = 100000;  // bounds the backtracking of patterns with many stars
  return Match(pattern, 0, text, 0, &budget);
}

namespace {

// Elided words before an apostrophe (French, Italian, Catalan), lower case.
constexpr std::string_view kElisions[] = {
    "l",     "d",      "j",      "m",      "n",      "s",      "t",     "c",     "qu",
    "jusqu", "lorsqu", "puisqu", "quoiqu", "presqu", "quelqu", "un",    "dell",  "all",
    "nell",  "dall",   "sull",   "coll",   "pell",   "tutt",   "quell", "quest", "bell",
    "sant",  "nessun", "gl",     "v",      "dev",    "senz"};

// The endings of English contractions and of the possessive.
constexpr std::string_view kContractions[] = {"s", "t", "re", "ve", "ll", "d", "m"};

bool OneOf(std::string_view w, const auto& list) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

}  // namespace

// Gives the further words hidden in a word with an apostrophe, or none if it should stay as it is.
// The word is expected in lower case with a plain ASCII apostrophe.
std::vector<std::string> ApostropheParts(std::string_view word) {
  std::vector<std::string> out;
  size_t first = word.find('\'');
  if (first == std::string_view::npos) return out;
  std::string_view head = word.substr(0, first), rest = word.substr(first + 1);
  // "d'aujourd'hui" loses its d and gives aujourd'hui; the recursion then splits that and adds
  // aujourd and hui.
  if (OneOf(head, kElisions)) {
    if (rest.empty()) return out;
    out.emplace_back(rest);
    for (std::string& p : ApostropheParts(rest)) out.push_back(std::move(p));
    return out;
  }
  // "don't" and "john's" are left alone. With a second apostrophe the rest is no simple ending, so
  // "rock'n'roll" is cut into rock, n and roll.
  if (rest.find('\'') == std::string_view::npos && OneOf(rest, kContractions)) return out;
  size_t at = 0;
  while (at <= word.size()) {
    // Without another apostrophe find gives npos, and the minimum brings that down to the end of
    // the word. Then at moves past the end and the loop stops. Empty pieces between two
    // apostrophes are not added.
    size_t end = std::min(word.find('\'', at), word.size());
    if (end > at) out.emplace_back(word.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The word must be in lower case. A language without a list has no stop words.
bool IsStopWord(std::string_view word, std::string_view language) {
  auto in = [&](const auto& list) {
    return std::find_if(std::begin(list), std::end(list),
                        [&](const char* w) { return word == w; }) != std::end(list);
  };
  if (language == "english") return in(kStopEnglish);
  if (language == "german") return in(kStopGerman);
  if (language == "french") return in(kStopFrench);
  if (language == "spanish") return in(kStopSpanish);
  return false;
}

// An error of the lexer is returned as it is, with its position and text, and the parser does not
// run.
ParseResult Parse(std::string_view text, bool case_sensitive) {
  std::vector<Token> tokens;
  ParseResult r;
  if (!Lexer(text).Run(&tokens, &r.error_pos, &r.error)) return r;
  return Parser(std::move(tokens), case_sensitive).Run();
}

// Reads text without operators, so nothing in it is a syntax error. Quoted parts become exact
// words or phrases, other words are stemmed, and any of them may match. Stop words are set aside
// and used only if nothing else is left.
ParseResult ParseFreeText(std::string_view text, std::string_view language) {
  std::vector<Node> terms, stops;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = text.find('"', i + 1);
      // Quotes that are never closed run to the end of the text.
      if (j == std::string_view::npos) j = text.size();
      std::vector<std::string> words = SplitBlanks(text.substr(i + 1, j - i - 1));
      if (words.size() == 1) {
        Node n;
        n.kind = Kind::kWord;
        n.mode = Mode::kWord;
        n.text = words[0];
        n.pos = i + 1;
        terms.push_back(std::move(n));
      } else if (words.size() > 1) {
        Node n;
        n.kind = Kind::kPhrase;
        n.mode = Mode::kWord;
        n.words = std::move(words);
        n.pos = i + 1;
        terms.push_back(std::move(n));
      }
      i = j + 1;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes above 0x7F count as letters, which keeps UTF-8 words whole.
    if (u < 0x80 && !std::isalnum(u)) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i]);
      // These signs may stand inside a word but cannot begin one, as the test above has already
      // skipped them there.
      if (d < 0x80 && !std::isalnum(d) && !(d == '\'' || d == '-' || d == '.' || d == '_')) {
        break;
      }
      ++i;
    }
    std::string word(text.substr(b, i - b));
    // Strips the end of a sentence and closing quotes: "end." gives end, and "U.S." gives U.S with
    // its inner dot.
    while (!word.empty() && (word.back() == '\'' || word.back() == '-' || word.back() == '.')) {
      word.pop_back();
    }
    if (word.empty()) continue;
    Node n;
    n.kind = Kind::kWord;
    n.mode = Mode::kStem;
    n.text = word;
    n.pos = b + 1;
    std::string lower = word;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    (IsStopWord(lower, language) ? stops : terms).push_back(std::move(n));
  }
  // A query made only of stop words, such as "to be or not to be", still has to search for
  // something.
  if (terms.empty()) terms = std::move(stops);
  ParseResult r;
  r.ok = true;
  if (terms.empty()) return r;
  if (terms.size() == 1) {
    r.root = std::move(terms[0]);
    return r;
  }
  r.root.kind = Kind::kAccrue;
  r.root.pos = terms[0].pos;
  r.root.children = std::move(terms);
  return r;
}

// Writes a tree as one line of text: "red <AND> car*" parsed without case sensitivity reads
// AND(stem:red, wild:car*).
std::string Describe(const Node& n) {
  // This table and the next are indexed by the values of Mode and FieldOp, so they must keep the
  // order of those enums.
  static const char* kModes[] = {"stem", "word", "case", "wild"};
  static const char* kOps[] = {"CONTAINS", "STARTS", "ENDS", "SUBSTRING", "MATCHES", "=",
                               "!=",       "<",      "<=",   ">",         ">="};
  auto list = [&](const char* name) {
    std::string s = name;
    s += "(";
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (i > 0) s += ", ";
      s += Describe(n.children[i]);
    }
    return s + ")";
  };
  switch (n.kind) {
    case Kind::kAll:
      return "ALL";
    case Kind::kWord:
      return std::string(kModes[static_cast<int>(n.mode)]) + ":" + n.text;
    case Kind::kPhrase: {
      std::string s = std::string(kModes[static_cast<int>(n.mode)]) + ":\"";
      for (size_t i = 0; i < n.words.size(); ++i) s += (i > 0 ? " " : "") + n.words[i];
      return s + "\"";
    }
    case Kind::kAnd:
      return list("AND");
    case Kind::kOr:
      return list("OR");
    case Kind::kAccrue:
      return list("ACCRUE");
    case Kind::kNot:
      return list("NOT");
    case Kind::kNear:
      // The temporary string lives until list has returned, so the pointer is good for the whole
      // call.
      return list(("NEAR/" + std::to_string(n.window)).c_str());
    case Kind::kField:
      if (n.op == FieldOp::kContains) return n.field + " " + list("CONTAINS");
      return n.field + " " + kOps[static_cast<int>(n.op)] + " [" + n.value + "]";
  }
  return "?";
}

}  // namespace zr::engine::query
