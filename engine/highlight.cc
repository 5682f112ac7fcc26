// SPDX-License-Identifier: GPL-3.0-or-later
// The matched words of a document's text: which stretches a query's words, phrases and
// proximity groups cover, and the best passage for a snippet.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "search_internal.h"

namespace zr::engine {

namespace {

// Finds the stretches of a text that a query matches and cuts a short marked passage around the
// best group of them. The query tree is first flattened into a plan of single-word matchers and
// multi-word spans. The text is then split into words, spans claim their words first, and single
// words are matched among those left over. Hits are byte offsets into the original text, sorted by
// start, which the snippet code relies on. For stored documents the text is inflated step by step,
// and the same two stages run on each prefix until one will do.
struct TextWord {
  size_t begin = 0;
  size_t end = 0;
  std::string lower;
};

std::vector<TextWord> SplitText(std::string_view text) {
  std::vector<TextWord> out;
  out.reserve(text.size() / 6 + 1);
  TextWord cur;
  bool in_word = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    unsigned ch;
    size_t len = 1;
    if (b < 0x80) {
      ch = b;  // ASCII: the common case, without the UTF-8 decoder
    } else {
      Xapian::Utf8Iterator it(text.data() + i, n - i);
      ch = *it;
      ++it;
      // After the last character the iterator equals the default one and has no position to
      // subtract, so the remaining length is taken instead.
      len =
          it == Xapian::Utf8Iterator() ? n - i : static_cast<size_t>(it.raw() - (text.data() + i));
      // A step of zero bytes would keep the loop at the same place forever.
      if (len == 0) len = 1;
    }
    bool word = b < 0x80 ? ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '_')
                         : Xapian::Unicode::is_wordchar(ch);
    if (word) {
      if (!in_word) {
        cur = TextWord{};
        cur.begin = i;
        in_word = true;
      }
      if (b < 0x80) {
        // Lower-casing can change the byte length of a non-ASCII letter, so positions come from
        // begin and end and not from the length of this string.
        cur.lower += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      } else {
        Xapian::Unicode::append_utf8(cur.lower, Xapian::Unicode::tolower(ch));
      }
    } else if (in_word) {
      cur.end = i;
      out.push_back(std::move(cur));
      in_word = false;
    }
    i += len;
  }
  // A word that runs up to the end of the text has no separator after it to close it.
  if (in_word) {
    cur.end = n;
    out.push_back(std::move(cur));
  }
  return out;
}

// Splits query text by the same rules as document text, so that "e-mail" gives "e" and "mail" on
// both sides. Letter case is kept because case-sensitive matchers need it.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  for (TextWord& w : SplitText(text)) out.push_back(text.substr(w.begin, w.end - w.begin));
  return out;
}

// Fills in only the forms that the mode compares. A stem matcher made without a stemmer keeps an
// empty stem and so matches the whole word only.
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
      // A pattern is kept whole, since splitting would drop the characters that are not part of a
      // word.
      if (n.mode == query::Mode::kWildcard) {
        plan->words.push_back(MakeMatcher(n.text, n.mode, nullptr));
        return;
      }
      std::vector<std::string> pieces = Pieces(n.text);
      if (pieces.size() == 1) {
        plan->words.push_back(MakeMatcher(pieces[0], n.mode, stem));
      } else if (pieces.size() > 1) {
        // A query word that splits into several pieces is matched as a phrase of them, without
        // stemming; only case sensitivity carries over.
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
      // Joining and splitting again gives one matcher for each text word, even where a phrase
      // member holds punctuation. A phrase that comes down to one piece is treated as a single
      // word.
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
          // Stemming is dropped inside a proximity group, so its words match in their written
          // form, ignoring case.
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
      // Only the first child feeds the plan, so words of a second child are not marked. The node
      // must have at least one child.
      Walk(n.children[0], stem, plan);
      return;
    case Kind::kAll:
    case Kind::kField:
      return;
  }
}

// Compares matchers with the words of one text and remembers the stems it has computed. It keeps a
// view of the text, which must outlive it.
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
        // The original bytes are compared here, as the lower-case form has lost the letter case.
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
  // Each distinct word is stemmed once per matcher object. The returned reference stays valid when
  // the map grows, because unordered_map does not move its elements.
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
  // The name travels with the plan so that text words are later stemmed by the same algorithm as
  // the query words; stems of two algorithms would not compare.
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
  // Marks words already covered by a hit. Later matchers skip them, so a word inside a phrase is
  // not reported again on its own.
  std::vector<bool> used(words.size(), false);
  Matcher m(plan, text);
  const size_t n = words.size();
  for (const SpanMatcher& s : plan.spans) {
    const size_t k = s.words.size();
    if (s.phrase) {
      // Written as a sum because n - k would wrap around when the text has fewer words than the
      // phrase.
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
        // The search goes on behind the hit, so the phrase "a b" in "a b a b" gives two hits.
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
      // With a window of 5 and two members reach is 5: a first match at word 10 allows the other
      // up to word 15. Members may come in any order, and each word satisfies at most one of them.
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
        // An incomplete group claims nothing, so its words stay free for other matchers.
        continue;
      }
      // The words between the members are claimed too, as the hit covers the whole stretch from
      // the first to the last.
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
        // One hit is enough for a word that several matchers accept.
        break;
      }
    }
  }
  // Hits were added matcher by matcher; the snippet code needs them in text order.
  std::sort(spans.begin(), spans.end(),
            [](const TextSpan& a, const TextSpan& b) { return a.begin < b.begin; });
  return spans;
}

// Expects hits sorted by start and max_words of at least 1, because the last word's index is found
// by subtracting one.
std::string MakeSnippet(std::string_view text, const std::vector<TextSpan>& hits, size_t max_words,
                        const std::string& on, const std::string& off) {
  // Without hits the opening is shown: its words are enough.
  if (hits.empty() && text.size() > max_words * 64) {
    // For 30 words the cut is the first blank from byte 1920 on. The call below cannot repeat this
    // step, since the shortened text has no blank from that offset on.
    size_t cut = text.find_first_of(" \t\n\f", max_words * 64);
    if (cut != std::string_view::npos) {
      std::string out = MakeSnippet(text.substr(0, cut), hits, max_words, on, off);
      if (out.size() < 4 || out.compare(out.size() - 4, 4, " ...") != 0) out += " ...";
      return out;
    }
  }
  std::vector<TextWord> words = SplitText(text);
  if (words.empty()) return "";
  // The word index where each hit starts.
  std::vector<size_t> at;
  size_t w = 0;
  for (const TextSpan& h : hits) {
    while (w + 1 < words.size() && words[w].end <= h.begin) ++w;
    at.push_back(w);
  }
  // Each hit's text in lower case, numbered: equal numbers are the same matched text.
  std::vector<size_t> kind(hits.size());
  {
    std::unordered_map<std::string, size_t> kinds;
    for (size_t i = 0; i < hits.size(); ++i) {
      std::string t = Xapian::Unicode::tolower(
          std::string(text.substr(hits[i].begin, hits[i].end - hits[i].begin)));
      // A text seen before keeps its first number: "Budget", "report", "budget" become 0, 1, 0.
      kind[i] = kinds.emplace(std::move(t), kinds.size()).first->second;
    }
  }
  size_t best_start = 0, best_score = 0;
  std::vector<size_t> distinct;
  for (size_t i = 0; i < at.size(); ++i) {
    // Up to three words before the hit are shown as context; the test keeps the unsigned index
    // from wrapping near the start.
    size_t start = at[i] >= 3 ? at[i] - 3 : 0;
    distinct.clear();
    size_t score = 0;
    for (size_t j = i; j < at.size() && at[j] < start + max_words; ++j) {
      if (std::find(distinct.begin(), distinct.end(), kind[j]) == distinct.end()) {
        distinct.push_back(kind[j]);
        // A text new to the window earns 3 points in all and a repeat 1, so two different words
        // (6) beat three hits of the same word (5).
        score += 2;
      }
      score += 1;
    }
    // On equal scores the earlier passage stays.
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
    // A hit that crosses the end of the passage is taken in whole, so its closing marker does not
    // fall inside a phrase.
    if (h.begin < end && h.end > end) end = h.end;
  }
  std::string out;
  if (best_start > 0) out += "... ";
  // Hits that start before the passage are passed over.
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
      // A run of white space becomes one blank. Text inside a hit is copied as it stands.
      if (!space) out += ' ';
      space = true;
    } else if (c == '{' && text.substr(i, 4) == "{hl_") {
      // The document's own "{hl_on}" must not read as a hit marker: a word joiner (invisible)
      // after the brace keeps it text.
      out += "{\xE2\x81\xA0";
      space = false;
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

std::string SnippetOfStored(const HitPlan& plan, std::string_view data, size_t max_words,
                            const std::string& on, const std::string& off) {
  // The stored text is "ZT1\n<length>\n" and a zlib stream (schema.h). Only as much of it is
  // inflated as the search for a first hit needs: 8 KiB, then eight times more each round.
  size_t nl = data.size() > 4 ? data.find('\n', 4) : std::string_view::npos;
  if (data.substr(0, 4) != "ZT1\n" || nl == std::string_view::npos) return "";
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "";
  // The cast is there because zlib declares its input pointer non-const; inflate only reads from
  // it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + nl + 1));
  z.avail_in = static_cast<uInt>(data.size() - nl - 1);
  std::string text;
  bool done = false;
  std::string result;
  // The text is kept between rounds, so the second round inflates only what lies between 8 KiB and
  // 64 KiB.
  for (size_t limit = 8192;; limit *= 8) {
    while (!done && text.size() < limit) {
      size_t at = text.size();
      text.resize(limit);
      // Set after the resize, which may move the buffer.
      z.next_out = reinterpret_cast<Bytef*>(text.data() + at);
      z.avail_out = static_cast<uInt>(limit - at);
      int rc = inflate(&z, Z_NO_FLUSH);
      // Trims to the bytes really produced: if 5192 of 8192 are still free, 3000 remain.
      text.resize(limit - z.avail_out);
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR) ||
          (rc == Z_BUF_ERROR && z.avail_in == 0)) {
        // Damaged or truncated data ends the reading too; what was inflated up to then is still
        // used.
        done = true;
      }
    }
    // Cut the prefix after its last blank, so that no word or character is split.
    std::string_view prefix(text);
    if (!done) {
      size_t blank = prefix.find_last_of(" \t\n\f");
      if (blank != std::string_view::npos) prefix = prefix.substr(0, blank);
    }
    // The whole prefix is searched again each round, so a phrase that the previous cut had split
    // can now be found.
    std::vector<TextSpan> hits = FindHits(plan, prefix);
    // Without a hit in the first 64 KiB (or with nothing to look for), the opening serves.
    if (!hits.empty() || done || limit >= (64u << 10) || plan.Empty()) {
      // The prefix is a view into text, so the snippet must be made before text is resized again.
      result = MakeSnippet(prefix, hits, max_words, on, off);
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

}  // namespace zr::engine
