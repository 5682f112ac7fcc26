// SPDX-License-Identifier: GPL-3.0-or-later
// The collections' server commands (#opencoll, #createcoll, #colllist, ...): their rows of the
// server command table, registered by InstallServerCommands.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "zrcollections/collections.h"
#include "zrcollections/modules.h"
#include "zrpages/server_commands.h"
#include "zrplatform/fileio.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

Collections* g_collections = nullptr;

constexpr const char* kNameError = "\nSyntax error -- collection name must be defined\n";
constexpr const char* kPathError = "\nSyntax error -- collection path must be defined\n";

// One command run: the context, the line and its parsed arguments.
struct Call {
  tmpl::GlobalData* gd;
  const tmpl::VarChar& line;
  Collections& c;
  std::vector<std::string> args;

  std::string Arg(size_t i) const { return i < args.size() ? args[i] : std::string(); }
  bool Has(size_t i) const { return i < args.size() && !args[i].empty(); }
};

// Reports the failure in the requesting page. |kind| names the cause for a page that words it for
// the user itself (symbol CommandErrorKind; unset when empty).
void ReportError(const Call& call, const std::string& message, std::string_view kind = {}) {
  ReportCommandError(call.gd, call.line, message, kind);
}

std::string Format(const char* pattern, std::string_view value) {
  std::string out;
  std::string_view p = pattern;
  size_t at = p.find("%s");
  if (at == std::string_view::npos) return std::string(p);
  out.append(p.substr(0, at)).append(value).append(p.substr(at + 2));
  return out;
}

std::string Format(const char* pattern, int value) {
  char text[160];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

// A yes/no argument: Y, A, 1 or J first (any case) is yes.
std::string YesNo(const std::string& arg) {
  if (arg.empty()) return "0";
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
  return (c == 'Y' || c == 'A' || c == '1' || c == 'J') ? "1" : "0";
}

void DropBadKeys(Collections& c, const std::string& name) {
  c.ForgetBadKeys(name, true);
  std::remove(c.BadKeyFilePath(name).c_str());
}

// The settings file could not be written: the registry is as it was.
void ReportRegistryError(const Call& call, const std::string& name, bool still_registered) {
  ReportError(call, Format("\nError -- the settings cannot be written: collection %s is ", name) +
                        (still_registered ? "still" : "not") + " registered\n");
}

bool CreateEmptyFile(const std::string& path) {
  FILE* f = OpenPrivateStream(path, false);
  if (f == nullptr) return false;
  return std::fclose(f) == 0;
}

// Checks the name argument. Returns the name, or reports and returns nothing.
std::optional<std::string> NameArg(const Call& call) {
  if (!call.Has(0) || !Collections::IsValidCollectionName(call.Arg(0))) {
    ReportError(call, kNameError, "name");
    return std::nullopt;
  }
  return call.Arg(0);
}

bool IsReadableFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

// ---- The commands -----------------------------------------------------------------------------

// Closes the collection's handle; 1 (reported) when the engine refuses.
int32_t CloseHandle(Call& call, const std::string& name) {
  std::optional<VdkError> rc = call.c.CloseOpenHandle(name);
  if (!rc) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", name));
    return 1;
  }
  if (*rc != VdkSuccess) {
    ReportError(call, Format("VdkCollectionClose failed with code %d\n", *rc));
    return 1;
  }
  return 0;
}

// #opencoll(name, path) opens a collection read only and registers it as type VDK.
// #reopencoll(name, path) opens one for reading and writing: a registered entry comes online
// again (Offline 0), a closed collection returns to the registry with its folder and settings
// (and |path|, should its index have moved), its update due at once when it is kept up to date.
int32_t OpenColl(Call& call, bool read_write) {
  auto name = NameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  if (c.IsOpen(*name)) {
    ReportError(call, Format("\nError -- collection %s is already opened\n", *name), "exists");
    return 1;
  }
  if (!call.Has(1)) {
    ReportError(call, kPathError);
    return 1;
  }
  std::string path = call.Arg(1);
  std::optional<RegistryEntry> closed;
  if (read_write) closed = c.FindClosedEntry(*name);
  std::string type = !read_write ? "VDK" : closed ? closed->type : "FS";
  VdkError status = VdkSuccess;
  VdkCollection h = c.OpenCollectionHandle(c.Session(), path, type, false, &status);
  if (h == nullptr) {
    ReportError(call, Format("VdkCollectionOpen failed with code %d\n", status));
    return 1;
  }
  c.AddOpenHandle(*name, h, false);
  c.LoadBadKeyFile(*name, false);
  if (!read_write) {
    if (!c.AddRegistryEntry(*name, path, "N/A", "VDK", "0", "N/A", "0", "-1")) {
      // Not kept open unregistered: it would be gone after a restart without a word.
      (void)CloseHandle(call, *name);
      c.ForgetBadKeys(*name, false);
      ReportRegistryError(call, *name, false);
      return 1;
    }
  } else if (closed) {
    // A monitored collection missed the changes made while it was closed.
    std::string index_time = closed->monitoring == 1 ? "0" : std::to_string(closed->index_time);
    if (!c.RestoreRegistryEntry(*name, path, index_time)) {
      (void)CloseHandle(call, *name);
      c.ForgetBadKeys(*name, false);
      ReportRegistryError(call, *name, false);
      return 1;
    }
    c.WakeMonitor();
  } else {
    int i = c.FindRegistryIndex(*name);
    if (i <= c.CollectionCount()) {
      c.app().WriteSettingInt("Fulltext", "Offline" + std::to_string(i), 0);
    }
    c.WakeMonitor();
  }
  return 0;
}

int32_t CmdOpenColl(Call& call) { return OpenColl(call, false); }
int32_t CmdReopenColl(Call& call) { return OpenColl(call, true); }

// A collection being updated stops its job first, so that nothing writes into it any more.
bool StopUpdate(Call& call, const std::string& name) {
  if (call.c.StopJobOf(name, std::chrono::seconds(120))) return true;
  ReportError(call, Format("\nError -- collection %s is being updated\n", name));
  return false;
}

// The server lets go of collection |name|: its update ends, then its handle (|open|) or its
// place among the offline collections. False, reported, when the update or the handle does not.
bool LetGo(Call& call, const std::string& name, bool open) {
  if (!StopUpdate(call, name)) return false;
  if (open) return CloseHandle(call, name) == 0;
  call.c.SetOnline(name);
  return true;
}

int32_t CmdCloseColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  bool open = c.IsOpen(*name);
  bool offline = c.IsOffline(*name);
  if (!open && !offline) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 1;
  }
  if (!LetGo(call, *name, open)) return 1;
  // The entry goes to the closed list: the index stays, and #reopencoll brings it back.
  if (!c.CloseRegistryEntry(*name)) {
    ReportRegistryError(call, *name, true);
    return 1;
  }
  // The rejected-key file stays with the index; only the tables forget the collection.
  c.ForgetBadKeys(*name, true);
  return 0;
}

// #deletecoll(name): an open, offline or closed collection; its index folder is deleted when it
// holds a collection (an offline one's folder may be gone or be something else now).
int32_t CmdDeleteColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  bool open = c.IsOpen(*name);
  bool offline = c.IsOffline(*name);
  int i = c.FindRegistryIndex(*name);
  bool registered = i <= c.CollectionCount();
  std::optional<RegistryEntry> closed;
  if (!registered) closed = c.FindClosedEntry(*name);
  if (!open && !(offline && registered) && !closed) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 1;
  }
  if (!closed && !LetGo(call, *name, open)) return 1;
  std::string path = closed ? closed->path
                     : registered
                         ? c.app().ReadSettingString("Fulltext", "Path" + std::to_string(i), "")
                         : std::string();
  if (!path.empty()) {
    std::string folder = c.CollectionFolder(path);
    if (Collections::IsCollectionFolder(folder)) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);  // never follows links out of the folder
    }
  }
  if (!(closed ? c.RemoveClosedEntry(*name) : c.RemoveRegistryEntry(*name))) {
    ReportRegistryError(call, *name, true);
    return 1;
  }
  DropBadKeys(c, *name);
  return 0;
}

// The file types as a user types them ("txt pdf", ".txt, *.md", "html;htm") in the registry's
// form: the extensions alone, one blank between them. The folder walk matches "*." and each.
std::string ExtensionList(std::string_view typed) {
  std::string out;
  size_t at = 0;
  while (at < typed.size()) {
    size_t end = typed.find_first_of(" \t,;", at);
    if (end == std::string_view::npos) end = typed.size();
    std::string_view word = typed.substr(at, end - at);
    size_t start = word.find_first_not_of("*.");
    if (start != std::string_view::npos) {
      if (!out.empty()) out += ' ';
      out += word.substr(start);
    }
    at = end + 1;
  }
  return out;
}

// #createcoll(name, path, style, area, type, subdirs, extensions, monitoring, existing): a new
// collection at |path| made from |style|, registered with its first update due at once. A name
// that is registered or closed is refused, and so is a |path| that already holds a collection
// unless |existing| is yes: that collection is then taken over as it stands.
int32_t CmdCreateColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  // A registered name, open or offline, is taken: two entries of one name would share a
  // rejected-key file and confuse every command that finds an entry by name.
  if (c.IsOpen(*name) || c.FindRegistryIndex(*name) <= c.CollectionCount()) {
    ReportError(call, Format("\nError -- collection %s is already opened\n", *name), "exists");
    return 1;
  }
  // So is a closed one: its index and settings wait to be opened again.
  if (c.FindClosedEntry(*name)) {
    ReportError(call,
                Format("\nError -- collection %s is closed; open it again or delete it\n", *name),
                "closed");
    return 1;
  }
  if (!call.Has(1)) {
    ReportError(call, kPathError);
    return 1;
  }
  if (!call.Has(2)) {
    ReportError(call, "\nSyntax error -- collection style path must be defined\n");
    return 1;
  }
  if (!call.Has(3)) {
    ReportError(call, "\nSyntax error -- path to documents must be defined\n");
    return 1;
  }
  std::string path = call.Arg(1), style = call.Arg(2), area = call.Arg(3);
  std::string type = call.Has(4) ? call.Arg(4) : "FS";
  std::string subdirs = YesNo(call.Arg(5));
  std::string extensions = call.Arg(6);
  if (!extensions.empty() && extensions[0] != '/') extensions = ExtensionList(extensions);
  if (extensions.empty() || extensions[0] == '/') {
    extensions = c.app().ReadSettingString("Fulltext", "Extensions", kDefaultExtensions);
  }
  std::string monitoring = YesNo(call.Arg(7));
  bool take_existing = YesNo(call.Arg(8)) == "1";
  // A relative folder would be found from the server's own current folder, which the user
  // neither sees nor chose.
  if (type == "FS" && area[0] != '/') {
    ReportError(call, Format("\nError -- the folder %s is not a full path\n", area), "relative");
    return 1;
  }
  // A folder that cannot be walked would give an empty collection that never fills.
  if (type == "FS" && !IsReadableFolder(area)) {
    ReportError(call, Format("\nError -- the folder %s does not exist or cannot be read\n", area),
                "folder");
    return 1;
  }
  std::string folder = c.CollectionFolder(path);
  // An index no entry names (closed by a version without the closed list, or left by hand).
  bool existing = Collections::IsCollectionFolder(folder);
  if (existing && !take_existing) {
    ReportError(call, Format("\nError -- the folder %s already holds a collection\n", folder),
                "index");
    return 1;
  }
  size_t last = folder.find_last_of('/');
  if (last != std::string::npos && last > 0) {
    (void)MakeFolders(folder.substr(0, last), 0700);
  }
  std::string style_folder = ResolvePath(style, c.app().HomeDir);
  struct stat style_stat;
  if (style.find_first_of("/\\") == std::string::npos &&
      ::stat(style_folder.c_str(), &style_stat) != 0) {
    // A bare style name ("fs") names a style of the engine's shared resource folder.
    style_folder = ResolvePath(c.app().ReadSettingString("Fulltext", "Common", kDefaultCommon),
                               c.app().HomeDir) +
                   "/style/" + style;
  }
  VdkCollection h = nullptr;
  VdkError rc = VdkSuccess;
  if (existing) {
    h = c.OpenCollectionHandle(c.Session(), path, type, false, &rc);
  } else {
    rc = c.CreateCollectionHandle(c.Session(), folder, style_folder, &h);
  }
  if (rc != VdkSuccess) {
    ReportError(call, Format("VdkCollectionOpen failed with code %d\n", rc));
    return 1;
  }
  c.AddOpenHandle(*name, h, true);
  (void)c.app().EnsureDataDir();
  CreateEmptyFile(c.BadKeyFilePath(*name));
  if (!c.AddRegistryEntry(*name, path, area, type, subdirs, extensions, monitoring, "0")) {
    // Undone whole: a collection no entry names would never be opened again.
    (void)CloseHandle(call, *name);
    DropBadKeys(c, *name);
    if (!existing && Collections::IsCollectionFolder(folder)) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
    ReportRegistryError(call, *name, false);
    return 1;
  }
  c.WakeMonitor();
  return 0;
}

int32_t CmdCountDocs(Call& call) {
  if (!call.Has(0)) {
    ReportError(call, "\nSyntax error -- collection area must be defined\n");
    return -1;
  }
  int documents = 0, batches = 0;
  call.c.CountDocuments(call.Arg(0), YesNo(call.Arg(1)) == "1", call.Arg(2), &documents, &batches);
  tmpl::TabSymbAdd(call.gd, "DocumentCount", std::to_string(documents), 0);
  tmpl::TabSymbAdd(call.gd, "BatchCount", std::to_string(batches), 0);
  return documents;
}

int32_t CmdUpdateColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  auto failed = [&](const UpdateOutcome& outcome) {
    if (outcome.failure.empty()) return false;
    ReportError(call, Format("\nError -- the update of collection %s failed: ", *name) +
                          outcome.failure + "\n");
    return true;
  };
  if (c.OnMonitorThread()) {
    // The job's indexer template updates through the job's own read-write handle, whatever name
    // it is given.
    auto [handle, session] = c.Job();
    if (handle == nullptr) {
      ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
      return 1;
    }
    return failed(c.UpdateCollection(call.gd, *name, handle, session)) ? 1 : 0;
  }
  // A page's update is the job's, as "update now" is: the server's own handles are read only
  // after a restart, and two walks over one history folder would corrupt the update. The page
  // waits for the outcome and reports it.
  if (!c.IsOpen(*name)) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 1;
  }
  if (c.FindRegistryIndex(*name) > c.CollectionCount()) return 0;
  UpdateOutcome outcome;
  if (!c.UpdateAndWait(*name, std::chrono::minutes(10), &outcome)) {
    ReportError(
        call,
        Format("\nError -- the update of collection %s has not ended yet; it goes on\n", *name));
    return 1;
  }
  tmpl::TabSymbAdd(call.gd, "INDEX_CANCELED", outcome.interrupted ? "1" : "0", 0);
  return failed(outcome) ? 1 : 0;
}

// Every failure gives -1: a page reads any other result as a per-mille value.
int32_t CmdGetProgress(Call& call) {
  auto name = NameArg(call);
  if (!name) return -1;
  Collections& c = call.c;
  int phases = call.args.size() > 1 ? tmpl::ReadDecimal(call.Arg(1)) : 1;
  Collections::Progress progress = c.ProgressOf(*name);
  if (!progress.open) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return -1;
  }
  if (!progress.known) {
    ReportError(call, Format("\nError -- cannot find progress indicator for %s\n", progress.key));
    return -1;
  }
  if (phases <= 0) return 10;
  double value = ((progress.counter - 1) * 1000.0 + progress.permille) / phases;
  if (value >= 1000) return 990;
  if (value <= 10) return 10;
  return static_cast<int32_t>(std::trunc(value));
}

int32_t CmdPrintErrors(Call& call) {
  tmpl::TabSymbAdd(call.gd, "Errors.Text", call.c.messages().Joined(), 0, true);
  return 0;
}

int32_t CmdClearErrors(Call& call) {
  call.c.messages().Clear();
  return 0;
}

// The name argument of a command on an open collection; reports the error and gives nothing
// when the name is missing or the collection is not open.
std::optional<std::string> OpenNameArg(Call& call) {
  auto name = NameArg(call);
  if (name && !call.c.IsOpen(*name)) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return std::nullopt;
  }
  return name;
}

int32_t CmdGetBadKeys(Call& call) {
  auto name = OpenNameArg(call);
  if (!name) return 0;
  Collections& c = call.c;
  std::vector<BadKey> keys = c.BadKeysOf(*name);
  // The collection itself remembers why a key was rejected or holds no text: that answers for
  // keys whose message is gone (rejected before the server last started).
  Collections::Lease lease(c);
  VdkCollection handle = lease.Find(*name);
  auto stored_reason = [&](const std::string& key) -> std::string {
    VdkDocReportRec* r = nullptr;
    if (handle == nullptr || VdkCollectionDocReport(handle, key.c_str(), &r) != VdkSuccess) {
      return "";
    }
    std::string why = r->noText[0] != '\0'
                          ? "indexed by its fields and name only: " + std::string(r->noText)
                          : r->rejected;
    (void)VdkDocReportFree(r);
    return why;
  };
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(call.gd, "BADKEYS");
  t->literal = true;
  t->columns = {"BadKeys.Key", "BadKeys.New", "BadKeys.Reason"};
  for (const auto& k : keys) {
    if (k.key.empty()) continue;
    std::vector<std::optional<std::string>> row(4);
    row[1] = k.key;
    row[2] = k.flag ? "1" : "0";
    row[3] = c.RejectionReason(k.key);
    if (row[3]->empty()) row[3] = stored_reason(k.key);
    t->rows.push_back(std::move(row));
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(call.gd, *t, 0);
  return 0;
}

// #explainfile(name, path): why a file is or is not found in a collection. Sets Explain.Rule
// ("" when the feeder walks the file, else the rule that skips it) and Explain.Detail,
// Explain.History ("new", "failed", "changed", "done"; "" when skipped), Explain.Indexed ("1" or
// "0") and, from the index, Explain.Reader, Explain.Title, Explain.Bytes, Explain.Words,
// Explain.FirstWords, Explain.IndexedAt, Explain.NoText, Explain.Rejected, Explain.RejectedAt.
// Returns 0 when explained, 1 when the collection is not open, 2 when the path is no full path
// (one that starts with "/"): the page tells the user which, in the user's language.
int32_t CmdExplainFile(Call& call) {
  auto name = OpenNameArg(call);
  if (!name) return 1;
  Collections& c = call.c;
  std::string path = call.Arg(1);
  if (path.empty() || path[0] != '/') {
    ReportError(call, "\nSyntax error -- an absolute file path must be defined\n");
    return 2;
  }
  path = std::filesystem::path(path).lexically_normal().string();
  FileExplanation e = c.ExplainFile(*name, path);
  std::string history;
  if (e.rule.empty()) {
    history = !e.in_history          ? "new"
              : e.history.retry != 0 ? "failed"
              : e.changed            ? "changed"
                                     : "done";
  }
  std::map<std::string, std::string> symbols = {{"Explain.File", path},
                                                {"Explain.Rule", e.rule},
                                                {"Explain.Detail", e.detail},
                                                {"Explain.History", history},
                                                {"Explain.Indexed", "0"}};
  Collections::Lease lease(c);
  VdkCollection handle = lease.Find(*name);
  VdkDocReportRec* r = nullptr;
  if (handle != nullptr && VdkCollectionDocReport(handle, path.c_str(), &r) == VdkSuccess) {
    symbols["Explain.Indexed"] = r->indexed ? "1" : "0";
    symbols["Explain.Reader"] = r->format;
    symbols["Explain.Title"] = r->title;
    symbols["Explain.Bytes"] = r->indexed ? std::to_string(r->textBytes) : "";
    symbols["Explain.Words"] = r->indexed ? std::to_string(r->words) : "";
    symbols["Explain.FirstWords"] = r->firstWords;
    symbols["Explain.IndexedAt"] = r->indexedAt;
    symbols["Explain.NoText"] = r->noText;
    symbols["Explain.Rejected"] = r->rejected;
    symbols["Explain.RejectedAt"] = r->rejectedAt;
    (void)VdkDocReportFree(r);
  }
  for (const auto& [symbol, value] : symbols) {
    if (value.empty()) {
      tmpl::TabSymbAdd(call.gd, symbol, std::nullopt, 0);
    } else {
      tmpl::TabSymbAdd(call.gd, symbol, value, 0, true);
    }
  }
  return 0;
}

int32_t CmdInitIndex(Call& call) {
  auto name = NameArg(call);
  if (!name) return 0;
  Collections& c = call.c;
  bool job = c.Job().collection != nullptr;
  if (!job && !c.IsOpen(*name)) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 0;
  }
  c.ForgetBadKeys(*name, true, true);
  (void)c.app().EnsureDataDir();
  CreateEmptyFile(c.BadKeyFilePath(*name));
  c.ResetProgress(job ? std::string(kJobProgressName) : *name);
  return 0;
}

int32_t CmdAbsPath(Call& call) {
  if (!call.Has(0)) {
    if (call.gd->hooks.OutputHook != nullptr) {
      call.gd->hooks.OutputHook(call.gd, "\nSyntax error -- variable must be defined\n");
    }
    return 0;
  }
  const tmpl::TabSymbEntry* e = tmpl::GetSymbEntry(call.gd, call.Arg(0));
  bool literal = e != nullptr && e->literal;
  std::string value = e != nullptr && e->value ? *e->value : std::string();
  tmpl::TabSymbAdd(call.gd, call.Arg(0), AbsPath(value, call.c.app().HomeDir), 0, literal);
  return 0;
}

int32_t CmdSleep(Call&) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return 0;
}

// A time (seconds since 1970) as the pages show it, local time; "" for none.
std::string FormatTime(int64_t t) { return t <= 0 ? std::string() : LocalMinuteText(t); }

// #colllist: the table COLLECTIONS of every registered collection, for the collections page.
int32_t CmdCollList(Call& call) {
  std::vector<Collections::CollectionView> list = call.c.ListCollections();
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(call.gd, "COLLECTIONS");
  t->literal = true;
  t->columns = {"Coll.Name",       "Coll.Path",       "Coll.Area",        "Coll.Type",
                "Coll.SubDirs",    "Coll.Extensions", "Coll.Monitoring",  "Coll.State",
                "Coll.Documents",  "Coll.Progress",   "Coll.Indexed",     "Coll.NextUpdate",
                "Coll.LastUpdate", "Coll.Rejected",   "Coll.Watched",     "Coll.Failed",
                "Coll.FailedAt",   "Coll.DiskFull",   "Coll.Unavailable", "Coll.Damaged",
                "Coll.DamagedAt"};
  for (const auto& v : list) {
    std::string next;
    if (v.next_update == 0) next = "due now";
    if (v.next_update == -2) next = "running or interrupted; runs again";
    if (v.next_update > 0) next = FormatTime(v.next_update);
    std::vector<std::optional<std::string>> row = {
        std::nullopt,
        v.entry.name,
        v.entry.path,
        v.entry.area,
        v.entry.type,
        v.entry.subdirs.empty() || v.entry.subdirs == "1" ? "1" : "0",
        v.entry.extensions,
        std::to_string(v.entry.monitoring),
        v.state,
        v.documents >= 0 ? std::to_string(v.documents) : std::string(),
        v.progress >= 0 ? std::to_string(v.progress / 10) : std::string(),
        std::to_string(v.job_documents),
        next,
        FormatTime(v.entry.last_update),
        std::to_string(v.bad_keys),
        v.watched ? "1" : "0",
        v.failure ? v.failure->why : std::string(),
        v.failure ? FormatTime(v.failure->at) : std::string(),
        v.failure && v.failure->disk_full ? "1" : "0",
        v.area == kRootOtherDevice ? "device"
        : v.area == kRootEmptied   ? "empty"
                                   : "",
        v.damage ? v.damage->verdict : std::string(),
        v.damage ? FormatTime(v.damage->at) : std::string()};
    t->rows.push_back(std::move(row));
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(call.gd, *t, 0);
  tmpl::TabSymbAdd(call.gd, "CollCount", std::to_string(list.size()), 0);
  return static_cast<int32_t>(list.size());
}

// #closedlist: the table CLOSED of the closed collections, for the collections page, and the
// symbol ClosedCollCount. Closed.OnDisk is "1" when the collection's folder still holds its index.
int32_t CmdClosedList(Call& call) {
  std::vector<RegistryEntry> list = call.c.ListClosed();
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(call.gd, "CLOSED");
  t->literal = true;
  t->columns = {"Closed.Name",       "Closed.Path",       "Closed.Area",
                "Closed.Type",       "Closed.SubDirs",    "Closed.Extensions",
                "Closed.Monitoring", "Closed.LastUpdate", "Closed.OnDisk"};
  for (const auto& e : list) {
    std::vector<std::optional<std::string>> row = {
        std::nullopt,
        e.name,
        e.path,
        e.area,
        e.type,
        e.subdirs.empty() || e.subdirs == "1" ? "1" : "0",
        e.extensions,
        std::to_string(e.monitoring),
        FormatTime(e.last_update),
        Collections::IsCollectionFolder(call.c.CollectionFolder(e.path)) ? "1" : "0"};
    t->rows.push_back(std::move(row));
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(call.gd, *t, 0);
  tmpl::TabSymbAdd(call.gd, "ClosedCollCount", std::to_string(list.size()), 0);
  return 0;
}

// #unlistedlist: what the registry does not hold. Table UNLISTED (Unlisted.Name) of the indexes
// in the data folder no entry names, with UnlistedCollCount; and, when the start-up check found
// the settings file damaged, SettingsDamage (the problems), SettingsKept (where the damaged file
// was kept), SettingsRestored ("1" when the last good copy was put back) and SettingsGoodTime.
int32_t CmdUnlistedList(Call& call) {
  std::vector<std::string> names = call.c.UnlistedIndexes();
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(call.gd, "UNLISTED");
  t->literal = true;
  t->columns = {"Unlisted.Name"};
  for (const auto& name : names) t->rows.push_back({std::nullopt, name});
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(call.gd, *t, 0);
  tmpl::TabSymbAdd(call.gd, "UnlistedCollCount", std::to_string(names.size()), 0);
  if (const auto& damage = call.c.Damage()) {
    tmpl::TabSymbAdd(call.gd, "SettingsDamage", damage->problems, 0, true);
    tmpl::TabSymbAdd(call.gd, "SettingsKept", damage->kept, 0, true);
    tmpl::TabSymbAdd(call.gd, "SettingsRestored", damage->restored ? "1" : "0", 0);
    tmpl::TabSymbAdd(call.gd, "SettingsGoodTime", FormatTime(damage->good_time), 0);
  }
  return 0;
}

// #schedulecoll(name): the collection's update runs as soon as the schedule can take it (the
// page's "update now": the update runs on the monitoring thread, not in the page).
int32_t CmdScheduleColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  if (call.c.FindRegistryIndex(*name) > call.c.CollectionCount()) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 1;
  }
  call.c.ScheduleNow(*name);
  return 0;
}

// #emptiedcoll(name): the user confirms that the collection's document folder really changed
// (it was emptied, or it is on another disk now) where the update found it looking unmounted:
// the update runs at once and takes the folder as it is, deleting the documents of files gone.
int32_t CmdEmptiedColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  if (!call.c.AcceptAreaChange(*name)) {
    ReportError(call, Format("\nError -- collection %s is not opened\n", *name));
    return 1;
  }
  return 0;
}

// #rebuildcoll(name): a fresh index of the folder collection is made beside the old one (a
// damaged one) by its next update, and takes the old one's place when it is done.
int32_t CmdRebuildColl(Call& call) {
  auto name = NameArg(call);
  if (!name) return 1;
  if (!call.c.RequestRebuild(*name)) {
    ReportError(
        call,
        Format("\nError -- collection %s is no folder collection that can be rebuilt\n", *name));
    return 1;
  }
  return 0;
}

// #external(LIBRARY, FUNCTION, ARG...): a function of a module in the program folder.
int32_t CmdExternal(Call& call) { return CallModuleFunction(call.c, call.gd, call.line); }

// The function of a row: the command |F| with the line's arguments.
template <int32_t (*F)(Call&)>
int32_t Run(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  Call call{gd, line, *g_collections, ServerCommandArgs(line)};
  return F(call);
}

}  // namespace

std::string AbsPath(std::string_view value, std::string_view home) {
  if (value.empty()) return std::string(home);
  if (value[0] == '/' || value[0] == '\\' || (value.size() > 1 && value[1] == ':')) {
    return std::string(value);
  }
  std::string base(home);
  bool removed = false;
  while (value.size() >= 2 && value.substr(0, 2) == ".." &&
         (value.size() == 2 || value[2] == '/' || value[2] == '\\')) {
    // Drop the last folder of the base, keeping the separator before it.
    size_t end = base.size();
    if (end > 1 && (base[end - 1] == '/' || base[end - 1] == '\\')) --end;
    size_t cut = base.find_last_of("/\\", end - 1);
    if (cut != std::string::npos) base.resize(cut + 1);
    value.remove_prefix(value.size() == 2 ? 2 : 3);
    removed = true;
  }
  if (value.size() >= 2 && value[0] == '.' && (value[1] == '/' || value[1] == '\\')) {
    value.remove_prefix(1);
    removed = true;
  }
  if (removed && !base.empty() && (base.back() == '/' || base.back() == '\\') && !value.empty() &&
      (value[0] == '/' || value[0] == '\\')) {
    value.remove_prefix(1);
  }
  if (!removed && !value.empty()) base += '/';
  return base + std::string(value);
}

void InstallServerCommands(tmpl::GlobalData* master, Collections* collections) {
  g_collections = collections;
  // A command that takes arguments and gets none fails with a syntax error: result 1, or -1 for
  // the two whose other results are counts. #external decides by its arguments itself whether it
  // changes state.
  // Name, function, returns a value, changes state, syntax-error result.
  RegisterServerCommands({
      {"#external", Run<CmdExternal>, true, false, {}},
      {"#opencoll", Run<CmdOpenColl>, true, true, 1},
      {"#reopencoll", Run<CmdReopenColl>, true, true, 1},
      {"#closecoll", Run<CmdCloseColl>, true, true, 1},
      {"#createcoll", Run<CmdCreateColl>, true, true, 1},
      {"#deletecoll", Run<CmdDeleteColl>, true, true, 1},
      {"#countdocs", Run<CmdCountDocs>, true, false, -1},
      {"#updatecoll", Run<CmdUpdateColl>, true, true, 1},
      {"#getprogress", Run<CmdGetProgress>, true, false, -1},
      {"#printerrors", Run<CmdPrintErrors>, false, false, {}},
      {"#clearerrors", Run<CmdClearErrors>, false, true, {}},
      {"#getbadkeys", Run<CmdGetBadKeys>, false, false, 0},
      {"#explainfile", Run<CmdExplainFile>, true, false, 1},
      {"#initindex", Run<CmdInitIndex>, false, true, 0},
      {"#abspath", Run<CmdAbsPath>, false, false, 0},
      {"#sleep", Run<CmdSleep>, false, false, {}},
      {"#colllist", Run<CmdCollList>, false, false, {}},
      {"#closedlist", Run<CmdClosedList>, false, false, {}},
      {"#unlistedlist", Run<CmdUnlistedList>, false, false, {}},
      {"#schedulecoll", Run<CmdScheduleColl>, true, true, 1},
      {"#emptiedcoll", Run<CmdEmptiedColl>, true, true, 1},
      {"#rebuildcoll", Run<CmdRebuildColl>, true, true, 1},
  });
  InstallServerCommandDispatcher(master);
}

}  // namespace zr

extern "C" int32_t ZrHostScheduleUpdate(const char* name) {
  zr::Collections* c = zr::g_collections;
  if (c == nullptr || name == nullptr || c->FindRegistryIndex(name) > c->CollectionCount()) {
    return -1;
  }
  c->ScheduleNow(name);
  return 0;
}
