// SPDX-License-Identifier: GPL-3.0-or-later
// Data preparation: #PREPARE (a text cut into rows), #PREPFILE (the lines of a text file),
// #PREPINFOR (a field file), and the small file commands #PutCfgValue and #FNSplit.
//
// Tables filled from files are outside data: their values are published as literal symbols.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template_internal.h"
#include "zrplatform/profile.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

// A longer line comes back from PieceReader in several pieces, and each piece becomes a row of its
// own: 25000 ASCII bytes give rows of 9999, 9999 and 5002 bytes before trimming.
constexpr size_t kLinePieceMax = 9999;   // bytes of a line read at once
constexpr size_t kInforFieldsMax = 199;  // fields of one #PREPINFOR line
// Counts the fixed and the further columns together, so with one fixed column up to 200 further
// names fit.
constexpr size_t kInforColumnsMax = 201;
constexpr int32_t kInforFixedMax = 200;
constexpr size_t kPathPartMax = 4095;

using Row = std::vector<std::optional<std::string>>;

bool Has(const ParamTab& p, size_t i) { return i < p.size() && p[i].present; }
bool HasText(const ParamTab& p, size_t i) { return Has(p, i) && !p[i].value.empty(); }

// Sets the row count, rewinds and publishes row 0.
void FinishTable(GlobalData* gd, RepeatTable* t) {
  // Call this last: the row count is taken from rows here, so a row added later would not be
  // counted. An empty table is published with a count of 0.
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  TabRepeatSetSymbols(gd, *t, 0);
}

// ----- #PREPARE ------------------------------------------------------------------------------

void AddRow(RepeatTable* t, std::string_view piece, std::string_view type) {
  // Rows are addressed from 1: the value of columns[i] sits in row[i + 1] and slot 0 stays unset.
  // The row is sized from the columns, so these must be set before the first row is added.
  Row row(t->columns.size() + 1);
  row[1] = std::string(piece);
  row[2] = std::string(type);
  t->rows.push_back(std::move(row));
}

// Mode C: every separator cuts; empty pieces are rows.
void SplitEvery(RepeatTable* t, std::string_view text, const SeparatorSet& seps) {
  // "a,,b" cut at "," gives "a", "" and "b", and "a," gives "a" and "". With no separators the
  // whole text is one row.
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    size_t at = seps.Find(text, pos, &len);
    if (at == std::string_view::npos) {
      AddRow(t, text.substr(pos), "SEPARATOR");
      return;
    }
    AddRow(t, text.substr(pos, at - pos), "SEPARATOR");
    pos = at + len;
  }
}

// Mode TOKEN: runs of separators count as one; empty pieces are dropped.
void SplitTokens(RepeatTable* t, std::string_view text, const SeparatorSet& seps) {
  // ",a,,b," cut at "," gives just "a" and "b", because a piece is added only when it has at least
  // one byte.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 0;
    size_t at = seps.Find(text, pos, &len);
    size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > pos) AddRow(t, text.substr(pos, end - pos), "SEPARATOR");
    if (at == std::string_view::npos) break;
    pos = at + len;
  }
}

// Mode H: text, highlighted text and separators as rows; the markers switch highlighting.
void SplitHighlighted(RepeatTable* t, std::string_view text, const SeparatorSet& seps) {
  // Both markers are seven bytes long; the step past a marker below relies on this, as it uses the
  // length of kOn for either.
  static constexpr std::string_view kOn = "{hl_on}", kOff = "{hl_of}";
  bool on = false;
  size_t last_hl = std::string::npos;
  auto add_text = [&](std::string_view piece) {
    // The index is taken before the row is added, so it names the row about to be appended. Each
    // highlighted piece overwrites it, which leaves the last one at the end.
    if (on) last_hl = t->rows.size();
    AddRow(t, piece, on ? "HLTEXT" : "TEXT");
  };
  size_t pos = 0;
  for (;;) {
    size_t len = 0;
    // With a blank as separator, "a {hl_on}b{hl_of}" gives TEXT "a", SEPARATOR " ", TEXT "",
    // HLTEXT "b" and TEXT "". Empty text pieces are kept as rows, and row 3 is the one marked as
    // last.
    size_t sep = seps.Find(text, pos, &len);
    size_t on_at = text.find(kOn, pos), off_at = text.find(kOff, pos);
    size_t marker = std::min(on_at, off_at);
    if (sep == std::string_view::npos && marker == std::string_view::npos) {
      add_text(text.substr(pos));
      break;
    }
    // npos is the largest size_t, so a missing separator or marker loses this comparison by
    // itself. When both start at the same place the marker wins.
    if (sep < marker) {
      add_text(text.substr(pos, sep - pos));
      AddRow(t, text.substr(sep, len), "SEPARATOR");
      pos = sep + len;
    } else {
      add_text(text.substr(pos, marker - pos));
      on = marker == on_at;
      pos = marker + kOn.size();
    }
  }
  // Slot 3 exists only because CmdPrepare adds the ".last" column for mode H before splitting. In
  // the other rows it stays unset.
  if (last_hl != std::string::npos) t->rows[last_hl][3] = "Yes";
}

}  // namespace

// ----- Shared helpers ------------------------------------------------------------------------

void ReportCmdLine(GlobalData* gd, std::string_view prefix, const VarChar& line) {
  std::string msg(prefix);
  msg.append(line.view());
  Report(gd, msg);
}

bool ChangeRefused(GlobalData* gd, const VarChar& line) {
  if (gd->hooks.MayChangeState == nullptr || gd->hooks.MayChangeState(gd)) return false;
  ReportCmdLine(gd, "Refused -- this page may change nothing: ", line);
  // As the host's commands do, for the page to show.
  TabSymbAdd(gd, "CommandError", "Refused -- this page may change nothing", 0);
  TabSymbAdd(gd, "CommandErrorKind", "refused", 0);
  return true;
}

// Returns 0 only at the end of the text. A byte that does not decode counts as one, so loops that
// advance by this length always make progress.
size_t CharLenAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  char32_t c;
  size_t n = zr::tmpl::DecodeUtf8(text, pos, &c);
  return n == 0 ? 1 : n;
}

// Every character of the string is a separator of its own, multi-byte ones included; the string is
// not one long separator. The order is kept for First.
SeparatorSet::SeparatorSet(std::string_view separators) {
  for (size_t p = 0; p < separators.size();) {
    size_t n = CharLenAt(separators, p);
    chars_.emplace_back(separators.substr(p, n));
    p += n;
  }
}

// Returns the byte length of the separator at pos, or 0. pos may equal the text size but must not
// exceed it, since substr would throw.
size_t SeparatorSet::MatchAt(std::string_view text, size_t pos) const {
  for (const std::string& c : chars_) {
    if (text.substr(pos, c.size()) == c) return c.size();
  }
  return 0;
}

// Advances by whole characters, so a match is not looked for in the middle of a multi-byte one.
// *len is written only when a separator is found.
size_t SeparatorSet::Find(std::string_view text, size_t pos, size_t* len) const {
  if (chars_.empty()) return std::string_view::npos;
  while (pos < text.size()) {
    size_t n = MatchAt(text, pos);
    if (n > 0) {
      *len = n;
      return pos;
    }
    pos += CharLenAt(text, pos);
  }
  return std::string_view::npos;
}

// The view points into this set and is valid only while the set lives unchanged.
std::string_view SeparatorSet::First() const {
  return chars_.empty() ? std::string_view() : std::string_view(chars_[0]);
}

// Fields may be quoted with " or ', which protects separators inside: "a;b"; c gives a;b and then
// " c" with its blank kept. An unquoted empty field between separators is kept, but a separator at
// the very end adds no further field.
std::vector<std::string> SplitQuoted(std::string_view text, std::string_view separators) {
  SeparatorSet seps(separators.empty() ? std::string_view(";") : separators);
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    // The blanks are skipped only to look for a quote. An unquoted field is still cut from start,
    // so its leading blanks stay.
    size_t q = pos;
    while (q < text.size() && IsCSpace(text[q])) ++q;
    if (q >= text.size()) break;  // only white space is left: no further field
    if (text[q] == '"' || text[q] == '\'') {
      const char quote = text[q];
      std::string field;
      size_t i = q + 1;
      while (i < text.size()) {
        // A doubled quote stands for one quote character: 'it''s' gives it's. A quote that is
        // never closed takes the rest of the text.
        if (text[i] == quote) {
          if (i + 1 < text.size() && text[i + 1] == quote) {
            field.push_back(quote);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
      fields.push_back(std::move(field));
      pos = i;
      // All separators directly after a quoted field are consumed, so "a";;b gives a and b, while
      // the unquoted a;;b gives a, an empty field and b.
      while (pos < text.size()) {
        size_t n = seps.MatchAt(text, pos);
        if (n == 0) break;
        pos += n;
      }
      continue;
    }
    size_t len = 0;
    size_t at = seps.Find(text, start, &len);
    if (at == std::string_view::npos) {
      fields.emplace_back(text.substr(start));
      break;
    }
    fields.emplace_back(text.substr(start, at - start));
    pos = at + len;
  }
  return fields;
}

// #PREPARE(table, symbol, separators, mode)
int CmdPrepare(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  // The symbol parameter is required; written "$NAME" it counts even when NAME is unset.
  if (!GetParamTab(gd, line, &offset, 4, false, &p) || !HasText(p, 0) ||
      (!IsSymbolReference(p[1]) && !HasText(p, 1))) {
    ReportCmdLine(gd, "CmdPrepare: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  std::string text;
  // The table becomes literal if either the parameter or the symbol it names is literal, so the
  // mark survives the splitting.
  bool literal = p[1].literal;
  if (IsSymbolReference(p[1])) {
    // The text is copied in both branches before the target table is emptied below. A plain name
    // that is not defined leaves it empty.
    text = p[1].value;  // "$NAME": the value itself (empty when NAME is unset)
  } else if (const TabSymbEntry* e = GetSymbEntry(gd, p[1].value)) {
    text = *e->value;
    literal = literal || e->literal;
  }
  std::string seps = zr::tmpl::TranslateBackslash(Has(p, 2) ? p[2].value : " \t,");
  // Only the first letter counts, in either case. A missing mode or an unknown letter ends up in
  // the TOKEN splitter.
  const char mode = Has(p, 3) && !p[3].value.empty() ? AsciiUpper(p[3].value[0]) : 'T';
  const std::string name = p[0].value;
  RepeatTable* t = TabRepeatGetEmpty(gd, name);
  t->literal = literal;
  t->columns = {name, name + ".type"};
  if (mode == 'H') t->columns.push_back(name + ".last");
  // Empty text gives a table without rows in every mode; without this test modes C and H would add
  // one empty row.
  if (!text.empty()) {
    SeparatorSet set(seps);
    switch (mode) {
      case 'C':
        SplitEvery(t, text, set);
        break;
      case 'Q':
        // This mode passes the separator string itself, so an empty one falls back to ";" inside
        // SplitQuoted.
        for (const std::string& f : SplitQuoted(text, seps)) AddRow(t, f, "SEPARATOR");
        break;
      case 'H':
        SplitHighlighted(t, text, set);
        break;
      default:
        SplitTokens(t, text, set);
        break;
    }
  }
  FinishTable(gd, t);
  return kCmdDone;
}

// ----- Files ---------------------------------------------------------------------------------

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file for reading (no folders, pipes or devices).
FilePtr OpenTextFile(std::string_view name) {
  std::string path = PathOf(name);
  // open stops at the first NUL, so a name containing one would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return nullptr;
  // Non-blocking, so that a pipe without a writer cannot stall the page before it is refused.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The check is made on the open descriptor, not on the path, so the file tested is the very one
  // that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  FilePtr f(fdopen(fd, "rb"));
  // On success the FILE owns the descriptor and closes it; only when fdopen fails must it be
  // closed here.
  if (!f) close(fd);
  return f;
}

// Reads the next piece of a line: at most kLinePieceMax bytes, ending after a line feed or
// where the piece is full (then moved back so that no UTF-8 character is split). Returns false
// at the end of the file.
class PieceReader {
 public:
  // The FILE is borrowed, so its owner must outlive the reader.
  explicit PieceReader(FILE* f) : f_(f) {}
  bool Next(std::string* piece) {
    // Bytes held back by the previous call begin this piece. The swap puts the caller's old
    // content into carry_, hence the clear.
    piece->swap(carry_);
    carry_.clear();
    for (;;) {
      if (pos_ >= buf_.size()) {
        buf_.resize(65536);
        size_t n = fread(buf_.data(), 1, buf_.size(), f_);
        buf_.resize(n);
        pos_ = 0;
        // A last line without a line feed is still delivered; the call after it finds nothing and
        // returns false. A read error ends the file in the same way.
        if (n == 0) return !piece->empty();
      }
      char c = buf_[pos_++];
      piece->push_back(c);
      if (c == '\n') return true;
      if (piece->size() >= kLinePieceMax) {
        // A character cut off at the end of the piece starts the next piece instead.
        size_t cut = IncompleteTail(*piece);
        // If byte 9999 is the first of a two-byte character, cut is 9998: the piece keeps 9998
        // bytes and the odd byte opens the next one.
        if (cut > 0) {
          carry_.assign(*piece, cut);
          piece->resize(cut);
        }
        return true;
      }
    }
  }

 private:
  // Where an incomplete UTF-8 character at the end of s starts, or 0 when there is none.
  static size_t IncompleteTail(std::string_view s) {
    // Steps back over at most three continuation bytes to the lead byte, whose value tells the
    // full length. For a tail of E2 82, back is 1 and need is 3, more than the 2 bytes present, so
    // the start of E2 is returned.
    size_t back = 0;
    while (back < 3 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) {
      ++back;
    }
    if (back >= s.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? s.size() - 1 - back : 0;
  }

  FILE* f_;
  std::string buf_;
  std::string carry_;
  size_t pos_ = 0;
};

// The line without its trailing bytes 1 to 32; line feeds and carriage returns inside become
// blanks.
std::string TrimLine(std::string_view s) {
  // NUL bytes and bytes above 127 are outside the trimmed range, whether char is signed or not, so
  // the end of a UTF-8 character is not cut.
  size_t n = s.size();
  while (n > 0 && s[n - 1] >= 1 && s[n - 1] <= 32) --n;
  std::string r(s.substr(0, n));
  for (char& c : r) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return r;
}

// The caller goes on and publishes an empty table, so a page can tell a missing file from an empty
// one by this symbol.
void FileNotFound(GlobalData* gd) { TabSymbAdd(gd, "Error", "File not found", 0); }

}  // namespace

// #PREPFILE(table, file)
int CmdPrepfile(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  if (!GetParamTab(gd, line, &offset, 2, false, &p) || !HasText(p, 0) || !HasText(p, 1)) {
    ReportCmdLine(gd, "CmdPrepfile: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  // The table is emptied before the file is opened, so a missing file does not leave rows from an
  // earlier run.
  RepeatTable* t = TabRepeatGetEmpty(gd, p[0].value);
  t->literal = true;
  t->columns = {p[0].value + ".LINE"};
  FilePtr f = OpenTextFile(p[1].value);
  if (!f) {
    FileNotFound(gd);
  } else {
    PieceReader reader(f.get());
    std::string piece;
    while (reader.Next(&piece)) {
      Row row(2);
      row[1] = TrimLine(piece);
      t->rows.push_back(std::move(row));
    }
  }
  FinishTable(gd, t);
  return kCmdDone;
}

// #PREPINFOR(table, file, fixed)
int CmdPrepinfor(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  if (!GetParamTab(gd, line, &offset, 3, false, &p) || !HasText(p, 0) || !HasText(p, 1) ||
      !HasText(p, 2)) {
    ReportCmdLine(gd, "CmdPrepinfor: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  const std::string name = p[0].value;
  const std::string prefix = name + ".";
  // The count is forced into 1 to 200: "0" gives 1 and "500" gives 200.
  const size_t fixed =
      static_cast<size_t>(std::clamp<int32_t>(ReadDecimal(p[2].value), 1, kInforFixedMax));
  RepeatTable* t = TabRepeatGetEmpty(gd, name);
  t->literal = true;
  FilePtr f = OpenTextFile(p[1].value);
  if (!f) {
    FileNotFound(gd);
    FinishTable(gd, t);
    return kCmdDone;
  }
  // These names are provisional and are replaced after the last line; during reading only the
  // number of columns matters.
  for (size_t i = 0; i < fixed; ++i) t->columns.push_back(prefix + std::to_string(i));
  std::vector<std::string> field_names;  // names of the further columns, in order
  PieceReader reader(f.get());
  std::string piece;
  bool reported = false;
  while (reader.Next(&piece)) {
    std::vector<std::string> fields = SplitQuoted(TrimLine(piece), ";");
    // Fields past the limit are dropped without a report.
    if (fields.size() > kInforFieldsMax) fields.resize(kInforFieldsMax);
    Row row(t->columns.size() + 1);
    for (size_t k = 0; k < fields.size(); ++k) {
      size_t col;
      // The first fields go by position, the others by the name before their colon. With fixed =
      // 2, the line a;b;size:10 puts "size:10" into the column for "size", wherever that field
      // stands on later lines.
      if (k < fixed) {
        col = k;
      } else {
        std::string_view fname = fields[k];
        fname = fname.substr(0, fname.find(':'));
        // The column count serves as "not found". A known name at position c of field_names always
        // belongs to column fixed + c, so both lists must grow together.
        col = t->columns.size();
        for (size_t c = 0; c < field_names.size(); ++c) {
          if (zr::tmpl::EqualIgnoringCase(field_names[c], fname)) {
            col = fixed + c;
            break;
          }
        }
        if (col == t->columns.size()) {
          if (t->columns.size() >= kInforColumnsMax) {
            // The table is full: the rest of this line is left out.
            if (!reported) {
              Report(gd, "CmdPrepinfor: ERROR more than 201 columns, line cut: " +
                             std::string(fields[k]));
              reported = true;
            }
            // Leaves only the field loop: the fields stored so far still form a row, and reading
            // goes on with the next line.
            break;
          }
          field_names.emplace_back(fname);
          t->columns.push_back(prefix + std::string(fname));
        }
      }
      // A new column lengthens only the current row; rows stored earlier stay shorter than the
      // final column list.
      if (row.size() < t->columns.size() + 1) row.resize(t->columns.size() + 1);
      // The whole field is stored, name and colon included. The move comes last because fname is a
      // view into this string. A name repeated on one line overwrites the earlier value.
      row[col + 1] = std::move(fields[k]);
    }
    t->rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < fixed; ++i) t->columns[i] = prefix + "Fld" + std::to_string(i + 1);
  std::string var_flds;
  // If "size" and "color" were met in that order, Name.Prof1 is "size", Name.Prof2 is "color" and
  // VarFlds is "Prof1,Prof2". The names come from the file and are therefore published as literal.
  for (size_t c = 0; c < field_names.size(); ++c) {
    std::string prof = "Prof" + std::to_string(c + 1);
    TabSymbAdd(gd, prefix + "Name." + prof, field_names[c], 0, true);
    t->columns[fixed + c] = prefix + prof;
    if (c > 0) var_flds.push_back(',');
    var_flds.append(prof);
  }
  TabSymbAdd(gd, prefix + "VarFlds", var_flds, 0);
  FinishTable(gd, t);
  return kCmdDone;
}

// #PutCfgValue(file, section, key, value)
int CmdPutCfgValue(GlobalData* gd, VarChar& line, size_t offset) {
  if (ChangeRefused(gd, line)) return kCmdDone;
  ParamTab p;
  if (!GetParamTab(gd, line, &offset, 4, false, &p) || !HasText(p, 0) || !Has(p, 1) || !Has(p, 2) ||
      !Has(p, 3)) {
    ReportCmdLine(gd, "CmdPutCfgValue: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  std::string path = PathOf(p[0].value);
  if (path.find('\0') != std::string::npos ||
      zr::ProfileWriteString(path, p[1].value, p[2].value, p[3].value) != 1) {
    ReportCmdLine(gd, "CmdPutCfgValue: ERROR zápis se nezdařil: ", line);
  }
  return kCmdDone;
}

// #FNSplit(path, drivevar, dirvar, namevar, extvar)
int CmdFnsplit(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  if (!GetParamTab(gd, line, &offset, 5, false, &p) || !Has(p, 0)) {
    ReportCmdLine(gd, "FNSplit: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  std::string_view path = p[0].value;
  // The four parts joined give the path back: "C:\dir\a.tar.gz" splits into "C:", "\dir\", "a.tar"
  // and ".gz".
  std::string_view drive, dir, fname, ext;
  if (path.size() >= 2 && path[1] == ':') {
    drive = path.substr(0, 2);
    path.remove_prefix(2);
  }
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) {
    dir = path.substr(0, slash + 1);
    path.remove_prefix(slash + 1);
  }
  // The folder is already removed, so a dot in a folder name is not taken for an extension.
  // Without a dot the whole rest is the name; ".profile" gives an empty name and the extension
  // ".profile".
  size_t dot = path.rfind('.');
  fname = path.substr(0, dot);
  if (dot != std::string_view::npos) ext = path.substr(dot);
  const bool literal = p[0].literal;
  // With by_reference, "$NAME" means the variable NAME itself, taken from the written form without
  // its "$". Otherwise the parameter's value is the name of the variable.
  auto define = [&](size_t i, std::string_view part, bool by_reference) {
    if (!Has(p, i) && !IsSymbolReference(p[i])) return;
    std::string var = by_reference && IsSymbolReference(p[i]) ? p[i].written.substr(1) : p[i].value;
    if (var.empty()) return;
    std::string value(part);
    zr::CutUtf8(&value, kPathPartMax);
    // The part stays literal if the path was, or if the parameter naming the variable is.
    TabSymbAdd(gd, var, value, 0, literal || p[i].literal);
  };
  define(1, drive, false);
  define(2, dir, true);
  define(3, fname, true);
  define(4, ext, true);
  return kCmdDone;
}

}  // namespace zr::tmpl
