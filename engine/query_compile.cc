// SPDX-License-Identifier: GPL-3.0-or-later
// Compiles parsed queries (query_parser.h) into Xapian queries over the index schema of
// schema.h: words and phrases with their stems and letter case, field comparisons, wildcards
// expanded against the database, dates and numbers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "query_parser.h"
#include "schema.h"
#include "search_internal.h"

namespace zr::engine {

// Folds whole UTF-8 characters, so "É" becomes "é". Upper and SameName below work byte by byte
// through the C library instead.
std::string Lower(std::string_view s) { return Xapian::Unicode::tolower(std::string(s)); }

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// the bytes of a non-ASCII character give where char is signed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a holds.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first field with the name wins. The pointer goes into style.fields, so it is good only while
// that container stays unchanged.
const FieldDef* FindField(const Style& style, std::string_view name) {
  for (const FieldDef& f : style.fields) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

namespace {

// Limit on the terms Expand collects for one wildcard. Terms past it are left out without an
// error, and since terms come in byte order it is the last ones that are lost.
constexpr size_t kMaxExpansion = 5000;

// The words of a text as the indexer splits them, lower case, in order.
std::vector<std::string> IndexWords(const std::string& text) {
  // No stemmer is set, so only plain terms with positions come out and no Z terms.
  Xapian::TermGenerator tg;
  Xapian::Document doc;
  tg.set_document(doc);
  // Longer words are dropped, which is why CaseWord and Phrase test for the same 64 bytes.
  tg.set_max_word_length(64);
  tg.index_text(text);
  // The term list is sorted by term, so text order has to be rebuilt from the positions. "to be
  // to" gives be at 2 and to at 1 and 3; sorting the pairs yields to, be, to, with the repeated
  // word kept twice.
  std::vector<std::pair<Xapian::termpos, std::string>> at;
  for (auto t = doc.termlist_begin(); t != doc.termlist_end(); ++t) {
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) at.emplace_back(*p, *t);
  }
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [pos, term] : at) out.push_back(std::move(term));
  return out;
}

// The words of a text as written, split as the case terms are made (schema.h).
std::vector<std::string> CaseWords(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (Xapian::Utf8Iterator it(text), end; it != end; ++it) {
    unsigned ch = *it;
    if (Xapian::Unicode::is_wordchar(ch)) {
      Xapian::Unicode::append_utf8(word, ch);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has an unspecified content, so it is emptied before the next word is
      // gathered.
      word.clear();
    }
  }
  // The last word has no separator after it that would have pushed it.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// True for a capital at any place, so "iPhone" counts as well as "Apple".
bool HasCapital(const std::string& word) { return Lower(word) != word; }

// Documents whose value in a slot compares with a text, ignoring letter case. Local databases
// only (xapian-tcpsrv does not know this class).
class ValueMatchSource : public Xapian::ValuePostingSource {
 public:
  // The value must already be in lower case, since Settle folds only the document's side before
  // Accept compares them.
  ValueMatchSource(Xapian::valueno slot, query::FieldOp op, std::string value)
      : ValuePostingSource(slot), op_(op), value_(std::move(value)) {}
  // The base class steps through the documents that have a value in the slot; Settle then passes
  // over those whose value is not accepted. Documents without a value never come up.
  void next(double min_wt) override {
    ValuePostingSource::next(min_wt);
    Settle(min_wt);
  }
  void skip_to(Xapian::docid did, double min_wt) override {
    ValuePostingSource::skip_to(did, min_wt);
    Settle(min_wt);
  }
  // Does the full skip, so on return the source stands on an accepted document or at its end, and
  // true is the right answer.
  bool check(Xapian::docid did, double min_wt) override {
    skip_to(did, min_wt);
    return true;
  }
  void init(const Xapian::Database& db) override {
    ValuePostingSource::init(db);
    // The base class assumes that every document with a value matches. The filter may reject them
    // all, so the lower bound has to drop to zero.
    set_termfreq_min(0);
    // The source only selects documents and adds nothing to their score.
    set_maxweight(0);
  }
  // Only the constructor arguments are carried over. The position is set up when init runs on the
  // copy.
  Xapian::PostingSource* clone() const override {
    return new ValueMatchSource(get_slot(), op_, value_);
  }
  std::string name() const override { return "zr:ValueMatch"; }

 private:
  // On return the source is at its end or on an accepted document. The base class's next is named
  // explicitly, because the override would call Settle again.
  void Settle(double min_wt) {
    while (!at_end() && !Accept(Lower(get_value()))) ValuePostingSource::next(min_wt);
  }
  bool Accept(const std::string& v) const {
    using query::FieldOp;
    switch (op_) {
      case FieldOp::kStarts:
        return v.compare(0, value_.size(), value_) == 0;
      case FieldOp::kEnds:
        // Without the size test the subtraction below would wrap around for a value shorter than
        // the compared text.
        return v.size() >= value_.size() &&
               v.compare(v.size() - value_.size(), value_.size(), value_) == 0;
      case FieldOp::kSubstring:
      case FieldOp::kContains:
        return v.find(value_) != std::string::npos;
      case FieldOp::kMatches:
        return query::WildcardMatch(value_, v);
      case FieldOp::kEq:
        return v == value_;
      case FieldOp::kNe:
        return v != value_;
      case FieldOp::kLt:
        // This and the following comparisons go by the bytes of the lower-case text, not by
        // number: "10" sorts before "9".
        return v < value_;
      case FieldOp::kLe:
        return v <= value_;
      case FieldOp::kGt:
        return v > value_;
      case FieldOp::kGe:
        return v >= value_;
    }
    return false;
  }
  query::FieldOp op_;
  std::string value_;
};

// Documents that hold a word exactly in lower case: the lower-case term occurs more often than
// all its capitalised variants together (schema.h). Local databases only.
class LowerExactSource : public Xapian::PostingSource {
 public:
  explicit LowerExactSource(std::string term) : term_(std::move(term)) {}
  Xapian::doccount get_termfreq_min() const override { return 0; }
  // The plain term's frequency is an upper bound, reached when no document is rejected; the
  // minimum is zero because Settle may reject every one.
  Xapian::doccount get_termfreq_est() const override { return freq_; }
  Xapian::doccount get_termfreq_max() const override { return freq_; }
  Xapian::docid get_docid() const override { return *it_; }
  bool at_end() const override { return it_ == end_; }
  // After init the iterator already stands on the first posting, so the first call must not step.
  // With postings 3 and 7 the first call looks at 3 and the second at 7.
  void next(double) override {
    if (started_) ++it_;
    started_ = true;
    Settle();
  }
  void skip_to(Xapian::docid did, double) override {
    // From here on the iterator's document counts as visited, so a later next has to step past it.
    started_ = true;
    it_.skip_to(did);
    Settle();
  }
  void init(const Xapian::Database& db) override {
    // Settle needs the database again for the end iterators of the variants.
    db_ = db;
    it_ = db.postlist_begin(term_);
    end_ = db.postlist_end(term_);
    freq_ = db.get_termfreq(term_);
    started_ = false;
    variants_.clear();
    Xapian::Utf8Iterator first(term_);
    // An empty term has no first character to read.
    if (first == Xapian::Utf8Iterator()) return;
    // A set, because a first character without case gives the same start twice. For "3d" both are
    // "C3", and a variant listed twice would have its occurrences counted twice in Settle.
    std::set<std::string> starts;
    for (unsigned ch : {Xapian::Unicode::tolower(*first), Xapian::Unicode::toupper(*first)}) {
      std::string s = "C";
      Xapian::Unicode::append_utf8(s, ch);
      starts.insert(s);
    }
    for (const std::string& s : starts) {
      // The start only narrows the scan. For "apple" the terms under "Ca" and "CA" are read, and
      // the comparison of the folded term without its C picks out CApple and CAPPLE.
      for (auto t = db.allterms_begin(s); t != db.allterms_end(s); ++t) {
        std::string v = *t;
        if (Lower(v.substr(1)) == term_) variants_.push_back(v);
      }
    }
    vits_.clear();
    // vits_[i] belongs to variants_[i]; Settle relies on the two lists running in parallel.
    for (const auto& v : variants_) vits_.push_back(db.postlist_begin(v));
    set_maxweight(0);
  }
  Xapian::PostingSource* clone() const override { return new LowerExactSource(term_); }
  std::string name() const override { return "zr:LowerExact"; }

 private:
  // Moves forward to the next document whose plain term outnumbers its capitalised forms. With
  // apple at 3, CApple at 1 and CAPPLE at 1 the test is 3 > 2 and the document stays; with apple
  // at 2 it is 2 > 2 and the document is passed over.
  void Settle() {
    for (; it_ != end_; ++it_) {
      Xapian::docid d = *it_;
      Xapian::termcount capital = 0;
      for (size_t i = 0; i < vits_.size(); ++i) {
        // The document numbers only rise, so each variant's list is read forward once. The skip
        // may land beyond d or at the end, hence both tests before the count is added.
        vits_[i].skip_to(d);
        if (vits_[i] != db_.postlist_end(variants_[i]) && *vits_[i] == d) {
          capital += vits_[i].get_wdf();
        }
      }
      if (it_.get_wdf() > capital) return;
    }
  }
  std::string term_;
  Xapian::Database db_;
  Xapian::PostingIterator it_, end_;
  Xapian::doccount freq_ = 0;
  bool started_ = false;
  std::vector<std::string> variants_;
  std::vector<Xapian::PostingIterator> vits_;
};

using MaybeQuery = std::optional<Xapian::Query>;

// Turns a parsed tree into a query by recursion. Two results must be kept apart: nullopt means the
// node holds no indexable word, and its parent leaves it out; an empty Xapian::Query means nothing
// can match. So "red AND ---" searches for red alone, while "red AND zzz*" with no term under zzz
// finds nothing.
class Compiler {
 public:
  // The context is kept by reference and must outlive the compiler. Without a stemmer name stem_
  // stays at its default and Word does not use it.
  explicit Compiler(const CompileContext& ctx) : ctx_(ctx) {
    if (!ctx.stemmer.empty()) stem_ = Xapian::Stem(ctx.stemmer);
  }

  // The prefix is put before each term: empty for a search outside fields, the field's prefix when
  // Field passes on the words of a CONTAINS.
  MaybeQuery Run(const query::Node& n, const std::string& prefix) {
    using query::Kind;
    switch (n.kind) {
      case Kind::kAll:
        return Xapian::Query::MatchAll;
      case Kind::kWord:
        return Word(n.text, n.mode, prefix);
      case Kind::kPhrase:
        return Phrase(n.words, n.mode, prefix);
      case Kind::kAnd:
        return Combine(Xapian::Query::OP_AND, n.children, prefix);
      case Kind::kOr:
      // Both add up the scores of the parts found, so documents with more of them tend to rank
      // higher.
      case Kind::kAccrue:
        return Combine(Xapian::Query::OP_OR, n.children, prefix);
      case Kind::kNot: {
        // Exactly two children are expected. The parser gives a NOT without a left side a node for
        // all documents in the first place.
        MaybeQuery a = Run(n.children[0], prefix);
        MaybeQuery b = Run(n.children[1], prefix);
        // With nothing to exclude the left side stands alone, and if that is missing too, the
        // whole node counts as wordless.
        if (!b) return a;
        if (!a) a = Xapian::Query::MatchAll;
        return Xapian::Query(Xapian::Query::OP_AND_NOT, *a, *b);
      }
      case Kind::kNear: {
        std::vector<Xapian::Query> subs;
        for (const query::Node& c : n.children) {
          MaybeQuery q = Positional(c, prefix);
          if (q) subs.push_back(*q);
        }
        if (subs.empty()) return std::nullopt;
        if (subs.size() == 1) return subs[0];
        // Xapian's window counts the positions spanned, both ends included. NEAR/10 with two words
        // gives 10 + 2 - 1 = 11, so they may lie up to 10 positions apart; a third word widens the
        // window to 12.
        return Xapian::Query(Xapian::Query::OP_NEAR, subs.begin(), subs.end(),
                             n.window + static_cast<Xapian::termcount>(subs.size()) - 1);
      }
      case Kind::kField:
        return Field(n);
    }
    return std::nullopt;
  }

 private:
  MaybeQuery Combine(Xapian::Query::op op, const std::vector<query::Node>& children,
                     const std::string& prefix) {
    std::vector<Xapian::Query> subs;
    for (const query::Node& c : children) {
      MaybeQuery q = Run(c, prefix);
      if (q) subs.push_back(*q);
    }
    if (subs.empty()) return std::nullopt;
    if (subs.size() == 1) return subs[0];
    return Xapian::Query(op, subs.begin(), subs.end());
  }

  // Collects the index terms that fit a pattern, which the caller must have put in lower case. The
  // literal start of the pattern bounds the scan: "ab*c" reads only the terms under "ab", whereas
  // "*ing" has no literal start and reads every term under the prefix.
  std::vector<std::string> Expand(const std::string& prefix, const std::string& pattern) {
    std::vector<std::string> out;
    std::string start = prefix + query::WildcardPrefix(pattern);
    for (auto t = ctx_.db.allterms_begin(start); t != ctx_.db.allterms_end(start);) {
      const std::string term = *t;
      if (prefix.empty() && !term.empty() && term[0] >= 'A' && term[0] <= 'Z') {
        // "[" is the byte right after "Z", so one skip passes all the prefixed terms. The iterator
        // has then moved already and must not be stepped again.
        t.skip_to("[");  // prefixed terms start with a capital letter
        continue;
      }
      // The pattern covers the word alone, so the prefix is cut off first; every term of this scan
      // is at least that long.
      if (query::WildcardMatch(pattern, std::string_view(term).substr(prefix.size()))) {
        out.push_back(term);
        if (out.size() >= kMaxExpansion) break;
      }
      ++t;
    }
    return out;
  }

  // One word in a form that phrases and <NEAR> can use (terms with positions).
  MaybeQuery Positional(const query::Node& n, const std::string& prefix) {
    if (n.kind == query::Kind::kPhrase) return Phrase(n.words, n.mode, prefix);
    if (n.mode == query::Mode::kWildcard) {
      std::vector<std::string> terms = Expand(prefix, Lower(n.text));
      // An empty query, not nullopt: a pattern without terms must make the NEAR fail instead of
      // dropping out of it.
      if (terms.empty()) return Xapian::Query();
      return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
    }
    // A word in stem mode is looked up by its plain term here, without the stemmed form that Word
    // adds.
    std::vector<std::string> pieces = IndexWords(n.text);
    if (pieces.empty()) return std::nullopt;
    if (pieces.size() == 1) return Xapian::Query(prefix + pieces[0]);
    // One token can hold several indexed words: "well-known" becomes the phrase well known.
    return Phrase({n.text}, query::Mode::kWord, prefix);
  }

  MaybeQuery Word(const std::string& text, query::Mode mode, const std::string& prefix) {
    if (mode == query::Mode::kWildcard) {
      std::vector<std::string> terms = Expand(prefix, Lower(text));
      if (terms.empty()) return Xapian::Query();
      // A synonym is weighted like a single term, so a pattern with many expansions does not gain
      // a separate score from each.
      return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
    }
    if (mode == query::Mode::kCase) return CaseWord(text, prefix);
    std::vector<std::string> pieces = IndexWords(text);
    if (pieces.empty()) return std::nullopt;
    if (pieces.size() > 1) return Phrase({text}, query::Mode::kWord, prefix);
    const std::string& w = pieces[0];
    if (mode == query::Mode::kWord || ctx_.stemmer.empty()) return Xapian::Query(prefix + w);
    const std::string s = stem_(w);
    // With an English stemmer "running" searches for running and Zrun as one term, which also
    // finds documents that hold only "runs".
    std::vector<Xapian::Query> forms{Xapian::Query(prefix + w), Xapian::Query("Z" + prefix + s)};
    // A word that is its own stem is indexed without a Z term: its plain term stands for it.
    if (s != w && PlainTermStandsForStem(s, stem_)) forms.emplace_back(prefix + s);
    return Xapian::Query(Xapian::Query::OP_SYNONYM, forms.begin(), forms.end());
  }

  MaybeQuery CaseWord(const std::string& text, const std::string& prefix) {
    std::vector<std::string> words = CaseWords(text);
    if (words.empty()) return std::nullopt;
    if (words.size() > 1) return Phrase({text}, query::Mode::kCase, prefix);
    const std::string& w = words[0];
    // The index terms stop at this length, so a longer word can match nothing.
    if (w.size() > 64) return Xapian::Query();
    std::string lower = Lower(w);
    Xapian::Query base(prefix + lower);
    if (HasCapital(w)) {
      // The filter does not change the score, which comes from the lower-case term alone; the C
      // term only demands the exact spelling.
      return Xapian::Query(Xapian::Query::OP_FILTER, base, Xapian::Query("C" + w));
    }
    if (!ctx_.all_local) return base;  // remote shards: letter case of lower-case words is not kept
    // release() hands the source to Xapian's reference counting, so nothing here has to delete it.
    return Xapian::Query(Xapian::Query::OP_FILTER, base,
                         Xapian::Query((new LowerExactSource(lower))->release()));
  }

  MaybeQuery Phrase(const std::vector<std::string>& words, query::Mode mode,
                    const std::string& prefix) {
    std::string joined;
    // The words are joined and split again so that the pieces are exactly the indexed ones:
    // "New-York" and "City" give new, york, city.
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    std::vector<std::string> pieces = IndexWords(joined);
    if (pieces.empty()) return std::nullopt;
    std::vector<Xapian::Query> terms;
    for (const std::string& p : pieces) terms.emplace_back(prefix + p);
    // The window equals the number of terms, so they must follow one another without a gap. A
    // single term needs no phrase.
    Xapian::Query q = terms.size() == 1 ? terms[0]
                                        : Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(),
                                                        terms.end(), terms.size());
    // Positions are checked on the lower-case terms only. Each filter then asks that the document
    // hold a spelling, wherever it stands: "New York" adds CNew and CYork.
    if (mode == query::Mode::kCase) {
      for (const std::string& w : CaseWords(joined)) {
        if (w.size() > 64) continue;
        if (HasCapital(w)) {
          q = Xapian::Query(Xapian::Query::OP_FILTER, q, Xapian::Query("C" + w));
        } else if (ctx_.all_local) {
          q = Xapian::Query(Xapian::Query::OP_FILTER, q,
                            Xapian::Query((new LowerExactSource(prefix + w))->release()));
        }
      }
    }
    return q;
  }

  Xapian::Query ValueMatch(const FieldDef& f, query::FieldOp op, const std::string& value) {
    if (!ctx_.all_local) {
      // A query over remote databases cannot carry this posting source, so the search is refused
      // with an error.
      throw QueryError{VdkError_Unsupported,
                       "the field operator on " + f.name + " needs local collections"};
    }
    return Xapian::Query((new ValueMatchSource(f.slot, op, Lower(value)))->release());
  }

  // Subtracts from all documents, so those that have no value for the field are found too.
  static Xapian::Query Not(const Xapian::Query& q) {
    return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll, q);
  }

  // <, <=, >, >= and = on a sortable value (lo..hi is the compared value, a range for whole
  // days).
  static Xapian::Query Range(unsigned slot, query::FieldOp op, const std::string& lo,
                             const std::string& hi) {
    using query::FieldOp;
    using Q = Xapian::Query;
    switch (op) {
      case FieldOp::kEq:
        return Q(Q::OP_VALUE_RANGE, slot, lo, hi);
      case FieldOp::kNe:
        return Not(Q(Q::OP_VALUE_RANGE, slot, lo, hi));
      case FieldOp::kLt:
        // There is no strict comparison operator, so everything up to lo is taken and lo itself
        // removed. kGt does the same with hi, which leaves the whole compared day out.
        return Q(Q::OP_AND_NOT, Q(Q::OP_VALUE_LE, slot, lo), Q(Q::OP_VALUE_RANGE, slot, lo, lo));
      case FieldOp::kLe:
        // Uses hi so that "up to a day" includes all of that day; kGe uses lo for the same reason.
        return Q(Q::OP_VALUE_LE, slot, hi);
      case FieldOp::kGt:
        return Q(Q::OP_AND_NOT, Q(Q::OP_VALUE_GE, slot, hi), Q(Q::OP_VALUE_RANGE, slot, hi, hi));
      case FieldOp::kGe:
        return Q(Q::OP_VALUE_GE, slot, lo);
      default:
        break;
    }
    return Q();
  }

  MaybeQuery Field(const query::Node& n) {
    using query::FieldOp;
    const FieldDef* f = ctx_.style != nullptr ? FindField(*ctx_.style, n.field) : nullptr;
    if (f == nullptr) return Xapian::Query();  // a field the collection lacks matches nothing
    const std::string prefix = FieldPrefix('X', f->name);
    if (n.op == FieldOp::kContains) {
      // Text fields have terms of their own, so their words compile as in a plain search but with
      // the field's prefix, and all must occur. Other kinds of field have only their value, in
      // which each item is sought as a substring.
      if (f->kind == FieldKind::kText) return Combine(Xapian::Query::OP_AND, n.children, prefix);
      std::vector<Xapian::Query> subs;
      for (const query::Node& c : n.children) {
        std::string words = c.kind == query::Kind::kPhrase ? "" : c.text;
        for (const std::string& w : c.words) words += (words.empty() ? "" : " ") + w;
        subs.push_back(ValueMatch(*f, FieldOp::kSubstring, words));
      }
      return Xapian::Query(Xapian::Query::OP_AND, subs.begin(), subs.end());
    }
    if (f->kind == FieldKind::kNumber) {
      char* end = nullptr;
      double v = std::strtod(n.value.c_str(), &end);
      // Refuses text without a number, trailing characters as in "12abc", and "inf", "nan" or an
      // overflow such as "1e999".
      if (end == n.value.c_str() || *end != '\0' || !std::isfinite(v)) {
        throw QueryError{VdkError_QuerySyntax,
                         "\"" + n.value + "\" is not a number (field " + f->name + ")"};
      }
      // Relies on the order of FieldOp: the text operators end with kMatches and the comparisons
      // follow it.
      if (n.op > FieldOp::kMatches) {
        // The serialised strings sort like the numbers they hold, so 9 comes before 10. Both ends
        // of the range are the same.
        std::string s = Xapian::sortable_serialise(v);
        return Range(f->slot, n.op, s, s);
      }
      throw QueryError{VdkError_QuerySyntax, "the field " + f->name + " holds numbers"};
    }
    if (f->kind == FieldKind::kDate && n.op > FieldOp::kMatches) {
      std::string iso = NormaliseDate(n.value, ctx_.date_input);
      if (iso.empty()) {
        throw QueryError{VdkError_QuerySyntax,
                         "\"" + n.value + "\" is not a date (field " + f->name + ")"};
      }
      // A date without a colon has no time and stands for the whole day: 2024-03-05 runs from
      // 2024-03-05T00:00:00 to 2024-03-05T23:59:59. With a time, both ends are that one moment.
      bool whole_day = n.value.find(':') == std::string::npos;
      std::string lo = whole_day ? iso.substr(0, 10) + "T00:00:00" : iso;
      std::string hi = whole_day ? iso.substr(0, 10) + "T23:59:59" : iso;
      return Range(f->slot, n.op, lo, hi);
    }
    if (f->slot == kSlotKey && n.op == FieldOp::kEq) return Xapian::Query(KeyTerm(n.value));
    if (f->slot == kSlotKey && n.op == FieldOp::kNe) return Not(Xapian::Query(KeyTerm(n.value)));
    bool keyword_terms = f->kind == FieldKind::kKeyword && f->slot >= kFirstStyleSlot;
    if (!keyword_terms) {
      // Built as the complement of kEq, because a source run with kNe would visit only documents
      // that have a value and miss the rest.
      if (n.op == FieldOp::kNe) return Not(ValueMatch(*f, FieldOp::kEq, n.value));
      return ValueMatch(*f, n.op, n.value);
    }
    // Keyword fields of the style: their whole values are terms (K<FIELD>:<value>).
    const std::string kprefix = FieldPrefix('K', f->name);
    const std::string v = Lower(n.value);
    if (n.op == FieldOp::kEq) return Xapian::Query(kprefix + v);
    if (n.op == FieldOp::kNe) return Not(Xapian::Query(kprefix + v));
    std::vector<std::string> terms;
    // For STARTS the scan is already limited to the fitting values, so each one is taken. The
    // other operators read all values of the field and test them one by one.
    std::string start = n.op == FieldOp::kStarts ? kprefix + v : kprefix;
    for (auto t = ctx_.db.allterms_begin(start); t != ctx_.db.allterms_end(start); ++t) {
      std::string value = (*t).substr(kprefix.size());
      bool take = false;
      switch (n.op) {
        case FieldOp::kStarts:
          take = true;
          break;
        case FieldOp::kEnds:
          take =
              value.size() >= v.size() && value.compare(value.size() - v.size(), v.size(), v) == 0;
          break;
        case FieldOp::kSubstring:
          take = value.find(v) != std::string::npos;
          break;
        case FieldOp::kMatches:
          take = query::WildcardMatch(v, value);
          break;
        case FieldOp::kLt:
          take = value < v;
          break;
        case FieldOp::kLe:
          take = value <= v;
          break;
        case FieldOp::kGt:
          take = value > v;
          break;
        case FieldOp::kGe:
          take = value >= v;
          break;
        default:
          break;
      }
      if (take) terms.push_back(*t);
    }
    if (terms.empty()) return Xapian::Query();
    return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
  }

  const CompileContext& ctx_;
  Xapian::Stem stem_;
};

}  // namespace

// An empty prefix starts the search outside any field. A query without a single indexable word
// ends as the empty query, which matches nothing. QueryError passes through to the caller.
Xapian::Query Compile(const query::Node& node, const CompileContext& ctx) {
  Compiler c(ctx);
  MaybeQuery q = c.Run(node, "");
  return q ? *q : Xapian::Query();
}

}  // namespace zr::engine
