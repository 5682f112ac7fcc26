// SPDX-License-Identifier: GPL-3.0-or-later
// Substitution of a template line: symbol references ("$NAME", "$NAME(d)") and function calls
// ("#NAME(...)") are replaced by their values, which stay literal data; and the reading of a
// command's parameter list and words.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "template_internal.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

// Rewrites a template line in place and cuts command text into parameters. TabSymbSubstLine works
// from the end of the line to its start, so references among the arguments of a function are
// handled before the call itself. For each special character EvalToken finds the value,
// AppendValue builds the insertion, and the line takes it over together with a literal mask.
// Characters marked literal are data: the scan passes over them, and the parsers do not see them
// as quotes, delimiters or brackets. GetParamTab reads the lists of both commands and function
// calls.
bool IsParamDelim(char c) {
  return c == ')' || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

namespace {

// Lacks the ")" of IsParamDelim, so that stepping over a delimiter cannot swallow the end of the
// list.
bool IsAfterParamDelim(char c) {
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsWordDelim(char c) {
  return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r' || c == ')';
}
// An index past the end gives false, which lets the loops below call this without a bounds check
// of their own.
bool IsCodeAny(const VarChar& line, size_t i, bool (*pred)(char)) {
  return i < line.size() && !line.IsLiteral(i) && pred(line[i]);
}
bool AnyLiteral(const VarChar& line, size_t from, size_t to) {
  if (!line.HasLiteral()) return false;
  for (size_t i = from; i < to; ++i) {
    if (line.IsLiteral(i)) return true;
  }
  return false;
}
bool IsBlankTab(char c) { return c == ' ' || c == '\t'; }

// Resolves a "$NAME" reference written in template code: the whole rest must be code.
bool ResolveDollar(const GlobalData* gd, const VarChar& line, size_t from, size_t to, Param* p,
                   bool keep_when_unset) {
  if (!line.IsCode(from, '$') || AnyLiteral(line, from, to)) return false;
  std::string_view name = line.view().substr(from + 1, to - from - 1);
  // A returned entry must carry a value, because it is dereferenced without a test.
  const TabSymbEntry* e = GetSymbEntry(gd, name);
  if (e != nullptr) {
    p->value = *e->value;
    p->literal = e->literal;
    p->present = true;
  } else if (!keep_when_unset) {
    // For GetParamTab an unset symbol turns the parameter into an absent one. GetSymb asks to keep
    // it instead, so *p is left untouched and the word stays as written.
    p->value.clear();
    p->present = false;
  }
  return true;
}

}  // namespace

// Fails only when no code "(" follows *offset, and then leaves *offset and *params alone. With
// maxParams 3, the list (a, "b,c") fills slot 0 with a and slot 1 with b,c, while slot 2 stays
// absent; *offset ends just after the ")". Parameters beyond maxParams are passed over.
bool GetParamTab(GlobalData* gd, const VarChar& line, size_t* offset, int maxParams,
                 bool keepQuotes, ParamTab* params) {
  const size_t n = line.size();
  size_t p = *offset;
  while (p < n && !line.IsCode(p, '(')) ++p;
  if (p >= n) return false;
  ++p;
  // One slot more than asked for, so the index maxParams is valid too.
  params->assign(static_cast<size_t>(std::max(maxParams, 0)) + 1, Param{});
  const std::string& s = line.text();
  for (int k = 0; k < maxParams; ++k) {
    while (IsCodeAny(line, p, IsBlankTab)) ++p;
    // Only the end of the list stops the reading, so an empty parameter is present with an empty
    // value: (a,,b) fills three slots, whereas (a,) fills one.
    if (p >= n || line.IsCode(p, ')')) break;
    Param& slot = (*params)[static_cast<size_t>(k)];
    slot.present = true;
    size_t start = p;
    if (line.IsCode(p, '"') || line.IsCode(p, '\'')) {
      char q = s[p];
      size_t close = p + 1;
      while (close < n && !line.IsCode(close, q)) ++close;
      slot.quoted = true;
      if (close < n) {
        slot.value = keepQuotes ? s.substr(p, close + 1 - p) : s.substr(p + 1, close - p - 1);
        p = close + 1;
      } else {
        // An unclosed quote takes the rest of the line as its value.
        slot.value = keepQuotes ? s.substr(p) : s.substr(p + 1);
        p = n;
      }
      // The source text is kept with its quotes, whatever keepQuotes says.
      slot.written = s.substr(start, p - start);
      slot.literal = AnyLiteral(line, start, p);
    } else {
      while (p < n && !IsCodeAny(line, p, IsParamDelim)) ++p;
      slot.value = s.substr(start, p - start);
      slot.written = slot.value;
      slot.literal = AnyLiteral(line, start, p);
      // Only unquoted parameters are resolved. Afterwards value holds the symbol's value, while
      // written still holds the reference.
      ResolveDollar(gd, line, start, p, &slot, false);
    }
    while (IsCodeAny(line, p, IsBlankTab)) ++p;
    // Takes one delimiter at most, so a second comma begins an empty parameter. Blanks were
    // skipped already and separate parameters by themselves.
    if (IsCodeAny(line, p, IsAfterParamDelim)) ++p;
  }
  while (p < n && !line.IsCode(p, ')')) ++p;
  *offset = p < n ? p + 1 : n;
  return true;
}

std::string GetSymb(GlobalData* gd, const VarChar& line, size_t* offset, bool* literal) {
  const size_t n = line.size();
  const std::string& s = line.text();
  size_t p = std::min(*offset, n);
  while (IsCodeAny(line, p, IsBlankTab)) ++p;
  std::string word;
  bool lit = false;
  if (line.IsCode(p, '"') || line.IsCode(p, '\'')) {
    char q = s[p];
    size_t close = p + 1;
    while (close < n && !line.IsCode(close, q)) ++close;
    word = s.substr(p + 1, close - p - 1);
    lit = AnyLiteral(line, p + 1, close);
    p = close < n ? close + 1 : n;
  } else {
    size_t start = p;
    while (p < n && !IsCodeAny(line, p, IsWordDelim)) ++p;
    word = s.substr(start, p - start);
    lit = AnyLiteral(line, start, p);
    Param tmp;
    if (ResolveDollar(gd, line, start, p, &tmp, true) && tmp.present) {
      word = std::move(tmp.value);
      lit = tmp.literal;
    }
    // An unquoted word takes its delimiter along, so the next call starts behind it; a quoted word
    // stops right after its closing quote.
    if (p < n) ++p;  // the delimiter
  }
  *offset = p;
  if (literal != nullptr) *literal = lit;
  return word;
}

// ---- Substitution -------------------------------------------------------------------------

namespace {

bool IsSpecial(char c) { return c == '$' || c == '#' || c == '{'; }
// The dot belongs to a name, so T.NAME is read whole. Where such a character follows the
// reference, braces mark the end, as in ${T.NAME}.txt.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

constexpr size_t kTokenNameMax = 255;
// Both markers are seven characters long, so kHlOn.size() serves for either, and the character at
// index 5, "n" or "f", tells them apart.
constexpr std::string_view kHlOn = "{hl_on}";
constexpr std::string_view kHlOff = "{hl_of}";

struct Token {
  bool has_value = false;
  size_t end = 0;  // index after the token
  // Views either the symbol's own string or storage below, so the token must stay in place, and
  // the symbol unchanged, until the value has been appended.
  std::string_view value;
  std::string storage;  // function results
  bool literal = false;
  bool highlighted = false;  // a literal value whose hit markers the search put in
};

const FceEntry* FindFunction(const GlobalData* gd, std::string_view name) {
  const FceTable* t = gd->functions;
  if (t == nullptr) return nullptr;
  for (size_t i = 0; i < t->count; ++i) {
    if (t->entries[i].handler != nullptr && zr::EqualsAsciiNoCase(t->entries[i].name, name)) {
      return &t->entries[i];
    }
  }
  return nullptr;
}

bool CodeMatches(const VarChar& line, size_t i, std::string_view what) {
  if (i + what.size() > line.size()) return false;
  if (line.view().substr(i, what.size()) != what) return false;
  return !AnyLiteral(line, i, i + what.size());
}

// Evaluates the token at index i (a special character of template code).
void EvalToken(GlobalData* gd, VarChar& line, size_t i, Token* t) {
  const char c = line[i];
  const size_t n = line.size();
  std::string_view name;
  size_t name_end = i + 1;
  bool named = false;
  if (line.IsCode(i + 1, '{')) {
    size_t close = i + 2;
    while (close < n && close - (i + 2) <= kTokenNameMax && !line.IsCode(close, '}') &&
           !line.IsLiteral(close)) {
      ++close;
    }
    // A braced name may also run to the end of the line. A literal character inside it, or more
    // than kTokenNameMax characters, rejects the braced reading.
    bool ends_ok = close >= n || line.IsCode(close, '}');
    if (ends_ok && close - (i + 2) <= kTokenNameMax) {
      name = line.view().substr(i + 2, std::min(close, n) - (i + 2));
      name_end = close < n ? close + 1 : n;
      named = true;
    }
  }
  if (!named) {
    if (c == '{') {
      if (CodeMatches(line, i, kHlOn) || CodeMatches(line, i, kHlOff)) {
        const TabSymbEntry* e =
            GetSymbEntry(gd, line[i + 5] == 'n' ? "HighlightOn" : "HighlightOff");
        t->end = i + kHlOn.size();
        // Without the symbol has_value stays false, and the caller leaves the marker in the line
        // as text.
        if (e != nullptr) {
          t->has_value = true;
          t->value = *e->value;
          t->literal = e->literal;
        }
      }
      // Any other "{" leaves end at 0, so the caller has to test has_value before using end.
      return;
    }
    size_t q = i + 1;
    while (q < n && q - (i + 1) < kTokenNameMax && IsNameChar(line[q]) && !line.IsLiteral(q)) ++q;
    name = line.view().substr(i + 1, q - (i + 1));
    name_end = q;
  }
  t->end = name_end;
  if (c == '$' || c == '{') {
    const TabSymbEntry* e = GetSymbEntry(gd, name);
    if (e != nullptr) {
      t->has_value = true;
      t->value = *e->value;
      t->literal = e->literal;
      t->highlighted = e->highlighted;
    }
    return;
  }
  // "#": a function call.
  const FceEntry* f = FindFunction(gd, name);
  // An unknown function, like a handler returning 0 below, yields no value, and the call stays in
  // the line as written.
  if (f == nullptr) return;
  ParamTab params;
  size_t off = name_end;
  bool has_list = GetParamTab(gd, line, &off, kFceMaxParams, false, &params);
  // Handlers get the full number of slots even when the call has no list.
  if (!has_list) params.assign(kFceMaxParams + 1, Param{});
  std::string result;
  if (f->handler(gd, params, has_list, &result) == 0) return;
  t->has_value = true;
  t->storage = std::move(result);
  // The view is taken after the move; a view of result would dangle once this method returns.
  t->value = t->storage;
  // One literal argument makes the whole result literal, so data cannot turn into template code by
  // passing through a function.
  for (const Param& p : params) t->literal = t->literal || (p.present && p.literal);
  t->end = has_list ? off : name_end;
}

// Appends a literal value to the insertion, replacing the hit markers in it when |highlighted|
// (they are the search's; elsewhere they are the document's own text).
void AppendLiteral(GlobalData* gd, std::string* text, std::string* mask, std::string_view value,
                   bool highlighted) {
  // The mask is either empty, meaning all code so far, or as long as the text. Appending literal
  // "x" to "ab" with an empty mask first pads it to 0 0 and then gives 0 0 1.
  auto append = [&](std::string_view v, bool lit) {
    if (v.empty()) return;
    if (mask->size() < text->size()) mask->resize(text->size(), '\0');
    text->append(v);
    mask->append(v.size(), lit ? '\1' : '\0');
  };
  size_t start = 0;
  while (highlighted) {
    // In a{hl_on}b{hl_of} the first marker is found at 1, so "a" is appended and start becomes 8;
    // the second is found at 9 and start becomes 16, which leaves an empty rest.
    size_t m = value.find("{hl_o", start);
    while (m != std::string_view::npos && value.substr(m, kHlOn.size()) != kHlOn &&
           value.substr(m, kHlOff.size()) != kHlOff) {
      m = value.find("{hl_o", m + 1);
    }
    if (m == std::string_view::npos) break;
    bool on = value[m + 5] == 'n';
    const TabSymbEntry* e = GetSymbEntry(gd, on ? "HighlightOn" : "HighlightOff");
    append(value.substr(start, m - start), true);
    if (e != nullptr) {
      // The mark-up joins the literal atom: it is not scanned again and no parser splits it.
      append(*e->value, true);
    } else {
      append(value.substr(m, kHlOn.size()), true);
    }
    start = m + kHlOn.size();
  }
  append(value.substr(start), true);
}

// Appends the value, escaped for directive d ('s', 'u', 'h', 'g'), to the insertion.
void AppendValue(GlobalData* gd, const Token& t, char d, std::string* text, std::string* mask) {
  std::string transformed;
  std::string_view v = t.value;
  // Escaping comes before the hit markers are replaced, so the mark-up in HighlightOn and
  // HighlightOff goes in unescaped.
  if (d == 'u') {
    transformed = zr::tmpl::UrlForm(v);
    v = transformed;
  } else if (d == 'h' || d == 'g') {
    transformed = zr::tmpl::TranslateForHTML(v, d == 'g');
    v = transformed;
  }
  if (t.literal) {
    AppendLiteral(gd, text, mask, v, t.highlighted);
  } else {
    text->append(v);
    if (!mask->empty()) mask->append(v.size(), '\0');
  }
}

}  // namespace

namespace {

// Insertion buffers kept per thread, so that substitution does not allocate for every line. A
// nested substitution (a function that runs a template) falls back to buffers of its own.
struct SubstScratch {
  std::string ins, mask;
  bool busy = false;
};
thread_local SubstScratch t_scratch;

class ScratchLease {
 public:
  ScratchLease() : sc_(t_scratch.busy ? &own_ : &t_scratch) { sc_->busy = true; }
  // A nested lease clears only its own flag, so the shared buffers stay reserved until the outer
  // lease ends.
  ~ScratchLease() { sc_->busy = false; }
  // A copy could point into the own_ buffers of another lease.
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SubstScratch* operator->() { return sc_; }

 private:
  SubstScratch own_;
  SubstScratch* sc_;
};

}  // namespace

void TabSymbSubstLine(GlobalData* gd, VarChar& line) {
  if (line.empty()) return;
  ptrdiff_t pos = static_cast<ptrdiff_t>(line.size()) - 1;
  int budget = gd->maxSubst;
  ScratchLease scratch;
  std::string& ins = scratch->ins;
  std::string& ins_mask = scratch->mask;
  while (budget > 0 && pos >= 0) {
    // Each round costs one, including doubled characters and tokens left as text. The limit ends
    // rescans that would go on forever, such as a symbol A whose code value is "$A". What lies
    // further left then stays unsubstituted.
    --budget;
    ptrdiff_t i = pos;
    // Text and mask are fetched anew each round because Erase and Replace change the line.
    const std::string& s = line.text();
    const unsigned char* mask = line.LiteralMask();
    if (mask == nullptr) {
      while (i >= 0 && !IsSpecial(s[static_cast<size_t>(i)])) --i;
    } else {
      while (i >= 0 && (mask[i] != 0 || !IsSpecial(s[static_cast<size_t>(i)]))) --i;
    }
    if (i < 0) break;
    const size_t at = static_cast<size_t>(i);
    const char c = s[at];
    if (at > 0 && line.IsCode(at - 1, c)) {
      // "$$", "##" and "{{" stand for one character.
      line.Erase(at, 1);
      // With the pair at 4 and 5, the one at 5 is erased and the scan goes on at 3, so the
      // remaining character is not taken for a token.
      pos = i - 2;
      continue;
    }
    Token t;
    EvalToken(gd, line, at, &t);
    // An unset "$NAME" goes on and is replaced by nothing, along with any format after it; "#" and
    // "{" without a value stay as text.
    if (!t.has_value && c != '$') {
      pos = i - 1;
      continue;
    }
    // An optional format follows the token in parentheses.
    const size_t n = line.size();
    size_t tail = t.end;
    size_t fmt_begin = 0, fmt_end = 0;
    bool has_format = false;
    if (line.IsCode(t.end, '(')) {
      has_format = true;
      size_t q = t.end + 1;
      // Quotes allow a ")" inside the format: with A set to x, $A("(%s)") gives (x). Without them
      // the first code ")" ends it.
      if (line.IsCode(q, '"') || line.IsCode(q, '\'') || line.IsCode(q, '`')) {
        char qc = line[q];
        size_t close = q + 1;
        while (close < n && !line.IsCode(close, qc)) ++close;
        fmt_begin = q + 1;
        fmt_end = std::min(close, n);
        size_t par = close;
        while (par < n && !line.IsCode(par, ')')) ++par;
        tail = par < n ? par + 1 : n;
      } else {
        size_t par = q;
        while (par < n && !line.IsCode(par, ')')) ++par;
        fmt_begin = q;
        fmt_end = par;
        tail = par < n ? par + 1 : n;
      }
    }
    ins.clear();
    ins_mask.clear();
    if (t.has_value) {
      if (!has_format) {
        AppendValue(gd, t, 's', &ins, &ins_mask);
      } else {
        // The format may use the value several times or not at all: $A(yes) gives "yes" when A is
        // set and nothing when it is not. A "%" that starts no known directive is copied as it
        // stands.
        for (size_t k = fmt_begin; k < fmt_end; ++k) {
          char fc = line[k];
          char d = 0;
          size_t len = 0;
          if (fc == '%' && !line.IsLiteral(k)) {
            if (line.IsCode(k + 1, 's') || line.IsCode(k + 1, 'u') || line.IsCode(k + 1, 'h')) {
              d = line[k + 1];
              len = 2;
            } else if (line.IsCode(k + 1, 'g') && line.IsCode(k + 2, 'h')) {
              d = 'g';
              len = 3;
            }
          }
          // A directive has to lie wholly inside the format; the step below is len - 1 because the
          // loop adds one itself.
          if (d != 0 && k + len <= fmt_end) {
            AppendValue(gd, t, d, &ins, &ins_mask);
            k += len - 1;
          } else {
            // Literal characters of the format keep their mark, so they are not scanned as code
            // after the insertion.
            bool lit = line.IsLiteral(k);
            if (lit && ins_mask.size() < ins.size()) ins_mask.resize(ins.size(), '\0');
            ins.push_back(fc);
            if (lit || !ins_mask.empty()) ins_mask.push_back(lit ? '\1' : '\0');
          }
        }
      }
    }
    if (!ins_mask.empty() && ins_mask.size() < ins.size()) ins_mask.resize(ins.size(), '\0');
    line.Replace(at, tail - at, ins, ins_mask);
    if (gd->noRescan == 0) {
      // Scanning resumes at the last inserted character, so references in a code value are
      // resolved as well. For three characters inserted at 4 that is 6; with noRescan it is 3,
      // left of the insertion.
      pos = i + static_cast<ptrdiff_t>(ins.size()) - 1;
    } else {
      pos = i - 1;
    }
  }
}

}  // namespace zr::tmpl
