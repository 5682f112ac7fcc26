// The template engine: context, symbol table, template cache, substitution, parameter reading and
// line processing. The commands themselves are in commands.cc.
#include "zrtemplate/template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "template_internal.h"
#include "zrplatform/fileio.h"
#include "zrtemplate/encodings.h"

// ---------------------------------------------------------------------------------------------
// Symbol table.

namespace {

// CRC-16/ARC tables for two bytes per step: kCrc0 is the usual byte table, kCrc1 advances a byte
// through one more zero byte (slicing by two halves the dependency chain).
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) {
      // The low bit leaves first and 0xA001 is the CRC-16/ARC polynomial in that bit order. After
      // eight rounds t[i] holds the state that byte i leaves behind.
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrc0 = MakeCrcTable();
constexpr std::array<uint16_t, 256> MakeCrcTable1() {
  std::array<uint16_t, 256> t{};
  // Feeds one zero byte into the state kCrc0[i] with the usual table step, so kCrc1[i] covers a
  // byte that still has another byte behind it.
  for (unsigned i = 0; i < 256; ++i)
    t[i] = static_cast<uint16_t>((kCrc0[i] >> 8) ^ kCrc0[kCrc0[i] & 0xFF]);
  return t;
}
constexpr std::array<uint16_t, 256> kCrc1 = MakeCrcTable1();

// Upper-cases a name into buf (at least kSymbNameMax bytes); false when it is too long. Letters
// beyond ASCII follow the engine's letter-case pairs (which never change a text's length).
bool UpperName(std::string_view name, char* buf) {
  // A name of exactly 127 bytes is accepted: it fills buf completely, and no terminating NUL is
  // written, so callers must take the length from name.size().
  if (name.size() > kSymbNameMax) return false;
  bool ascii = true;
  for (size_t i = 0; i < name.size(); ++i) {
    buf[i] = AsciiUpper(name[i]);
    ascii = ascii && static_cast<unsigned char>(name[i]) < 0x80;
  }
  // Only names with bytes of 0x80 and above pay for a temporary string; plain ASCII names are
  // finished after the loop.
  if (!ascii) {
    std::string upper(buf, name.size());
    zr::tmpl::ToUpperInPlace(upper);
    // The length test keeps the copy inside the part of buf that belongs to this name.
    if (upper.size() == name.size()) std::copy(upper.begin(), upper.end(), buf);
  }
  return true;
}

}  // namespace

uint16_t SymbolTable::Crc16(std::string_view upper_name) {
  const auto* p = reinterpret_cast<const unsigned char*>(upper_name.data());
  size_t n = upper_name.size();
  uint32_t crc = 0;
  for (; n >= 2; n -= 2, p += 2) {
    // The first byte goes into the low half. It has two bytes' worth of shifting ahead of it and
    // so uses kCrc1, while the second byte has one and uses kCrc0.
    uint32_t x = crc ^ (p[0] | (uint32_t{p[1]} << 8));
    crc = kCrc1[x & 0xFF] ^ kCrc0[(x >> 8) & 0xFF];
  }
  // An odd length leaves one byte for the classic single step: a name of 3 bytes takes one pass of
  // the loop and then this line. An empty name gives 0.
  if (n != 0) crc = (crc >> 8) ^ kCrc0[(crc ^ *p) & 0xFF];
  return static_cast<uint16_t>(crc);
}

SymbolTable::SymbolTable() : buckets_(kSymbBuckets) {}

SymbolTable::~SymbolTable() { Clear(); }

void SymbolTable::Clear() {
  // Release chains iteratively: a long chain must not recurse through its destructors.
  for (auto& head : buckets_) {
    // Taking the head out leaves the bucket null, so the table can be filled again after clearing.
    std::unique_ptr<TabSymbEntry> e = std::move(head);
    while (e) e = std::move(e->next);
  }
  count_ = 0;
}

TabSymbEntry* SymbolTable::Find(std::string_view name) const {
  char buf[kSymbNameMax];
  if (!UpperName(name, buf)) return nullptr;
  std::string_view upper(buf, name.size());
  // Different names can share a bucket, so the hash only selects the chain and the full
  // upper-cased name decides.
  for (TabSymbEntry* e = buckets_[Crc16(upper) % kSymbBuckets].get(); e; e = e->next.get()) {
    if (e->name == upper) return e;
  }
  return nullptr;
}

// A new entry starts without a value and therefore reads as unset until the caller fills it in.
// Entries are separate heap objects, so the returned pointer stays valid while others are added,
// up to the next Clear.
TabSymbEntry* SymbolTable::FindOrCreate(std::string_view name) {
  char buf[kSymbNameMax];
  if (!UpperName(name, buf)) return nullptr;
  std::string_view upper(buf, name.size());
  auto& head = buckets_[Crc16(upper) % kSymbBuckets];
  for (TabSymbEntry* e = head.get(); e; e = e->next.get()) {
    if (e->name == upper) return e;
  }
  auto entry = std::make_unique<TabSymbEntry>();
  entry->name.assign(upper);
  // The old chain has to move behind the new entry before head is overwritten; in the other order
  // the assignment would destroy the whole chain.
  entry->next = std::move(head);
  head = std::move(entry);
  ++count_;
  return head.get();
}

// Writes the fields directly instead of going through TabSymbAdd, so a symbol already in this
// table is overwritten even when it is constant. With a source chain C, B, A the inserts run A, B,
// C, and the copy's chain is C, B, A again.
void SymbolTable::CopySetSymbols(const SymbolTable& from) {
  std::vector<const TabSymbEntry*> chain;
  for (size_t b = 0; b < kSymbBuckets; ++b) {
    chain.clear();
    for (const TabSymbEntry* e = from.buckets_[b].get(); e; e = e->next.get()) {
      if (e->value && !e->value->empty()) chain.push_back(e);
    }
    // Insert oldest first so that the copy keeps the newest-first order.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // This cannot return null: the name was already accepted by a table with the same length
      // limit.
      TabSymbEntry* e = FindOrCreate((*it)->name);
      e->isConst = (*it)->isConst;
      e->literal = (*it)->literal;
      e->value = (*it)->value;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Context.

GlobalData::GlobalData() = default;

GlobalData::~GlobalData() { GlobalDataFree(this); }

// The output pointer, the output file, the repeat tables and the cached templates are not taken
// over. A host whose hooks rely on output has to set it on the new context itself.
std::unique_ptr<GlobalData> GlobalDataInit(const GlobalData* source) {
  auto gd = std::make_unique<GlobalData>();
  if (source != nullptr) {
    gd->templateBox = source->templateBox;
    gd->maxLoop = source->maxLoop;
    gd->maxSubst = source->maxSubst;
    gd->noRescan = source->noRescan;
    gd->trace = source->trace;
    gd->hooks = source->hooks;
    gd->functions = source->functions;
    gd->symbTable.CopySetSymbols(source->symbTable);
  }
  zr::tmpl::InitSortOrder();
  return gd;
}

// Clearing tabTempl ends every line view into the template buffers, so no run of this context may
// be in progress. A second call does no harm, because the file pointer is nulled and the
// containers are already empty; the destructor relies on that.
void GlobalDataFree(GlobalData* gd) {
  if (gd->outputFile != nullptr) {
    fclose(gd->outputFile);
    gd->outputFile = nullptr;
  }
  gd->tabRepeat.clear();
  gd->tabTempl.clear();
  gd->templateBox.reset();
  gd->symbTable.Clear();
}

void Report(GlobalData* gd, std::string_view message) {
  if (gd->hooks.ReportHook != nullptr) gd->hooks.ReportHook(gd, message);
}

// The text behind value must not be this same symbol's stored string, because emplace destroys the
// old string before it builds the new one.
int TabSymbAdd(GlobalData* gd, std::string_view name, std::optional<std::string_view> value,
               int isConst, bool literal) {
  TabSymbEntry* e = gd->symbTable.FindOrCreate(name);
  if (e == nullptr) {
    Report(gd, std::string("TabSymbAdd: ERROR Symbol name longer than 127 bytes: ")
                   .append(name.substr(0, kSymbNameMax)));
    return -1;
  }
  // The constant test comes before any field is touched, so a constant also survives a definition
  // without a value, and its literal flag stays as it was.
  if (e->isConst) return 1;
  e->isConst = isConst != 0;
  e->literal = literal;
  if (value) {
    e->value.emplace(*value);
  } else {
    e->value.reset();
  }
  return 0;
}

// Merges the three unset cases (no entry, no value, empty value) into null, so callers may
// dereference e->value without a further test.
const TabSymbEntry* GetSymbEntry(const GlobalData* gd, std::string_view name) {
  const TabSymbEntry* e = gd->symbTable.Find(name);
  if (e == nullptr || !e->value || e->value->empty()) return nullptr;
  return e;
}

std::string_view GetSymbValue(const GlobalData* gd, std::string_view name, std::string_view def) {
  const TabSymbEntry* e = GetSymbEntry(gd, name);
  return e != nullptr ? std::string_view(*e->value) : def;
}

int32_t ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool neg = false;
  // One sign at most is taken: "-12px" gives -12, while "--5" stops at the second sign and gives
  // 0, as does an empty text.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Saturating inside the loop keeps v far from 64-bit overflow for any number of digits. The
    // ceiling is 2147483648, one above INT32_MAX, so that "-2147483648" still comes out exactly;
    // the positive case is cut to 2147483647 by the clamp below.
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;
  }
  if (neg) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

namespace {
thread_local uint32_t t_rand_state = 1;
}  // namespace

void TemplateSrand(uint32_t seed) { t_rand_state = seed; }

int TemplateRand() {
  // Unsigned arithmetic wraps modulo 2^32, which the generator needs. From the initial state 1 the
  // new state is 2745024, and its upper bits give 41 as the first number.
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return static_cast<int>((t_rand_state >> 16) & 0x7FFF);
}

// ---------------------------------------------------------------------------------------------
// Template cache.

std::string TemplateBoxOf(const GlobalData* gd) {
  // The symbol "$TemplateBox" can redirect template loading, so only template code may set it:
  // a literal (outside) value is ignored.
  const TabSymbEntry* e = GetSymbEntry(gd, "$TemplateBox");
  if (e != nullptr && !e->literal) return *e->value;
  return gd->templateBox.value_or(std::string());
}

int OpenTemplateFile(std::string_view box, std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails too. A NUL would end the path early in
  // the C calls below, and the file opened would not be the one that was checked.
  if (name.empty() || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || box.find('\0') != std::string_view::npos) {
    return -1;
  }
  std::string path(box);
  // No separator is inserted: the box has to end in a slash or the name has to start with one. Box
  // "tpl/" and name "a.htm" give "tpl/a.htm".
  path.append(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!box.empty()) {
    // Links are resolved first: the file the name reaches must lie below the box as the box
    // itself resolves (the box may be a link, as in a program folder of links).
    std::unique_ptr<char, decltype(&free)> real_box(realpath(std::string(box).c_str(), nullptr),
                                                    &free);
    // realpath returns null for a file that does not exist, so a missing template already ends
    // here when a box is given. Its result comes from malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&free)> real_file(realpath(path.c_str(), nullptr), &free);
    if (!real_box || !real_file) return -1;
    std::string root(real_box.get());
    // The closing slash makes the prefix test respect folder borders: "/srv/tpl/" does not match
    // "/srv/tpl2/a.htm", which "/srv/tpl" would. A root of "/" already has its slash.
    if (root.back() != '/') root.push_back('/');
    // From here on the resolved path is used, so O_NOFOLLOW does not refuse a template that was
    // reached through a link inside the box. With an empty box nothing is resolved, and a link as
    // the last path component is refused.
    path = real_file.get();
    if (path.compare(0, root.size(), root) != 0) return -1;
  }
  // O_NONBLOCK: opening a FIFO or a device never waits for a writer; only regular files are kept.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // The type is checked on the open descriptor, so the answer is about the very file that will be
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Reads the rest of an open file and closes it; false when a read failed.
bool ReadAndClose(int fd, std::string* out) {
  out->clear();
  struct stat st;
  // The size only serves as a reservation; how much is read is up to ReadToEnd. The descriptor is
  // closed on success and on failure, so the caller must not use it again.
  if (fstat(fd, &st) == 0) out->reserve(static_cast<size_t>(st.st_size) + 2);
  const bool ok = zr::ReadToEnd(fd, out) == 0;
  close(fd);
  return ok;
}

}  // namespace

const TemplateEntry* TabTemplAdd(GlobalData* gd, std::string_view name) {
  // The cache is keyed by the requested name alone. A cached template is returned without touching
  // the disk, even if the file or the template box has changed since, and also when the cache is
  // full.
  for (const auto& t : gd->tabTempl) {
    if (zr::EqualsAsciiNoCase(t->name, name)) return t.get();
  }
  if (name.find("..") != std::string_view::npos) {
    Report(gd, "ERROR TabTemplAdd: Relative path is not accepted");
    return nullptr;
  }
  if (gd->tabTempl.size() >= kTemplateCacheMax) {
    Report(gd, "ERROR TabTemplAdd: Template cache is full (999 templates)");
    return nullptr;
  }
  int fd = OpenTemplateFile(TemplateBoxOf(gd), name);
  if (fd < 0) return nullptr;
  std::string raw;
  if (!ReadAndClose(fd, &raw)) return nullptr;

  auto entry = std::make_unique<TemplateEntry>();
  entry->name.assign(name);
  std::string& buf = entry->buffer;
  // Conversion never lengthens the text (a continuation turns two or three bytes into two blanks),
  // so this one reservation is enough.
  buf.reserve(raw.size());
  // Text mode: CR LF arrives as LF. A backslash before a line feed continues the line.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Only a CR directly before LF is dropped; a lone CR stays in the text.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (c == '\\') {
      size_t j = i + 1;
      // Steps over the CR of a CR LF pair so that continuation works with both line endings; a
      // backslash before anything else is copied as it is.
      if (j < raw.size() && raw[j] == '\r' && j + 1 < raw.size() && raw[j + 1] == '\n') ++j;
      if (j < raw.size() && raw[j] == '\n') {
        // "ab", backslash, line feed, "cd" becomes "ab  cd". The two blanks keep the joined parts
        // separate words.
        buf.append("  ");
        i = j;
        continue;
      }
    }
    buf.push_back(c);
  }
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      // The rest after the last line feed is always a line of its own: "a\nb\n" gives "a", "b" and
      // an empty line, and an empty file gives one empty line.
      entry->lines.emplace_back(buf.data() + start, buf.size() - start);
      break;
    }
    entry->lines.emplace_back(buf.data() + start, nl - start);
    start = nl + 1;
  }
  // Moving the unique_ptr leaves the entry and its buffer where they are, so the views in lines
  // stay valid. Storing entries by value would break them when the vector grows.
  gd->tabTempl.push_back(std::move(entry));
  return gd->tabTempl.back().get();
}

// ---------------------------------------------------------------------------------------------
// Parameter lists and words.

namespace {

bool IsParamDelim(char c) {
  return c == ')' || c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsAfterParamDelim(char c) {
  // Lacks the ")" of IsParamDelim on purpose: the parameter loop must not step over the end of its
  // own list.
  return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsWordDelim(char c) {
  // Words and parameters split differently: ";" does not end a word, so "a;b" is one word for
  // GetSymb but two parameters for GetParamTab.
  return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r' || c == ')';
}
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
  // The return value says whether the text is a reference at all, not whether the symbol is set.
  // One literal byte anywhere in the range makes the whole text plain data, so outside data cannot
  // pick the symbol to read.
  if (!line.IsCode(from, '$') || AnyLiteral(line, from, to)) return false;
  std::string_view name = line.view().substr(from + 1, to - from - 1);
  const TabSymbEntry* e = GetSymbEntry(gd, name);
  if (e != nullptr) {
    p->value = *e->value;
    p->literal = e->literal;
    p->present = true;
  } else if (!keep_when_unset) {
    // GetParamTab treats an unset symbol as a parameter that was not given; GetSymb asks to keep
    // it and falls back to the text as written.
    p->value.clear();
    p->present = false;
  }
  return true;
}

}  // namespace

bool GetParamTab(GlobalData* gd, const VarChar& line, size_t* offset, int maxParams,
                 bool keepQuotes, ParamTab* params) {
  const size_t n = line.size();
  size_t p = *offset;
  while (p < n && !line.IsCode(p, '(')) ++p;
  if (p >= n) return false;
  ++p;
  // The slot beyond maxParams is never filled, so a handler can read index maxParams and find an
  // absent parameter. Old contents of params are dropped.
  params->assign(static_cast<size_t>(std::max(maxParams, 0)) + 1, Param{});
  const std::string& s = line.text();
  for (int k = 0; k < maxParams; ++k) {
    while (IsCodeAny(line, p, IsBlankTab)) ++p;
    // "(a,,b)" yields three parameters, the middle one present but empty, since an empty slot is
    // only recognised by its delimiter. "(a, )" yields one, because the ")" follows directly after
    // the blanks.
    if (p >= n || line.IsCode(p, ')')) break;
    Param& slot = (*params)[static_cast<size_t>(k)];
    slot.present = true;
    size_t start = p;
    // A quote from literal data neither opens nor closes a string, so a quote character in outside
    // data cannot end the parameter early.
    if (line.IsCode(p, '"') || line.IsCode(p, '\'')) {
      char q = s[p];
      size_t close = p + 1;
      while (close < n && !line.IsCode(close, q)) ++close;
      slot.quoted = true;
      if (close < n) {
        slot.value = keepQuotes ? s.substr(p, close + 1 - p) : s.substr(p + 1, close - p - 1);
        p = close + 1;
      } else {
        // Without a closing quote the parameter takes the rest of the line, and the offset ends up
        // at the line's end.
        slot.value = keepQuotes ? s.substr(p) : s.substr(p + 1);
        p = n;
      }
      slot.written = s.substr(start, p - start);
      slot.literal = AnyLiteral(line, start, p);
    } else {
      while (p < n && !IsCodeAny(line, p, IsParamDelim)) ++p;
      slot.value = s.substr(start, p - start);
      // Saved before the reference is resolved, so written keeps "$NAME" while value may become
      // the symbol's content and literal its flag.
      slot.written = slot.value;
      slot.literal = AnyLiteral(line, start, p);
      ResolveDollar(gd, line, start, p, &slot, false);
    }
    while (IsCodeAny(line, p, IsBlankTab)) ++p;
    // Blanks around a separator belong to it, so "(a , b)" and "(a b)" both give two parameters.
    // Parameters beyond maxParams are skipped by the search for ")" that follows the loop.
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
    // Only the closing quote is passed here; a delimiter behind it stays for the next call, unlike
    // after an unquoted word.
    p = close < n ? close + 1 : n;
  } else {
    size_t start = p;
    while (p < n && !IsCodeAny(line, p, IsWordDelim)) ++p;
    word = s.substr(start, p - start);
    lit = AnyLiteral(line, start, p);
    Param tmp;
    // An unset reference leaves word as "$NAME" with the literal flag of the written bytes.
    if (ResolveDollar(gd, line, start, p, &tmp, true) && tmp.present) {
      word = std::move(tmp.value);
      lit = tmp.literal;
    }
    if (p < n) ++p;  // the delimiter
  }
  *offset = p;
  if (literal != nullptr) *literal = lit;
  return word;
}

// ---------------------------------------------------------------------------------------------
// Substitution.

namespace {

bool IsSpecial(char c) { return c == '$' || c == '#' || c == '{'; }
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

constexpr size_t kTokenNameMax = 255;
// Both markers are 7 bytes long and differ only at index 5, "n" or "f". The code below uses the
// size of kHlOn for both and tests that one byte.
constexpr std::string_view kHlOn = "{hl_on}";
constexpr std::string_view kHlOff = "{hl_of}";

struct Token {
  bool has_value = false;
  size_t end = 0;  // index after the token
  // Points into the symbol's stored value or into storage, so a Token must not be copied or moved
  // once filled, and the value must be used before the symbol is defined again.
  std::string_view value;
  std::string storage;  // function results
  bool literal = false;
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
  // Sets has_value only when there is something to insert; the line itself is not changed here.
  // The caller leaves "#" and "{" in place without a value but removes a "$" reference.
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
    // A missing "}" is tolerated when the line ends first. A literal byte inside the braces or a
    // name above 255 bytes spoils the form, and then "$" stands alone with an empty name.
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
        if (e != nullptr) {
          t->has_value = true;
          t->value = *e->value;
          t->literal = e->literal;
        }
      }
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
    }
    return;
  }
  // "#": a function call.
  const FceEntry* f = FindFunction(gd, name);
  if (f == nullptr) return;
  ParamTab params;
  // GetParamTab searches for the next "(" of template code anywhere to the right, so text between
  // the name and the list is consumed with the call.
  size_t off = name_end;
  bool has_list = GetParamTab(gd, line, &off, kFceMaxParams, false, &params);
  // Handlers may index any of the slots without testing has_list, so the table needs its full size
  // here too.
  if (!has_list) params.assign(kFceMaxParams + 1, Param{});
  std::string result;
  if (f->handler(gd, params, has_list, &result) == 0) return;
  t->has_value = true;
  t->storage = std::move(result);
  t->value = t->storage;
  // Outside data passed through a function stays outside data: one literal argument makes the
  // whole result literal.
  for (const Param& p : params) t->literal = t->literal || (p.present && p.literal);
  t->end = has_list ? off : name_end;
}

// Appends a literal value to the insertion, replacing the highlight markers in it.
void AppendLiteral(GlobalData* gd, std::string* text, std::string* mask, std::string_view value) {
  auto append = [&](std::string_view v, bool lit) {
    if (v.empty()) return;
    // The mask starts empty and is brought up to the text's length before the first flag is added;
    // otherwise the flags would sit on the wrong bytes.
    if (mask->size() < text->size()) mask->resize(text->size(), '\0');
    text->append(v);
    mask->append(v.size(), lit ? '\1' : '\0');
  };
  size_t start = 0;
  for (;;) {
    size_t m = value.find("{hl_o", start);
    // "{hl_o" is only the common start of both markers, so the seventh byte and the letter before
    // it still have to be checked, and the search goes on after a near miss.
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
  if (d == 'u') {
    transformed = zr::tmpl::UrlForm(v);
    v = transformed;
  } else if (d == 'h' || d == 'g') {
    // Escaping comes before AppendLiteral replaces the highlight markers. The braces survive this
    // step, so the highlight mark-up goes in unescaped, while under "u" the braces are encoded and
    // no marker is found any more.
    transformed = zr::tmpl::TranslateForHTML(v, d == 'g');
    v = transformed;
  }
  if (t.literal) {
    AppendLiteral(gd, text, mask, v);
  } else {
    text->append(v);
    // A mask exists only once a literal byte has been inserted; from then on it must grow with
    // every append.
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

// Marks the thread's buffers as taken for its lifetime and gives them back in the destructor, also
// when an exception passes. It cannot be copied, since sc_ may point to its own member.
class ScratchLease {
 public:
  ScratchLease() : sc_(t_scratch.busy ? &own_ : &t_scratch) { sc_->busy = true; }
  ~ScratchLease() { sc_->busy = false; }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SubstScratch* operator->() { return sc_; }

 private:
  SubstScratch own_;
  SubstScratch* sc_;
};

}  // namespace

// Scanning from the right means the arguments of a call are already substituted when its "#" is
// reached: in "#F($A)" the "$A" goes first, and F receives the value.
void TabSymbSubstLine(GlobalData* gd, VarChar& line) {
  if (line.empty()) return;
  ptrdiff_t pos = static_cast<ptrdiff_t>(line.size()) - 1;
  // Every special character examined costs one, even one left in place. This ends a symbol that
  // contains itself, such as A = "$A"; whatever lies further left then stays unsubstituted.
  int budget = gd->maxSubst;
  ScratchLease scratch;
  std::string& ins = scratch->ins;
  std::string& ins_mask = scratch->mask;
  while (budget > 0 && pos >= 0) {
    --budget;
    ptrdiff_t i = pos;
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
      // Skips the surviving character, so it is not evaluated: in "a$$B" the second "$" goes,
      // "a$B" remains and the scan continues at "a".
      pos = i - 2;
      continue;
    }
    Token t;
    EvalToken(gd, line, at, &t);
    // An unset "$NAME" goes on and is replaced by nothing, whereas an unknown "#word" or a plain
    // "{" is page text and must stay.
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
      // A quoted format may contain ")", because the end of the list is searched only after the
      // closing quote. Text between that quote and the ")" is dropped.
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
    // Without a value the whole token disappears together with its format. So $T("<b>%h</b>")
    // gives nothing when T is unset, and "<b>a&amp;b</b>" when T is "a&b".
    if (t.has_value) {
      if (!has_format) {
        AppendValue(gd, t, 's', &ins, &ins_mask);
      } else {
        for (size_t k = fmt_begin; k < fmt_end; ++k) {
          char fc = line[k];
          char d = 0;
          size_t len = 0;
          // A "%" that came from literal data is copied like any other byte and cannot act as a
          // directive.
          if (fc == '%' && !line.IsLiteral(k)) {
            if (line.IsCode(k + 1, 's') || line.IsCode(k + 1, 'u') || line.IsCode(k + 1, 'h')) {
              d = line[k + 1];
              len = 2;
            } else if (line.IsCode(k + 1, 'g') && line.IsCode(k + 2, 'h')) {
              d = 'g';
              len = 3;
            }
          }
          if (d != 0 && k + len <= fmt_end) {
            AppendValue(gd, t, d, &ins, &ins_mask);
            k += len - 1;
          } else {
            bool lit = line.IsLiteral(k);
            if (lit && ins_mask.size() < ins.size()) ins_mask.resize(ins.size(), '\0');
            ins.push_back(fc);
            if (lit || !ins_mask.empty()) ins_mask.push_back(lit ? '\1' : '\0');
          }
        }
      }
    }
    if (!ins_mask.empty() && ins_mask.size() < ins.size()) ins_mask.resize(ins.size(), '\0');
    // Changes the line's storage, so s and mask from the top of the loop are stale afterwards;
    // both are fetched again on each pass.
    line.Replace(at, tail - at, ins, ins_mask);
    if (gd->noRescan == 0) {
      // Continues at the last inserted byte, so code inside a value is substituted in turn: with A
      // = "$B" and B = "x", "$A" becomes "$B" and then "x". Literal bytes are passed over by the
      // mask test.
      pos = i + static_cast<ptrdiff_t>(ins.size()) - 1;
    } else {
      pos = i - 1;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Line processing.

namespace {

int RunList(GlobalData* gd, const LineList& lines, VarChar* first) {
  RunState rs;
  rs.lines = &lines;
  // Runs nest, so the outer run is remembered and put back at the end; rs lives on this stack
  // frame and gd->run must not outlast it.
  RunState* saved = gd->run;
  gd->run = &rs;
  VarChar line;
  int result = 0;
  for (rs.cursor = 0; rs.cursor < lines.size(); ++rs.cursor) {
    if (rs.cursor == 0 && first != nullptr) {
      // Copies the bytes with their literal mask; Set would turn all of them into template code.
      line = *first;
    } else {
      line.Set(lines[rs.cursor]);
    }
    // While a label is pending, lines are neither echoed nor substituted, so functions in them do
    // not run; DispatchLine still sees each of them. The echo comes before substitution and shows
    // the line as written.
    if (rs.label.empty()) {
      if (gd->trace != 0 && gd->hooks.OutputHook != nullptr) {
        std::string echo = "<!-- ***CMD: ";
        echo.append(line.view()).append(" -->\n");
        gd->hooks.OutputHook(gd, echo);
      }
      TabSymbSubstLine(gd, line);
    }
    if (DispatchLine(gd, &rs, line) == kLineBreak) {
      result = 1;
      break;
    }
  }
  gd->run = saved;
  return result;
}

}  // namespace

int GeneratePageDo(GlobalData* gd, const LineList& lines) { return RunList(gd, lines, nullptr); }

int GeneratePage(GlobalData* gd, std::string_view name) {
  try {
    // Sets every repeat table back to its start row and publishes that row's symbols, so the page
    // begins with them whatever an earlier run left behind.
    for (auto& table : gd->tabRepeat) {
      table->curIndex = table->startIndex;
      TabRepeatSetSymbols(gd, *table, table->curIndex);
    }
    // The page's one line: "#INCLUDE (name) Template file "name" not found on "box"". The name
    // and the box are data, so they go in as literal bytes; the parameter is cut where the
    // parameter syntax would end it.
    std::string box = TemplateBoxOf(gd);
    // For "a.htm x" the include parameter is "a.htm", while the message further on shows the whole
    // name.
    size_t cut = 0;
    while (cut < name.size() && !IsParamDelim(name[cut])) ++cut;
    VarChar first;
    first.Append("#INCLUDE (");
    first.Append(name.substr(0, cut), true);
    // The message is part of an HTML page: the name and the box are escaped.
    first.Append(") Template file \"");
    first.Append(zr::tmpl::TranslateForHTML(name, true), true);
    first.Append("\" not found on \"");
    first.Append(zr::tmpl::TranslateForHTML(box, true), true);
    first.Append("\"");
    // The list needs one entry so that RunList makes one pass; the text itself is taken from
    // first, which carries the mask.
    LineList lines{first.view()};
    // The result is ignored: a page ended by #BREAK counts as generated.
    RunList(gd, lines, &first);
    return 0;
  } catch (const std::bad_alloc&) {
    // The exception left RunList before it restored gd->run, which would still point to a dead
    // stack frame. The nesting depth is reset as well, so that the context can be used for another
    // page.
    gd->depth = 0;
    gd->run = nullptr;
    Report(gd, "GeneratePage: ERROR Chyba pri alokaci pameti");
    return 1;
  }
}
