// SPDX-License-Identifier: GPL-3.0-or-later
// The template engine: context, symbols, template cache, line processing and commands.
//
// A template is a text file of lines; lines whose first non-blank character is "#" are commands,
// all others are page text. Before a line is looked at, symbols ("$NAME", "${NAME}") and function
// calls ("#NAME(...)") written in it are substituted. Commands define symbols, branch, loop,
// include templates and call into the host.
//
// Ownership: a GlobalData owns its symbols, repeat tables, template cache and output file. The
// host owns whatever `output` points to and supplies the hooks; the engine only calls them.
// Threads: a context belongs to one thread at a time and the engine takes no locks. Different
// contexts may run on different threads at once. The sort locale (zrtemplate/encodings.h) is the
// only process-wide state the engine reads.
//
// Literal data: every symbol carries a literal flag, and the working line carries a mask of the
// bytes inserted from literal values. Literal bytes are never scanned again by substitution and
// never act as syntax for the command dispatcher, GetParamTab, GetSymb or the host's command
// tokenizer; a literal value is one atom wherever it stands. Only the hit markers "{hl_on}" and
// "{hl_of}" that a search put into a value (a symbol defined with highlighted = true: a
// snippet, a document's marked text) are still replaced, by the values of HighlightOn and
// HighlightOff, which then belong to the literal atom; the same texts anywhere else (a title, a
// mail subject, a request parameter) are shown as they are. Hosts define outside data (request
// parameters, document fields, file names) with literal = true.
#ifndef ZRTEMPLATE_TEMPLATE_H_
#define ZRTEMPLATE_TEMPLATE_H_

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zrtemplate/varchar.h"

namespace zr::tmpl {

struct GlobalData;

// Answers of command handlers and of DispatchServerCommand.
inline constexpr int kCmdAgain = 0;  // the working line was replaced; dispatch it anew
inline constexpr int kCmdDone = 1;   // the line is finished

// Engine limits.
inline constexpr size_t kSymbNameMax = 127;       // longer names are refused
inline constexpr size_t kSymbBuckets = 5000;      // fixed, never rehashed
inline constexpr size_t kTemplateCacheMax = 999;  // templates per context
inline constexpr int kNestingMax = 64;            // #INCLUDE, #DO, #WHILE levels
inline constexpr int kSleepMaxSeconds = 3600;
inline constexpr int kFceMaxParams = 30;

// ---------------------------------------------------------------------------------------------
// Host hooks. Each receives the context; hosts find their page record in `output`. A null hook
// means: nothing happens (no output, report discarded, unknown commands dropped).

// Appends text to the page being produced.
using OutputHookFn = void (*)(GlobalData* gd, std::string_view text);
// Takes an error or log message (one report, no line end).
using ReportHookFn = void (*)(GlobalData* gd, std::string_view message);
// Copies the server variable `name` into buffer (at most *size bytes plus NUL) and sets *size to
// the length written. Returns 0 on success.
using ServerVariableHookFn = int (*)(GlobalData* gd, const char* name, char* buffer, size_t* size);
// Runs a command line the engine does not know. `line` is the working line with its literal mask
// (line->LiteralMask(), for TokenizerInit); `offset` points just after the command word. Returns
// kCmdAgain when it replaced the working line and wants it dispatched anew, else kCmdDone.
using DispatchServerCommandFn = int (*)(GlobalData* gd, VarChar* line, size_t offset);
// The search and source entries: #LOADINFO, #QUERY/#BLOCKQUERY, #DOC.
using SearchHookFn = void (*)(GlobalData* gd);
// Whether the page may change state: the commands that write files (#OUTPUT, #PutCfgValue)
// refuse to act, reported, when it answers false.
using MayChangeStateFn = bool (*)(const GlobalData* gd);

struct TemplateHooks {
  OutputHookFn OutputHook = nullptr;
  ReportHookFn ReportHook = nullptr;
  ServerVariableHookFn ServerVariableHook = nullptr;
  DispatchServerCommandFn DispatchServerCommand = nullptr;
  SearchHookFn LoadInfo = nullptr;   // #LOADINFO: the source listing
  SearchHookFn Query = nullptr;      // #QUERY, #BLOCKQUERY: the search of the request
  SearchHookFn DocSearch = nullptr;  // #DOC: the single-hit search
  // Null: every page may change state.
  MayChangeStateFn MayChangeState = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Symbols.

struct TabSymbEntry {
  std::string name;                  // upper-cased
  bool isConst = false;              // later definitions are ignored
  bool literal = false;              // the value is outside data
  bool highlighted = false;          // literal, and its hit markers are the search's
  std::optional<std::string> value;  // none after #UNDEF; empty and none both read as unset
  TabSymbEntry* next = nullptr;      // the next entry of its bucket (the table owns both)
};

// The symbol table: 5000 fixed buckets, CRC-16/ARC over the upper-cased name, new entries at the
// front of their bucket. A page starts a table of its own and holds a few dozen symbols: the
// buckets are made with the first entry, and clearing, copying and destroying walk only the
// buckets in use.
class SymbolTable {
 public:
  SymbolTable();
  ~SymbolTable();
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // Finds an entry by name (any letter case); nullptr when absent or the name is too long.
  TabSymbEntry* Find(std::string_view name) const;
  // Finds or creates the entry; nullptr when the name is longer than kSymbNameMax.
  TabSymbEntry* FindOrCreate(std::string_view name);
  // Visits entries in table order: bucket 0 to 4999, newest first within a bucket.
  template <typename F>
  void ForEach(F&& f) const {
    for (uint16_t b : UsedInOrder()) {
      for (const TabSymbEntry* e = buckets_[b]; e != nullptr; e = e->next) f(*e);
    }
  }
  size_t count() const { return entries_.size(); }
  // Removes every entry.
  void Clear();
  // Adds copies of the set symbols (value not empty) of another table, keeping their order.
  void CopySetSymbols(const SymbolTable& from);

  static uint16_t Crc16(std::string_view upper_name);

 private:
  std::vector<uint16_t> UsedInOrder() const;

  std::vector<std::unique_ptr<TabSymbEntry>> entries_;  // every entry, owned here
  std::vector<TabSymbEntry*> buckets_;  // chain heads: kSymbBuckets from the first entry on
  std::vector<uint16_t> used_;          // the buckets that hold entries, in the order first filled
};

// ---------------------------------------------------------------------------------------------
// Repeat tables (rows of named columns walked by #DO).

struct RepeatTable {
  std::string name;  // as first requested; found again ignoring letter case
  int32_t curIndex = 0;
  int32_t startIndex = 0;
  int32_t rowCount = 0;
  std::vector<std::string> columns;  // column names = symbol names
  // rows[r][0] is sort scratch; rows[r][i + 1] is the value of column i.
  std::vector<std::vector<std::optional<std::string>>> rows;
  bool literal = false;  // publish the values as literal symbols (outside data)
  // Per column (missing ones false): literal values whose hit markers the search put in.
  std::vector<bool> highlighted;
};

// ---------------------------------------------------------------------------------------------
// Parameters of commands and functions (GetParamTab) and words (GetSymb).

struct Param {
  bool present = false;  // false: the parameter was not given (value reads as none)
  std::string value;     // quotes removed unless kept
  std::string written;   // as written, with its "$" for a symbol reference
  bool literal = false;  // holds bytes from literal data
  bool quoted = false;   // opened by a quote of the template (not by literal data)
};
using ParamTab = std::vector<Param>;

// ---------------------------------------------------------------------------------------------
// Functions ("#NAME(...)" in any line). A handler sets *result and returns 1, or returns 0 for
// "no replacement" (the call stays in the line). `has_list` tells whether a parameter list was
// found; params has kFceMaxParams + 1 slots. The engine marks the result literal when any given
// parameter was literal.
using FceHandlerFn = int (*)(GlobalData* gd, const ParamTab& params, bool has_list,
                             std::string* result);
struct FceEntry {
  const char* name;  // matched ignoring letter case, in table order
  FceHandlerFn handler;
};
struct FceTable {
  const FceEntry* entries = nullptr;
  size_t count = 0;
};
// The engine's own function table (empty entries are never called).
const FceTable& DefaultFceTable();

// ---------------------------------------------------------------------------------------------
// Template cache entry.

struct TemplateEntry {
  std::string name;    // as requested
  std::string buffer;  // the whole file, owned
  LineList lines;      // views into buffer
};

struct RunState;  // one run of GeneratePageDo (internal)

// ---------------------------------------------------------------------------------------------
// The context of one page generation or template run.
struct GlobalData {
  GlobalData();
  ~GlobalData();
  GlobalData(const GlobalData&) = delete;
  GlobalData& operator=(const GlobalData&) = delete;

  std::optional<std::string> templateBox;  // folder of template names; "$TemplateBox" wins
  int32_t maxLoop = 100;                   // #WHILE passes (the application sets 50)
  int32_t maxSubst = 100;                  // special characters examined per line
  int32_t noRescan = 0;                    // 1: inserted values are not scanned again
  int32_t trace = 0;                       // 1: each line is echoed as an HTML comment
  FILE* outputFile = nullptr;              // opened by #OUTPUT, closed with the context
  SymbolTable symbTable;
  std::vector<std::unique_ptr<RepeatTable>> tabRepeat;
  std::vector<std::unique_ptr<TemplateEntry>> tabTempl;
  void* output = nullptr;  // the host's page output record; the engine never reads it

  TemplateHooks hooks;                             // copied by GlobalDataInit
  const FceTable* functions = &DefaultFceTable();  // copied by GlobalDataInit

  // Engine bookkeeping (not copied).
  int depth = 0;  // current #INCLUDE/#DO/#WHILE nesting
  // A template could not be read for want of descriptors or memory (EMFILE, ENFILE, ENOMEM):
  // the page says "not found" where the file is there, and the host should not serve it.
  bool shortOfResources = false;
  RunState* run = nullptr;  // the innermost running GeneratePageDo
};

// Makes a context with the defaults and empty tables. With a source, copies templateBox, maxLoop,
// maxSubst, noRescan, trace, the hooks, the function table and every symbol whose value is not
// empty (with its constant and literal flags). Makes sure the process-wide collation locale is
// set up. Never returns null; like any allocation it throws std::bad_alloc when memory runs out.
std::unique_ptr<GlobalData> GlobalDataInit(const GlobalData* source);
// Closes outputFile and frees symbols, repeat tables and templates; the record stays usable.
void GlobalDataFree(GlobalData* gd);

// Generates the page of the template `name` (relative to the box) through the output hook.
// Returns 0, or 1 when an allocation failed (reported).
[[nodiscard]] int GeneratePage(GlobalData* gd, std::string_view name);
// The command word ("#name") of a template line that the engine hands to the host's
// DispatchServerCommand, read as the engine reads a line of a template file; "" when the line is
// text or a command of the engine's own.
std::string_view HostCommandWord(std::string_view line);
// Runs a list of lines: 0 when run to its end, 1 when #BREAK ended it.
int GeneratePageDo(GlobalData* gd, const LineList& lines);

// Defines a symbol: a constant is never changed; otherwise the value (or none) and the constant,
// literal and highlighted flags are set (highlighted only with literal: the value holds hit
// markers a search put in). Returns 0 when defined, 1 when a constant kept its value, -1 when the
// name is longer than kSymbNameMax (reported, nothing defined).
int TabSymbAdd(GlobalData* gd, std::string_view name, std::optional<std::string_view> value,
               int isConst, bool literal = false, bool highlighted = false);
// The value of a set symbol (exists and not empty), else def. The view is valid until the symbol
// is defined again.
std::string_view GetSymbValue(const GlobalData* gd, std::string_view name,
                              std::string_view def = {});
// The entry of a set symbol (exists and value not empty), else nullptr.
const TabSymbEntry* GetSymbEntry(const GlobalData* gd, std::string_view name);

// Loads a template into the cache (or finds it there, ignoring case). Returns its entry, or
// nullptr when the name holds "..", the file cannot be opened (OpenTemplateFile) or read, or the
// cache is full.
const TemplateEntry* TabTemplAdd(GlobalData* gd, std::string_view name);
// Opens the template file `name` below the folder `box` (box + name, backslashes as slashes) for
// reading. Returns a descriptor (close-on-exec) of a regular file, or -1 when the name is empty or
// holds ".." or NUL, when the file is missing or not a regular file (a FIFO or a device is never
// waited on), or when its real path (links resolved) lies outside the real path of a non-empty
// box. Names that come from clients are checked by their hosts before they get here.
int OpenTemplateFile(std::string_view box, std::string_view name);
// The template box: the symbol "$TemplateBox" when set by template code, else templateBox.
std::string TemplateBoxOf(const GlobalData* gd);

// Substitutes symbols and functions in the line, in place (right-to-left scan, maxSubst budget).
void TabSymbSubstLine(GlobalData* gd, VarChar& line);

// Reads a parenthesised parameter list from the first "(" of template code at or after *offset.
// Returns false (offset unchanged) when there is none; else fills params with maxParams + 1
// slots and moves *offset past the list's ")".
bool GetParamTab(GlobalData* gd, const VarChar& line, size_t* offset, int maxParams,
                 bool keepQuotes, ParamTab* params);
// Reads the next blank-separated word at *offset; empty at the end of the line. `literal` (when
// given) tells whether the word holds literal bytes.
std::string GetSymb(GlobalData* gd, const VarChar& line, size_t* offset, bool* literal = nullptr);

// Sends a report to the host's report hook.
void Report(GlobalData* gd, std::string_view message);

// Repeat tables.
RepeatTable* TabRepeatFind(GlobalData* gd, std::string_view name);
// Finds or creates the table and empties it (clears the symbols of its old columns).
RepeatTable* TabRepeatGetEmpty(GlobalData* gd, std::string_view name);
// Publishes row `row` of the table as symbols (nothing when the row does not exist).
void TabRepeatSetSymbols(GlobalData* gd, const RepeatTable& table, int32_t row);
// Sorts the rows by a sort list of column names and directions ("NAME A DATE D").
void TabRepeatSort(GlobalData* gd, RepeatTable* table, std::string_view sort_list);

// The random generator of #SRAND and RAND: state per thread, 1 until seeded.
void TemplateSrand(uint32_t seed);
// The next number 0 ... 32767 (x = x * 214013 + 2531011, bits 16 to 30).
int TemplateRand();

// Decimal integer as the runtime library reads it: leading white space, optional sign, digits;
// the rest is ignored; clamped to the 32-bit range.
int32_t ReadDecimal(std::string_view text);

}  // namespace zr::tmpl

#endif  // ZRTEMPLATE_TEMPLATE_H_
