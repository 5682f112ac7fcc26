// SPDX-License-Identifier: GPL-3.0-or-later
// Private-profile (INI) reader and writer. The file format is described in zrplatform/profile.h.
#include "zrplatform/profile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "zrplatform/ascii.h"
#include "zrplatform/fileio.h"

namespace zr {
namespace {

enum class Kind { kBlank, kComment, kSection, kKey, kOther };

// One line of the file. Offsets index the file text; |name| and |value| view into it.
struct Line {
  size_t begin = 0;
  size_t content_end = 0;  // end of the line's text, before its CR LF or LF
  size_t next = 0;         // start of the next line (after the terminator)
  size_t name_begin = 0;   // offset of |name| (key lines: start of the key)
  Kind kind = Kind::kBlank;
  std::string_view name;
  std::string_view value;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// |skip| bytes at the start of the line are not part of its text (a byte-order mark).
void Classify(std::string_view text, Line* line, size_t skip) {
  const size_t from = std::min(line->begin + skip, line->content_end);
  std::string_view raw = text.substr(from, line->content_end - from);
  size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  std::string_view t = Trim(raw);
  if (t.empty()) {
    line->kind = Kind::kBlank;
    return;
  }
  line->name_begin = static_cast<size_t>(t.data() - text.data());
  if (t.front() == ';') {
    line->kind = Kind::kComment;
    return;
  }
  if (t.front() == '[') {
    std::string_view inner = t.substr(1);
    size_t close = inner.find(']');
    if (close != std::string_view::npos) inner = inner.substr(0, close);
    line->kind = Kind::kSection;
    line->name = Trim(inner);
    return;
  }
  size_t eq = t.find('=');
  std::string_view key = eq == std::string_view::npos ? std::string_view() : Trim(t.substr(0, eq));
  if (key.empty()) {
    line->kind = Kind::kOther;
    return;
  }
  std::string_view value = Trim(t.substr(eq + 1));
  if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  line->kind = Kind::kKey;
  line->name = key;
  line->value = value;
}

// Walks the lines of a file text one at a time. Lines are classified fully on request; otherwise
// only section lines are (readers skip the rest of the file quickly).
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  bool Next(Line* line, bool classify_all) {
    if (pos_ >= text_.size()) return false;
    *line = Line();
    line->begin = pos_;
    const void* found = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
    if (found == nullptr) {
      line->content_end = line->next = text_.size();
    } else {
      size_t nl = static_cast<size_t>(static_cast<const char*>(found) - text_.data());
      line->content_end = (nl > pos_ && text_[nl - 1] == '\r') ? nl - 1 : nl;
      line->next = nl + 1;
    }
    // A UTF-8 byte-order mark, as some editors write it, does not belong to the first line.
    const size_t skip = (pos_ == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF") ? 3 : 0;
    pos_ = line->next;
    if (!classify_all) {
      size_t i = std::min(line->begin + skip, line->content_end);
      while (i < line->content_end && IsBlank(text_[i])) ++i;
      if (i == line->content_end || text_[i] != '[') {
        line->kind = Kind::kOther;
        return true;
      }
    }
    Classify(text_, line, skip);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  LineCursor cursor(text);
  Line line;
  while (cursor.Next(&line, true)) lines.push_back(line);
  return lines;
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Index of the first section line named |section| at or after |from|, or kNone.
size_t FindSection(const std::vector<Line>& lines, std::string_view section, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::kSection && EqualsAsciiNoCase(lines[i].name, section)) return i;
  }
  return kNone;
}

// Index one past the last line of the block that starts at section line |header|.
size_t BlockEnd(const std::vector<Line>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && lines[i].kind != Kind::kSection) ++i;
  return i;
}

size_t FindKey(const std::vector<Line>& lines, size_t header, std::string_view key) {
  size_t end = BlockEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == Kind::kKey && EqualsAsciiNoCase(lines[i].name, key)) return i;
  }
  return kNone;
}

// The line terminator the file already uses ("\n" for a new file).
std::string_view DetectEol(std::string_view text) {
  size_t nl = text.find('\n');
  return (nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

bool HasBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidSection(std::string_view section) {
  return !section.empty() && !HasBreakOrNul(section) && section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
  return !key.empty() && !HasBreakOrNul(key) && key.find('=') == std::string_view::npos &&
         key.front() != '[' && key.front() != ';';
}

std::string EncodeValue(std::string_view value) {
  bool quote = !value.empty() &&
               (IsBlank(value.front()) || IsBlank(value.back()) ||
                (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
  if (!quote) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  out += value;
  out += '"';
  return out;
}

// The name under which writers of one file share a lock: the resolved path of the file (or of its
// folder when the file does not exist yet).
std::string LockName(const std::string& path) {
  if (char* real = realpath(path.c_str(), nullptr)) {
    std::string name(real);
    std::free(real);
    return name;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (char* real = realpath(dir.c_str(), nullptr)) {
    std::string name(real);
    std::free(real);
    return name + "/" + base;
  }
  return path;
}

std::mutex& FileMutex(const std::string& path) {
  // The table lives for the whole process; entries are few (one per file ever written).
  static std::mutex* table_mu = new std::mutex;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::string name = LockName(path);
  std::lock_guard<std::mutex> guard(*table_mu);
  std::unique_ptr<std::mutex>& slot = (*table)[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Reads |path|, lets |edit| change the text, and writes the result back atomically under the
// file's lock. |edit| sees the text and whether the file existed.
template <typename Edit>
int EditFile(const std::string& path, Edit edit) {
  std::lock_guard<std::mutex> guard(FileMutex(path));
  std::string text;
  int err = ReadWholeFile(path, &text);
  if (err != 0 && err != ENOENT) return 0;
  const bool existed = err == 0;
  std::string edited = text;
  edit(&edited);
  if (edited == text && (existed || edited.empty())) return 1;
  return WriteFileAtomic(path, edited) == 0 ? 1 : 0;
}

bool ReadText(const std::string& path, std::string* text) { return ReadWholeFile(path, text) == 0; }

}  // namespace

void CutUtf8(std::string* text, size_t max_bytes) {
  if (text->size() <= max_bytes) return;
  size_t cut = max_bytes;
  // A UTF-8 character has at most three continuation bytes; longer runs are not UTF-8.
  for (int back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>((*text)[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  if ((static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) cut = max_bytes;
  text->resize(cut);
}

int ProfileFind(const std::string& path, std::string_view section, std::string_view key,
                std::string* value) {
  value->clear();
  std::string text;
  if (!ReadText(path, &text)) return 0;
  section = Trim(section);
  key = Trim(key);
  LineCursor cursor(text);
  Line line;
  bool in_block = false;
  while (cursor.Next(&line, in_block)) {
    if (line.kind == Kind::kSection) {
      if (in_block) return 0;  // Only the first block of the section counts.
      in_block = EqualsAsciiNoCase(line.name, section);
    } else if (in_block && line.kind == Kind::kKey && EqualsAsciiNoCase(line.name, key)) {
      value->assign(line.value);
      return 1;
    }
  }
  return 0;
}

std::string ProfileGetString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view def, size_t max_bytes) {
  std::string value;
  if (!ProfileFind(path, section, key, &value)) value.assign(def);
  CutUtf8(&value, max_bytes);
  return value;
}

int ProfileGetInt(const std::string& path, std::string_view section, std::string_view key,
                  int def) {
  std::string value;
  if (!ProfileFind(path, section, key, &value) || value.empty()) return def;
  size_t i = 0;
  bool negative = false;
  if (value[0] == '-' || value[0] == '+') {
    negative = value[0] == '-';
    i = 1;
  }
  long long n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (n <= static_cast<long long>(INT_MAX) + 1) n = n * 10 + (value[i] - '0');
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

std::vector<std::string> ProfileSectionKeys(const std::string& path, std::string_view section) {
  std::vector<std::string> keys;
  std::string text;
  if (!ReadText(path, &text)) return keys;
  section = Trim(section);
  std::unordered_set<std::string> seen;
  LineCursor cursor(text);
  Line line;
  bool in_block = false;
  while (cursor.Next(&line, in_block)) {
    if (line.kind == Kind::kSection) {
      if (in_block) break;
      in_block = EqualsAsciiNoCase(line.name, section);
    } else if (in_block && line.kind == Kind::kKey && seen.insert(FoldName(line.name)).second) {
      keys.emplace_back(line.name);
    }
  }
  return keys;
}

std::vector<std::string> ProfileSections(const std::string& path) {
  std::vector<std::string> sections;
  std::string text;
  if (!ReadText(path, &text)) return sections;
  std::unordered_set<std::string> seen;
  LineCursor cursor(text);
  Line line;
  while (cursor.Next(&line, false)) {
    if (line.kind == Kind::kSection && seen.insert(FoldName(line.name)).second) {
      sections.emplace_back(line.name);
    }
  }
  return sections;
}

std::string JoinNames(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

namespace {

// The edits themselves, on the text of a file. Names arrive trimmed and checked; |value| is the
// value as given, |encoded| as it is written.
void ApplyWrite(std::string* text, std::string_view section, std::string_view key,
                std::string_view value, std::string_view encoded) {
  const std::string_view eol = DetectEol(*text);
  std::vector<Line> lines = SplitLines(*text);
  size_t header = FindSection(lines, section);
  if (header == kNone) {
    std::string add;
    if (!text->empty() && text->back() != '\n') add += eol;
    if (!lines.empty() && lines.back().kind != Kind::kBlank) add += eol;
    add += '[';
    add += section;
    add += ']';
    add += eol;
    add += key;
    add += '=';
    add += encoded;
    add += eol;
    *text += add;
    return;
  }
  size_t at = FindKey(lines, header, key);
  if (at != kNone) {
    const Line& line = lines[at];
    if (line.value == value) return;  // Already reads as |value|: keep the line as written.
    std::string replacement(text->substr(line.begin, line.name_begin - line.begin));
    replacement += line.name;
    replacement += '=';
    replacement += encoded;
    text->replace(line.begin, line.content_end - line.begin, replacement);
    return;
  }
  // A new key goes after the last key or other content line of the block, so blank lines and
  // comments that lead into the next section stay where they are.
  size_t after = header;
  size_t end = BlockEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == Kind::kKey || lines[i].kind == Kind::kOther) after = i;
  }
  const Line& line = lines[after];
  std::string insert;
  const bool terminated = line.next > line.content_end;
  if (!terminated) insert += eol;
  insert += key;
  insert += '=';
  insert += encoded;
  if (terminated) insert += eol;
  text->insert(line.next, insert);
}

void ApplyDeleteKey(std::string* text, std::string_view section, std::string_view key) {
  std::vector<Line> lines = SplitLines(*text);
  size_t header = FindSection(lines, section);
  if (header == kNone) return;
  size_t end = BlockEnd(lines, header);
  for (size_t i = end; i-- > header + 1;) {
    if (lines[i].kind == Kind::kKey && EqualsAsciiNoCase(lines[i].name, key)) {
      text->erase(lines[i].begin, lines[i].next - lines[i].begin);
    }
  }
}

void ApplyDeleteSection(std::string* text, std::string_view section) {
  std::vector<Line> lines = SplitLines(*text);
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t h = FindSection(lines, section); h != kNone; h = FindSection(lines, section, h + 1)) {
    size_t end = BlockEnd(lines, h);
    size_t stop = end < lines.size() ? lines[end].begin : text->size();
    ranges.emplace_back(lines[h].begin, stop);
  }
  for (size_t i = ranges.size(); i-- > 0;) {
    text->erase(ranges[i].first, ranges[i].second - ranges[i].first);
  }
}

bool ValidWrite(std::string_view section, std::string_view key, std::string_view value) {
  return ValidSection(section) && ValidKey(key) && !HasBreakOrNul(value);
}

}  // namespace

int ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                       std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  if (!ValidWrite(section, key, value)) return 0;
  const std::string encoded = EncodeValue(value);
  return EditFile(path, [&](std::string* text) { ApplyWrite(text, section, key, value, encoded); });
}

int ProfileDeleteKey(const std::string& path, std::string_view section, std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return 0;
  return EditFile(path, [&](std::string* text) { ApplyDeleteKey(text, section, key); });
}

int ProfileDeleteSection(const std::string& path, std::string_view section) {
  section = Trim(section);
  if (section.empty()) return 0;
  return EditFile(path, [&](std::string* text) { ApplyDeleteSection(text, section); });
}

ProfileBatch::ProfileBatch(std::string path) : path_(std::move(path)) {}

int ProfileBatch::WriteString(std::string_view section, std::string_view key,
                              std::string_view value) {
  section = Trim(section);
  key = Trim(key);
  if (!ValidWrite(section, key, value)) return 0;
  ops_.push_back({Op::kWrite, std::string(section), std::string(key), std::string(value)});
  return 1;
}

int ProfileBatch::DeleteKey(std::string_view section, std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return 0;
  ops_.push_back({Op::kDeleteKey, std::string(section), std::string(key), {}});
  return 1;
}

int ProfileBatch::DeleteSection(std::string_view section) {
  section = Trim(section);
  if (section.empty()) return 0;
  ops_.push_back({Op::kDeleteSection, std::string(section), {}, {}});
  return 1;
}

int ProfileBatch::Commit() {
  std::vector<Op> ops;
  ops.swap(ops_);
  if (ops.empty()) return 1;
  return EditFile(path_, [&](std::string* text) {
    for (const Op& op : ops) {
      switch (op.kind) {
        case Op::kWrite:
          ApplyWrite(text, op.section, op.key, op.value, EncodeValue(op.value));
          break;
        case Op::kDeleteKey:
          ApplyDeleteKey(text, op.section, op.key);
          break;
        case Op::kDeleteSection:
          ApplyDeleteSection(text, op.section);
          break;
      }
    }
  });
}

}  // namespace zr
