// SPDX-License-Identifier: GPL-3.0-or-later
// Page generation: the lines of a template run one after the other (GeneratePageDo), each
// substituted and dispatched to its command; GeneratePage starts a page with its template.
#include <new>

#include "template_internal.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

int RunList(GlobalData* gd, const LineList& lines, VarChar* first) {
  RunState rs;
  rs.lines = &lines;
  RunState* saved = gd->run;
  gd->run = &rs;
  VarChar line;
  int result = 0;
  for (rs.cursor = 0; rs.cursor < lines.size(); ++rs.cursor) {
    if (rs.cursor == 0 && first != nullptr) {
      line = *first;
    } else {
      line.Set(lines[rs.cursor]);
    }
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
    for (auto& table : gd->tabRepeat) {
      table->curIndex = table->startIndex;
      TabRepeatSetSymbols(gd, *table, table->curIndex);
    }
    // The page's one line: "#INCLUDE (name) Template file "name" not found on "box"". The name
    // and the box are data, so they go in as literal bytes; the parameter is cut where the
    // parameter syntax would end it.
    std::string box = TemplateBoxOf(gd);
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
    LineList lines{first.view()};
    RunList(gd, lines, &first);
    return 0;
  } catch (const std::bad_alloc&) {
    gd->depth = 0;
    gd->run = nullptr;
    Report(gd, "GeneratePage: ERROR Chyba pri alokaci pameti");
    return 1;
  }
}

}  // namespace zr::tmpl
