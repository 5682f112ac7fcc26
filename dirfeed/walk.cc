// SPDX-License-Identifier: GPL-3.0-or-later
// The directory feeder's run: the walk of a root's folders, compared with their history lists,
// the commits of what changed, and the public functions of dirfeed.h.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "zrplatform/ascii.h"

#include "feed_internal.h"

namespace zr {

using namespace feed;

namespace {

// Length of the longest prefix of `text` of at most `limit` bytes that does not split a UTF-8
// character.
size_t Utf8Prefix(std::string_view text, size_t limit) {
  // Returning early for text that fits also keeps text[n] in bounds below, since n then starts
  // below the size.
  if (text.size() <= limit) return text.size();
  // Backs up while the first byte left out is a UTF-8 continuation byte (10xxxxxx). For the bytes
  // 61 C3 A9 and a limit of 2, text[2] is A9, so n drops to 1; text[1] is the lead byte C3, and
  // the result is 1.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Why the walk leaves a listed file out (see FileExplanation), or null when it keeps it.
const char* SkipRule(const FsEntry& file, bool include_hidden,
                     const std::vector<std::string>& patterns) {
  // The order of the tests decides which reason is reported: a folder named ".git" yields "not a
  // file", not "hidden".
  if (file.kind != kFsFile) return "not a file";
  if (file.name == "dirfeed.cfg") return "reserved name";
  if (!include_hidden && file.name[0] == '.') return "hidden";
  // One matching pattern is enough, and the comparison ignores ASCII case. An empty pattern list
  // matches no file.
  for (const std::string& pattern : patterns) {
    if (WildcardMatch(pattern, file.name, true)) return nullptr;
  }
  // Picks the wording of the refusal. "*.txt" counts as a plain extension, while "*.t?t", "*" and
  // "*." do not. One pattern of another form makes the reason "pattern".
  bool extensions_only = std::all_of(patterns.begin(), patterns.end(), [](const std::string& p) {
    return p.size() > 2 && p.compare(0, 2, "*.") == 0 &&
           p.find_first_of("*?", 2) == std::string::npos;
  });
  return extensions_only ? "extension" : "pattern";
}

// The set of keys a commit reported as failed.
class FailedKeys {
 public:
  // Takes over a key list (null: nothing failed) and frees it.
  explicit FailedKeys(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p != nullptr; ++p) {
      // A key that starts with "*" stands for the whole batch: Has then answers true for whatever
      // key is asked.
      if ((*p)[0] == '*') all_ = true;
      keys_.insert(*p);
    }
    // The keys were copied into the set above, so the list can go. The caller must not touch it
    // afterwards.
    DirFeedKeyListFree(list);
  }
  // CommitAll starts from this value, so without a commit callback the entries that wait for that
  // commit count as failed.
  static FailedKeys All() {
    FailedKeys keys(nullptr);
    keys.all_ = true;
    return keys;
  }
  bool Has(const std::string& key) const { return all_ || keys_.count(key) != 0; }

 private:
  bool all_ = false;
  std::unordered_set<std::string> keys_;
};

// Writes an entry's time and retry mark as the history records them.
void ChooseTimeAndMark(const FeedEntry& e, int32_t policy, int64_t* time, int32_t* mark) {
  // How the history remembers work still owed. Time 0 differs from a real modification time, so
  // ProcessFolder sees a change at the next run, and mark -1 is not the stamp of a day on which
  // the entry failed. After a failure the policy decides: 0 records the real time, so an insert is
  // not repeated until the file changes; -1 offers it again at the next run; other values keep the
  // day mark, which holds the entry back for the rest of that day.
  if (e.delete_pending || e.insert_pending || e.held) {
    *time = 0;
    *mark = -1;
  } else if (!e.delete_failed && !e.insert_failed) {
    *mark = e.retry;
    *time = e.retry != 0 ? 0 : e.mtime;
  } else if (policy == 0) {
    *time = e.mtime;
    *mark = 0;
  } else if (policy == -1) {
    *time = 0;
    *mark = -1;
  } else {
    *mark = e.retry;
    *time = e.retry != 0 ? 0 : e.mtime;
  }
}

// The caller's callbacks, null where the table did not name one. The code tests a pointer before
// calling it, except add_to_delete in OfferDelete, which relies on the test in HandOverDelete.
struct Callbacks {
  AddToBulkUpdateFn add_to_bulk_update = nullptr;
  AddToTextUpdateFn add_to_text_update = nullptr;
  UpdateDoFn update_do = nullptr;
  AddToDeleteFn add_to_delete = nullptr;
  DeleteDoFn delete_do = nullptr;
  UpdateCfgFn update_cfg = nullptr;
  ErrMessageFn err_message = nullptr;
  IntrptRequestFn intrpt_request = nullptr;
  FileNoteFn file_note = nullptr;
  SkippedFn skipped = nullptr;
};

// Fills `out` from a table whose first item carries the tag and whose last has a null name. Names
// are compared without ASCII case, and a name given twice keeps the later function.
bool ParseCallbacks(const DirFeedCallbackItem* table, Callbacks* out) {
  if (table == nullptr || table[0].name == nullptr ||
      !EqualsAsciiNoCase(table[0].name, kDirFeedCallbacksTag))
    return false;
  for (const DirFeedCallbackItem* item = table + 1; item->name != nullptr; ++item) {
    const std::string_view name = item->name;
    const DirFeedProc proc = item->proc;
    if (EqualsAsciiNoCase(name, "AddToBulkUpdate")) {
      // The table holds functions under one generic pointer type. The function must really have
      // the signature it is cast to here, because a call through another type is undefined
      // behaviour.
      out->add_to_bulk_update = reinterpret_cast<AddToBulkUpdateFn>(proc);
    } else if (EqualsAsciiNoCase(name, "AddToTextUpdate")) {
      out->add_to_text_update = reinterpret_cast<AddToTextUpdateFn>(proc);
    } else if (EqualsAsciiNoCase(name, "UpdateDo")) {
      out->update_do = reinterpret_cast<UpdateDoFn>(proc);
    } else if (EqualsAsciiNoCase(name, "AddToDelete")) {
      out->add_to_delete = reinterpret_cast<AddToDeleteFn>(proc);
    } else if (EqualsAsciiNoCase(name, "DeleteDo")) {
      out->delete_do = reinterpret_cast<DeleteDoFn>(proc);
    } else if (EqualsAsciiNoCase(name, "UpdateCfg")) {
      out->update_cfg = reinterpret_cast<UpdateCfgFn>(proc);
    } else if (EqualsAsciiNoCase(name, "ErrMessage")) {
      out->err_message = reinterpret_cast<ErrMessageFn>(proc);
    } else if (EqualsAsciiNoCase(name, "IntrptRequest")) {
      out->intrpt_request = reinterpret_cast<IntrptRequestFn>(proc);
    } else if (EqualsAsciiNoCase(name, "FileNote")) {
      out->file_note = reinterpret_cast<FileNoteFn>(proc);
    } else if (EqualsAsciiNoCase(name, "Skipped")) {
      out->skipped = reinterpret_cast<SkippedFn>(proc);
    } else {
      // An unknown name refuses the whole table. `out` may be partly filled by then, so a caller
      // must drop it when the answer is false.
      return false;
    }
  }
  return true;
}

// A changed folder whose entries wait for a commit.
struct PendingSlot {
  bool used = false;
  // The folder's full list, unchanged entries included, because a history list is rewritten as a
  // whole.
  std::vector<FeedEntry> entries;
  std::string history_path;
  std::string folder;
};

// The folder being processed: its result list so far and the rest of its old history, which a
// commit in the middle of the merge writes back unchanged.
struct CurrentFolder {
  // These pointers borrow locals and arguments of ProcessFolder, so they hold only while it runs;
  // it resets the struct before it returns.
  const std::string* folder = nullptr;
  const std::string* history_path = nullptr;
  std::vector<FeedEntry>* result = nullptr;
  const std::vector<FeedEntry>* old = nullptr;
  // Index of the first old entry not yet merged. Entries before it are already represented in
  // `result`.
  size_t old_pos = 0;
};

// The folder a root resolves to (links on the way followed), with its trailing "/".
std::string RealFolder(const std::string& root) {
  char* real = realpath(root.c_str(), nullptr);
  // A root that cannot be resolved is used as given.
  if (real == nullptr) return root;
  std::string folder = real;
  // realpath allocates its result with malloc when the buffer argument is null, so it is released
  // with free.
  free(real);
  if (folder.back() != '/') folder += '/';
  return folder;
}

// Whether a link found in the area leads out of it (to a file anywhere on the system).
bool LeavesArea(const FsEntry& file, const std::string& real_root) {
  // The "/" at the end of real_root matters in this prefix test: with "/data/docs/", a link to
  // "/data/docs2/x" counts as leaving the area. An entry with an empty link_target does not leave
  // it.
  return !file.link_target.empty() && file.link_target.compare(0, real_root.size(), real_root) != 0;
}

// One run over the roots of a record. Execute takes the roots in turn; Walk lists a folder and
// builds its entries; ProcessFolder merges them with the old history and offers the differences to
// the callbacks; CommitAll settles what was offered and writes the lists. Lists waiting for a
// commit sit in slots_, the one being merged in current_. The root_, real_root_, visited_ and
// untouched_ members belong to the root at hand.
class Run {
 public:
  // The record and the environment are borrowed, not copied, so both must outlive the object.
  Run(FolderInfoRec* rec, const Callbacks& callbacks, const DirFeedEnv& env)
      : rec_(rec), cb_(callbacks), env_(env) {}

  int Execute();

 private:
  enum class Commit { kInsert, kDelete };
  // kCode means the offer was made or had no way to be made, and `code` is set; kInterrupted means
  // the callback was not asked and `code` is untouched.
  enum class Offer { kCode, kInterrupted };

  int Interrupt(int place);
  void Error(int level, const char* code);
  // "ERR_WRHIST" with errno set to |err|, the cause, while ErrMessage runs.
  void HistoryWriteError(int err) {
    errno = err;
    Error(1, "ERR_WRHIST");
  }
  // An empty rule reports a listed file that the merge kept without handing it over.
  void Note(const std::string& path, const char* rule) {
    if (cb_.file_note != nullptr) cb_.file_note(rec_, path.c_str(), rule);
  }
  void Skipped(const std::string& path, const std::string& why);
  void Walk(const std::string& folder);
  void ProcessFolder(const std::string& folder, const std::string& history_path,
                     std::vector<FeedEntry>* files, bool vanished);
  const char* LeaveOutRule(const FsEntry& file) const;
  std::vector<FeedEntry> ReadHistory(const std::string& history_path, const std::string& folder);
  void HandOverInsert(size_t index);
  void HandOverDelete(size_t index);
  Offer OfferInsert(size_t index, const std::vector<std::string>& fields, int* code);
  Offer OfferDelete(size_t index, int* code);
  // `pending` selects the entry flag that goes with `kind`, so one body serves both inserts and
  // deletes.
  template <typename Fail, typename OfferAgain>
  void SettleHandOver(size_t index, int code, Commit kind, bool FeedEntry::*pending, Fail fail,
                      OfferAgain offer);
  void CommitAll(Commit kind, bool with_current);
  void ApplyCommit(Commit kind, const FailedKeys& failed, std::vector<FeedEntry>* entries);
  bool WriteHistory(const std::string& folder, const std::string& history_path,
                    const std::vector<FeedEntry>& entries, const std::vector<FeedEntry>* rest,
                    size_t rest_pos);
  void Park(const std::string& folder, const std::string& history_path,
            std::vector<FeedEntry>* entries);
  void FindVanished();
  // Records the root's device after a guarded walk (kGuardCheck).
  void RecordDevice(uint64_t device);
  std::string HistoryPath(const std::string& file_name) const { return history_dir_ + file_name; }
  // Looks the entry up through current_, so it may be used only while a folder is being merged.
  FeedEntry& CurrentEntry(size_t index) { return (*current_.result)[index]; }

  FolderInfoRec* rec_;
  Callbacks cb_;
  const DirFeedEnv& env_;
  std::vector<FieldPattern> patterns_;
  std::vector<std::string> file_patterns_;
  RootInfo root_;
  std::string real_root_;  // root_ resolved, for links that must stay within it
  // Only Interrupt changes it, and it does not go back down during a run.
  int state_ = kRunGoing;
  // Stamp written as the retry mark of an entry that fails in this run. ProcessFolder does not
  // offer a changed or deleted entry again while its mark equals this stamp.
  int day_ = 1;
  int64_t now_ = 0;
  // Time used for date fields that do not depend on the file; now_ when the record gives 0.
  int64_t reference_time_ = 0;
  std::string history_dir_;  // ends with "/"
  // History file names, without the folder, of the folders dealt with under this root.
  // FindVanished treats other lists of the root as belonging to folders that are gone.
  std::vector<std::string> visited_;
  // Folders that UpdateCfg chose to leave out are entered here too.
  std::vector<std::string> untouched_;  // history parts of folders that could not be listed
  // Has a fixed size of kPendingSlots; Park forces a commit when no slot is free.
  std::vector<PendingSlot> slots_;
  CurrentFolder current_;
};

int Run::Interrupt(int place) {
  if (cb_.intrpt_request == nullptr) return 0;
  const int answer = cb_.intrpt_request(rec_, place);
  // Other answers count as "go on", so a callback may return any other value without ending the
  // run.
  if (answer == kRunStopped || answer == kRunAborted) {
    // Taking the maximum keeps an abort in force even if a later question is answered with a mere
    // stop.
    state_ = std::max(state_, answer);
    return answer;
  }
  return 0;
}

void Run::Error(int level, const char* code) {
  if (cb_.err_message != nullptr) cb_.err_message(rec_, level, code);
}

// The device file of a root (see kGuardCheck) and its contents.
std::string DeviceFileName(const RootInfo& root) {
  // Replaces the four characters ".lst": the root "/data/" gives "^data^.lst" and so "^data^.dev".
  // With that ending the file is not taken for a history list by the searches for "*.lst".
  std::string name = HistoryFileName(root, root.root);
  return name.substr(0, name.size() - 4) + ".dev";
}
std::string DeviceLine(uint64_t device) { return "device " + std::to_string(device) + "\n"; }

// Whether a history list of |history_dir| is of a folder at or below the root: it held files at
// the last run (a list is removed when its folder holds none).
bool HistoryHoldsRoot(const std::string& history_dir, const RootInfo& root, const DirFeedEnv& env) {
  // For the root "/data/" this is "^data^*.lst", which covers the root's own list and those of the
  // folders below it.
  const std::string pattern = HistoryPart(root, root.root) + "*.lst";
  std::vector<FsEntry> listing;
  if (env.list_folder(history_dir, &listing) != 0) return false;
  for (const FsEntry& item : listing) {
    if (item.kind != kFsFile || !item.name.ends_with(".lst")) continue;
    if (WildcardMatch(pattern, item.name, false)) return true;
    // A shortened name starts with a hash, so the pattern cannot recognise it; its full name has
    // to come from the contents.
    if (!IsShortenedName(item.name)) continue;
    // A shortened name tells its folder on its second line.
    std::string contents;
    (void)env.read_file(history_dir + item.name, &contents);
    // Needs a first line and a ";" right after its line break. The checks on eol1 come first so
    // that contents[eol1 + 1] is not read past the end.
    const size_t eol1 = contents.find('\n');
    if (eol1 == std::string::npos || eol1 + 1 >= contents.size() || contents[eol1 + 1] != ';') {
      continue;
    }
    // Skips the line break and the ";", which leaves the full name that WriteHistory puts there
    // for shortened files.
    std::string_view second = std::string_view(contents).substr(eol1 + 2);
    if (WildcardMatch(pattern, second.substr(0, second.find('\n')), false)) return true;
  }
  return false;
}

// CheckRoot on a root whose information is read; |*device| gets the root's device.
int CheckRootInfo(const RootInfo& root, const std::string& history_dir, const DirFeedEnv& env,
                  uint64_t* device) {
  FsEntry st;
  // `device` is set only past this point; on kRootMissing it keeps the caller's value.
  if (!root.accessible || env.stat_path(root.root, &st) != 0) return kRootMissing;
  *device = st.device;
  std::string recorded;
  // Only a readable record with the expected prefix can contradict the device, so a root without
  // one, as at its first run, passes.
  if (env.read_file(history_dir + DeviceFileName(root), &recorded) == 0 &&
      recorded.starts_with("device ") && recorded != DeviceLine(st.device)) {
    return kRootOtherDevice;
  }
  std::vector<FsEntry> listing;
  // An empty root is suspicious only when the history knows files in it, as when a disk is not
  // mounted and just its mount point is left. A new, empty folder passes as usable.
  if (env.list_folder(root.root, &listing) == 0 && listing.empty() &&
      HistoryHoldsRoot(history_dir, root, env)) {
    return kRootEmptied;
  }
  return kRootUsable;
}

void Run::Skipped(const std::string& path, const std::string& why) {
  if (cb_.skipped != nullptr) cb_.skipped(rec_, path.c_str(), why.c_str());
}

// Runs the roots one after the other and returns the final state. It relies on DirFeedWithEnv
// having checked that both lists are present and that the history folder's name is not empty.
int Run::Execute() {
  now_ = env_.now();
  day_ = env_.day_stamp();
  reference_time_ = rec_->ReferenceTime != 0 ? rec_->ReferenceTime : now_;
  patterns_ = ParseFieldTable(rec_->FieldTable);
  for (const char* const* p = rec_->FileList; *p != nullptr; ++p) file_patterns_.push_back(*p);
  history_dir_ = rec_->HistoryFolder;
  if (history_dir_.back() != '/') history_dir_ += '/';
  slots_.resize(kPendingSlots);

  for (const char* const* p = rec_->FolderList; *p != nullptr; ++p) {
    std::string root = *p;
    // Starts afresh so that nothing of the previous root remains if this one is skipped.
    root_ = RootInfo();
    // An empty root names no folder; "/" in its place would walk the whole system.
    if (!root.empty()) {
      if (root.back() != '/') root += '/';
      real_root_ = RealFolder(root);
      // False means a hidden root that may not be walked. A root that is not accessible is passed
      // over as well, so its history stays and its files are not reported as deleted.
      if (ReadRootInfo(root, rec_->IncludeHidden != 0, env_, &root_) && root_.accessible) {
        uint64_t device = 0;
        // Unless guarding is off the check is made, but only kGuardCheck lets its answer stop the
        // walk.
        const int check = rec_->GuardRoots == kGuardOff
                              ? kRootUsable
                              : CheckRootInfo(root_, history_dir_, env_, &device);
        if (rec_->GuardRoots == kGuardCheck && check == kRootOtherDevice) {
          Error(1, "ERR_ROOTDEV");
        } else if (rec_->GuardRoots == kGuardCheck && check == kRootEmptied) {
          Error(1, "ERR_ROOTEMPTY");
        } else {
          Walk(root);
          // Runs only after a walk that was not cut short: otherwise folders not yet reached would
          // be missing from visited_ and look deleted.
          if (state_ == kRunGoing && !visited_.empty()) FindVanished();
          // The device is recorded after the walk, and not for a count-only run, which leaves the
          // history folder as it was. A root refused above does not get here, so its old record
          // stays and the next run refuses it again.
          if (rec_->GuardRoots != kGuardOff && check != kRootMissing && !rec_->CountOnly &&
              state_ != kRunAborted) {
            RecordDevice(device);
          }
        }
      }
    }
    visited_.clear();
    untouched_.clear();
    // Settles this root's parked folders before the next root begins, because WriteHistory builds
    // names through root_. After a stop these commits still run, since the entries were already
    // handed over. No folder is current here, hence false.
    if (state_ != kRunAborted) CommitAll(Commit::kDelete, false);
    if (state_ != kRunAborted) CommitAll(Commit::kInsert, false);
  }
  return state_;
}

// Names with line breaks cannot be recorded in a line-based history list; they are not walked,
// and the run tells of each (Skipped).
bool HasLineBreak(std::string_view name) {
  return name.find_first_of("\n\r") != std::string_view::npos;
}

const char* Run::LeaveOutRule(const FsEntry& file) const {
  // ExplainFile applies these tests in the same order; a change here must be made there too, or
  // its answer will differ from the walk.
  if (HasLineBreak(file.name)) return "line break";
  if (LeavesArea(file, real_root_)) return "symlink";
  return SkipRule(file, rec_->IncludeHidden != 0, file_patterns_);
}

// Handles one folder and then calls itself for its subfolders. `folder` must end with "/", because
// names are appended to it directly.
void Run::Walk(const std::string& folder) {
  std::vector<FsEntry> listing;
  const int err = env_.list_folder(folder, &listing);
  const std::string history_name = HistoryFileName(root_, folder);
  // ENOENT and ENOTDIR pass this test: the folder is gone, so the merge below runs without its
  // files and offers its old entries for deletion.
  if (err != 0 && err != ENOENT && err != ENOTDIR) {
    // A folder that exists but cannot be listed now (no permission, too many open files, an
    // I/O error) keeps its history lists and those below it: its files are not gone. Its files
    // are not indexed either, which the user must hear of.
    Note(folder, "not listed");
    Skipped(folder, std::string("the folder cannot be read: ") + std::strerror(err));
    // The two lists work together in FindVanished: visited_ protects this folder's own list,
    // untouched_ the lists of the folders below it.
    visited_.push_back(history_name);
    // The part ends with "^", so "^data^a^" covers what lies below "/data/a/" but not "/data/ab/".
    untouched_.push_back(HistoryPart(root_, folder));
    return;
  }
  std::vector<FeedEntry> files;
  for (const FsEntry& item : listing) {
    if (item.kind == kFsFolder) continue;  // walked below, or left out, as a subfolder
    if (const char* rule = LeaveOutRule(item)) {
      Note(folder + item.name, rule);
      // Told as skipped only when nothing but its name keeps the file out.
      if (HasLineBreak(item.name) && !LeavesArea(item, real_root_) &&
          SkipRule(item, rec_->IncludeHidden != 0, file_patterns_) == nullptr) {
        Skipped(folder + item.name, "its name holds a line break");
      }
      continue;
    }
    FeedEntry entry;
    entry.name = item.name;
    entry.mtime = item.mtime;
    entry.size = item.size;
    entry.key = folder + item.name;
    // The key starts as the path; BuildFields may replace it when the file is handed over.
    entry.default_key = true;
    files.push_back(std::move(entry));
  }
  ProcessFolder(folder, HistoryPath(history_name), &files, false);

  if (!rec_->WalkSubfolders) return;
  // Once the run has left state 0 nothing can change any more, unless UpdateCfg wants to hear
  // of every subfolder.
  if (state_ != kRunGoing && cb_.update_cfg == nullptr) return;
  std::vector<std::string> subfolders;
  for (FsEntry& item : listing) {
    if (item.kind != kFsFolder) continue;
    // A hidden subfolder enters neither visited_ nor untouched_. If it has history lists from an
    // earlier run, FindVanished offers their entries for deletion.
    if (!rec_->IncludeHidden && item.name[0] == '.') continue;
    if (HasLineBreak(item.name)) {
      Skipped(folder + item.name + "/", "its name holds a line break: its files are not walked");
      continue;
    }
    subfolders.push_back(std::move(item.name));
  }
  // Frees the listing before the recursion, so a deep tree does not keep the listings of all its
  // upper levels in memory.
  listing.clear();
  // Gives the subfolders a fixed order, whatever order the file system lists them in.
  std::sort(subfolders.begin(), subfolders.end());
  for (const std::string& name : subfolders) {
    const std::string path = folder + name + "/";
    if (cb_.update_cfg != nullptr) {
      if (state_ == kRunAborted) return;
      // Ends the loop at this level only. After a stop the callers' loops go on with their next
      // subfolder and ask again; after an abort the test above ends them too.
      if (Interrupt(kPlaceSubfolder) != 0) return;
      if (cb_.update_cfg(rec_, path.c_str()) == kSubfolderLeaveOut) {
        // The subfolder is not walked, but its lists must survive, so it is entered as if it could
        // not be listed.
        visited_.push_back(HistoryFileName(root_, path));
        untouched_.push_back(HistoryPart(root_, path));
        continue;
      }
    }
    Walk(path);
  }
}

std::vector<FeedEntry> Run::ReadHistory(const std::string& history_path,
                                        const std::string& folder) {
  std::string contents;
  const int err = env_.read_file(history_path, &contents);
  // No list yet means that nothing was recorded for the folder, and each of its files will count
  // as new.
  if (err == ENOENT) return {};
  if (err != 0) Error(1, "ERR_RDHIST");
  return ParseHistory(contents, folder);
}

// Merges the folder's files with its old history, both in order of name, and hands over what
// differs. A null `files` stands for a folder that is gone: its old entries then all take the
// delete branch.
void Run::ProcessFolder(const std::string& folder, const std::string& history_path,
                        std::vector<FeedEntry>* files, bool vanished) {
  // Records the name even when the run has stopped. A vanished folder is not added, because
  // FindVanished is searching the sorted visited_ at that moment.
  if (!vanished) visited_.push_back(history_path.substr(history_dir_.size()));
  // After a stop or an abort nothing is handed over and no history list changes.
  if (state_ != kRunGoing) return;
  const std::vector<FeedEntry> old = ReadHistory(history_path, folder);
  if (files != nullptr) {
    // The merge needs byte order by name on both sides. The old list was written in the order of
    // an earlier merge.
    std::sort(files->begin(), files->end(),
              [](const FeedEntry& a, const FeedEntry& b) { return a.name < b.name; });
  }
  std::vector<FeedEntry> empty;
  std::vector<FeedEntry>& fresh = files != nullptr ? *files : empty;

  std::vector<FeedEntry> result;
  // A merge step adds one entry and uses up at least one input, so this size suffices and the
  // vector does not move while entries are handed over.
  result.reserve(old.size() + fresh.size());
  // Must be set before the first hand-over, which can call for a commit that writes this folder's
  // list in mid-merge.
  current_ = CurrentFolder{&folder, &history_path, &result, &old, 0};
  bool changed = false;
  size_t i = 0, j = 0;
  // With old names a, c and fresh names b, c: a is smaller than b and goes to delete; b is smaller
  // than c and goes to insert; the two c are compared by time and size.
  while (state_ == kRunGoing && (i < old.size() || j < fresh.size())) {
    const int order = i < old.size() && j < fresh.size() ? old[i].name.compare(fresh[j].name)
                      : i < old.size()                   ? -1
                                                         : 1;
    if (order == 0) {
      const FeedEntry& before = old[i];
      FeedEntry entry = std::move(fresh[j]);
      // Carries over the mark of an earlier failure, which decides below whether the file may be
      // offered today.
      entry.retry = before.retry;
      // The history keeps the key the document was indexed under until a new hand-over.
      entry.key = before.key;
      entry.default_key = before.default_key;
      // The reserved values count only when both sides have one.
      const bool differs = entry.mtime != before.mtime || entry.size != before.size ||
                           (entry.reserved && before.reserved &&
                            !EqualsAsciiNoCase(*entry.reserved, *before.reserved));
      ++i;
      ++j;
      // Moved on before the hand-over: a commit made there writes this entry from `result` and
      // must not write it again from the rest of the old list.
      current_.old_pos = i;
      result.push_back(std::move(entry));
      // A file that already failed today is not offered again today.
      if (differs && result.back().retry != day_) {
        changed = true;
        HandOverInsert(result.size() - 1);
      } else {
        // The list is still rewritten when a changed file is held back; its nonzero mark makes
        // ChooseTimeAndMark record time 0, so the change is not forgotten.
        changed = changed || differs;
        Note(result.back().key, "");
      }
    } else if (order < 0) {
      result.push_back(old[i]);
      ++i;
      current_.old_pos = i;
      changed = true;
      // An entry whose delete failed today is not offered, but it stays in the list for a later
      // day.
      if (result.back().retry != day_) HandOverDelete(result.size() - 1);
    } else {
      result.push_back(std::move(fresh[j]));
      ++j;
      changed = true;
      HandOverInsert(result.size() - 1);
    }
  }
  // A merge cut short by an interrupt keeps the rest of the old list as it was.
  for (; i < old.size(); ++i) result.push_back(old[i]);
  // The old entries are now all in `result`, so a commit from here on has no rest to append.
  current_.old_pos = old.size();

  if (changed) {
    if (!rec_->FlushPerFolder && state_ != kRunStopped) {
      // The list is written before the commit, with waiting entries at time 0 and mark -1. If the
      // process ends before the commit, the next run offers them again. Only a list with waiting
      // entries needs a slot.
      if (WriteHistory(folder, history_path, result, nullptr, 0))
        Park(folder, history_path, &result);
    } else {
      // With FlushPerFolder, or after a stop, the folder is settled at once. Deletes go first, and
      // an abort during them leaves the inserts out.
      CommitAll(Commit::kDelete, true);
      if (state_ != kRunAborted) CommitAll(Commit::kInsert, true);
    }
  }
  // The pointers refer to locals that are about to end.
  current_ = CurrentFolder();
}

// Keeps the folder's list until the next commit. `entries` is the current folder's result, so the
// commits made here update it in place.
void Run::Park(const std::string& folder, const std::string& history_path,
               std::vector<FeedEntry>* entries) {
  auto free_slot = std::find_if(slots_.begin(), slots_.end(),
                                [](const PendingSlot& slot) { return !slot.used; });
  if (free_slot == slots_.end()) {
    // The folder at hand (the current one) takes part: its files are in the batches being
    // committed, so the failures reported now concern them too.
    CommitAll(Commit::kDelete, true);
    if (state_ != kRunAborted) CommitAll(Commit::kInsert, true);
    const bool pending = std::any_of(entries->begin(), entries->end(), [](const FeedEntry& e) {
      return !e.name.empty() && (e.insert_pending || e.delete_pending);
    });
    // The commits have settled this folder and written its list, so it needs no slot.
    if (!pending) return;
    free_slot = std::find_if(slots_.begin(), slots_.end(),
                             [](const PendingSlot& slot) { return !slot.used; });
    // Still full only after an abort, when every slot's list is already written as pending.
    if (free_slot == slots_.end()) free_slot = slots_.begin();
  }
  free_slot->used = true;
  // Takes the entries over; the caller's vector must not be relied on afterwards.
  free_slot->entries = std::move(*entries);
  free_slot->folder = folder;
  free_slot->history_path = history_path;
}

Run::Offer Run::OfferInsert(size_t index, const std::vector<std::string>& fields, int* code) {
  // Builds the null-terminated array for the callback. The pointers lead into `fields`, so they
  // are valid only as long as it is unchanged.
  std::vector<const char*> pointers;
  pointers.reserve(fields.size() + 1);
  for (const std::string& f : fields) pointers.push_back(f.c_str());
  pointers.push_back(nullptr);
  // The bulk callback takes precedence: with both set, the text callback is not used.
  if (cb_.add_to_bulk_update != nullptr) {
    if (Interrupt(kPlaceHandOver) != 0) return Offer::kInterrupted;
    *code = cb_.add_to_bulk_update(rec_, pointers.data());
    return Offer::kCode;
  }
  if (cb_.add_to_text_update != nullptr) {
    if (Interrupt(kPlaceHandOver) != 0) return Offer::kInterrupted;
    const FeedEntry& entry = CurrentEntry(index);
    std::string text;
    // Opens the file by folder and name, not by its key, which a field table may have set to
    // something else. If the read fails, an empty text is handed over.
    if (env_.read_file(*current_.folder + entry.name, &text) != 0) text.clear();
    // Cuts the text to the listed size, so a file that grew since the listing is handed over no
    // longer than the size the history records. A negative size counts as 0.
    if (text.size() > static_cast<size_t>(std::max<int64_t>(entry.size, 0)))
      text.resize(static_cast<size_t>(std::max<int64_t>(entry.size, 0)));
    *code = cb_.add_to_text_update(rec_, pointers.data(), text.c_str());
    return Offer::kCode;
  }
  *code = -1;  // no way to hand the file over: it fails
  return Offer::kCode;
}

void Run::HandOverInsert(size_t index) {
  if (state_ == kRunAborted) return;
  // BuildFields also sets the entry's key, which ApplyCommit later compares with the failed keys.
  // The fields are built once and serve a second offer too.
  const std::vector<std::string> fields =
      BuildFields(root_, reference_time_, now_, *current_.folder, &CurrentEntry(index), patterns_,
                  rec_->ForwardSlashes != 0);
  auto fail = [&] {
    CurrentEntry(index).retry = day_;
    CurrentEntry(index).insert_failed = true;
  };
  int code = 0;
  if (OfferInsert(index, fields, &code) == Offer::kInterrupted) {
    // Offered again at the next run: nothing is lost by the interrupt.
    CurrentEntry(index).held = true;
    return;
  }
  SettleHandOver(index, code, Commit::kInsert, &FeedEntry::insert_pending, fail,
                 [&](int* again) { return OfferInsert(index, fields, again); });
}

Run::Offer Run::OfferDelete(size_t index, int* code) {
  if (Interrupt(kPlaceHandOver) != 0) return Offer::kInterrupted;
  *code = cb_.add_to_delete(rec_, CurrentEntry(index).key.c_str());
  return Offer::kCode;
}

// Offers an old entry's key for deletion. The key comes from the history, so it is the one the
// document was handed over under.
void Run::HandOverDelete(size_t index) {
  auto fail = [&] {
    CurrentEntry(index).retry = day_;
    CurrentEntry(index).delete_failed = true;
  };
  // Without a delete callback the entry counts as failed and stays in the list. OfferDelete
  // depends on this test.
  if (cb_.add_to_delete == nullptr) {
    fail();
    return;
  }
  if (state_ == kRunAborted) return;
  int code = 0;
  if (OfferDelete(index, &code) == Offer::kInterrupted) {
    CurrentEntry(index).held = true;
    return;
  }
  SettleHandOver(index, code, Commit::kDelete, &FeedEntry::delete_pending, fail,
                 [&](int* again) { return OfferDelete(index, again); });
}

// Acts on the callback's answer to a hand-over: taken (or taken with a commit request) marks
// the entry pending; a full batch is committed and the entry offered once more; anything else
// is a failure. `offer` repeats the offer.
template <typename Fail, typename OfferAgain>
void Run::SettleHandOver(size_t index, int code, Commit kind, bool FeedEntry::*pending, Fail fail,
                         OfferAgain offer) {
  switch (code) {
    case kHandOverTaken:
      CurrentEntry(index).*pending = true;
      break;
    case kHandOverCommitNow:
      // The flag must be set before the commit, or ApplyCommit would pass over the entry that has
      // just been taken.
      CurrentEntry(index).*pending = true;
      CommitAll(kind, true);
      break;
    case kHandOverFull:
      // This entry is not in the batch yet, so its flag stays off during the commit. The commit
      // empties the batch to make room for it.
      CommitAll(kind, true);
      // The commit asks about interrupts too, so the run may have ended; the entry then waits for
      // the next run.
      if (state_ != kRunGoing) {
        CurrentEntry(index).held = true;
      } else if (offer(&code) == Offer::kInterrupted) {
        CurrentEntry(index).held = true;
      } else if (code == kHandOverTaken || code == kHandOverCommitNow) {
        // An answer of kHandOverCommitNow to the second offer does not cause another commit at
        // once; the entry waits for the next one. A second kHandOverFull falls to the failure
        // below.
        CurrentEntry(index).*pending = true;
      } else {
        fail();
      }
      break;
    default:
      fail();
      break;
  }
}

// Settles the entries that waited for this kind of commit and leaves the others alone. A success
// clears the retry mark, so the real time is recorded; a failure marks the entry with today's
// stamp.
void Run::ApplyCommit(Commit kind, const FailedKeys& failed, std::vector<FeedEntry>* entries) {
  for (FeedEntry& e : *entries) {
    // An empty name marks an entry whose delete was already committed.
    if (e.name.empty()) continue;
    if (kind == Commit::kInsert && e.insert_pending) {
      e.insert_pending = false;
      e.retry = 0;
      if (failed.Has(e.key)) {
        e.retry = day_;
        e.insert_failed = true;
      }
    } else if (kind == Commit::kDelete && e.delete_pending) {
      e.delete_pending = false;
      e.retry = 0;
      if (failed.Has(e.key)) {
        e.retry = day_;
        e.delete_failed = true;
      } else {
        e.name.clear();  // committed: the entry leaves the history list
      }
    }
  }
}

// Asks for one commit of the whole batch and spreads the result over the current folder and the
// parked ones, because the batch may hold entries of them all.
void Run::CommitAll(Commit kind, bool with_current) {
  if (state_ == kRunAborted) return;
  const bool insert = kind == Commit::kInsert;
  FailedKeys failed = FailedKeys::All();
  if (insert ? cb_.update_do != nullptr : cb_.delete_do != nullptr) {
    // Only an abort prevents the commit. After a stop it still goes ahead, so that what was handed
    // over is settled.
    if (Interrupt(kPlaceCommit) == kRunAborted) return;
    // FailedKeys takes the callback's list and frees it.
    failed = FailedKeys(insert ? cb_.update_do(rec_) : cb_.delete_do(rec_));
  }
  if (with_current && current_.result != nullptr) {
    ApplyCommit(kind, failed, current_.result);
    // Adds the unmerged rest of the old list; without it a commit in mid-merge would drop those
    // files from the history.
    WriteHistory(*current_.folder, *current_.history_path, *current_.result, current_.old,
                 current_.old_pos);
  }
  // With FlushPerFolder ProcessFolder parks nothing, so there are no slots to settle.
  if (rec_->FlushPerFolder) return;
  for (PendingSlot& slot : slots_) {
    if (!slot.used) continue;
    ApplyCommit(kind, failed, &slot.entries);
    // A slot is released once none of its entries waits for the other kind of commit.
    const bool waiting = std::any_of(slot.entries.begin(), slot.entries.end(), [&](const auto& e) {
      return !e.name.empty() && (insert ? e.delete_pending : e.insert_pending);
    });
    // For example, after a delete commit a slot that still holds waiting inserts is kept. Its list
    // on disk, written before it was parked, still shows the entries as owed.
    if (waiting) continue;
    WriteHistory(slot.folder, slot.history_path, slot.entries, nullptr, 0);
    slot = PendingSlot();
  }
}

// Writes a folder's list, followed by `rest` from rest_pos on. Returns true only when the list was
// written and holds an entry that waits for a commit, which ProcessFolder takes as the sign to
// park it.
bool Run::WriteHistory(const std::string& folder, const std::string& history_path,
                       const std::vector<FeedEntry>& entries, const std::vector<FeedEntry>* rest,
                       size_t rest_pos) {
  if (rec_->CountOnly) return false;
  std::string text;
  bool pending = false;
  size_t written = 0;
  auto add = [&](const FeedEntry& e) {
    if (e.name.empty()) return;
    // The header goes in with the first entry, so a list without entries stays empty and is
    // removed below.
    if (written++ == 0) {
      text += ';';
      text += folder;
      text += '\n';
      const std::string_view file_name = std::string_view(history_path).substr(history_dir_.size());
      // The second line keeps the full name that shortening lost; FindVanished and
      // HistoryHoldsRoot match against it.
      if (IsShortenedName(file_name)) {
        text += ';';
        text += HistoryPart(root_, folder);
        text += ".lst\n";
      }
    }
    int64_t time = 0;
    int32_t mark = 0;
    ChooseTimeAndMark(e, rec_->RetryPolicy, &time, &mark);
    // A line holds the encoded name, time, size, mark and reserved value, divided by backslashes.
    // An unchanged file of 120 bytes with time 1700000000 ends in \1700000000\120\0\*, where "*"
    // stands for no reserved value.
    text += EncodeName(e.name);
    text += '\\';
    text += std::to_string(time);
    text += '\\';
    text += std::to_string(e.size);
    text += '\\';
    text += std::to_string(mark);
    text += '\\';
    text += e.reserved ? *e.reserved : std::string("*");
    // A key is stored only when a field table chose it; a default key is just folder plus name.
    if (!e.default_key) {
      text += '\\';
      text += e.key;
    }
    text += '\n';
    if (e.delete_pending || e.insert_pending) pending = true;
  };
  for (const FeedEntry& e : entries) add(e);
  if (rest != nullptr) {
    for (size_t k = rest_pos; k < rest->size(); ++k) add((*rest)[k]);
  }
  // A folder without entries has no list file. HistoryHoldsRoot builds on this, and a file that is
  // already missing is no error.
  if (written == 0) {
    const int err = env_.remove_file(history_path);
    if (err != 0 && err != ENOENT) HistoryWriteError(err);
    return false;
  }
  if (const int err = env_.write_file(history_path, text); err != 0) {
    HistoryWriteError(err);
    return false;
  }
  return pending;
}

void Run::RecordDevice(uint64_t device) {
  const std::string path = history_dir_ + DeviceFileName(root_);
  std::string recorded;
  // Avoids rewriting the file at each run when the device is the same.
  if (env_.read_file(path, &recorded) == 0 && recorded == DeviceLine(device)) return;
  if (const int err = env_.write_file(path, DeviceLine(device)); err != 0) HistoryWriteError(err);
}

// Finds this root's history lists whose folders the walk did not meet and offers their entries for
// deletion.
void Run::FindVanished() {
  // binary_search below needs this order, and nothing may be added to visited_ during the loop.
  std::sort(visited_.begin(), visited_.end());
  const std::string pattern = HistoryPart(root_, root_.root) + "*.lst";
  std::vector<FsEntry> listing;
  if (env_.list_folder(history_dir_, &listing) != 0) return;
  std::sort(listing.begin(), listing.end(),
            [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  for (const FsEntry& item : listing) {
    if (state_ != kRunGoing) break;
    if (item.kind != kFsFile) continue;
    const bool shortened = IsShortenedName(item.name);
    // Cheap test first: a shortened name can only be matched through its second line.
    if (!shortened && !WildcardMatch(pattern, item.name, false)) continue;
    if (std::binary_search(visited_.begin(), visited_.end(), item.name)) continue;
    const std::string path = history_dir_ + item.name;
    std::string contents;
    // A list that failed to read is passed over only when nothing came back.
    if (env_.read_file(path, &contents) != 0 && contents.empty()) continue;
    const size_t eol1 = contents.find('\n');
    std::string_view first = std::string_view(contents).substr(0, eol1);
    std::string full_name = item.name;
    if (shortened && eol1 != std::string::npos) {
      std::string_view second = std::string_view(contents).substr(eol1 + 1);
      second = second.substr(0, second.find('\n'));
      // Without the full name it cannot be told whether a shortened list belongs to this root, so
      // it is left alone.
      if (second.empty() || second[0] != ';') continue;
      full_name = std::string(second.substr(1));
      if (!WildcardMatch(pattern, full_name, false)) continue;
    }
    // Compares the full name, because a shortened one starts with a hash and would not match the
    // prefix of a folder that must be left alone.
    const bool below_untouched =
        std::any_of(untouched_.begin(), untouched_.end(), [&](const std::string& prefix) {
          return full_name.compare(0, prefix.size(), prefix) == 0;
        });
    if (below_untouched) continue;
    // The folder's path comes from the header line; a file without one is not treated as a history
    // list.
    if (first.empty() || first[0] != ';') continue;
    first.remove_prefix(1);
    while (!first.empty() && static_cast<unsigned char>(first.front()) <= 32)
      first.remove_prefix(1);
    while (!first.empty() && static_cast<unsigned char>(first.back()) <= 32) first.remove_suffix(1);
    const std::string folder(first);
    // With null files each recorded entry is a deletion. Once they are all committed, WriteHistory
    // removes the list.
    ProcessFolder(folder, path, nullptr, true);
  }
}

}  // namespace

// Makes a key list for a commit callback to return. No keys gives null, which FailedKeys reads as
// "nothing failed".
char** DirFeedKeyListNew(const std::vector<std::string>& keys) {
  if (keys.empty()) return nullptr;
  // The extra zeroed element ends the list. Zeroing also keeps a half-filled list terminated, so
  // it can be freed if a copy fails.
  char** list = static_cast<char**>(calloc(keys.size() + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < keys.size(); ++i) {
    list[i] = strdup(keys[i].c_str());
    if (list[i] == nullptr) {
      DirFeedKeyListFree(list);
      return nullptr;
    }
  }
  return list;
}

// Uses free for the strings and the array, so a list that a callback builds itself must come from
// malloc or its relatives.
void DirFeedKeyListFree(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) free(*p);
  free(list);
}

DirFeedEnv SystemDirFeedEnv() { return SystemFsEnv(); }

// Tells whether a root can be used without walking it. Whether the root is hidden does not matter
// here, as that answer of ReadRootInfo is ignored.
int CheckRoot(const FolderInfoRec& rec, std::string_view root, const DirFeedEnv& given_env) {
  const DirFeedEnv env = CompleteFsEnv(given_env);
  RootInfo info;
  std::string folder(root);
  if (folder.empty()) return kRootMissing;
  if (folder.back() != '/') folder += '/';
  (void)ReadRootInfo(folder, rec.IncludeHidden != 0, env, &info);
  std::string history = rec.HistoryFolder != nullptr ? rec.HistoryFolder : "";
  if (!history.empty() && history.back() != '/') history += '/';
  uint64_t device = 0;
  return CheckRootInfo(info, history, env, &device);
}

int DirFeed(FolderInfoRec* rec, const DirFeedCallbackItem* callbacks) {
  return DirFeedWithEnv(rec, callbacks, DirFeedEnv());
}

int DirFeedWithEnv(FolderInfoRec* rec, const DirFeedCallbackItem* callbacks,
                   const DirFeedEnv& env) {
  // These checks come before any callback is called; Run uses the lists and the history folder
  // without testing them again.
  if (rec == nullptr || rec->FolderList == nullptr || rec->FileList == nullptr ||
      rec->HistoryFolder == nullptr || rec->HistoryFolder[0] == 0)
    return -1;
  Callbacks cb;
  if (!ParseCallbacks(callbacks, &cb)) return -1;
  try {
    // Declared before `run`, which keeps a reference to it.
    const DirFeedEnv full_env = CompleteFsEnv(env);
    Run run(rec, cb, full_env);
    return run.Execute();
  } catch (const std::bad_alloc&) {
    // Running out of memory ends the whole process, after a message if there is a callback for it.
    // Parked lists are already on disk with their waiting entries marked, so the next run offers
    // those again.
    if (cb.err_message != nullptr) cb.err_message(rec, -1, "ERR_ALLOC");
    std::exit(1);
  }
}

std::vector<FieldPattern> ParseFieldTable(const char* const* table) {
  std::vector<FieldPattern> patterns;
  if (table == nullptr) return patterns;
  // The table is a flat row of name and pattern pairs. It ends at the first null, and a name
  // without a pattern is dropped.
  for (const char* const* p = table; p[0] != nullptr && p[1] != nullptr; p += 2)
    patterns.push_back(ParsePattern(p[0], p[1]));
  return patterns;
}

// Copies `format` and replaces "${...}" marks with parts of the local time or with values from
// `tokens`, a flat row of names and values. "${yyyy}-${mm}" for a day in March 2024 gives
// "2024-03". The date marks are tried first, so a token named "dd" is not reached.
std::string FormatTokens(int64_t time, std::span<const std::string> tokens, std::string_view format,
                         int64_t now) {
  static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // A time of zero or below counts as unknown, and the current time takes its place.
  if (time == 0 || time < 0) time = now;
  time_t t = static_cast<time_t>(time);
  struct tm tm;
  // A time that cannot be converted falls back to now, and as a last resort to a zeroed tm, which
  // prints as year 1900, month 01 and day 00.
  if (localtime_r(&t, &tm) == nullptr) {
    t = static_cast<time_t>(now);
    if (localtime_r(&t, &tm) == nullptr) tm = {};
  }
  std::string out;
  out.reserve(format.size() + 16);
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '$' || i + 1 >= format.size() || format[i + 1] != '{') {
      out.push_back(format[i++]);
      continue;
    }
    const std::string_view rest = format.substr(i);
    const int year = tm.tm_year + 1900;
    if (rest.starts_with("${yyyy}")) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%04d", year);
      out += buffer;
      i += 7;
    } else if (rest.starts_with("${yy}")) {
      AppendTwoDigits(&out, year % 100);
      i += 5;
    } else if (rest.starts_with("${q}")) {
      // Months count from 0: May is 4, 4 / 3 is 1, and the quarter is "2".
      out.push_back(static_cast<char>('1' + tm.tm_mon / 3));
      i += 4;
    } else if (rest.starts_with("${mm}")) {
      AppendTwoDigits(&out, tm.tm_mon + 1);
      i += 5;
    } else if (rest.starts_with("${mon}")) {
      out += kMonths[tm.tm_mon % 12];
      i += 6;
    } else if (rest.starts_with("${dd}")) {
      AppendTwoDigits(&out, tm.tm_mday);
      i += 5;
    } else if (rest.starts_with("${hh}")) {
      AppendTwoDigits(&out, tm.tm_hour);
      i += 5;
    } else if (rest.starts_with("${mi}")) {
      AppendTwoDigits(&out, tm.tm_min);
      i += 5;
    } else if (rest.starts_with("${ss}")) {
      AppendTwoDigits(&out, tm.tm_sec);
      i += 5;
    } else {
      bool replaced = false;
      for (size_t k = 0; k + 1 < tokens.size(); k += 2) {
        const std::string& name = tokens[k];
        // The three extra characters are "${" and "}". Names ignore ASCII case, the first match
        // wins, and the inserted value is not searched for marks again.
        if (rest.size() >= name.size() + 3 &&
            EqualsAsciiNoCase(rest.substr(2, name.size()), name) && rest[2 + name.size()] == '}') {
          out += tokens[k + 1];
          i += name.size() + 3;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(format[i++]);  // the "$"; copying goes on with the "{"
    }
  }
  return out;
}

// Returns false only for a hidden root that may not be walked. A missing root still gives true,
// with `accessible` left false, so callers must test both.
bool ReadRootInfo(std::string_view root, bool include_hidden, const DirFeedEnv& given_env,
                  RootInfo* info) {
  const DirFeedEnv env = CompleteFsEnv(given_env);
  *info = RootInfo();
  info->root = std::string(root);
  if (root.empty()) return true;
  const std::string path(root);
  FsEntry st;
  const bool readable = env.stat_path(path, &st) == 0;
  // A missing root, or one that is no folder, is not walked, so nothing below it counts as gone.
  info->accessible = readable && st.kind == kFsFolder;
  if (root[0] == '/') {
    MountInfo mount;
    std::string resolved;
    if (info->accessible && env.find_mount(path, &mount, &resolved) == 0) {
      info->drive_type = mount.drive_type;
      // Limits the label to kMaxLabel bytes without cutting a character in half.
      info->label = mount.label.substr(0, Utf8Prefix(mount.label, kMaxLabel));
      // Path of the root within its file system: "/media/usb/docs" mounted at "/media/usb" gives
      // "/docs/", and the mount point itself gives "/". A mount point of "/" is not cut off, since
      // its slash starts the rest. The minimum keeps substr within the string.
      std::string rel = resolved.substr(std::min(
          resolved.size(), mount.mount_point == "/" ? size_t{0} : mount.mount_point.size()));
      if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
      if (rel.back() != '/') rel += '/';
      info->mount_relative = rel;
    }
  }
  // "/.a/" with its four characters is the shortest root, slash included, that can be hidden. Only
  // the last folder name is looked at, so "/home/.x/docs/" does not count as hidden.
  if (root.size() >= 4 && readable && !include_hidden) {
    std::string_view trimmed = root;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const size_t slash = trimmed.rfind('/');
    const std::string_view last =
        slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (!last.empty() && last[0] == '.') return false;
  }
  return true;
}

// Returns the fields as a flat row of names and values in table order, and stores the chosen key
// in `entry`. The key is therefore known only after this call.
std::vector<std::string> BuildFields(const RootInfo& root, int64_t reference_time, int64_t now,
                                     std::string_view folder, FeedEntry* entry,
                                     const std::vector<FieldPattern>& patterns,
                                     bool /*forward_slashes*/) {
  // Paths here already use "/"; a backslash is part of a name, so the forward-slash flag
  // changes nothing.
  std::vector<std::string> fields;
  // Two strings for a pattern, plus two for the key that may be added at the end.
  fields.reserve(patterns.size() * 2 + 2);
  const std::string default_key = std::string(folder) + entry->name;
  bool key_chosen = false;
  for (const FieldPattern& p : patterns) {
    // The name goes in before its value is known, so the spans below leave out the last element. A
    // text can thus refer to fields that stand earlier in the table, but not to itself.
    fields.push_back(p.name);
    std::string value;
    switch (p.kind) {
      case kFieldConstant:
        value = FormatTokens(entry->mtime, std::span(fields.data(), fields.size() - 1),
                             p.text ? *p.text : std::string(), now);
        break;
      case kFieldDirPath:
        // Drops the "/" at the end.
        value = std::string(folder.substr(0, folder.empty() ? 0 : folder.size() - 1));
        break;
      case kFieldFileName:
        value = entry->name;
        break;
      case kFieldFilePath:
        value = default_key;
        break;
      case kFieldFileDate:
      case kFieldDate:
        value = FormatTokens(p.kind == kFieldDate ? reference_time : entry->mtime,
                             std::span(fields.data(), fields.size() - 1),
                             p.text ? *p.text : std::string(kDefaultDateFormat), now);
        break;
      case kFieldFileSize:
        value = std::to_string(entry->size);
        break;
      // Number 0 is the innermost folder and higher numbers go up: for "/data/a/b/", 0 gives "b",
      // 1 gives "a", 2 gives "data" and 3 gives an empty value. A negative number gives an empty
      // value too.
      case kFieldDirName: {
        if (p.number < 0) break;
        std::string_view path = folder;
        if (!path.empty() && path.back() == '/') path.remove_suffix(1);
        for (int64_t n = 0; n < p.number; ++n) {
          const size_t slash = path.rfind('/');
          if (slash == std::string_view::npos) break;
          path = path.substr(0, slash);
        }
        const size_t slash = path.rfind('/');
        value = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        break;
      }
      case kFieldFileExt: {
        // Takes what follows the last dot: "a.tar.gz" gives "gz". A name without a dot gives an
        // empty value.
        const size_t dot = entry->name.rfind('.');
        if (dot != std::string::npos) value = entry->name.substr(dot + 1);
        break;
      }
      case kFieldLabel:
        value = root.label;
        break;
      case kFieldDrvType:
        value = DriveTypeName(root.drive_type);
        break;
      default:  // PATTERN and FILEUSR deliver no value
        break;
    }
    // If the table names the key field twice, the later value becomes the entry's key.
    if (EqualsAsciiNoCase(p.name, kKeyField)) {
      entry->key = value;
      key_chosen = true;
    }
    fields.push_back(std::move(value));
  }
  entry->default_key = !key_chosen;
  // The callback receives a key in any case; without one in the table it is the file's path.
  if (!key_chosen) {
    entry->key = default_key;
    fields.push_back(kKeyField);
    fields.push_back(default_key);
  }
  return fields;
}

std::string HistoryPart(const RootInfo& root, std::string_view folder) {
  std::string part;
  // Media that can be removed are named by label and path within the medium, so their lists are
  // found again when the mount point changes. Label "USB", mount_relative "/docs/", root
  // "/media/usb/docs/" and folder "/media/usb/docs/x/" give "[USB]^docs^x^". A nonempty label
  // requires mount_relative to be set, as ReadRootInfo does.
  const bool labelled = (root.drive_type == kDriveCdrom || root.drive_type == kDriveRemovable) &&
                        !root.label.empty() && folder.starts_with(root.root);
  if (labelled) {
    part = "[" + root.label + "]" + root.mount_relative.substr(0, root.mount_relative.size() - 1);
    part += folder.substr(root.root.size() - 1);
  } else {
    part = std::string(folder);
  }
  // Runs over the label as well, so the result holds no "/" and can serve as a file name.
  for (char& c : part) {
    if (c == '/' || c == '\\' || c == ':') c = '^';
  }
  // Keeps a plain folder whose name starts with "[" from looking like a labelled one.
  if (!labelled && !part.empty() && part[0] == '[') part[0] = '^';
  return part;
}

std::string HistoryFileName(const RootInfo& root, std::string_view folder) {
  const std::string part = HistoryPart(root, folder);
  if (part.size() + 4 <= kMaxHistoryName) return part + ".lst";
  // Too long for a file name: keep the tail, which tells folders apart best to a reader, and
  // put a hash of the whole part in front, so the name is stable and unique.
  char hash[24];
  std::snprintf(hash, sizeof hash, "~%016llx~", static_cast<unsigned long long>(Fnv1a64(part)));
  // Leaves space for ".lst" (4) and for the two "~" with 16 hex digits (18).
  const size_t room = kMaxHistoryName - 4 - 18;
  // A part that gets here is longer than `room`, so this does not wrap around. The loop below then
  // moves on to the start of a UTF-8 character, which can make the tail a little shorter.
  size_t start = part.size() - room;
  while (start < part.size() && (static_cast<unsigned char>(part[start]) & 0xC0) == 0x80) ++start;
  return hash + part.substr(start) + ".lst";
}

// Matches the whole name, with "*" for any run of bytes and "?" for one byte. On a mismatch it
// returns to the last "*" and lets it take one byte more. For "*.txt" and "a.b.txt", the first dot
// fails at "b", the star grows to "a.b", and the rest matches.
bool WildcardMatch(std::string_view pattern, std::string_view name, bool fold_case) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, star_n = 0;
  auto same = [fold_case](char a, char b) {
    return fold_case ? AsciiLower(a) == AsciiLower(b) : a == b;
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Going back to the latest "*" is enough, since an earlier one could gain nothing by taking
      // more.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing; any other rest of the pattern means the name was too
  // short.
  return p == pattern.size();
}

// Tells for one path whether the walk would take the file and, if not, which rule leaves it out.
// It follows the walk's tests without calling callbacks or writing history.
FileExplanation ExplainFile(const FolderInfoRec& rec, std::string_view path,
                            const DirFeedEnv& given_env) {
  const DirFeedEnv env = CompleteFsEnv(given_env);
  FileExplanation out;
  const bool hidden_ok = rec.IncludeHidden != 0;
  std::vector<std::string> patterns;
  for (const char* const* p = rec.FileList; p != nullptr && *p != nullptr; ++p)
    patterns.push_back(*p);
  auto skip = [&](const char* rule, std::string detail) {
    out.rule = rule;
    out.detail = std::move(detail);
    return out;
  };
  for (const char* const* p = rec.FolderList; p != nullptr && *p != nullptr; ++p) {
    std::string root = *p;
    if (root.empty()) continue;
    if (root.back() != '/') root += '/';
    // The first folder in the list that contains the path is used. The path must be longer than
    // the root, so the root itself does not count as below it.
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
      out.root = root;
      break;
    }
  }
  if (out.root.empty()) return skip("outside the area", "the file is below no folder of the area");
  RootInfo root_info;
  if (!ReadRootInfo(out.root, hidden_ok, env, &root_info)) {
    return skip("hidden", "the area's folder " + out.root + " is hidden");
  }
  if (!root_info.accessible) return skip("area missing", out.root + " is not a folder");
  std::vector<std::string> parts;
  // Splits the rest of the path at "/" and drops empty parts. For "/data/a/b.txt" under "/data/",
  // `at` starts at 6 and yields "a", goes to 8 and yields "b.txt", then reaches 14 and ends the
  // loop.
  for (size_t at = out.root.size(); at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty()) return skip("not a file", "the path names the area's folder");
  if (parts.size() > 1 && rec.WalkSubfolders == 0) {
    return skip("subfolder", "the file is in a subfolder and subfolders are not walked");
  }
  std::string folder = out.root;
  FsEntry file;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    std::vector<FsEntry> listing;
    // Goes down by listing folders, as the walk does, so a name must match exactly and links show
    // up with the same kind the walk sees.
    if (env.list_folder(folder, &listing) != 0) {
      return skip("missing", "the folder " + folder + " cannot be listed");
    }
    auto it = std::find_if(listing.begin(), listing.end(),
                           [&](const FsEntry& e) { return e.name == name; });
    if (it == listing.end()) return skip("missing", folder + name + " does not exist");
    if (HasLineBreak(name)) return skip("line break", "the name " + name + " holds a line break");
    if (last) {
      file = *it;
      break;
    }
    // An inner part that is not listed as a folder ends the search. If stat_path nevertheless
    // finds a folder there, it is a link, and the walk does not enter those.
    if (it->kind != kFsFolder) {
      FsEntry target;
      if (env.stat_path(folder + name, &target) == 0 && target.kind == kFsFolder) {
        return skip("symlink", folder + name + " is a symbolic link to a folder, not followed");
      }
      return skip("missing", folder + name + " is not a folder");
    }
    if (!hidden_ok && name[0] == '.') return skip("hidden", "the folder " + name + " is hidden");
    folder += name + "/";
  }
  if (LeavesArea(file, RealFolder(out.root))) {
    return skip("symlink", folder + file.name + " is a symbolic link to " + file.link_target +
                               ", outside the area: not followed");
  }
  if (const char* rule = SkipRule(file, hidden_ok, patterns)) {
    std::string detail;
    // These strings must stay equal to the ones SkipRule returns; a rule that is not recognised
    // here gets the text about patterns.
    if (std::strcmp(rule, "not a file") == 0) {
      detail = "a folder, a link to a folder or a special file";
    } else if (std::strcmp(rule, "reserved name") == 0) {
      detail = "dirfeed.cfg holds the feeder's settings";
    } else if (std::strcmp(rule, "hidden") == 0) {
      detail = "the name starts with \".\" and hidden files are not walked";
    } else {
      detail = "no pattern of the area matches:";
      for (const std::string& p : patterns) detail += " " + p;
    }
    return skip(rule, detail);
  }
  out.detail = "the feeder walks this file";
  if (rec.HistoryFolder != nullptr && rec.HistoryFolder[0] != '\0') {
    std::string history = rec.HistoryFolder;
    if (history.back() != '/') history += '/';
    std::string contents;
    // Uses the same root information as the walk, so the name leads to the same list, also for
    // labelled media and shortened names.
    if (env.read_file(history + HistoryFileName(root_info, folder), &contents) == 0) {
      for (FeedEntry& e : ParseHistory(contents, folder)) {
        if (e.name != file.name) continue;
        out.in_history = true;
        // Compares time and size as the merge does. An entry still owed has time 0 in the history
        // and therefore shows as changed.
        out.changed = e.mtime != file.mtime || e.size != file.size;
        out.history = std::move(e);
        break;
      }
    }
  }
  return out;
}

}  // namespace zr
