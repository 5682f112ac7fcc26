// SPDX-License-Identifier: GPL-3.0-or-later
// Saved searches in the server: folders, the category and saved-query commands, and the command
// routing. The agents are in agents.cc.
#include "zrsaved/saved.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "saved_internal.h"
#include "zrpages/server_commands.h"
#include "zrplatform/ascii.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

// Connects the saved-search server commands to one object and carries out those for categories and
// saved queries. A command arrives at a route that finds the object through this pointer,
// NameArgument checks the name, and only then is a file path built from it. Request symbols are
// the input of a save; a load or list puts its result back into symbols for the page. The
// constructor settles the folders and the user once, and an empty user_ means that there is no
// personal storage: saves and deletes fail and lists leave the personal part out.
SavedSearches* g_saved = nullptr;

// The eleven lines of a category file: the request symbol saved and the symbol loaded.
struct CategoryLine {
  const char* saved;
  const char* loaded;
};
// The position in this table is the line number in the file. Inserting or reordering entries would
// make existing category files load into the wrong symbols.
constexpr CategoryLine kCategoryLines[] = {
    {"QUERY", "Category.Query"},         {"DELIVERTO", "Category.Sources"},
    {"TYPES", "Category.Types"},         {"PARTTYPES", "Category.PartTypes"},
    {"TITLEAND", "Category.TitleAnd"},   {"TITLE", "Category.Title"},
    {"AUTHORAND", "Category.AuthorAnd"}, {"AUTHOR", "Category.Author"},
    {"DATESW", "Category.DateSw"},       {"DATEFROM", "Category.DateFrom"},
    {"DATETO", "Category.DateTo"},
};

// Sets the category symbols of a file's lines (the non-empty ones), from line |first| on.
void SetCategoryLines(tmpl::GlobalData* gd, const std::vector<std::string>& lines, size_t first) {
  // The shorter of table and file ends the loop: a three-line file can set only Category.Query,
  // Category.Sources and Category.Types.
  for (size_t i = first; i < std::size(kCategoryLines) && i < lines.size(); ++i) {
    if (!lines[i].empty()) tmpl::TabSymbAdd(gd, kCategoryLines[i].loaded, lines[i], 0, true);
  }
}

}  // namespace

// ---- Files --------------------------------------------------------------------------------

bool WritePrivateFile(const std::string& path, std::string_view contents) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && MakeFolders(path.substr(0, slash), 0700) != 0) return false;
  // The file is made first so that its private mode exists before the content is written; the
  // atomic write then keeps those bits.
  if (!EnsurePrivateFile(path)) return false;
  return WriteFileAtomic(path, contents) == 0;
}

// Opens without truncating, so an existing file keeps its contents. O_NOFOLLOW makes the open fail
// when the last part of the path is a symbolic link.
bool EnsurePrivateFile(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && MakeFolders(path.substr(0, slash), 0700) != 0) return false;
  // A new file is made 0600 here; WriteFileAtomic keeps the bits of an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int32_t SavePrivateFile(const std::string& path, std::string_view contents, bool replace) {
  if (replace) return WritePrivateFile(path, contents) ? 0 : 1;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && MakeFolders(path.substr(0, slash), 0700) != 0) return 1;
  // O_EXCL fails on any name that is there, a link too; WriteFileAtomic then keeps the 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? kSaveNameTaken : 1;
  ::close(fd);
  if (WriteFileAtomic(path, contents) == 0) return 0;
  std::remove(path.c_str());
  return 1;
}

bool ReplaceArgument(const tmpl::VarChar& line) {
  std::vector<std::string> args = ServerCommandArgs(line);
  return args.size() > 1 && EqualsAsciiNoCase(args[1], "replace");
}

std::vector<std::string> ListSavedNames(const std::string& folder, std::string_view extension) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop ends and the
  // names found so far are returned.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate error object is used so that one entry whose type cannot be read is skipped
    // without ending the whole listing.
    std::error_code type_error;
    if (!it->is_regular_file(type_error)) continue;
    std::string file = it->path().filename().string();
    if (!EndsWithAsciiNoCase(file, extension)) continue;
    std::string name = SavedNameOf(file);
    // Names that NameArgument would refuse are left out, so a page is not offered an entry it
    // cannot load. A file v1.2.ZRC is listed as v1.2.
    if (IsValidSavedName(name)) names.push_back(std::move(name));
  }
  // The listing order of the file system is not stable; names are shown sorted.
  std::sort(names.begin(), names.end());
  return names;
}

std::string SymbolText(tmpl::GlobalData* gd, std::string_view name) {
  std::string value(tmpl::GetSymbValue(gd, name));
  // A value's line breaks would shift the lines after it in a saved file.
  for (char& c : value) {
    // Each break byte becomes one blank, so a CR LF pair turns into two and the length stays the
    // same.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

// ---- The component ------------------------------------------------------------------------

SavedSearches::SavedSearches(Collections& collections) : collections_(collections) {
  CZRServerApp& app = collections.app();
  user_ = LoginName();
  // The login name comes first, then the setting. If neither is a valid name, the user is left
  // empty, because the name becomes a folder in the paths below.
  if (!IsValidSavedName(user_)) user_ = app.ReadSettingString("Server", "User", "");
  if (!IsValidSavedName(user_)) user_.clear();
  category_dir_ =
      DataFolder(app.ReadSettingString("Server", "CategoryDir", kDefaultCategoryDir), app.DataDir);
  // The common categories are program resources: the setting resolved against the program folder.
  std::string common = app.ReadSettingString("Server", "CategoryDir", kDefaultCategoryDir);
  // The setting may be written with backslashes; they are turned into "/" before the path is
  // resolved.
  std::replace(common.begin(), common.end(), '\\', '/');
  common_dir_ = ResolvePath(common, app.HomeDir) + "/common/";
  agent_dir_ =
      DataFolder(app.ReadSettingString("Server", "AgentDir", kDefaultAgentDir), app.DataDir);
  query_dir_ =
      DataFolder(app.ReadSettingString("Server", "QueryDir", kDefaultQueryDir), app.DataDir);
}

SavedSearches::~SavedSearches() {
  Stop();
  // The pointer is cleared only if it still refers to this object, so destroying an older one does
  // not disconnect an object installed after it.
  if (g_saved == this) g_saved = nullptr;
}

std::string SavedSearches::UserCategoryFolder() const {
  // Without a user the result is empty rather than the shared parent folder, so callers test user_
  // before adding a file name.
  return user_.empty() ? std::string() : category_dir_ + user_ + "/";
}
std::string SavedSearches::CommonCategoryFolder() const { return common_dir_; }
std::string SavedSearches::UserAgentFolder() const {
  return user_.empty() ? std::string() : agent_dir_ + user_ + "/";
}
std::string SavedSearches::QueryFolder() const { return query_dir_; }

void SavedSearches::Install() {
  g_saved = this;
#define ZR_SAVED_ROUTE(member)                                     \
  [](tmpl::GlobalData* gd, const tmpl::VarChar& line) -> int32_t { \
    return g_saved == nullptr ? 1 : g_saved->member(gd, line);     \
  }
  // Saving and deleting change state; #agtfeedkey decides by its arguments itself, and #agtseen
  // marks an agent's results as seen when its page is viewed: viewing is what it records.
  // Name, function, returns a value, changes state, syntax-error result.
  RegisterServerCommands({
      {"#catlist", ZR_SAVED_ROUTE(CatList), false, false, {}},
      {"#catload", ZR_SAVED_ROUTE(CatLoad), false, false, {}},
      {"#catsave", ZR_SAVED_ROUTE(CatSave), true, true, {}},
      {"#catdel", ZR_SAVED_ROUTE(CatDel), true, true, {}},
      {"#agtlist", ZR_SAVED_ROUTE(AgtList), false, false, {}},
      {"#agtload", ZR_SAVED_ROUTE(AgtLoad), false, false, {}},
      {"#agtsave", ZR_SAVED_ROUTE(AgtSave), true, true, {}},
      {"#agtdel", ZR_SAVED_ROUTE(AgtDel), true, true, {}},
      {"#qrylist", ZR_SAVED_ROUTE(QryList), false, false, {}},
      {"#qrysave", ZR_SAVED_ROUTE(QrySave), true, true, {}},
      {"#qrydel", ZR_SAVED_ROUTE(QryDel), true, true, {}},
      {"#agtresults", ZR_SAVED_ROUTE(AgtResults), false, false, {}},
      {"#agtseen", ZR_SAVED_ROUTE(AgtSeen), false, false, {}},
      {"#agtfeedkey", ZR_SAVED_ROUTE(AgtFeedKey), true, false, {}},
  });
#undef ZR_SAVED_ROUTE
}

std::string SavedSearches::NameArgument(tmpl::GlobalData* gd, const tmpl::VarChar& line,
                                        const char* what) {
  std::vector<std::string> args = ServerCommandArgs(line);
  if (args.empty()) {
    ReportCommandError(gd, line, "\nSyntax error\n");
    return {};
  }
  if (args[0].empty()) {
    ReportCommandError(gd, line,
                       std::string("\nSyntax error -- ") + what + " name must be defined\n");
    return {};
  }
  if (std::string fault = SavedNameFault(args[0]); !fault.empty()) {
    ReportCommandError(gd, line, std::string("\nError -- a ") + what + " name " + fault + "\n");
    return {};
  }
  return args[0];
}

// ---- Categories ---------------------------------------------------------------------------

int32_t SavedSearches::CatList(tmpl::GlobalData* gd, const tmpl::VarChar&) {
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "CATEGORIES");
  t->literal = true;
  t->columns = {"Cat.Name", "Cat.Type"};
  std::vector<std::string> all;
  for (const std::string& name : ListSavedNames(CommonCategoryFolder(), ".zrc")) {
    all.push_back(name);
    // Cell 0 of a row stays unset; the name and the type follow it in the order of the columns. A
    // name found in both folders gives two rows, COMMON first and then USER.
    t->rows.push_back({std::nullopt, name, "COMMON"});
  }
  if (!user_.empty()) {
    for (const std::string& name : ListSavedNames(UserCategoryFolder(), ".zrc")) {
      all.push_back(name);
      t->rows.push_back({std::nullopt, name, "USER"});
    }
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(gd, *t, 0);
  // The symbol is left alone when there are no categories, so a page can tell an empty list by its
  // absence.
  if (!all.empty()) tmpl::TabSymbAdd(gd, "CategoryNames", JoinNames(all, "|"), 0, true);
  return 0;
}

int32_t SavedSearches::CatLoad(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "category");
  // The error has already been reported, and a load still returns 0 here, while save and delete
  // return 1.
  if (name.empty()) return 0;
  std::string contents;
  if (!user_.empty() && ReadWholeFile(UserCategoryFolder() + name + ".zrc", &contents) == 0) {
    // A file that ends early sets the lines it has; the later symbols keep their values.
    std::vector<std::string> lines = ReadSavedLines(contents);
    SetCategoryLines(gd, lines, 0);
    tmpl::TabSymbAdd(gd, "Category.Type", "USER", 0, true);
    // The query line decides whether the search ends here. If it is empty, the common category of
    // the same name is tried too, and its non-empty lines are set over the ones just loaded.
    if (!lines.empty() && !lines[0].empty()) return 0;
  }
  if (ReadWholeFile(CommonCategoryFolder() + name + ".zrc", &contents) == 0) {
    std::vector<std::string> lines = ReadSavedLines(contents);
    // A common file without a query line sets nothing, not even the type.
    if (!lines.empty() && !lines[0].empty()) {
      SetCategoryLines(gd, lines, 0);
      tmpl::TabSymbAdd(gd, "Category.Type", "COMMON", 0, true);
    }
  }
  return 0;
}

int32_t SavedSearches::CatSave(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "category");
  if (name.empty()) return 1;
  std::string text;
  for (const CategoryLine& l : kCategoryLines) text += SymbolText(gd, l.saved) + "\n";
  if (user_.empty()) return 1;
  return SavePrivateFile(UserCategoryFolder() + name + ".zrc", text, ReplaceArgument(line));
}

int32_t SavedSearches::CatDel(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "category");
  // Only the user's own folder is touched, so a common category cannot be deleted; a file that
  // does not exist gives 1.
  if (name.empty() || user_.empty()) return 1;
  return std::remove((UserCategoryFolder() + name + ".zrc").c_str()) == 0 ? 0 : 1;
}

// ---- Saved queries ------------------------------------------------------------------------

// #qrylist: the table QUERIES: Qry.Name, Qry.Params (the stored text), Qry.Words and
// Qry.Sources (its words and DeliverTo parameters, undefined when empty); QueryNames.
int32_t SavedSearches::QryList(tmpl::GlobalData* gd, const tmpl::VarChar&) {
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "QUERIES");
  t->literal = true;
  t->columns = {"Qry.Name", "Qry.Params", "Qry.Words", "Qry.Sources"};
  std::vector<std::string> names;
  if (!user_.empty()) names = ListSavedNames(query_dir_ + user_ + "/", ".zrq");
  for (const std::string& name : names) {
    std::string contents;
    if (ReadWholeFile(query_dir_ + user_ + "/" + name + ".zrq", &contents) != 0) contents.clear();
    // The first line, at most 2046 bytes, as LoadParams gives it.
    contents = contents.substr(0, contents.find('\n'));
    if (contents.size() > 2046) contents.resize(2046);
    // What the query searches for and where, for the list (undefined when it does not say).
    auto value = [&contents](const char* param) -> std::optional<std::string> {
      std::string v = SavedQueryValue(contents, param);
      if (v.empty()) return std::nullopt;
      return v;
    };
    t->rows.push_back({std::nullopt, name, contents, value("words"), value("DeliverTo")});
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(gd, *t, 0);
  if (!names.empty()) tmpl::TabSymbAdd(gd, "QueryNames", JoinNames(names, "|"), 0, true);
  return 0;
}

int32_t SavedSearches::QrySave(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "query");
  if (name.empty() || user_.empty()) return 1;
  std::string params(tmpl::GetSymbValue(gd, "Params"));
  return SavePrivateFile(query_dir_ + user_ + "/" + name + ".zrq", EncodeSavedQuery(params),
                         ReplaceArgument(line));
}

int32_t SavedSearches::QryDel(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "query");
  if (name.empty() || user_.empty()) return 1;
  // The path is built just as in QrySave; a query that was never saved makes remove fail and gives
  // 1.
  return std::remove((query_dir_ + user_ + "/" + name + ".zrq").c_str()) == 0 ? 0 : 1;
}

}  // namespace zr
