// Searches: VdkSearchNew and the reads of a result list (information, document identifiers,
// document maps, field batches, highlights), and the compilation of parsed queries into Xapian
// queries over the index schema of schema.h.
//
// A search opens one reader per collection, combined into one Xapian database, and keeps it:
// the result list is read from that snapshot only. The first kFirstPage hits are taken when the
// search is made; later pages come from the same snapshot, which stays readable while another
// handle commits once; should it have gone (several commits later), the search reopens and
// reads the current state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "query_parser.h"
#include "schema.h"
#include "search_internal.h"

namespace zrengine {

namespace {

constexpr Xapian::doccount kFirstPage = 1000;
constexpr size_t kMaxExpansion = 5000;
constexpr size_t kSnippetWords = 30;

// A query that cannot be answered: a status and a message for the session.
struct QueryError {
  VdkError status;
  std::string message;
};

std::string Lower(std::string_view s) { return Xapian::Unicode::tolower(std::string(s)); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const FieldDef* FindField(const Style& style, std::string_view name) {
  for (const FieldDef& f : style.fields) {
    if (SameName(f.name, name)) return &f;
  }
  return nullptr;
}

// The words of a text as the indexer splits them, lower case, in order.
std::vector<std::string> IndexWords(const std::string& text) {
  Xapian::TermGenerator tg;
  Xapian::Document doc;
  tg.set_document(doc);
  tg.set_max_word_length(64);
  tg.index_text(text);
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
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool HasCapital(const std::string& word) { return Lower(word) != word; }

// Documents whose value in a slot compares with a text, ignoring letter case. Local databases
// only (xapian-tcpsrv does not know this class).
class ValueMatchSource : public Xapian::ValuePostingSource {
 public:
  ValueMatchSource(Xapian::valueno slot, query::FieldOp op, std::string value)
      : ValuePostingSource(slot), op_(op), value_(std::move(value)) {}
  void next(double min_wt) override {
    ValuePostingSource::next(min_wt);
    Settle(min_wt);
  }
  void skip_to(Xapian::docid did, double min_wt) override {
    ValuePostingSource::skip_to(did, min_wt);
    Settle(min_wt);
  }
  bool check(Xapian::docid did, double min_wt) override {
    skip_to(did, min_wt);
    return true;
  }
  void init(const Xapian::Database& db) override {
    ValuePostingSource::init(db);
    set_termfreq_min(0);
    set_maxweight(0);
  }
  Xapian::PostingSource* clone() const override {
    return new ValueMatchSource(get_slot(), op_, value_);
  }
  std::string name() const override { return "zr:ValueMatch"; }

 private:
  void Settle(double min_wt) {
    while (!at_end() && !Accept(Lower(get_value()))) ValuePostingSource::next(min_wt);
  }
  bool Accept(const std::string& v) const {
    using query::FieldOp;
    switch (op_) {
      case FieldOp::kStarts:
        return v.compare(0, value_.size(), value_) == 0;
      case FieldOp::kEnds:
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
  Xapian::doccount get_termfreq_est() const override { return freq_; }
  Xapian::doccount get_termfreq_max() const override { return freq_; }
  Xapian::docid get_docid() const override { return *it_; }
  bool at_end() const override { return it_ == end_; }
  void next(double) override {
    if (started_) ++it_;
    started_ = true;
    Settle();
  }
  void skip_to(Xapian::docid did, double) override {
    started_ = true;
    it_.skip_to(did);
    Settle();
  }
  void init(const Xapian::Database& db) override {
    db_ = db;
    it_ = db.postlist_begin(term_);
    end_ = db.postlist_end(term_);
    freq_ = db.get_termfreq(term_);
    started_ = false;
    variants_.clear();
    Xapian::Utf8Iterator first(term_);
    if (first == Xapian::Utf8Iterator()) return;
    std::set<std::string> starts;
    for (unsigned ch : {Xapian::Unicode::tolower(*first), Xapian::Unicode::toupper(*first)}) {
      std::string s = "C";
      Xapian::Unicode::append_utf8(s, ch);
      starts.insert(s);
    }
    for (const std::string& s : starts) {
      for (auto t = db.allterms_begin(s); t != db.allterms_end(s); ++t) {
        std::string v = *t;
        if (Lower(v.substr(1)) == term_) variants_.push_back(v);
      }
    }
    vits_.clear();
    for (const auto& v : variants_) vits_.push_back(db.postlist_begin(v));
    set_maxweight(0);
  }
  Xapian::PostingSource* clone() const override { return new LowerExactSource(term_); }
  std::string name() const override { return "zr:LowerExact"; }

 private:
  void Settle() {
    for (; it_ != end_; ++it_) {
      Xapian::docid d = *it_;
      Xapian::termcount capital = 0;
      for (size_t i = 0; i < vits_.size(); ++i) {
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

class Compiler {
 public:
  explicit Compiler(const CompileContext& ctx) : ctx_(ctx) {
    if (!ctx.stemmer.empty()) stem_ = Xapian::Stem(ctx.stemmer);
  }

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
      case Kind::kAccrue:
        return Combine(Xapian::Query::OP_OR, n.children, prefix);
      case Kind::kNot: {
        MaybeQuery a = Run(n.children[0], prefix);
        MaybeQuery b = Run(n.children[1], prefix);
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

  std::vector<std::string> Expand(const std::string& prefix, const std::string& pattern) {
    std::vector<std::string> out;
    std::string start = prefix + query::WildcardPrefix(pattern);
    for (auto t = ctx_.db.allterms_begin(start); t != ctx_.db.allterms_end(start);) {
      const std::string term = *t;
      if (prefix.empty() && !term.empty() && term[0] >= 'A' && term[0] <= 'Z') {
        t.skip_to("[");  // prefixed terms start with a capital letter
        continue;
      }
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
      if (terms.empty()) return Xapian::Query();
      return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
    }
    std::vector<std::string> pieces = IndexWords(n.text);
    if (pieces.empty()) return std::nullopt;
    if (pieces.size() == 1) return Xapian::Query(prefix + pieces[0]);
    return Phrase({n.text}, query::Mode::kWord, prefix);
  }

  MaybeQuery Word(const std::string& text, query::Mode mode, const std::string& prefix) {
    if (mode == query::Mode::kWildcard) {
      std::vector<std::string> terms = Expand(prefix, Lower(text));
      if (terms.empty()) return Xapian::Query();
      return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
    }
    if (mode == query::Mode::kCase) return CaseWord(text, prefix);
    std::vector<std::string> pieces = IndexWords(text);
    if (pieces.empty()) return std::nullopt;
    if (pieces.size() > 1) return Phrase({text}, query::Mode::kWord, prefix);
    const std::string& w = pieces[0];
    if (mode == query::Mode::kWord || ctx_.stemmer.empty()) return Xapian::Query(prefix + w);
    Xapian::Query plain(prefix + w), stemmed("Z" + prefix + stem_(w));
    return Xapian::Query(Xapian::Query::OP_SYNONYM, plain, stemmed);
  }

  MaybeQuery CaseWord(const std::string& text, const std::string& prefix) {
    std::vector<std::string> words = CaseWords(text);
    if (words.empty()) return std::nullopt;
    if (words.size() > 1) return Phrase({text}, query::Mode::kCase, prefix);
    const std::string& w = words[0];
    if (w.size() > 64) return Xapian::Query();
    std::string lower = Lower(w);
    Xapian::Query base(prefix + lower);
    if (HasCapital(w)) {
      return Xapian::Query(Xapian::Query::OP_FILTER, base, Xapian::Query("C" + w));
    }
    if (!ctx_.all_local) return base;  // remote shards: letter case of lower-case words is not kept
    return Xapian::Query(Xapian::Query::OP_FILTER, base,
                         Xapian::Query((new LowerExactSource(lower))->release()));
  }

  MaybeQuery Phrase(const std::vector<std::string>& words, query::Mode mode,
                    const std::string& prefix) {
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    std::vector<std::string> pieces = IndexWords(joined);
    if (pieces.empty()) return std::nullopt;
    std::vector<Xapian::Query> terms;
    for (const std::string& p : pieces) terms.emplace_back(prefix + p);
    Xapian::Query q = terms.size() == 1 ? terms[0]
                                        : Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(),
                                                        terms.end(), terms.size());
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
      throw QueryError{VdkError_Unsupported,
                       "the field operator on " + f.name + " needs local collections"};
    }
    return Xapian::Query((new ValueMatchSource(f.slot, op, Lower(value)))->release());
  }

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
        return Q(Q::OP_AND_NOT, Q(Q::OP_VALUE_LE, slot, lo), Q(Q::OP_VALUE_RANGE, slot, lo, lo));
      case FieldOp::kLe:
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
      if (end == n.value.c_str() || *end != '\0' || !std::isfinite(v)) {
        throw QueryError{VdkError_QuerySyntax,
                         "\"" + n.value + "\" is not a number (field " + f->name + ")"};
      }
      if (n.op > FieldOp::kMatches) {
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
      bool whole_day = n.value.find(':') == std::string::npos;
      std::string lo = whole_day ? iso.substr(0, 10) + "T00:00:00" : iso;
      std::string hi = whole_day ? iso.substr(0, 10) + "T23:59:59" : iso;
      return Range(f->slot, n.op, lo, hi);
    }
    if (f->slot == kSlotKey && n.op == FieldOp::kEq) return Xapian::Query(KeyTerm(n.value));
    if (f->slot == kSlotKey && n.op == FieldOp::kNe) return Not(Xapian::Query(KeyTerm(n.value)));
    bool keyword_terms = f->kind == FieldKind::kKeyword && f->slot >= kFirstStyleSlot;
    if (!keyword_terms) {
      if (n.op == FieldOp::kNe) return Not(ValueMatch(*f, FieldOp::kEq, n.value));
      return ValueMatch(*f, n.op, n.value);
    }
    // Keyword fields of the style: their whole values are terms (K<FIELD>:<value>).
    const std::string kprefix = FieldPrefix('K', f->name);
    const std::string v = Lower(n.value);
    if (n.op == FieldOp::kEq) return Xapian::Query(kprefix + v);
    if (n.op == FieldOp::kNe) return Not(Xapian::Query(kprefix + v));
    std::vector<std::string> terms;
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

// ---- Sort specifications -------------------------------------------------------------------

struct SortKey {
  bool score = false;
  unsigned slot = 0;
  bool desc = false;
};

bool ParseSort(const std::string& sort_list, const Style* style, std::vector<SortKey>* keys,
               std::string* error) {
  size_t i = 0;
  while (i <= sort_list.size()) {
    size_t comma = sort_list.find(',', i);
    if (comma == std::string::npos) comma = sort_list.size();
    std::string part = sort_list.substr(i, comma - i);
    i = comma + 1;
    std::vector<std::string> words;
    size_t k = 0;
    while (k < part.size()) {
      while (k < part.size() && std::isspace(static_cast<unsigned char>(part[k]))) ++k;
      size_t b = k;
      while (k < part.size() && !std::isspace(static_cast<unsigned char>(part[k]))) ++k;
      if (k > b) words.push_back(part.substr(b, k - b));
    }
    if (words.empty()) continue;
    if (words.size() > 2 ||
        (words.size() == 2 && !SameName(words[1], "asc") && !SameName(words[1], "desc"))) {
      *error =
          "expected \"field [asc|desc]\" in the sort sort_listification, found \"" + part + "\"";
      return false;
    }
    SortKey key;
    key.desc = words.size() == 2 && SameName(words[1], "desc");
    if (SameName(words[0], "score")) {
      key.score = true;
    } else {
      const FieldDef* f = style != nullptr ? FindField(*style, words[0]) : nullptr;
      if (f == nullptr) {
        *error = "unknown sort field \"" + words[0] + "\"";
        return false;
      }
      key.slot = f->slot;
    }
    keys->push_back(key);
  }
  return true;
}

void ApplySort(Xapian::Enquire& enq, const std::vector<SortKey>& keys,
               std::unique_ptr<Xapian::MultiValueKeyMaker>* maker) {
  if (keys.empty()) {
    enq.set_sort_by_relevance_then_value(kSlotDate, true);
    return;
  }
  *maker = std::make_unique<Xapian::MultiValueKeyMaker>();
  bool score_first = keys[0].score;
  for (const SortKey& k : keys) {
    if (!k.score) (*maker)->add_value(k.slot, k.desc);
  }
  bool any_key = std::any_of(keys.begin(), keys.end(), [](const SortKey& k) { return !k.score; });
  if (!any_key) {
    enq.set_sort_by_relevance();
  } else if (score_first) {
    enq.set_sort_by_relevance_then_key(maker->get(), false);
  } else {
    enq.set_sort_by_key_then_relevance(maker->get(), false);
  }
}

// ---- Field values --------------------------------------------------------------------------

std::string FormatDate(const std::string& iso, const std::string& picture) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) < 3 || mo < 1 ||
      mo > 12 || d < 1 || d > 31) {
    return iso;
  }
  static const char* kMonths[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
  static const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                "Thursday", "Friday", "Saturday"};
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  time_t t = timegm(&tm);
  struct tm out {};
  gmtime_r(&t, &out);
  const std::string pic = picture.empty() ? "${yyyy}-${mm}-${dd}" : picture;
  auto two = [](int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return std::string(b);
  };
  std::string r;
  for (size_t i = 0; i < pic.size();) {
    if (pic.compare(i, 2, "${") == 0) {
      size_t close = pic.find('}', i);
      if (close != std::string::npos) {
        std::string token = pic.substr(i + 2, close - i - 2);
        std::string v;
        bool known = true;
        if (token == "dd") {
          v = two(d);
        } else if (token == "d0") {
          v = std::to_string(d);
        } else if (token == "dy") {
          v = std::string(kDays[out.tm_wday]).substr(0, 3);
        } else if (token == "day") {
          v = kDays[out.tm_wday];
        } else if (token == "mm") {
          v = two(mo);
        } else if (token == "m0") {
          v = std::to_string(mo);
        } else if (token == "mon") {
          v = std::string(kMonths[mo - 1]).substr(0, 3);
        } else if (token == "month") {
          v = kMonths[mo - 1];
        } else if (token == "yy") {
          v = two(y);
        } else if (token == "yyyy") {
          v = std::to_string(y);
        } else if (token == "hh") {
          v = two(h);
        } else if (token == "mi" || token == "nn") {
          v = two(mi);
        } else if (token == "ss") {
          v = two(s);
        } else {
          known = false;
        }
        if (known) {
          r += v;
          i = close + 1;
          continue;
        }
      }
    }
    r += pic[i++];
  }
  return r;
}

std::string FormatNumber(const std::string& serialised) {
  if (serialised.empty()) return "";
  double v = Xapian::sortable_unserialise(serialised);
  char b[64];
  if (std::fabs(v) < 1e15 && v == std::floor(v)) {
    std::snprintf(b, sizeof b, "%.0f", v);
  } else {
    std::snprintf(b, sizeof b, "%g", v);
  }
  return b;
}

// Packs texts into one block after a record of rec_size bytes: the pointer array at
// array_offset, then the texts. Returns the block (calloc) or nullptr.
char* PackTexts(size_t rec_size, const std::vector<std::string>& texts, const char*** array) {
  size_t bytes = rec_size + texts.size() * sizeof(char*);
  for (const auto& t : texts) bytes += t.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  if (block == nullptr) return nullptr;
  auto** ptrs = reinterpret_cast<const char**>(block + rec_size);
  char* at = block + rec_size + texts.size() * sizeof(char*);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
    ptrs[i] = at;
    at += texts[i].size() + 1;
  }
  *array = ptrs;
  return block;
}

std::mutex numbers_mu;
std::vector<NumberedCollection> numbers;  // number n is element n - 1

std::mutex parsers_mu;
std::set<VdkParser> parsers;

}  // namespace

uint32_t CollectionNumber(VdkCollection handle, const std::shared_ptr<SharedDb>& db) {
  std::lock_guard<std::mutex> lock(numbers_mu);
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i].handle == handle && numbers[i].db == db) return static_cast<uint32_t>(i + 1);
  }
  numbers.push_back(NumberedCollection{handle, db, std::make_shared<CachedReader>()});
  return static_cast<uint32_t>(numbers.size());
}

bool CollectionByNumber(uint32_t number, NumberedCollection* out) {
  std::lock_guard<std::mutex> lock(numbers_mu);
  if (number == 0 || number > numbers.size()) return false;
  *out = numbers[number - 1];
  return true;
}

Xapian::Query Compile(const query::Node& node, const CompileContext& ctx) {
  Compiler c(ctx);
  MaybeQuery q = c.Run(node, "");
  return q ? *q : Xapian::Query();
}

std::string DocumentText(const Xapian::Document& doc) {
  std::string text;
  if (!DecompressText(doc.get_data(), &text)) text.clear();
  return text;
}

}  // namespace zrengine

struct VdkParserRec {
  bool case_sensitive = false;
};

Xapian::Query VdkSearchRec::BuildQuery(const Xapian::Database& database, bool all_local) const {
  zrengine::CompileContext ctx;
  ctx.db = database;
  ctx.stemmer = main->stemmer;
  ctx.style = colls.empty() ? nullptr : &colls[0].db->style;
  ctx.date_input = main->date_input;
  ctx.all_local = all_local;
  Xapian::Query q = zrengine::Compile(root, ctx);
  if (root.kind == zrengine::query::Kind::kAll) q = Xapian::Query::MatchAll;
  if (source_root) {
    Xapian::Query src = zrengine::Compile(*source_root, ctx);
    q = Xapian::Query(Xapian::Query::OP_FILTER, q, src);
  }
  if (!keys.empty()) {
    std::vector<Xapian::Query> terms;
    for (const auto& k : keys) terms.emplace_back(zrengine::KeyTerm(k));
    q = Xapian::Query(Xapian::Query::OP_FILTER, q,
                      Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
  }
  return q;
}

bool VdkSearchRec::Fetch(uint32_t p) {
  if (p < hits.size()) return true;
  if (p >= retrieved || !enquire) return false;
  Xapian::doccount want = std::max<Xapian::doccount>(p + 1 - hits.size() + 100, hits.size());
  for (int attempt = 0;; ++attempt) {
    try {
      Xapian::MSet m = enquire->get_mset(hits.size(), want);
      bool flat = m.get_max_possible() <= 0;
      for (auto it = m.begin(); it != m.end(); ++it) {
        hits.push_back(zrengine::Hit{*it, flat ? 100 : it.get_percent()});
      }
      return p < hits.size();
    } catch (const Xapian::DatabaseModifiedError&) {
      if (attempt > 0) throw;
      db.reopen();
    }
  }
}

using zrengine::query::Node;

namespace {

// Parses one query text with the parser chosen; reports a syntax error as a session message.
VdkError ParseQuery(VdkSession session, const char* text, intptr_t parser, const char* what,
                    Node* out) {
  zrengine::MainState& main = *session->main;
  std::string q = text != nullptr ? text : "";
  zrengine::query::ParseResult r;
  if (parser == VdkParser_FreeText) {
    r = zrengine::query::ParseFreeText(q, main.stemmer.empty() ? main.locale : main.stemmer);
  } else {
    bool case_sensitive = false;
    if (parser != VdkParser_Default) {
      std::lock_guard<std::mutex> lock(zrengine::parsers_mu);
      auto* p = reinterpret_cast<VdkParser>(parser);
      if (zrengine::parsers.count(p) == 0) return VdkError_InvalidArgs;
      case_sensitive = p->case_sensitive;
    }
    r = zrengine::query::Parse(q, case_sensitive);
  }
  if (!r.ok) {
    zrengine::Message(main, session, VdkLevel_Error,
                      std::string("VdkSearchNew: syntax error in the ") + what + " at position " +
                          std::to_string(r.error_pos) + ": " + r.error);
    return VdkError_QuerySyntax;
  }
  *out = std::move(r.root);
  return VdkSuccess;
}

}  // namespace

extern "C" {

VDK_API VdkError VdkParserNew(VdkSession session, const VdkParserArgRec* args, VdkParser* parser) {
  if (parser == nullptr) return VdkError_InvalidArgs;
  *parser = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zrengine::RecordOk(args)) return VdkError_BadRecord;
  std::string op = args->operatorText != nullptr ? zrengine::Upper(args->operatorText) : "";
  bool case_sensitive;
  if (op == "<WORD>" || op == "<CASE>") {
    case_sensitive = true;
  } else if (op == "<STEM>" || op.empty()) {
    case_sensitive = false;
  } else {
    zrengine::Message(*session->main, session, VdkLevel_Error,
                      "VdkParserNew: unknown operator text " + op);
    return VdkError_InvalidArgs;
  }
  auto* p = new (std::nothrow) VdkParserRec;
  if (p == nullptr) return VdkError_OutOfMemory;
  p->case_sensitive = case_sensitive;
  std::lock_guard<std::mutex> lock(zrengine::parsers_mu);
  zrengine::parsers.insert(p);
  *parser = p;
  return VdkSuccess;
}

VDK_API VdkError VdkParserFree(VdkParser parser) {
  if (parser == nullptr) return VdkError_InvalidArgs;
  std::lock_guard<std::mutex> lock(zrengine::parsers_mu);
  if (zrengine::parsers.erase(parser) == 0) return VdkError_InvalidArgs;
  delete parser;
  return VdkSuccess;
}

VDK_API VdkError VdkSearchNew(VdkSession session, const VdkSearchNewArgRec* args,
                              VdkSearch* search) {
  if (search == nullptr) return VdkError_InvalidArgs;
  *search = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zrengine::RecordOk(args)) return VdkError_BadRecord;
  if ((args->numCollections > 0 && args->collections == nullptr) ||
      (args->numKeys > 0 && (args->keys == nullptr || args->keyKind != 1))) {
    return VdkError_InvalidArgs;
  }
  zrengine::MainState& main = *session->main;
  std::unique_ptr<VdkSearchRec> s;
  try {
    s = std::make_unique<VdkSearchRec>();
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  }
  s->session = session;
  s->main = session->main;
  s->min_score = std::clamp(args->minScore, 0, 100);
  VdkError st = ParseQuery(session, args->query, args->queryParser, "query", &s->root);
  if (st != VdkSuccess) return st;
  if (args->sourceQuery != nullptr && args->sourceQuery[0] != '\0') {
    Node src;
    st = ParseQuery(session, args->sourceQuery, VdkParser_Default, "source query", &src);
    if (st != VdkSuccess) return st;
    s->source_root = std::move(src);
  }
  for (uint16_t i = 0; i < args->numKeys; ++i) {
    if (args->keys[i] != nullptr) s->keys.emplace_back(args->keys[i]);
  }
  if (args->numKeys > 0 && s->keys.empty()) s->keys.emplace_back();  // matches nothing
  for (uint16_t i = 0; i < args->numCollections; ++i) {
    VdkCollection c = args->collections[i];
    if (c == nullptr) return VdkError_InvalidArgs;
    bool seen = std::any_of(s->colls.begin(), s->colls.end(),
                            [&](const zrengine::SearchColl& sc) { return sc.db == c->db; });
    if (seen) continue;
    s->colls.push_back(zrengine::SearchColl{c, c->db, zrengine::CollectionNumber(c, c->db)});
  }
  s->plan = zrengine::MakeHitPlan(s->root, main.stemmer);
  std::vector<zrengine::SortKey> sort_keys;
  std::string sort_error;
  if (args->sortSpec != nullptr &&
      !zrengine::ParseSort(args->sortSpec, s->colls.empty() ? nullptr : &s->colls[0].db->style,
                           &sort_keys, &sort_error)) {
    zrengine::Message(main, session, VdkLevel_Error, "VdkSearchNew: " + sort_error);
    return VdkError_InvalidArgs;
  }
  std::unique_ptr<Xapian::MultiValueKeyMaker> maker;
  st = zrengine::Guard(&main, session, "VdkSearchNew", [&]() -> VdkError {
    s->db = Xapian::Database();
    s->hits.clear();
    bool all_local = true;
    for (const auto& c : s->colls) {
      s->db.add_database(c.db->OpenReader());
      all_local = all_local && !c.db->remote;
    }
    if (s->colls.empty()) return VdkSuccess;  // an empty list searches nothing
    Xapian::Query q;
    try {
      q = s->BuildQuery(s->db, all_local);
    } catch (const zrengine::QueryError& e) {
      zrengine::Message(main, session, VdkLevel_Error, "VdkSearchNew: " + e.message);
      return e.status;
    }
    s->enquire.emplace(s->db);
    Xapian::Enquire& enq = *s->enquire;
    enq.set_query(q);
    zrengine::ApplySort(enq, sort_keys, &maker);
    const Xapian::doccount all = s->db.get_doccount();
    s->processed = all;
    if (s->min_score > 0) {
      Xapian::MSet whole = enq.get_mset(0, 0, all);
      s->merged = whole.get_matches_estimated();
      enq.set_cutoff(s->min_score);
    }
    Xapian::MSet m = enq.get_mset(0, zrengine::kFirstPage, all);
    s->retrieved = m.get_matches_estimated();
    if (s->min_score == 0) s->merged = s->retrieved;
    bool flat = m.get_max_possible() <= 0;
    s->boolean_only = flat;
    for (auto it = m.begin(); it != m.end(); ++it) {
      int pct = flat ? 100 : it.get_percent();
      s->hits.push_back(zrengine::Hit{*it, pct});
    }
    // A percentage cut-off can drop hits that the estimate still counted.
    if (s->min_score > 0 && m.size() < zrengine::kFirstPage) {
      s->retrieved = static_cast<uint32_t>(s->hits.size());
    }
    return VdkSuccess;
  });
  if (st != VdkSuccess) return st;
  s->sort_maker = std::move(maker);
  if (args->notify != nullptr) {
    zrengine::RegisterLive(s.get(), args->notify, args->notifyContext);
  }
  *search = s.release();
  return VdkSuccess;
}

VDK_API VdkError VdkSearchFree(VdkSearch search) {
  if (search == nullptr) return VdkError_InvalidArgs;
  if (search->live) zrengine::UnregisterLive(search);
  delete search;
  return VdkSuccess;
}

VDK_API VdkError VdkSearchGetInfo(VdkSearch search, const VdkSearchInfoArgRec* args,
                                  VdkSearchInfoRec** info) {
  if (info == nullptr) return VdkError_InvalidArgs;
  *info = nullptr;
  if (search == nullptr) return VdkError_InvalidArgs;
  if (args != nullptr && args->version != VDK_VERSION) return VdkError_BadRecord;
  auto* rec = static_cast<VdkSearchInfoRec*>(std::calloc(1, sizeof(VdkSearchInfoRec)));
  if (rec == nullptr) return VdkError_OutOfMemory;
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->merged = search->merged;
  rec->retrieved = search->retrieved;
  rec->processed = search->processed;
  *info = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkSearchInfoFree(VdkSearchInfoRec* info) {
  std::free(info);
  return VdkSuccess;
}

VDK_API VdkError VdkSearchNthToDocId(VdkSearch search, uint32_t position, VdkDocId* doc_id,
                                     int32_t* score) {
  if (search == nullptr || doc_id == nullptr) return VdkError_InvalidArgs;
  *doc_id = 0;
  bool have = false;
  VdkError st = zrengine::Guard(search->main.get(), search->session, "VdkSearchNthToDocId", [&] {
    have = search->Fetch(position);
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!have) return VdkError_NoSuchHit;
  const zrengine::Hit& h = search->hits[position];
  *doc_id = zrengine::MakeDocId(search->CollOf(h.docid).number, search->LocalId(h.docid));
  if (score != nullptr) *score = h.percent;
  return VdkSuccess;
}

VDK_API VdkError VdkDocMap(VdkSession session, const VdkDocMapArgRec* args, VdkDocMapRec** map) {
  if (map == nullptr) return VdkError_InvalidArgs;
  *map = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zrengine::RecordOk(args)) return VdkError_BadRecord;
  zrengine::NumberedCollection nc;
  auto local = static_cast<Xapian::docid>(args->docId & 0xFFFFFFFFu);
  if (!zrengine::CollectionByNumber(static_cast<uint32_t>(args->docId >> 32), &nc) || local == 0) {
    return VdkError_NoSuchDoc;
  }
  std::string key;
  bool found = false;
  VdkError st = zrengine::Guard(session->main.get(), session, "VdkDocMap", [&] {
    try {
      std::lock_guard<std::mutex> lock(nc.reader->mu);
      try {
        if (!nc.reader->db) {
          nc.reader->db = nc.db->OpenReader();
        } else {
          nc.reader->db->reopen();
        }
        key = nc.reader->db->get_document(local).get_value(zrengine::kSlotKey);
      } catch (const Xapian::DocNotFoundError&) {
        throw;
      } catch (const Xapian::Error&) {
        nc.reader->db.reset();  // opened afresh by the next call (and Guard's retry)
        throw;
      }
      found = true;
    } catch (const Xapian::DocNotFoundError&) {
      found = false;
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!found) return VdkError_NoSuchDoc;
  const char** unused = nullptr;
  char* block = zrengine::PackTexts(sizeof(VdkDocMapRec), {key}, &unused);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkDocMapRec*>(block);
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->collection = nc.handle;
  rec->key = unused[0];
  *map = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocMapFree(VdkDocMapRec* map) {
  std::free(map);
  return VdkSuccess;
}

VDK_API VdkError VdkDocReadBatch(VdkSession session, const VdkReadBatchArgRec* args,
                                 VdkDocBatchRec** batch) {
  if (batch == nullptr) return VdkError_InvalidArgs;
  *batch = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zrengine::RecordOk(args)) return VdkError_BadRecord;
  VdkSearch s = args->search;
  if (s == nullptr || (args->numFields > 0 && args->fieldNames == nullptr)) {
    return VdkError_InvalidArgs;
  }
  const size_t nf = args->numFields;
  std::vector<std::string> values;
  uint32_t rows = 0;
  VdkError st = zrengine::Guard(s->main.get(), session, "VdkDocReadBatch", [&] {
    zrengine::ReopenWhenModified reopen(s);
    values.clear();
    rows = 0;
    for (uint32_t i = 0; i < args->count; ++i) {
      uint32_t p = args->first + i;
      if (p < args->first || !s->Fetch(p)) break;
      const zrengine::Hit& h = s->hits[p];
      const zrengine::Style& style = s->CollOf(h.docid).db->style;
      Xapian::Document doc;
      try {
        doc = s->db.get_document(h.docid);
      } catch (const Xapian::DocNotFoundError&) {
        // Deleted since (the snapshot was reopened): the row keeps its place, empty.
        values.insert(values.end(), nf, std::string());
        ++rows;
        continue;
      }
      for (size_t j = 0; j < nf; ++j) {
        const char* name = args->fieldNames[j] != nullptr ? args->fieldNames[j] : "";
        if (zrengine::SameName(name, "Score")) {
          values.push_back(std::to_string(h.percent));
        } else if (zrengine::SameName(name, "Snippet")) {
          values.push_back(zrengine::SnippetOfStored(
              s->plan, doc.get_data(), zrengine::kSnippetWords, "{hl_on}", "{hl_of}"));
        } else if (const zrengine::FieldDef* f = zrengine::FindField(style, name)) {
          std::string v = doc.get_value(f->slot);
          if (f->kind == zrengine::FieldKind::kDate) {
            v = v.empty() ? v : zrengine::FormatDate(v, s->main->date_picture);
          } else if (f->kind == zrengine::FieldKind::kNumber) {
            v = zrengine::FormatNumber(v);
          }
          values.push_back(std::move(v));
        } else {
          values.emplace_back();
        }
      }
      ++rows;
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  const char** array = nullptr;
  char* block = zrengine::PackTexts(sizeof(VdkDocBatchRec), values, &array);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkDocBatchRec*>(block);
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->numRows = rows;
  rec->numFields = static_cast<uint16_t>(nf);
  rec->values = array;
  *batch = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocBatchFree(VdkDocBatchRec* batch) {
  std::free(batch);
  return VdkSuccess;
}

VDK_API VdkError VdkHighlightRead(VdkSession session, const VdkHighlightArgRec* args,
                                  VdkHighlightRec** highlight) {
  if (highlight == nullptr) return VdkError_InvalidArgs;
  *highlight = nullptr;
  if (session == nullptr || args == nullptr || args->search == nullptr) {
    return VdkError_InvalidArgs;
  }
  if (!zrengine::RecordOk(args)) return VdkError_BadRecord;
  VdkSearch s = args->search;
  std::vector<std::string> words;
  bool have = false;
  VdkError st = zrengine::Guard(s->main.get(), session, "VdkHighlightRead", [&] {
    zrengine::ReopenWhenModified reopen(s);
    words.clear();
    have = s->Fetch(args->position);
    if (!have) return VdkError(VdkSuccess);
    std::string text = zrengine::DocumentText(s->db.get_document(s->hits[args->position].docid));
    std::set<std::string> seen;
    for (const zrengine::TextSpan& span : zrengine::FindHits(s->plan, text)) {
      std::string w = text.substr(span.begin, span.end - span.begin);
      if (seen.insert(zrengine::Lower(w)).second) words.push_back(std::move(w));
    }
    return VdkError(VdkSuccess);
  });
  if (st != VdkSuccess) return st;
  if (!have) return VdkError_NoSuchHit;
  // One block: the record, the nodes, the texts.
  size_t rec = sizeof(VdkHighlightRec) + words.size() * sizeof(VdkTermNode);
  const char** texts = nullptr;
  char* block = zrengine::PackTexts(rec, words, &texts);
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* h = reinterpret_cast<VdkHighlightRec*>(block);
  auto* nodes = reinterpret_cast<VdkTermNode*>(block + sizeof(VdkHighlightRec));
  h->size = sizeof *h;
  h->version = VDK_VERSION;
  h->numTerms = static_cast<uint32_t>(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    nodes[i].term = texts[i];
    nodes[i].next = i + 1 < words.size() ? &nodes[i + 1] : nullptr;
  }
  h->terms = words.empty() ? nullptr : nodes;
  *highlight = h;
  return VdkSuccess;
}

VDK_API VdkError VdkHighlightFree(VdkHighlightRec* highlight) {
  std::free(highlight);
  return VdkSuccess;
}

}  // extern "C"
