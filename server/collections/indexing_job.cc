// SPDX-License-Identifier: GPL-3.0-or-later
// Indexing jobs: the feeder walks a collection's document folder and calls back for every new,
// changed and vanished file; the callbacks write batch files in the engine's bulk format and
// submit them, and the engine's events bring back progress and rejected documents.
//
// Batch files live in "<collection>/kol_temp/" and are named by the job's start time:
// "<time>.bif" (insert) holds one block per document, a "Field: value" line for each field the
// feeder delivers and then "<<EOD>>"; "<time>.bdf" (delete) holds "VdkVgwKey: <key>" and
// "<<EOD>>" per vanished document. The engine consumes a batch file when it reads it. Files left
// behind by a job that was killed before its submit are removed when the next job starts: the
// feeder's history lists were not updated for them, so the next run offers those files again.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "dirfeed/dirfeed.h"
#include "vdk/batch_file.h"
#include "zrcollections/collections.h"
#include "zrplatform/fileio.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

// The job's state, reached through FolderInfoRec::UserData.
struct IndexInfoRec {
  Collections* owner = nullptr;
  std::string name;  // the registry entry (its new rejected keys answer the feeder)
  int32_t deletions = 0;
  VdkCollection collection = nullptr;
  std::string insert_batch;
  std::string delete_batch;
  BatchWriter inserts;
  BatchWriter deletes;
  int32_t batches = 0;
  int32_t insertions = 0;
  bool counting = false;
  VdkSession session = nullptr;  // the job's session: the engine's error texts are kept per session
  // Why the update failed (the first failure), "" while nothing failed. After a failure the run
  // hands over nothing more: what follows would fail the same way (a full disk).
  std::string failure;
  // The folder looks unmounted ("device", "empty"): the feeder did not walk it.
  std::string unavailable;
};

IndexInfoRec* Info(FolderInfoRec* rec) { return static_cast<IndexInfoRec*>(rec->UserData); }

// Keeps the first failure of the run.
void Fail(IndexInfoRec* info, std::string why) {
  if (info->failure.empty()) info->failure = std::move(why);
}

// A submit the engine refused: its own words for the cause when it gave them.
void FailSubmit(IndexInfoRec* info, VdkError rc) {
  // A submit stopped by an interrupt (exit, a collection being deleted) is not a failure.
  if (rc == VdkError_Stopped && info->owner->InterruptRequested()) return;
  std::string why = info->owner->messages().LastError(info->session);
  if (why.empty()) why = "the engine answered error " + std::to_string(rc);
  Fail(info, why);
}

// Writes the batch file and submits it. A batch that cannot be written is a failed update: its
// documents are handed back as failed, so the next update offers them again.
VdkError Submit(IndexInfoRec* info, uint32_t operation, BatchWriter* writer,
                const std::string& batch) {
  const int written = writer->WriteFile(batch);
  writer->Clear();
  if (written != 0) {
    Fail(info, "the batch file " + batch + " cannot be written: " + std::strerror(written));
    return VdkFail;
  }
  VdkCollection collection = info->collection;
  const char* list[] = {batch.c_str()};
  VdkSubmitArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.operation = operation;
  args.count = 1;
  args.list = list;
  args.reserved1 = 10;
  args.reserved2 = 11;
  VdkError rc = VdkCollectionSubmit(collection, &args);
  if (rc != VdkSuccess) FailSubmit(info, rc);
  return rc;
}

// The keys rejected since the last submit, handed to the feeder and forgotten.
char** TakeNewBadKeys(IndexInfoRec* info) {
  return DirFeedKeyListNew(info->owner->TakeNewBadKeys(info->name));
}

int AddToBulkUpdate(FolderInfoRec* rec, const char* const* fields) {
  IndexInfoRec* info = Info(rec);
  if (info->counting) {
    ++info->insertions;
    return kHandOverTaken;
  }
  // A field with a line break (a file name may hold one) is refused by the writer, and so the
  // file is not indexed.
  if (!info->inserts.Add(fields)) {
    std::string where;
    for (size_t j = 0; fields[j] != nullptr && fields[j + 1] != nullptr; j += 2) {
      if (std::strcmp(fields[j], "Folder") == 0) where = fields[j + 1];
    }
    info->owner->AddMessage(VdkLevel_Warning,
                            "Document skipped: its name holds a line break, in " + where);
    return kHandOverRefused;
  }
  ++info->insertions;
  info->owner->CountJobDocument();
  return info->insertions >= kBatchDocuments ? kHandOverCommitNow : kHandOverTaken;
}

char** UpdateDo(FolderInfoRec* rec) {
  IndexInfoRec* info = Info(rec);
  if (info->counting) {
    ++info->batches;
    return nullptr;
  }
  if (info->insertions == 0) return nullptr;
  info->insertions = 0;
  if (Submit(info, VdkSubmit_InsertFile, &info->inserts, info->insert_batch) != VdkSuccess) {
    // The batch may have been read in part; remove what is left so it is never submitted twice.
    std::remove(info->insert_batch.c_str());
    return DirFeedKeyListNew({"*"});
  }
  return TakeNewBadKeys(info);
}

int AddToDelete(FolderInfoRec* rec, const char* key) {
  IndexInfoRec* info = Info(rec);
  if (info->counting) {
    ++info->deletions;
    return kHandOverTaken;
  }
  if (key == nullptr) return kHandOverTaken;
  if (!info->deletes.AddKey(key)) return kHandOverRefused;
  ++info->deletions;
  return kHandOverTaken;
}

char** DeleteDo(FolderInfoRec* rec) {
  IndexInfoRec* info = Info(rec);
  if (info->counting) {
    ++info->batches;
    return nullptr;
  }
  if (info->deletions == 0) return nullptr;
  info->deletions = 0;
  if (Submit(info, VdkSubmit_DeleteFile, &info->deletes, info->delete_batch) != VdkSuccess) {
    // A failed delete is not dropped: the next run retries it.
    std::remove(info->delete_batch.c_str());
    return DirFeedKeyListNew({"*"});
  }
  return TakeNewBadKeys(info);
}

int Skipped(FolderInfoRec* rec, const char* path, const char* why) {
  IndexInfoRec* info = Info(rec);
  if (!info->counting) info->owner->ReportSkipped(info->name, path, why);
  return 0;
}

int IntrptRequest(FolderInfoRec* rec, int) {
  IndexInfoRec* info = Info(rec);
  if (info->owner->InterruptRequested()) return kRunAborted;
  // After a failure the files walked so far are committed (or handed back as failed), and the
  // rest keep their history: the next update offers them again.
  return info->failure.empty() ? kRunGoing : kRunStopped;
}

int ErrMessage(FolderInfoRec* rec, int, const char* code) {
  IndexInfoRec* info = Info(rec);
  std::string_view what = code != nullptr ? code : "";
  if (what == "ERR_ROOTDEV") info->unavailable = "device";
  if (what == "ERR_ROOTEMPTY") info->unavailable = "empty";
  // The files are offered again by the next update, but the failure is the update's.
  if (what == "ERR_WRHIST") {
    Fail(info,
         std::string("a history list of the folder cannot be written: ") + std::strerror(errno));
  }
  return 0;
}

const DirFeedCallbackItem kCallbacks[] = {
    {kDirFeedCallbacksTag, nullptr},
    DirFeedCallback<AddToBulkUpdateFn>("AddToBulkUpdate", AddToBulkUpdate),
    DirFeedCallback<UpdateDoFn>("UpdateDo", UpdateDo),
    DirFeedCallback<AddToDeleteFn>("AddToDelete", AddToDelete),
    DirFeedCallback<DeleteDoFn>("DeleteDo", DeleteDo),
    DirFeedCallback<IntrptRequestFn>("IntrptRequest", IntrptRequest),
    DirFeedCallback<ErrMessageFn>("ErrMessage", ErrMessage),
    DirFeedCallback<SkippedFn>("Skipped", Skipped),
    {nullptr, nullptr}};

// "*.ext" for every word of a space-separated extension list.
std::vector<std::string> Patterns(const std::string& extensions) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < extensions.size()) {
    size_t end = extensions.find(' ', start);
    if (end == std::string::npos) end = extensions.size();
    if (end > start) out.push_back("*." + extensions.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<const char*> CList(const std::vector<std::string>& items) {
  std::vector<const char*> out;
  for (const auto& s : items) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

// Removes batch files a killed job left behind (never submitted: the engine consumes what it
// reads).
void RemoveStaleBatches(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.size() > 4 && (name.ends_with(".bif") || name.ends_with(".bdf"))) {
      std::remove((folder + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(dir);
}

}  // namespace

bool Collections::InterruptRequested() {
  if (abort_indexing_) return true;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    if (!stop_job_.empty() && stop_job_ == job_name_) return true;
  }
  if (!interrupt_mutex_.try_lock_for(std::chrono::milliseconds(1))) return true;
  interrupt_mutex_.unlock();
  return false;
}

UpdateOutcome Collections::UpdateCollection(tmpl::GlobalData* gd, const std::string& name,
                                            VdkCollection handle, VdkSession session,
                                            const std::string& into) {
  UpdateOutcome outcome;
  int n = CollectionCount();
  int i = 1;
  while (i <= n && app_.ReadSettingString("Fulltext", "Name" + std::to_string(i), "") != name) ++i;
  if (i > n) return outcome;
  std::string area = app_.ReadSettingString("Fulltext", "Area" + std::to_string(i), "");
  std::string subdirs = app_.ReadSettingString("Fulltext", "SubDirs" + std::to_string(i), "1");
  std::string extensions = app_.ReadSettingString("Fulltext", "Extensions" + std::to_string(i), "");
  std::string folder =
      !into.empty()
          ? into
          : CollectionFolder(app_.ReadSettingString("Fulltext", "Path" + std::to_string(i), ""));

  std::vector<std::string> patterns = Patterns(extensions);
  std::vector<const char*> file_list = CList(patterns);
  std::vector<std::string> roots = {area};
  std::vector<const char*> folder_list = CList(roots);
  std::string history = folder + "/kol_hist/";
  std::string temp = folder + "/kol_temp";
  (void)MakeFolders(folder + "/kol_hist", 0700);
  (void)MakeFolders(temp, 0700);
  RemoveStaleBatches(temp);

  IndexInfoRec info;
  info.owner = this;
  info.name = name;
  info.collection = handle;
  info.session = session;
  std::string stamp = std::to_string(static_cast<long>(std::time(nullptr)));
  info.insert_batch = temp + "/" + stamp + ".bif";
  info.delete_batch = temp + "/" + stamp + ".bdf";

  FolderInfoRec rec;
  rec.FolderList = folder_list.data();
  rec.FileList = file_list.data();
  rec.WalkSubfolders = subdirs == "1" ? 1 : 0;
  rec.ForwardSlashes = 1;
  rec.CountOnly = 0;
  rec.RetryPolicy = -1;
  rec.FlushPerFolder = 0;
  rec.IncludeHidden = app_.ShowAllFiles ? 1 : 0;
  rec.HistoryFolder = history.c_str();
  rec.ReferenceTime = 0;
  rec.FieldTable = kDocumentFieldTable;
  rec.UserData = &info;
  rec.GuardRoots = AreaChangeAccepted(name) ? kGuardAccept : kGuardCheck;
  outcome.interrupted = DirFeed(&rec, kCallbacks) == kRunAborted;
  if (!outcome.interrupted) {
    outcome.failure = info.failure;
    outcome.unavailable = info.unavailable;
  }
  if (OnMonitorThread()) {
    std::lock_guard<std::mutex> lock(job_lock_);
    job_outcome_ = outcome;
  }
  if (gd != nullptr) tmpl::TabSymbAdd(gd, "INDEX_CANCELED", outcome.interrupted ? "1" : "0", 0);
  return outcome;
}

UpdateOutcome Collections::Rebuild(const RegistryEntry& entry, VdkSession session) {
  UpdateOutcome outcome;
  const std::string folder = CollectionFolder(entry.path);
  // Names no collection folder has: collection names hold no comma.
  const std::string fresh = folder + ",rebuild";
  const std::string damaged = folder + ",damaged";
  std::error_code ec;
  std::filesystem::remove_all(fresh, ec);  // left by a rebuild that was interrupted
  // The style the collection was made with: its folder keeps a copy.
  VdkCollection built = nullptr;
  if (CreateCollectionHandle(session, fresh, folder + "/style", &built) != VdkSuccess) {
    std::string why = messages_.LastError(session);
    outcome.failure = "a fresh index cannot be made" + (why.empty() ? "" : ": " + why);
    return outcome;
  }
  {
    // The job's handle while it fills: its progress and rejected documents are the job's.
    MutexLock lock(tables_lock_);
    job_collection_ = built;
    job_collection_name_ = entry.name;
  }
  outcome = UpdateCollection(nullptr, entry.name, built, session, fresh);
  {
    MutexLock lock(tables_lock_);
    job_collection_ = nullptr;
    job_collection_name_.clear();
  }
  VdkError closed = VdkCollectionClose(built);
  if (outcome.failure.empty() && !outcome.interrupted && outcome.unavailable.empty() &&
      closed != VdkSuccess) {
    outcome.failure = "the fresh index cannot be closed: " + messages_.LastError(session);
  }
  if (outcome.interrupted || !outcome.failure.empty() || !outcome.unavailable.empty()) {
    // The damaged index stays in use; the fresh one is made again by the next rebuild.
    std::filesystem::remove_all(fresh, ec);
    if (!outcome.failure.empty()) outcome.failure = "the rebuild failed: " + outcome.failure;
    return outcome;
  }

  // The swap: searches used the old index until now, and use the fresh one from here on.
  {
    WriterLock handles(handles_lock_);
    ++handles_generation_;
    VdkCollection old = nullptr;
    {
      MutexLock lock(tables_lock_);
      auto it = open_.find(entry.name);
      if (it != open_.end()) {
        old = it->second;
        open_.erase(it);
      }
    }
    // A close that fails has told the session's messages; the handle is released either way.
    if (old != nullptr) (void)VdkCollectionClose(old);
    std::filesystem::remove_all(damaged, ec);
    std::filesystem::rename(folder, damaged, ec);
    if (!ec) {
      std::filesystem::rename(fresh, folder, ec);
      if (ec) {
        std::error_code ignored;
        std::filesystem::rename(damaged, folder, ignored);
      }
    }
    if (ec) outcome.failure = "the fresh index cannot take the old one's place: " + ec.message();
    VdkCollection reopened = OpenCollectionHandle(engine_session_, entry.path, entry.type, true);
    MutexLock lock(tables_lock_);
    if (reopened != nullptr) {
      open_[entry.name] = reopened;
      offline_.erase(entry.name);
      phase_progress_[entry.name] = 0;
      phase_counter_[entry.name] = 1;
    }
  }
  if (!outcome.failure.empty()) {
    std::filesystem::remove_all(fresh, ec);
    return outcome;
  }
  int i = FindRegistryIndex(entry.name);
  if (i <= CollectionCount()) app_.WriteSettingInt("Fulltext", "Offline" + std::to_string(i), 0);
  // The damaged index goes only now that the fresh one is in its place.
  std::filesystem::remove_all(damaged, ec);
  return outcome;
}

int Collections::CheckArea(const RegistryEntry& entry) {
  std::vector<std::string> patterns = Patterns(entry.extensions);
  std::vector<const char*> file_list = CList(patterns);
  std::string history = CollectionFolder(entry.path) + "/kol_hist/";
  FolderInfoRec rec;
  rec.FileList = file_list.data();
  rec.IncludeHidden = app_.ShowAllFiles ? 1 : 0;
  rec.HistoryFolder = history.c_str();
  return CheckRoot(rec, entry.area, SystemDirFeedEnv());
}

FileExplanation Collections::ExplainFile(const std::string& name, const std::string& path) {
  int i = FindRegistryIndex(name);
  if (i > CollectionCount()) {
    FileExplanation none;
    none.rule = "no such collection";
    none.detail = "no collection is named " + name;
    return none;
  }
  RegistryEntry entry = ReadRegistryEntry(i);
  std::vector<std::string> patterns = Patterns(entry.extensions);
  std::vector<const char*> file_list = CList(patterns);
  std::vector<std::string> roots = {entry.area};
  std::vector<const char*> folder_list = CList(roots);
  std::string history = CollectionFolder(entry.path) + "/kol_hist/";
  FolderInfoRec rec;
  rec.FolderList = folder_list.data();
  rec.FileList = file_list.data();
  rec.WalkSubfolders = entry.subdirs == "1" || entry.subdirs.empty() ? 1 : 0;
  rec.IncludeHidden = app_.ShowAllFiles ? 1 : 0;
  rec.HistoryFolder = history.c_str();
  return zr::ExplainFile(rec, path, SystemDirFeedEnv());
}

void Collections::CountDocuments(const std::string& area, bool subdirs,
                                 const std::string& extensions, int* documents, int* batches) {
  std::string ext = extensions.empty()
                        ? app_.ReadSettingString("Fulltext", "Extensions", kDefaultExtensions)
                        : extensions;
  std::vector<std::string> patterns = Patterns(ext);
  std::vector<const char*> file_list = CList(patterns);
  std::vector<std::string> roots = {area};
  std::vector<const char*> folder_list = CList(roots);
  IndexInfoRec info;
  info.owner = this;
  info.counting = true;
  FolderInfoRec rec;
  rec.FolderList = folder_list.data();
  rec.FileList = file_list.data();
  rec.WalkSubfolders = subdirs ? 1 : 0;
  rec.ForwardSlashes = 1;
  rec.CountOnly = 1;
  rec.RetryPolicy = -1;
  rec.IncludeHidden = app_.ShowAllFiles ? 1 : 0;
  std::string history = app_.HomeDir + "/";
  rec.HistoryFolder = history.c_str();
  rec.FieldTable = kDocumentFieldTable;
  rec.UserData = &info;
  (void)DirFeed(&rec, kCallbacks);
  *documents = info.insertions;
  *batches = info.batches;
}

void Collections::AddProgress(const std::string& name, int kind, int value) {
  if (kind == 1) {
    phase_progress_[name] = value;
  } else if (kind == 2) {
    phase_progress_[name] = 0;
    phase_counter_[name] += 1;
  }
}

void Collections::AddBadKeys(const std::string& name, const char* const* keys, size_t count,
                             bool failed) {
  auto& known = bad_keys_[name];
  auto& fresh = new_bad_keys_[name];
  FILE* f = OpenPrivateStream(BadKeyFilePath(name), true);
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == nullptr || keys[i][0] == '\0') continue;
    std::string key = keys[i];
    bool seen = false;
    for (const auto& k : known) seen = seen || k.key == key;
    if (!seen) {
      known.push_back({key, 1});
      if (f != nullptr) std::fprintf(f, "%s\n", key.c_str());
    }
    bool listed = !failed;
    for (const auto& k : fresh) listed = listed || k == key;
    if (!listed) fresh.push_back(key);
  }
  if (f != nullptr) std::fclose(f);
}

void Collections::ReportSkipped(const std::string& name, std::string_view path,
                                std::string_view why) {
  // The rejected-key file holds a key per line: line breaks are shown as \n and \r.
  std::string shown;
  for (char c : path) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  // In the form of the engine's rejections, so that the page finds the reason by the key.
  AddMessage(VdkLevel_Warning, "Document rejected: " + shown + ": " + std::string(why));
  const char* keys[] = {shown.c_str()};
  MutexLock lock(tables_lock_);
  AddBadKeys(name, keys, 1, false);
}

int16_t Collections::CollectionCallback(void* user, const VdkEventRec* event) {
  auto* self = static_cast<Collections*>(user);
  if (self == nullptr || event == nullptr) return 0;
  if (self->abort_indexing_) return -2;
  // The job's submit stops at once when the job must end (its collection is being deleted, or
  // the server exits): what the engine committed stays, and the feeder offers the rest again.
  VdkCollection job = nullptr;
  {
    MutexLock lock(self->tables_lock_);
    job = self->job_collection_;
  }
  if (job != nullptr && event->collection == job && self->InterruptRequested()) return -2;
  if (event->status != 0 && event->status != 1) return 0;
  MutexLock lock(self->tables_lock_);
  bool is_job = self->job_collection_ != nullptr && event->collection == self->job_collection_;
  if (event->eventBits & (VdkEvent_Progress | VdkEvent_Status)) {
    std::optional<std::string> name = is_job ? std::optional<std::string>(kJobProgressName)
                                             : self->NameOfHandle(event->collection);
    if (name) self->AddProgress(*name, event->progressKind, event->progressValue);
    return 0;
  }
  if ((event->eventBits & (VdkEvent_Rejected | VdkEvent_NoText)) == 0) return 0;
  std::optional<std::string> name;
  if (is_job && !self->job_collection_name_.empty()) {
    name = self->job_collection_name_;
  } else {
    name = self->NameOfHandle(event->collection);
  }
  if (!name) return 0;
  // Documents without text are indexed: listed for people, never reported to the feeder.
  self->AddBadKeys(*name, event->keys, event->numKeys, (event->eventBits & VdkEvent_Rejected) != 0);
  return 0;
}

}  // namespace zr
