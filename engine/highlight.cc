// The matched words of a document's text: which stretches a query's words, phrases and
// proximity groups cover, and the best passage for a snippet.
#include <algorithm>
#include <unordered_map>

#include "search_internal.h"

namespace zrengine {

namespace {

struct TextWord {
  size_t begin = 0;
  size_t end = 0;
  std::string lower;
};

std::vector<TextWord> SplitText(std::string_view text) {
  std::vector<TextWord> out;
  TextWord cur;
  bool in_word = false;
  for (Xapian::Utf8Iterator it(text.data(), text.size()), end; it != end; ++it) {
    unsigned ch = *it;
    size_t at = static_cast<size_t>(it.raw() - text.data());
    if (Xapian::Unicode::is_wordchar(ch)) {
      if (!in_word) {
        cur = TextWord{};
        cur.begin = at;
        in_word = true;
      }
      Xapian::Unicode::append_utf8(cur.lower, Xapian::Unicode::tolower(ch));
    } else if (in_word) {
      cur.end = at;
      out.push_back(std::move(cur));
      in_word = false;
    }
  }
  if (in_word) {
    cur.end = text.size();
    out.push_back(std::move(cur));
  }
  return out;
}

std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  for (TextWord& w : SplitText(text)) out.push_back(text.substr(w.begin, w.end - w.begin));
  return out;
}

WordMatcher MakeMatcher(const std::string& word, query::Mode mode, const Xapian::Stem* stem) {
  WordMatcher m;
  m.mode = mode;
  if (mode == query::Mode::kCase) {
    m.exact = word;
  } else {
    m.lower = Xapian::Unicode::tolower(word);
    if (mode == query::Mode::kStem && stem != nullptr) m.stem = (*stem)(m.lower);
  }
  return m;
}

void Walk(const query::Node& n, const Xapian::Stem* stem, HitPlan* plan) {
  using query::Kind;
  switch (n.kind) {
    case Kind::kWord: {
      if (n.mode == query::Mode::kWildcard) {
        plan->words.push_back(MakeMatcher(n.text, n.mode, nullptr));
        return;
      }
      std::vector<std::string> pieces = Pieces(n.text);
      if (pieces.size() == 1) {
        plan->words.push_back(MakeMatcher(pieces[0], n.mode, stem));
      } else if (pieces.size() > 1) {
        SpanMatcher s;
        for (auto& p : pieces) {
          s.words.push_back(MakeMatcher(
              p, n.mode == query::Mode::kCase ? query::Mode::kCase : query::Mode::kWord, nullptr));
        }
        plan->spans.push_back(std::move(s));
      }
      return;
    }
    case Kind::kPhrase: {
      std::string joined;
      for (const auto& w : n.words) joined += (joined.empty() ? "" : " ") + w;
      SpanMatcher s;
      for (auto& p : Pieces(joined)) s.words.push_back(MakeMatcher(p, n.mode, nullptr));
      if (s.words.size() == 1) {
        plan->words.push_back(s.words[0]);
      } else if (!s.words.empty()) {
        plan->spans.push_back(std::move(s));
      }
      return;
    }
    case Kind::kNear: {
      SpanMatcher s;
      s.phrase = false;
      s.window = n.window;
      for (const query::Node& c : n.children) {
        if (c.kind == Kind::kWord) {
          query::Mode mode = c.mode == query::Mode::kStem ? query::Mode::kWord : c.mode;
          std::vector<std::string> pieces =
              mode == query::Mode::kWildcard ? std::vector<std::string>{c.text} : Pieces(c.text);
          for (auto& p : pieces) s.words.push_back(MakeMatcher(p, mode, nullptr));
        } else {
          std::string joined;
          for (const auto& w : c.words) joined += (joined.empty() ? "" : " ") + w;
          for (auto& p : Pieces(joined)) s.words.push_back(MakeMatcher(p, c.mode, nullptr));
        }
      }
      if (!s.words.empty()) plan->spans.push_back(std::move(s));
      return;
    }
    case Kind::kAnd:
    case Kind::kOr:
    case Kind::kAccrue:
      for (const query::Node& c : n.children) Walk(c, stem, plan);
      return;
    case Kind::kNot:
      Walk(n.children[0], stem, plan);
      return;
    case Kind::kAll:
    case Kind::kField:
      return;
  }
}

class Matcher {
 public:
  Matcher(const HitPlan& plan, std::string_view text) : text_(text) {
    if (!plan.stemmer.empty()) stem_ = Xapian::Stem(plan.stemmer);
  }

  bool Match(const WordMatcher& m, const TextWord& w) {
    switch (m.mode) {
      case query::Mode::kWord:
        return w.lower == m.lower;
      case query::Mode::kCase:
        return text_.substr(w.begin, w.end - w.begin) == m.exact;
      case query::Mode::kWildcard:
        return query::WildcardMatch(m.lower, w.lower);
      case query::Mode::kStem:
        if (w.lower == m.lower) return true;
        if (m.stem.empty()) return false;
        // Stems share their first letters with the word; skip the stemmer for the rest.
        if (w.lower.compare(0, std::min<size_t>(2, m.stem.size()), m.stem, 0,
                            std::min<size_t>(2, m.stem.size())) != 0) {
          return false;
        }
        return StemOf(w.lower) == m.stem;
    }
    return false;
  }

 private:
  const std::string& StemOf(const std::string& lower) {
    auto it = stems_.find(lower);
    if (it != stems_.end()) return it->second;
    return stems_.emplace(lower, stem_(lower)).first->second;
  }

  std::string_view text_;
  Xapian::Stem stem_;
  std::unordered_map<std::string, std::string> stems_;
};

}  // namespace

HitPlan MakeHitPlan(const query::Node& root, const std::string& stemmer) {
  HitPlan plan;
  plan.stemmer = stemmer;
  Xapian::Stem stem;
  if (!stemmer.empty()) stem = Xapian::Stem(stemmer);
  Walk(root, stemmer.empty() ? nullptr : &stem, &plan);
  return plan;
}

std::vector<TextSpan> FindHits(const HitPlan& plan, std::string_view text) {
  std::vector<TextSpan> spans;
  if (plan.Empty() || text.empty()) return spans;
  std::vector<TextWord> words = SplitText(text);
  std::vector<bool> used(words.size(), false);
  Matcher m(plan, text);
  const size_t n = words.size();
  for (const SpanMatcher& s : plan.spans) {
    const size_t k = s.words.size();
    if (s.phrase) {
      for (size_t i = 0; i + k <= n;) {
        bool all = true;
        for (size_t j = 0; j < k && all; ++j)
          all = !used[i + j] && m.Match(s.words[j], words[i + j]);
        if (!all) {
          ++i;
          continue;
        }
        for (size_t j = 0; j < k; ++j) used[i + j] = true;
        spans.push_back(TextSpan{words[i].begin, words[i + k - 1].end});
        i += k;
      }
      continue;
    }
    // Proximity: every member matched by a distinct word within the window.
    // As Xapian's <NEAR>: the members lie within window + k - 1 positions.
    const size_t reach = s.window + k - 2;
    for (size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      std::vector<bool> member_done(k, false);
      std::vector<size_t> picked;
      bool first = false;
      for (size_t mi = 0; mi < k; ++mi) {
        if (m.Match(s.words[mi], words[i])) {
          member_done[mi] = true;
          first = true;
          break;
        }
      }
      if (!first) continue;
      size_t last = i;
      for (size_t j = i + 1; j < n && j <= i + reach; ++j) {
        if (used[j]) continue;
        for (size_t mi = 0; mi < k; ++mi) {
          if (!member_done[mi] && m.Match(s.words[mi], words[j])) {
            member_done[mi] = true;
            last = j;
            break;
          }
        }
        if (std::all_of(member_done.begin(), member_done.end(), [](bool b) { return b; })) break;
      }
      if (!std::all_of(member_done.begin(), member_done.end(), [](bool b) { return b; })) {
        continue;
      }
      for (size_t j = i; j <= last; ++j) used[j] = true;
      spans.push_back(TextSpan{words[i].begin, words[last].end});
      i = last;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (used[i]) continue;
    for (const WordMatcher& w : plan.words) {
      if (m.Match(w, words[i])) {
        spans.push_back(TextSpan{words[i].begin, words[i].end});
        break;
      }
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  return spans;
}

std::string MakeSnippet(std::string_view text, const std::vector<TextSpan>& hits, size_t max_words,
                        const std::string& on, const std::string& off) {
  std::vector<TextWord> words = SplitText(text);
  if (words.empty()) return "";
  // The word index where each hit starts.
  std::vector<size_t> at;
  size_t w = 0;
  for (const TextSpan& h : hits) {
    while (w + 1 < words.size() && words[w].end <= h.begin) ++w;
    at.push_back(w);
  }
  size_t best_start = 0, best_score = 0;
  for (size_t i = 0; i < at.size(); ++i) {
    size_t start = at[i] >= 3 ? at[i] - 3 : 0;
    std::vector<std::string> distinct;
    size_t score = 0;
    for (size_t j = i; j < at.size() && at[j] < start + max_words; ++j) {
      std::string t(text.substr(hits[j].begin, hits[j].end - hits[j].begin));
      t = Xapian::Unicode::tolower(t);
      if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) {
        distinct.push_back(t);
        score += 2;
      }
      score += 1;
    }
    if (score > best_score) {
      best_score = score;
      best_start = start;
    }
  }
  size_t last = std::min(words.size(), best_start + max_words) - 1;
  size_t begin = best_start == 0 ? 0 : words[best_start].begin;
  size_t end = words[last].end;
  if (last + 1 == words.size()) end = text.size();  // keep the closing punctuation
  for (const TextSpan& h : hits) {
    if (h.begin < end && h.end > end) end = h.end;
  }
  std::string out;
  if (best_start > 0) out += "... ";
  auto h = std::lower_bound(hits.begin(), hits.end(), begin,
                            [](const TextSpan& s, size_t b) { return s.begin < b; });
  bool space = false;
  for (size_t i = begin; i < end;) {
    if (h != hits.end() && h->begin == i) {
      out += on;
      out += text.substr(h->begin, h->end - h->begin);
      out += off;
      i = h->end;
      ++h;
      space = false;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') {
      if (!space) out += ' ';
      space = true;
    } else {
      out += text[i];
      space = false;
    }
    ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (end < words.back().end) out += " ...";
  return out;
}

}  // namespace zrengine
