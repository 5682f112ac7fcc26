// SPDX-License-Identifier: GPL-3.0-or-later
// Command dispatch and the control commands (#IF, #GOTO, #DEFINE, #DO, #WHILE, #INCLUDE, ...).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "template_internal.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

using CmdFn = int (*)(GlobalData* gd, VarChar& line, size_t offset);

// The limit counts the leading #, so a command word has at most 18 characters after it; scanning
// stops there even if the word goes on.
constexpr size_t kCmdWordMax = 19;

void ReportLine(GlobalData* gd, std::string_view prefix, const VarChar& line) {
  std::string msg(prefix);
  msg.append(line.view());
  Report(gd, msg);
}

// Without an output hook the text is dropped silently.
void Output(GlobalData* gd, std::string_view text) {
  if (gd->hooks.OutputHook != nullptr) gd->hooks.OutputHook(gd, text);
}

bool IsSpaceChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when the line holds the code bytes `prefix` (any letter case) at p.
bool StartsWithCodeCI(const VarChar& line, size_t p, std::string_view prefix) {
  // Only the line's characters are upper-cased, so the prefix must be given in upper case. A
  // character marked literal never matches, which keeps literal text from being taken for a
  // command.
  if (p + prefix.size() > line.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k) {
    if (line.IsLiteral(p + k) || AsciiUpper(line[p + k]) != prefix[k]) return false;
  }
  return true;
}

// ----- Conditionals --------------------------------------------------------------------------

int CmdIfdefCommon(GlobalData* gd, VarChar& line, size_t offset, bool want_set,
                   std::string_view err) {
  ParamTab p;
  size_t off = offset;
  if (!GetParamTab(gd, line, &off, 1, false, &p) || !p[0].present) {
    ReportLine(gd, err, line);
    return kCmdDone;
  }
  bool set = GetSymbEntry(gd, p[0].value) != nullptr;
  if (set != want_set) return kCmdDone;
  // The condition is cut off and the rest of the line goes back to DispatchLine as a line of its
  // own, so it may be plain text or another command, even a further condition.
  line.DropPrefix(off);
  return kCmdAgain;
}

int CmdIfdef(GlobalData* gd, VarChar& line, size_t offset) {
  return CmdIfdefCommon(gd, line, offset, true, "CmdIfdef: ERROR Chybný příkaz: ");
}

int CmdIfndef(GlobalData* gd, VarChar& line, size_t offset) {
  return CmdIfdefCommon(gd, line, offset, false, "CmdIfndef - Chybný příkaz: ");
}

// Only the first character is looked at, so 12abc passes as a number while +5 does not.
bool IsNumberStart(std::string_view s) {
  // An empty text counts too: its terminator is found in the set, as the runtime's strchr does.
  return s.empty() || std::string_view("01234567890-.").find(s[0]) != std::string_view::npos;
}

// Missing parts have defaults: with one operand the test becomes "not equal to the empty string",
// so a lone non-empty value holds. An unknown operator is reported and the rest of the line is
// skipped, as for a false condition.
int CmdIf(GlobalData* gd, VarChar& line, size_t offset) {
  static constexpr std::string_view kErr = "CmdIf: ERROR Chybný příkaz: ";
  ParamTab p;
  size_t off = offset;
  if (!GetParamTab(gd, line, &off, 3, true, &p) || !p[0].present) {
    ReportLine(gd, kErr, line);
    return kCmdDone;
  }
  std::string a = p[0].value;
  bool qa = p[0].quoted;
  std::string op = p[1].present ? p[1].value : "!=";
  std::string b = p[2].present ? p[2].value : "''";
  bool qb = p[2].present ? p[2].quoted : true;
  // A value flagged as quoted still carries its quote marks here, so the first and last characters
  // are cut off; anything shorter than two characters becomes empty.
  auto unquote = [](std::string* s) {
    if (s->size() >= 2) {
      *s = s->substr(1, s->size() - 2);
    } else {
      s->clear();
    }
  };
  if (qa) unquote(&a);
  if (qb) unquote(&b);
  int cmp;
  // Numbers are compared only when neither side is quoted and both look numeric. Unquoted 10 and 9
  // give 10 > 9, but the same values in quotes compare as bytes, where '1' sorts before '9' and 10
  // is the smaller.
  if (!qa && !qb && !a.empty() && IsNumberStart(a) && IsNumberStart(b)) {
    int32_t x = ReadDecimal(a), y = ReadDecimal(b);
    cmp = x < y ? -1 : (x > y ? 1 : 0);
  } else {
    cmp = a.compare(b);  // std::string compares bytes as unsigned char
    cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
  }
  bool holds;
  if (op == "==") {
    holds = cmp == 0;
  } else if (op == "<") {
    holds = cmp < 0;
  } else if (op == ">") {
    holds = cmp > 0;
  } else if (op == "<=") {
    holds = cmp <= 0;
  } else if (op == ">=") {
    holds = cmp >= 0;
  } else if (op == "!=") {
    holds = cmp != 0;
  } else {
    ReportLine(gd, kErr, line);
    return kCmdDone;
  }
  if (!holds) return kCmdDone;
  line.DropPrefix(off);
  return kCmdAgain;
}

// ----- Labels --------------------------------------------------------------------------------

int CmdGoto(GlobalData* gd, VarChar& line, size_t offset) {
  std::string label = GetSymb(gd, line, &offset);
  if (label.empty()) {
    ReportLine(gd, "CmdGoto: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  // The cursor is not moved. A non-empty label makes DispatchLine skip the lines that follow until
  // CmdLab meets the same label, so the jump goes forward only.
  if (gd->run != nullptr) gd->run->label = std::move(label);
  return kCmdDone;
}

int CmdLab(GlobalData* gd, VarChar& line, size_t offset) {
  if (gd->run == nullptr || gd->run->label.empty()) return kCmdDone;
  std::string label = GetSymb(gd, line, &offset);
  // Clearing the label ends the skipping begun by CmdGoto. Letter case is ignored, and a label
  // that does not match leaves the search running.
  if (zr::EqualsAsciiNoCase(label, gd->run->label)) gd->run->label.clear();
  return kCmdDone;
}

// ----- Symbols -------------------------------------------------------------------------------

constexpr int kDefineMaxPieces = 30;

// The value may be joined from pieces: name "ab" + "cd" gives abcd. One literal piece makes the
// whole value literal.
int DefineCommon(GlobalData* gd, VarChar& line, size_t offset, int is_const) {
  std::string name = GetSymb(gd, line, &offset);
  if (name.empty()) {
    ReportLine(gd, "CmdDefine: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  bool literal = false;
  std::string value = GetSymb(gd, line, &offset, &literal);
  // The count starts at 1 for the piece already read, so at most 30 are joined. The first word
  // that is not a plain + ends the value, and a + marked literal does not join. Whatever follows
  // is ignored.
  for (int pieces = 1; pieces < kDefineMaxPieces; ++pieces) {
    bool word_literal = false;
    std::string word = GetSymb(gd, line, &offset, &word_literal);
    if (word != "+" || word_literal) break;
    bool piece_literal = false;
    value += GetSymb(gd, line, &offset, &piece_literal);
    literal = literal || piece_literal;
  }
  TabSymbAdd(gd, name, value, is_const, literal);
  return kCmdDone;
}

int CmdDefine(GlobalData* gd, VarChar& line, size_t offset) {
  return DefineCommon(gd, line, offset, 0);
}
int CmdConst(GlobalData* gd, VarChar& line, size_t offset) {
  return DefineCommon(gd, line, offset, 1);
}

int CmdUndef(GlobalData* gd, VarChar& line, size_t offset) {
  std::string name = GetSymb(gd, line, &offset);
  if (name.empty()) {
    ReportLine(gd, "CmdUndef: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  // The missing value is what tells removal from a definition; an empty string would define the
  // symbol as empty.
  TabSymbAdd(gd, name, std::nullopt, 0);
  return kCmdDone;
}

// ----- Inclusion and loops -------------------------------------------------------------------

// Runs a nested list unless the nesting limit is reached. Returns GeneratePageDo's answer, or -1
// when refused (reported).
int RunNested(GlobalData* gd, const LineList& lines, std::string_view who) {
  if (gd->depth >= kNestingMax) {
    Report(gd, std::string(who).append(": ERROR nesting deeper than 64 levels, skipped"));
    return -1;
  }
  // The depth is raised only around the nested run and restored afterwards, so it counts the
  // levels now open, and a template that includes itself stops at kNestingMax.
  ++gd->depth;
  int r = GeneratePageDo(gd, lines);
  --gd->depth;
  return r;
}

int CmdInclude(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  size_t off = offset;
  if (!GetParamTab(gd, line, &off, 1, false, &p) || !p[0].present) {
    ReportLine(gd, "CmdInclude: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  // When the template is found it is run and the rest of the line is dropped. When it is not, the
  // rest is dispatched instead, so text after the parameter serves as a fallback.
  const TemplateEntry* t = TabTemplAdd(gd, p[0].value);
  if (t != nullptr) {
    // The answer is ignored: a nested list that ends early or is refused does not stop the
    // including one.
    RunNested(gd, t->lines, "CmdInclude");
    return kCmdDone;
  }
  line.DropPrefix(off);
  return kCmdAgain;
}

// Takes a loop body out of the current list (GeneratePageSubDone). On success the cursor rests on
// the ending #DONE; without one, the rest of the list is consumed and false returned.
bool TakeBody(GlobalData* gd, std::string_view label, LineList* body) {
  RunState* rs = gd->run;
  body->clear();
  if (rs == nullptr) return false;
  const LineList& lines = *rs->lines;
  VarChar raw;
  ParamTab p;
  for (size_t j = rs->cursor + 1; j < lines.size(); ++j) {
    std::string_view l = lines[j];
    size_t k = 0;
    while (k < l.size() && IsSpaceChar(l[k])) ++k;
    bool ends = false;
    // Only the first five characters are compared. A #DONE without a parenthesis ends whichever
    // body is being taken, while one naming another label stays in the body. An inner loop
    // therefore needs its label on #DONE, or the outer body would be cut off at that line.
    if (l.size() - k >= 5 && zr::EqualsAsciiNoCase(l.substr(k, 5), "#DONE")) {
      if (l.find('(') == std::string_view::npos) {
        ends = true;
      } else {
        raw.Set(l);
        size_t off = k + 5;
        GetParamTab(gd, raw, &off, 1, false, &p);
        ends = !p[0].present || zr::EqualsAsciiNoCase(p[0].value, label);
      }
    }
    if (ends) {
      rs->cursor = j;
      return true;
    }
    body->push_back(l);
  }
  Report(gd, "GeneratePageSubDone: Chybi prikaz #DONE");
  // Moving the cursor to the end keeps the lines of an unfinished loop from being run as ordinary
  // lines.
  rs->cursor = lines.size();
  body->clear();
  return false;
}

int CmdDo(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  size_t off = offset;
  if (!GetParamTab(gd, line, &off, 2, false, &p) || !p[0].present || p[0].value.empty()) {
    ReportLine(gd, "CmdDo: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  std::string name = p[0].value;
  std::string sort = p[1].present ? p[1].value : std::string();
  LineList body;
  // The body is taken out before the table is looked up. If the table is missing or the nesting
  // limit is reached, the cursor has already passed the body and its lines are not run once as
  // plain text.
  if (!TakeBody(gd, name, &body)) return kCmdDone;
  RepeatTable* table = TabRepeatFind(gd, name);
  if (table == nullptr) return kCmdDone;
  // Checked before sorting, so a refused loop leaves the table's order, current row and symbols as
  // they were.
  if (gd->depth >= kNestingMax) {
    Report(gd, "CmdDo: ERROR nesting deeper than 64 levels, skipped");
    return kCmdDone;
  }
  if (!sort.empty()) TabRepeatSort(gd, table, sort);
  // Starts at the row chosen by #SETINDEX, if any. rowCount is read again before each pass, and a
  // negative or too large start gives no passes.
  for (int32_t r = table->startIndex; r >= 0 && r < table->rowCount; ++r) {
    table->curIndex = r;
    // The row's symbols must be set before the body runs, since its lines refer to them. curIndex
    // and the symbols stay on the last row run when the loop ends.
    TabRepeatSetSymbols(gd, *table, r);
    if (RunNested(gd, body, "CmdDo") != 0) break;
  }
  return kCmdDone;
}

int CmdWhile(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  size_t off = offset;
  if (!GetParamTab(gd, line, &off, 1, false, &p) || !p[0].present || p[0].value.empty()) {
    ReportLine(gd, "CmdWhile: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  std::string name = p[0].value;
  LineList body;
  if (!TakeBody(gd, name, &body)) return kCmdDone;
  if (gd->depth >= kNestingMax) {
    Report(gd, "CmdWhile: ERROR nesting deeper than 64 levels, skipped");
    return kCmdDone;
  }
  // Bounds a loop whose symbol never becomes 0. With maxLoop 3, n is 2, 1 and 0 in the three
  // passes, and the test after the third stops it. A maxLoop of 0 still allows one pass.
  int32_t n = gd->maxLoop;
  for (;;) {
    --n;
    // The symbol is read again before each pass, so the body ends the loop by setting it to 0 or
    // removing it; an undefined symbol counts as 0.
    if (ReadDecimal(GetSymbValue(gd, name, "0")) == 0) break;
    if (RunNested(gd, body, "CmdWhile") != 0 || n < 1) break;
  }
  return kCmdDone;
}

// ----- Switches ------------------------------------------------------------------------------

int CmdSrand(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  int32_t seed = 0;
  if (GetParamTab(gd, line, &offset, 1, false, &p) && p[0].present) seed = ReadDecimal(p[0].value);
  // Zero stands for "no seed given", so an explicit 0 also takes the clock and does not give a
  // repeatable sequence.
  if (seed == 0) seed = static_cast<int32_t>(time(nullptr));
  TemplateSrand(static_cast<uint32_t>(seed));
  return kCmdDone;
}

int CmdTrace(GlobalData* gd, VarChar& line, size_t offset) {
  gd->trace = zr::EqualsAsciiNoCase(GetSymb(gd, line, &offset), "ON") ? 1 : 0;
  return kCmdDone;
}

int CmdNsub(GlobalData* gd, VarChar& line, size_t offset) {
  // The flag is the reverse of the word: ON clears noRescan, and any other word, or none, sets it.
  gd->noRescan = zr::EqualsAsciiNoCase(GetSymb(gd, line, &offset), "ON") ? 0 : 1;
  return kCmdDone;
}

int CmdOutput(GlobalData* gd, VarChar& line, size_t offset) {
  if (ChangeRefused(gd, line)) return kCmdDone;
  std::string file = GetSymb(gd, line, &offset);
  std::string mode = GetSymb(gd, line, &offset);
  // The old file is closed before anything else is tried. A command without a name thus just ends
  // the redirection, and a failed open leaves no output file rather than the previous one.
  if (gd->outputFile != nullptr) {
    fclose(gd->outputFile);
    gd->outputFile = nullptr;
  }
  if (file.empty()) return kCmdDone;
  std::string path = file;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Create every folder of the path (a bare drive name such as "C:" is no folder).
  for (size_t k = 1; k < path.size(); ++k) {
    if (path[k] != '/') continue;
    // For out/a/b.txt this makes out and then out/a, parents first. Results of mkdir are ignored
    // because the folder may already exist; a real failure shows when fopen fails.
    std::string prefix = path.substr(0, k);
    if (prefix.size() == 2 && prefix[1] == ':') continue;
    mkdir(prefix.c_str(), 0777);
  }
  if (mode.empty()) mode = "w";
  // c_str() would end at an embedded NUL and open a different, shorter path, so such a name counts
  // as a failed open.
  FILE* f = path.find('\0') == std::string::npos ? fopen(path.c_str(), mode.c_str()) : nullptr;
  if (f == nullptr) {
    Report(gd, "Soubor \"" + file + "\" se nepodarilo otevrit");
    return kCmdDone;
  }
  gd->outputFile = f;
  return kCmdDone;
}

int CmdHeader(GlobalData* gd, VarChar& line, size_t offset) {
  // Any word other than BEGIN, or none, writes one line break; BEGIN writes nothing.
  if (!zr::EqualsAsciiNoCase(GetSymb(gd, line, &offset), "BEGIN")) Output(gd, "\n");
  return kCmdDone;
}

int CmdLog(GlobalData* gd, VarChar& line, size_t offset) {
  // The rest of the line is logged as it stands, without splitting it into words. The offset is
  // clamped because substr throws when the start lies beyond the end.
  size_t p = std::min(offset, line.size());
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  Report(gd, std::string("LOG ").append(line.view().substr(p)));
  return kCmdDone;
}

int CmdSleep(GlobalData* gd, VarChar& line, size_t offset) {
  int32_t seconds = ReadDecimal(GetSymb(gd, line, &offset));
  if (seconds <= 0) return kCmdDone;
  seconds = std::min(seconds, kSleepMaxSeconds);
  // Blocks the calling thread. The seconds are capped first and widened to 64 bits before the
  // multiplication.
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t{seconds} * 1000));
  return kCmdDone;
}

// ----- Commands of the host's search side ----------------------------------------------------

int ClearError(GlobalData* gd) { return TabSymbAdd(gd, "Error", std::nullopt, 0); }

int CmdLoadinfo(GlobalData* gd, VarChar&, size_t) {
  // Cleared before the hook runs, so an Error symbol found afterwards was not left by an earlier
  // command.
  ClearError(gd);
  if (gd->hooks.LoadInfo != nullptr) gd->hooks.LoadInfo(gd);
  return kCmdDone;
}
// Shared by the three #PROF keywords; clearing Error is all they do here.
int CmdProf(GlobalData* gd, VarChar&, size_t) {
  ClearError(gd);
  return kCmdDone;
}
int CmdQuery(GlobalData* gd, VarChar&, size_t) {
  ClearError(gd);
  if (gd->hooks.Query != nullptr) gd->hooks.Query(gd);
  return kCmdDone;
}
int CmdDoc(GlobalData* gd, VarChar&, size_t) {
  ClearError(gd);
  if (gd->hooks.DocSearch != nullptr) gd->hooks.DocSearch(gd);
  return kCmdDone;
}

// ----- Table commands ------------------------------------------------------------------------

int CmdDump(GlobalData* gd, VarChar& line, size_t offset) {
  std::string word = GetSymb(gd, line, &offset);
  std::string out = "<TABLE border=1>\n";
  // ALL in any letter case is the keyword, so a symbol of that name cannot be dumped alone.
  if (zr::EqualsAsciiNoCase(word, "ALL")) {
    gd->symbTable.ForEach([&](const TabSymbEntry& e) {
      bool empty = !e.value || e.value->empty();
      out.append("<TR><TD>").append(e.name).append("</TD><TD>");
      if (empty) {
        out.append("&nbsp");
      } else {
        out.append(zr::tmpl::TranslateForHTML(*e.value, true));
      }
      out.append("</TD><TD>");
      out.append(empty ? std::string_view("&nbsp") : std::string_view(*e.value));
      out.append("&nbsp;</TD></TR>\n");
    });
  } else {
    const TabSymbEntry* e = GetSymbEntry(gd, word);
    out.append("<TR><TD>").append(word).append("</TD><TD>");
    out.append(e != nullptr ? std::string_view(*e->value) : std::string_view("&nbsp"));
    out.append("</TD></TR>\n");
  }
  out.append("</TABLE>\n");
  Output(gd, out);
  return kCmdDone;
}

int CmdSetindex(GlobalData* gd, VarChar& line, size_t offset) {
  std::string name = GetSymb(gd, line, &offset);
  if (name.empty()) {
    ReportLine(gd, "ERROR CmdSetindex - Chybný příkaz: ", line);
    return kCmdDone;
  }
  int32_t index = ReadDecimal(GetSymb(gd, line, &offset));
  RepeatTable* t = TabRepeatFind(gd, name);
  if (t == nullptr) return kCmdDone;
  // An index equal to rowCount is kept and makes a later #DO run no rows. With 5 rows, 5 stays 5,
  // while 6 and -1 become 0.
  t->startIndex = (index < 0 || index > t->rowCount) ? 0 : index;
  t->curIndex = t->startIndex;
  // There is no row to take symbols from when the index stands at the end or the table is empty.
  if (t->startIndex < t->rowCount) TabRepeatSetSymbols(gd, *t, t->startIndex);
  return kCmdDone;
}

int CmdSetsortorder(GlobalData* gd, VarChar& line, size_t offset) {
  std::string name = GetSymb(gd, line, &offset);
  (void)zr::tmpl::SetSortOrder(name);
  return kCmdDone;
}

// A handler gets the offset just after the keyword and may edit the line. kCmdAgain asks for the
// changed line to be dispatched again; kCmdDone finishes it.
struct CmdEntry {
  std::string_view keyword;  // upper case
  CmdFn fn;                  // nullptr: #BREAK and #REM, handled by the dispatcher
};

// The command table, in the order the keywords are tried (#LAB is tried first, as a prefix).
constexpr CmdEntry kCommands[] = {
    {"#IFDEF", CmdIfdef},
    {"#IFNDEF", CmdIfndef},
    {"#IF", CmdIf},
    {"#GOTO", CmdGoto},
    {"#DEFINE", CmdDefine},
    {"#UNDEF", CmdUndef},
    {"#CONST", CmdConst},
    {"#DUMP", CmdDump},
    {"#PREPARE", CmdPrepare},
    {"#PREPDIR", CmdPrepdir},
    {"#PREPFILE", CmdPrepfile},
    {"#PREPINFOR", CmdPrepinfor},
    {"#INCLUDE", CmdInclude},
    {"#LOADINFO", CmdLoadinfo},
    {"#PROFREMOVE", CmdProf},
    {"#PROFSAVE", CmdProf},
    {"#PROFLIST", CmdProf},
    {"#QUERY", CmdQuery},
    {"#BLOCKQUERY", CmdQuery},
    {"#DOC", CmdDoc},
    {"#DO", CmdDo},
    {"#WHILE", CmdWhile},
    {"#BREAK", nullptr},
    {"#SRAND", CmdSrand},
    {"#SETINDEX", CmdSetindex},
    {"#PUTCFGVALUE", CmdPutCfgValue},
    {"#FNSPLIT", CmdFnsplit},
    {"#TRACE", CmdTrace},
    {"#NSUB", CmdNsub},
    {"#TODATE", CmdTodate},
    {"#DIFFDATE", CmdDiffdate},
    {"#OUTPUT", CmdOutput},
    {"#SETSORTORDER", CmdSetsortorder},
    {"#HEADER", CmdHeader},
    {"#LOG", CmdLog},
    {"#SLEEP", CmdSleep},
    {"#REM", nullptr},
};

bool IsCmdWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

// Gives the command word, with its #, when no built-in command would take the line, and an empty
// view otherwise: #FOO.BAR(x) gives #FOO.BAR, while #IF(x) and #LABEL give nothing. The result
// points into the caller's text and must not outlive it.
std::string_view HostCommandWord(std::string_view line) {
  size_t p = 0;
  while (p < line.size() && IsSpaceChar(line[p])) ++p;
  // #LAB is tried as a prefix, and #DONE (a prefix too) ends the body a loop takes out.
  if (p >= line.size() || line[p] != '#' || zr::StartsWithAsciiNoCase(line.substr(p), "#LAB") ||
      zr::StartsWithAsciiNoCase(line.substr(p), "#DONE")) {
    return {};
  }
  size_t q = p + 1;
  while (q < line.size() && q - p < kCmdWordMax && IsCmdWordChar(line[q])) ++q;
  std::string_view word = line.substr(p, q - p);
  for (const CmdEntry& e : kCommands) {
    if (zr::EqualsAsciiNoCase(e.keyword, word)) return {};
  }
  return word;
}

// Each turn handles one command; one that returns kCmdAgain has shortened or changed the line, and
// the loop looks at it afresh. The label is tested on rs but set and cleared through gd->run, so
// both must be the same state.
int DispatchLine(GlobalData* gd, RunState* rs, VarChar& line) {
  for (;;) {
    size_t p = 0;
    while (p < line.size() && IsSpaceChar(line[p])) ++p;
    int r;
    // Labels come before the skip test below; otherwise a pending #GOTO would skip its own target
    // and never end.
    if (StartsWithCodeCI(line, p, "#LAB")) {
      r = CmdLab(gd, line, p + 4);
    } else if (!rs->label.empty()) {
      return kCmdDone;
    } else if (line.IsCode(p, '#')) {
      size_t q = p + 1;
      while (q < line.size() && q - p < kCmdWordMax && !line.IsLiteral(q) &&
             IsCmdWordChar(line[q])) {
        ++q;
      }
      std::string_view word = line.view().substr(p, q - p);
      const CmdEntry* found = nullptr;
      for (const CmdEntry& e : kCommands) {
        // Whole words are compared, so #DOC is not taken for #DO nor #IFDEF for #IF.
        if (zr::EqualsAsciiNoCase(e.keyword, word)) {
          found = &e;
          break;
        }
      }
      if (found != nullptr && found->fn == nullptr) {
        if (found->keyword == "#BREAK") return kLineBreak;
        return kCmdDone;  // #REM
      }
      if (found != nullptr) {
        r = found->fn(gd, line, q);
      } else if (gd->hooks.DispatchServerCommand != nullptr) {
        // The hook may edit the line in place, so the comparison needs a copy of the text.
        std::string before = line.text();
        r = gd->hooks.DispatchServerCommand(gd, &line, q);
        // A hook that asks again without changing the line would loop for ever.
        if (r == kCmdAgain && line.text() == before) r = kCmdDone;
      } else {
        // An unknown command without a host hook is swallowed, not written out as text.
        r = kCmdDone;
      }
    } else {
      // Plain text, including what remains after a condition that held, is written with its line
      // break put back.
      line.Append("\n");
      Output(gd, line.view());
      return kCmdDone;
    }
    if (r != kCmdAgain) return kCmdDone;
  }
}

}  // namespace zr::tmpl
