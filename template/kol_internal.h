// Internal interfaces shared by the engine's source files (not part of the public header).
#ifndef ZRTEMPLATE_KOL_INTERNAL_H_
#define ZRTEMPLATE_KOL_INTERNAL_H_

#include <string>
#include <string_view>

#include "zrtemplate/kol.h"

// One run of GeneratePageDo: the list, its cursor and the label being searched.
struct RunState {
  const LineList* lines = nullptr;
  size_t cursor = 0;
  std::string label;  // empty: no search
};

// Dispatches a substituted line until a handler reports it done (kol_cmd.cc). Returns kCmdDone,
// or kLineBreak when #BREAK ends the list.
inline constexpr int kLineBreak = 2;
int DispatchLine(GlobalData* gd, RunState* rs, VarChar& line);

// Letter-case helpers for ASCII (symbol names, keywords).
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

#endif  // ZRTEMPLATE_KOL_INTERNAL_H_
