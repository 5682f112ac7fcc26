// SPDX-License-Identifier: GPL-3.0-or-later
// #TODATE and #DIFFDATE: the engine side of the date commands (the logic is in dates.h).
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "template_internal.h"
#include "zrtemplate/dates.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

// Runs both date commands: the parameters are read from the command line, RunDateCommand does the
// calculation and returns a list of symbols, and that list goes into the context's symbol table.
// CmdTodate and CmdDiffdate differ only in the command they pass. The lambda lets the calculation
// read current symbols without knowing the context. On an error the line is reported, no symbol
// changes, and the result is still kCmdDone.
int RunDate(GlobalData* gd, VarChar& line, size_t offset, zr::tmpl::DateCommand command) {
  ParamTab p;
  GetParamTab(gd, line, &offset, 3, false, &p);
  // The code below indexes p[0] to p[2], so these entries must exist however few parameters the
  // line had.
  p.resize(4);
  std::optional<std::string_view> value;
  if (p[1].present) value = p[1].value;
  std::string_view order = p[2].present ? std::string_view(p[2].value) : std::string_view("DMY");
  std::vector<zr::tmpl::DateSymbol> symbols;
  int rc = zr::tmpl::RunDateCommand(
      command, p[0].present ? std::string_view(p[0].value) : std::string_view(), value, order,
      static_cast<std::int64_t>(time(nullptr)),
      [gd](std::string_view name) { return std::string(GetSymbValue(gd, name)); }, &symbols);
  if (rc == zr::tmpl::kDateNoName) {
    ReportCmdLine(gd, "CmdTodate: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  if (rc != zr::tmpl::kDateOk) {
    ReportCmdLine(gd, "CmdTodate: ERROR datum mimo rozsah: ", line);
    return kCmdDone;
  }
  // Values computed from outside text stay marked as outside data.
  const bool literal = p[0].literal || p[1].literal || p[2].literal;
  for (const zr::tmpl::DateSymbol& s : symbols) {
    if (s.value.empty()) {
      // Storing no value clears what an earlier command left under the same name.
      TabSymbAdd(gd, s.name, std::nullopt, 0);
    } else {
      TabSymbAdd(gd, s.name, s.value, 0, literal);
    }
  }
  return kCmdDone;
}

}  // namespace

int CmdTodate(GlobalData* gd, VarChar& line, size_t offset) {
  return RunDate(gd, line, offset, zr::tmpl::DateCommand::kToDate);
}

int CmdDiffdate(GlobalData* gd, VarChar& line, size_t offset) {
  return RunDate(gd, line, offset, zr::tmpl::DateCommand::kDiffDate);
}

}  // namespace zr::tmpl
