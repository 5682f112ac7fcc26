// SPDX-License-Identifier: GPL-3.0-or-later
// The server commands: command lines the template engine does not know itself ("#opencoll(...)")
// come to the dispatcher here. Each component registers its own commands as whole rows of one
// table (name, function, whether the result is stored, whether the command changes state, its
// result on a syntax error); the dispatcher selects the row, refuses a state change that a
// browser's page may not make, and stores the result.
//
// The registered name that is a prefix of the line (letter case ignored; the longest when several
// are) selects the command. Its arguments are the text between the first "(" and the next ")",
// split at commas (quotes and escapes interpreted; literal bytes from outside data are never
// syntax). A failing command writes an HTML comment into the requesting page: "<!--\n", the
// argument text, the message, "-->\n", both HTML-escaped so that outside text can neither end the
// comment nor add mark-up.
//
// Threads: components register at start-up; dispatching runs on every page thread.
#ifndef ZRPAGES_SERVER_COMMANDS_H_
#define ZRPAGES_SERVER_COMMANDS_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zrtemplate/template.h"

namespace zr {

// A server command's function: it gets the context and the whole command line with its literal
// mask, and returns its result.
using ServerCommandFn = int32_t (*)(tmpl::GlobalData* gd, const tmpl::VarChar& line);

// One row of the command table.
struct ServerCommand {
  std::string_view name;  // "#opencoll": "#" and the command word, as the pages write it
  ServerCommandFn fn = nullptr;
  bool returns_value = false;  // the result goes to the symbol ReturnValue
  // A browser's page runs the command only as a POST from the server's own pages
  // (MayChangeState), so that neither a link nor another site's form can make it act.
  bool changes_state = false;
  // Set: a line without arguments is a syntax error ("\nSyntax error\n" reported) with this
  // result, and the function is not called.
  std::optional<int32_t> syntax_error;
};

// Adds |rows| to the table; a row of a name already there replaces that row. The names and
// functions must outlive every dispatch.
void RegisterServerCommands(std::initializer_list<ServerCommand> rows);

// Whether a command of that name is registered (letter case ignored).
bool IsServerCommandRegistered(std::string_view name);

// Installs the dispatcher in the master context (the DispatchServerCommand hook).
void InstallServerCommandDispatcher(tmpl::GlobalData* master);

// The dispatcher itself. A line no registered command matches goes to the output as it stands.
// Always kCmdDone.
int DispatchServerCommand(tmpl::GlobalData* gd, tmpl::VarChar* line, size_t offset);

// The arguments of a server command line. Empty when the line has none.
std::vector<std::string> ServerCommandArgs(const tmpl::VarChar& line);

// Writes the error report of a failing command (the HTML comment with the line's argument text
// and |message|, and the symbol CommandError); |kind| names the cause in CommandErrorKind (unset
// when empty).
void ReportCommandError(tmpl::GlobalData* gd, const tmpl::VarChar& line, std::string_view message,
                        std::string_view kind = {});

// A server command a template uses that no component registered.
struct UnregisteredCommand {
  std::string template_file;  // below the template root, e.g. "en/coll.hts"
  std::string command;        // as written, lower case
};

// The command lines of the templates (*.hts) in the language folders below |template_root| that
// the template engine hands to the host and no registered command matches, in file order.
std::vector<UnregisteredCommand> UnregisteredTemplateCommands(const std::string& template_root);

}  // namespace zr

#endif  // ZRPAGES_SERVER_COMMANDS_H_
