// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/server_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "zrpages/doc.h"
#include "zrplatform/ascii.h"
#include "zrplatform/tokenizer.h"
#include "zrtemplate/encodings.h"

namespace zr {
namespace {

// Keeps a table of the commands that template lines can call and runs the one a line names.
// Registration fills g_table under the exclusive lock, and lookups share it. DispatchServerCommand
// finds the row, applies its checks, calls its function and publishes the result as a symbol,
// while failed checks go through ReportCommandError. The template scan uses the same lookup, so it
// must run after registration.
constexpr const char* kSyntaxError = "\nSyntax error\n";

std::shared_mutex g_table_lock;
std::vector<ServerCommand> g_table;

// The row whose name is the longest prefix of |text| (letter case ignored), if any.
std::optional<ServerCommand> FindCommand(std::string_view text) {
  std::shared_lock<std::shared_mutex> lock(g_table_lock);
  const ServerCommand* best = nullptr;
  for (const ServerCommand& row : g_table) {
    // With rows "Show" and "ShowAll", the text "ShowAll(x)" matches both and the longer name wins,
    // whatever the order of registration.
    if (StartsWithAsciiNoCase(text, row.name) &&
        (best == nullptr || row.name.size() > best->name.size())) {
      best = &row;
    }
  }
  if (best == nullptr) return std::nullopt;
  // Returns a copy because the lock ends here: a later registration may overwrite the row or move
  // the whole table.
  return *best;
}

std::string_view SkipBlanks(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Splits the argument text of |line| into *args and gives the argument text ("(" up to and
// including ")", or the line's end). *args stays empty when the line has no "(" of template code.
std::string ParseArgs(const tmpl::VarChar& line, std::vector<std::string>* args) {
  size_t open = 0;
  while (open < line.size() && !line.IsCode(open, '(')) ++open;
  if (open >= line.size()) return {};
  size_t close = open + 1;
  while (close < line.size() && !line.IsCode(close, ')')) ++close;
  // For "Del(a,b)", open is 3 and close is 7, which gives "(a,b)" here and "a,b" below. Without a
  // ")", close is the line's size and substr stops at the end.
  std::string arg_text(line.view().substr(open, close + 1 - open));
  std::string inner(line.view().substr(open + 1, close - open - 1));
  // Cut at the same offset and length as inner, so that both stay aligned.
  std::string mask = line.MaskOf(open + 1, inner.size());
  Tokenizer tok;
  if (TokenizerInit(&tok, inner.data(), 1, ",", nullptr, nullptr, nullptr, 1,
                    mask.empty() ? nullptr : reinterpret_cast<const unsigned char*>(mask.data())) ==
      0) {
    while (char* t = TokenizerNext(&tok)) args->emplace_back(t);
  }
  TokenizerFree(&tok);
  return arg_text;
}

}  // namespace

void RegisterServerCommands(std::initializer_list<ServerCommand> rows) {
  // Held for the whole list, so a lookup sees all of these rows or none.
  std::unique_lock<std::shared_mutex> lock(g_table_lock);
  for (const ServerCommand& row : rows) {
    auto same = std::find_if(g_table.begin(), g_table.end(), [&](const ServerCommand& r) {
      return EqualsAsciiNoCase(r.name, row.name);
    });
    // Replacing the row keeps names unique regardless of letter case.
    if (same != g_table.end()) {
      *same = row;
    } else {
      g_table.push_back(row);
    }
  }
}

// Compares whole names, unlike FindCommand, which accepts a prefix of the text.
bool IsServerCommandRegistered(std::string_view name) {
  std::shared_lock<std::shared_mutex> lock(g_table_lock);
  return std::any_of(g_table.begin(), g_table.end(),
                     [&](const ServerCommand& r) { return EqualsAsciiNoCase(r.name, name); });
}

void InstallServerCommandDispatcher(tmpl::GlobalData* master) {
  master->hooks.DispatchServerCommand = DispatchServerCommand;
}

std::vector<std::string> ServerCommandArgs(const tmpl::VarChar& line) {
  std::vector<std::string> args;
  ParseArgs(line, &args);
  return args;
}

void ReportCommandError(tmpl::GlobalData* gd, const tmpl::VarChar& line, std::string_view message,
                        std::string_view kind) {
  // The message also goes to the symbol CommandError, so that a page can show it to the user.
  std::string_view shown = message;
  while (!shown.empty() && shown.front() == '\n') shown.remove_prefix(1);
  while (!shown.empty() && shown.back() == '\n') shown.remove_suffix(1);
  // Stored without the outer newlines: kSyntaxError becomes "Syntax error". The page output below
  // gets the message untrimmed.
  tmpl::TabSymbAdd(gd, "CommandError", shown, 0, true);
  if (kind.empty()) {
    tmpl::TabSymbAdd(gd, "CommandErrorKind", std::nullopt, 0);
  } else {
    tmpl::TabSymbAdd(gd, "CommandErrorKind", kind, 0);
  }
  auto* out = static_cast<PageOutput*>(gd->output);
  // The symbols are already set at this point, so the error is recorded even when there is no
  // document to write to.
  if (out == nullptr || out->document == nullptr) return;
  std::vector<std::string> args;
  std::string arg_text = ParseArgs(line, &args);
  std::string text = "<!--\n" + tmpl::TranslateForHTML(arg_text, false) +
                     tmpl::TranslateForHTML(message, false) + "-->\n";
  out->document->AppendOutput(gd, text, -1);
}

int DispatchServerCommand(tmpl::GlobalData* gd, tmpl::VarChar* line, size_t) {
  std::optional<ServerCommand> command = FindCommand(SkipBlanks(line->view()));
  if (!command) {
    // An unknown command is passed on as the whole line, leading blanks included.
    if (gd->hooks.OutputHook != nullptr) gd->hooks.OutputHook(gd, line->view());
    return tmpl::kCmdDone;
  }
  int32_t result = 0;
  std::string why;
  // The permission check comes first: a refused command neither has its arguments checked nor
  // runs, and its result is 1.
  if (command->changes_state && !MayChangeState(gd, &why)) {
    ReportCommandError(gd, *line, why, "refused");
    result = 1;
  } else if (command->syntax_error && ServerCommandArgs(*line).empty()) {
    // Rows with syntax_error set need at least one argument; without one, that value becomes the
    // result and fn is not called.
    ReportCommandError(gd, *line, kSyntaxError);
    result = *command->syntax_error;
  } else {
    result = command->fn(gd, *line);
  }
  // Also set after a refusal or syntax error, since the return code is kCmdDone in every case.
  if (command->returns_value) tmpl::TabSymbAdd(gd, "ReturnValue", std::to_string(result), 0);
  return tmpl::kCmdDone;
}

std::vector<UnregisteredCommand> UnregisteredTemplateCommands(const std::string& template_root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator lang(template_root, ec), end; !ec && lang != end;
       lang.increment(ec)) {
    std::error_code type_error;
    // Templates are looked for exactly one level down, so files directly in template_root are
    // skipped.
    if (!lang->is_directory(type_error)) continue;
    // Separate from ec, so that a folder that cannot be listed ends only its own loop.
    std::error_code list_error;
    for (fs::directory_iterator file(lang->path(), list_error); !list_error && file != end;
         file.increment(list_error)) {
      if (file->path().extension() == ".hts" && file->is_regular_file(type_error)) {
        files.push_back(file->path());
      }
    }
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<UnregisteredCommand> missing;
  for (const fs::path& path : files) {
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
      std::string_view word = tmpl::HostCommandWord(text);
      if (word.empty() || FindCommand(SkipBlanks(text))) continue;
      std::string command(word);
      std::transform(command.begin(), command.end(), command.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Adds one entry per occurrence, so a command used twice in a file is listed twice.
      missing.push_back({fs::relative(path, template_root, ec).string(), command});
    }
  }
  return missing;
}

}  // namespace zr
