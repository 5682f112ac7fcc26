// SPDX-License-Identifier: GPL-3.0-or-later
// Directory feeder: keeps a collection in step with a folder tree without the engine walking the
// disk. A run (DirFeed) walks the root folders of a FolderInfoRec, compares each folder's files
// with the folder's history list (a small text file in the history folder, format described in
// history.cc), and reports new and changed files (as field lists) and vanished files (by key)
// through a callback table. The caller batches them and commits when the feeder asks; it then names
// the keys that failed, and the feeder records the outcome in the history lists, so that failed and
// uncommitted files are offered again by a later run.
//
// Ownership: the FolderInfoRec and its lists belong to the caller. Field lists and keys passed to
// callbacks belong to the feeder and are valid only during the call. Key lists returned by
// UpdateDo and DeleteDo are taken over by the feeder, which frees them (DirFeedKeyListFree).
//
// Threads: a run has no shared state; all callbacks run on the thread that called DirFeed, from
// inside it. Two runs may go on at once, but never two over the same history folder.
#ifndef DIRFEED_DIRFEED_H_
#define DIRFEED_DIRFEED_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zrplatform/fsenv.h"
#include "zrplatform/mounts.h"

namespace zr {

// ---------------------------------------------------------------------------------------------
// Input record and callbacks
// ---------------------------------------------------------------------------------------------

// The run's input, filled by the caller. String lists end with a null pointer.
struct FolderInfoRec {
  const char* const* FolderList = nullptr;  // root folders to walk; required
  const char* const* FileList = nullptr;    // file-name wildcard patterns ("*.txt"); required
  int WalkSubfolders = 0;                   // descend into subfolders
  int ForwardSlashes = 0;                   // DIRPATH and FILEPATH use "/" (paths already do here)
  int CountOnly = 0;                        // write no history list
  int32_t RetryPolicy = 0;  // failed files: 0 never retried unless changed, -1 retried at the
                            // next run, other values retried on another day
  int FlushPerFolder = 0;   // commit after every folder instead of keeping folders pending
  int IncludeHidden = 0;    // walk hidden files and folders (names starting with ".") too
  const char* HistoryFolder = nullptr;      // folder holding the history lists; required, not empty
  int64_t ReferenceTime = 0;                // time of DATE fields, seconds since 1970; 0: run start
  const char* const* FieldTable = nullptr;  // field name and pattern pairs (see ParseFieldTable)
  void* UserData = nullptr;                 // the caller's own; never touched by the feeder
  int GuardRoots = 0;                       // kGuardOff, kGuardCheck or kGuardAccept (below)
};

// What a run does with a root that looks unmounted (CheckRoot): an unmounted disk leaves its
// mount point an empty folder, and walking it would take every document of the disk for deleted.
// With kGuardCheck such a root is not walked (ErrMessage "ERR_ROOTDEV" or "ERR_ROOTEMPTY", level
// 1) and keeps its history lists; kGuardAccept walks it as it is (the user confirmed that the
// folder really changed). Both record the root's device in the history folder after a walk, in
// "<history name of the root without .lst>.dev" (one line "device N"); a root without that file
// (history written by a run without a guard) has no device to compare.
inline constexpr int kGuardOff = 0;
inline constexpr int kGuardCheck = 1;
inline constexpr int kGuardAccept = 2;

// CheckRoot's findings.
inline constexpr int kRootUsable = 0;
inline constexpr int kRootMissing = 1;      // no folder that can be walked
inline constexpr int kRootOtherDevice = 2;  // on another device than at the last guarded walk
inline constexpr int kRootEmptied = 3;      // holds nothing at all, but its history holds files

// Hand-over codes returned by AddToBulkUpdate, AddToTextUpdate and AddToDelete.
inline constexpr int kHandOverTaken = 0;      // taken into the batch
inline constexpr int kHandOverCommitNow = 1;  // taken; commit the batch now
inline constexpr int kHandOverFull = 2;       // not taken, batch full: commit, then offer again
inline constexpr int kHandOverRefused = 3;    // refused (as any other value): the file failed

// Places reported to IntrptRequest.
inline constexpr int kPlaceHandOver = 4;   // before each hand-over
inline constexpr int kPlaceCommit = 5;     // before each UpdateDo or DeleteDo
inline constexpr int kPlaceSubfolder = 6;  // before descending (only when UpdateCfg is supplied)

// Run states, as IntrptRequest answers them and DirFeed returns them.
inline constexpr int kRunGoing = 0;    // also "completed" as a result of DirFeed
inline constexpr int kRunStopped = 1;  // no further hand-overs; commits still happen
inline constexpr int kRunAborted = 2;  // no further hand-overs and no commits

// Answers of UpdateCfg, asked before the run descends into a subfolder.
inline constexpr int kSubfolderWalk = 0;
// Leaves the subfolder out: nothing below it is offered, and its history lists stay as they are
// (its files are not gone). Any other answer walks it.
inline constexpr int kSubfolderLeaveOut = 1;

// Callback signatures. `fields` alternates field name and value and ends with a null pointer.
// Key lists are malloc'ed arrays of malloc'ed strings ending with a null pointer (null: nothing
// failed; an entry starting with "*": everything failed).
using AddToBulkUpdateFn = int (*)(FolderInfoRec* rec, const char* const* fields);
using AddToTextUpdateFn = int (*)(FolderInfoRec* rec, const char* const* fields, const char* text);
using UpdateDoFn = char** (*)(FolderInfoRec* rec);
using AddToDeleteFn = int (*)(FolderInfoRec* rec, const char* key);
using DeleteDoFn = char** (*)(FolderInfoRec* rec);
using UpdateCfgFn = int (*)(FolderInfoRec* rec, const char* subfolder);
using ErrMessageFn = int (*)(FolderInfoRec* rec, int level, const char* code);
using IntrptRequestFn = int (*)(FolderInfoRec* rec, int place);
// Called for each file of a walked folder that the run does not offer: `rule` is "" when its
// history says it is unchanged (or a failure of it waits for another day; `path` is then its
// document key), else why the walk leaves it out, by the names of FileExplanation::rule
// ("hidden", "line break", "symlink" for a link out of the area, "not a file", "reserved name",
// "extension", "pattern"; `path` is then the folder and name). A folder that exists but cannot
// be listed is noted as "not listed" (`path` the folder, with "/"): its files are neither
// offered nor gone. The answer is ignored.
using FileNoteFn = int (*)(FolderInfoRec* rec, const char* path, const char* rule);

// A file or folder the run leaves out although the patterns take it: its name holds a line
// break (a history list, a batch and a rejected-key list are line-based), or it is a folder
// that cannot be listed (`why` gives the system's reason). `path` is the full path, a folder's
// ending in "/". The answer is ignored.
using SkippedFn = int (*)(FolderInfoRec* rec, const char* path, const char* why);

// The callback table DIRFEED_CALLBACKS: the first item's name is the tag "DIRFEED_CALLBACKS" (its
// proc is ignored), then one item per callback, named "AddToBulkUpdate", "AddToTextUpdate",
// "UpdateDo", "AddToDelete", "DeleteDo", "UpdateCfg", "ErrMessage", "IntrptRequest", "FileNote" or
// "Skipped" (compared without regard to case) with a function of the matching type above; an item
// whose name is null ends the table. Any callback may be left out; an unknown name or a wrong tag
// fails the run.
using DirFeedProc = void (*)();
struct DirFeedCallbackItem {
  const char* name;
  DirFeedProc proc;
};
inline constexpr char kDirFeedCallbacksTag[] = "DIRFEED_CALLBACKS";

// Stores a typed callback in a table item; the feeder turns it back by the item's name.
template <typename Fn>
DirFeedCallbackItem DirFeedCallback(const char* name, Fn fn) {
  return DirFeedCallbackItem{name, reinterpret_cast<DirFeedProc>(fn)};
}

// Makes a key list for UpdateDo/DeleteDo (null when `keys` is empty or memory runs out).
char** DirFeedKeyListNew(const std::vector<std::string>& keys);
// Frees a key list (null is fine).
void DirFeedKeyListFree(char** list);

// ---------------------------------------------------------------------------------------------
// File-system seam
// ---------------------------------------------------------------------------------------------

// The seam lives in platform/ (zrplatform/fsenv.h), where the other components' fault-injection
// tests reach it too; a run asks everything of the system through it.
using DirFeedEnv = FsEnv;

// The live system: POSIX listing, /proc mounts, local time.
DirFeedEnv SystemDirFeedEnv();

// ---------------------------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------------------------

// Runs one feed. Returns 0 when the run completed, 1 when it was stopped, 2 when it was aborted
// (through IntrptRequest), -1 when the input is incomplete (FolderList, FileList or HistoryFolder
// missing, HistoryFolder empty) or the callback table is wrong; nothing is done then. History
// lists that cannot be read or written are reported through ErrMessage ("ERR_RDHIST",
// "ERR_WRHIST", level 1; while ErrMessage runs for "ERR_WRHIST", errno holds the cause) and the
// run goes on. When memory runs out, ErrMessage gets level -1 and
// "ERR_ALLOC" and the process ends with exit code 1.
[[nodiscard]] int DirFeed(FolderInfoRec* rec, const DirFeedCallbackItem* callbacks);
[[nodiscard]] int DirFeedWithEnv(FolderInfoRec* rec, const DirFeedCallbackItem* callbacks,
                                 const DirFeedEnv& env);

// ---------------------------------------------------------------------------------------------
// Field patterns, root information and history names (also used by the run)
// ---------------------------------------------------------------------------------------------

enum FieldKind : int {
  kFieldConstant = 1,
  kFieldDirPath = 2,
  kFieldFileName = 3,
  kFieldFilePath = 4,
  kFieldFileDate = 5,
  kFieldFileSize = 6,
  kFieldPattern = 7,
  kFieldDirName = 8,
  kFieldFileExt = 9,
  kFieldFileUsr = 10,
  kFieldLabel = 11,
  kFieldDrvType = 12,
  kFieldDate = 13,
};

// One parsed field pattern.
struct FieldPattern {
  std::string name;                 // the field name, unchanged
  int kind = kFieldConstant;        // FieldKind
  std::optional<std::string> text;  // CONSTANT/PATTERN argument; FILEDATE/DATE format if given
  int64_t number = 0;               // CONSTANT/PATTERN: length of text; DIRNAME: level count
};

// The document fields of a file as the server's indexing job and zrcoll add hand them to the
// engine (a FieldTable): VdkVgwKey, the file's path, is the key; Date (local time) and FileSize
// are what a later add compares with the file to see whether it changed.
extern const char* const kDocumentFieldTable[];

// Parses a null-terminated list of name, pattern pairs (a trailing name without a pattern is
// ignored). A pattern is a keyword (CONSTANT, DIRPATH, FILENAME, FILEPATH, FILEDATE, FILESIZE,
// PATTERN, DIRNAME, FILEEXT, FILEUSR, LABEL, DRVTYPE, DATE; any case) ended by white space or
// "-", then an optional argument (surrounding double quotes removed). Unknown keywords become a
// CONSTANT with empty text. A null table gives an empty list.
std::vector<FieldPattern> ParseFieldTable(const char* const* table);

// Copies `format`, replacing ${yyyy} ${yy} ${q} ${mm} ${mon} ${dd} ${hh} ${mi} ${ss} (letter case
// significant) with parts of `time` in local time (0: now; before 1970: now), and ${name} with the
// value of the first pair of `tokens` (name, value, name, value...) whose name matches without
// regard to case. Anything else is copied unchanged. `now` is the current time to use.
std::string FormatTokens(int64_t time, std::span<const std::string> tokens, std::string_view format,
                         int64_t now);

// What a run knows about the root folder it walks.
struct RootInfo {
  std::string root;  // the root folder path, ending with "/"
  int drive_type = kDriveUnknown;
  bool accessible = false;     // an existing folder that can be walked
  std::string label;           // volume label (at most 99 bytes), or empty
  std::string mount_relative;  // the root's path below its mount point, "/" first and last
};

// Gathers the root information of `root` (which ends with "/"); returns whether the walk is
// allowed (false for a hidden root folder unless `include_hidden`).
bool ReadRootInfo(std::string_view root, bool include_hidden, const DirFeedEnv& env,
                  RootInfo* info);

// Checks root folder |root| (ending with "/") of |rec| against rec's HistoryFolder, as a run with
// kGuardCheck does before it walks the root: one of the kRoot values above. Reads, never writes.
int CheckRoot(const FolderInfoRec& rec, std::string_view root, const DirFeedEnv& env);

// One file, as the run tracks it (lists are kept sorted by name in byte order).
struct FeedEntry {
  std::string name;  // file name; an emptied name removes the entry
  int64_t mtime = 0;
  int64_t size = 0;
  int32_t retry = 0;  // 0 none; -1 retry at the next run; 1..31 day of month of a failure
  std::optional<std::string> reserved;
  std::string key;  // document key
  bool delete_failed = false;
  bool insert_failed = false;
  bool delete_pending = false;
  bool insert_pending = false;
  bool default_key = false;  // the key is folder path + name and is not written to the history
  bool held = false;         // an interrupt prevented its hand-over: written as pending
};

// Builds the field list of one file in table order (alternating name and value) and settles the
// entry's key: the value of a field named VdkVgwKey (any case), or else the default key (folder +
// name), appended as the pair "VdkVgwKey", key. `folder` ends with "/".
std::vector<std::string> BuildFields(const RootInfo& root, int64_t reference_time, int64_t now,
                                     std::string_view folder, FeedEntry* entry,
                                     const std::vector<FieldPattern>& patterns,
                                     bool forward_slashes);

// The file name (without the history folder) of a folder's history list: the folder path, or
// for a labelled removable or optical root "[LABEL]" and the path below the mount point, with
// every "/", "\" and ":" turned into "^", then ".lst". A name longer than 255 bytes keeps its tail
// behind "~" + 16 hex digits of a hash of the whole name + "~".
std::string HistoryFileName(const RootInfo& root, std::string_view folder);
// The same name before shortening, without ".lst" (the base of the vanished-folder pattern).
std::string HistoryPart(const RootInfo& root, std::string_view folder);

// ---------------------------------------------------------------------------------------------
// One file explained
// ---------------------------------------------------------------------------------------------

// What a run over a FolderInfoRec does with one file, by the walk's own rules, and what the
// history list of its folder remembers of it. `rule` is "" when a run walks the file, else why
// it leaves the file out: "outside the area" (below no root folder), "area missing" (the root is
// no folder), "subfolder" (in a subfolder, WalkSubfolders 0), "missing" (a folder on the way or
// the file does not exist), "symlink" (a folder on the way is a symbolic link: never followed),
// "hidden" (a name starting with "." on the way, or a hidden root, IncludeHidden 0), "line
// break" (in a name), "not a file" (a folder, a link to one, a special file), "reserved name"
// (dirfeed.cfg), "extension" (no FileList pattern matches and all are "*.ext") or "pattern" (no
// pattern matches). `detail` says the same for people.
struct FileExplanation {
  std::string rule;
  std::string detail;
  std::string root;         // the root folder holding the path ("/" at the end), "" when none
  bool in_history = false;  // the history list of the file's folder holds the file
  FeedEntry history;        // that entry (retry: -1 or the day of a failure; see history.cc)
  bool changed = false;     // its time or size differ from the history: the next run offers it
};

// Explains the absolute path against rec's FolderList, FileList, WalkSubfolders, IncludeHidden
// and (when given) HistoryFolder. Reads folders, never writes.
FileExplanation ExplainFile(const FolderInfoRec& rec, std::string_view path, const DirFeedEnv& env);

// Whole-name wildcard match: "?" one byte, "*" any run; other bytes compared exactly or, with
// `fold_case`, without regard to ASCII letter case.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool fold_case);

}  // namespace zr

#endif  // DIRFEED_DIRFEED_H_
