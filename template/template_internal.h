// SPDX-License-Identifier: GPL-3.0-or-later
// Internal interfaces shared by the engine's source files (not part of the public header).
#ifndef ZRTEMPLATE_TEMPLATE_INTERNAL_H_
#define ZRTEMPLATE_TEMPLATE_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "zrplatform/ascii.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

// One run of GeneratePageDo: the list, its cursor and the label being searched.
struct RunState {
  const LineList* lines = nullptr;
  size_t cursor = 0;
  std::string label;  // empty: no search
};

// Dispatches a substituted line until a handler reports it done (commands.cc). Returns kCmdDone,
// or kLineBreak when #BREAK ends the list.
inline constexpr int kLineBreak = 2;
int DispatchLine(GlobalData* gd, RunState* rs, VarChar& line);

// Letter-case helpers for ASCII (symbol names, keywords).
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A parameter written "$NAME" in template code (an escaped reference that substitution left in
// the line): GetParamTab has replaced it by NAME's value. Literal bytes that merely look like a
// reference are no reference.
inline bool IsSymbolReference(const Param& p) {
  if (p.written.size() < 2 || p.written[0] != '$') return false;
  return !(p.present && p.literal && p.value == p.written);
}

// Command handlers of data preparation (prepare_commands.cc, prepdir.cc) and dates
// (date_commands.cc).
int CmdPrepare(GlobalData* gd, VarChar& line, size_t offset);
int CmdPrepdir(GlobalData* gd, VarChar& line, size_t offset);
int CmdPrepfile(GlobalData* gd, VarChar& line, size_t offset);
int CmdPrepinfor(GlobalData* gd, VarChar& line, size_t offset);
int CmdPutCfgValue(GlobalData* gd, VarChar& line, size_t offset);
int CmdFnsplit(GlobalData* gd, VarChar& line, size_t offset);
int CmdTodate(GlobalData* gd, VarChar& line, size_t offset);
int CmdDiffdate(GlobalData* gd, VarChar& line, size_t offset);

// Whether a byte ends a parameter of a command or function call (substitution.cc).
bool IsParamDelim(char c);

// Whether c is white space as C's isspace sees it in the "C" locale.
inline bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A path written in a template, with "/" for every backslash.
inline std::string PathOf(std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// Reports prefix + the working line.
void ReportCmdLine(GlobalData* gd, std::string_view prefix, const VarChar& line);

// Whether the host refuses that the page changes state (hooks.MayChangeState); a refusal is
// reported with the working line.
bool ChangeRefused(GlobalData* gd, const VarChar& line);

// Length of the character at text[pos]: its UTF-8 length, or 1 for a byte that is not valid
// UTF-8; 0 at the end.
size_t CharLenAt(std::string_view text, size_t pos);

// The characters of a separators parameter, each a whole UTF-8 character (prepare_commands.cc).
class SeparatorSet {
 public:
  explicit SeparatorSet(std::string_view separators);
  // Length of the separator character that starts at text[pos], 0 when none does.
  size_t MatchAt(std::string_view text, size_t pos) const;
  // Position of the first separator character at or after pos (a character boundary), with its
  // length in *len; npos when there is none.
  size_t Find(std::string_view text, size_t pos, size_t* len) const;
  // The first separator character ("" when there is none).
  std::string_view First() const;
  bool empty() const { return chars_.empty(); }

 private:
  std::vector<std::string> chars_;
};

// Splits text into fields by the quoting rule of #PREPARE mode Q (separators as characters).
std::vector<std::string> SplitQuoted(std::string_view text, std::string_view separators);

}  // namespace zr::tmpl

#endif  // ZRTEMPLATE_TEMPLATE_INTERNAL_H_
