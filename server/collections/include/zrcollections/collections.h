// SPDX-License-Identifier: GPL-3.0-or-later
// Collections in the server: the registry of collections in section Fulltext of the settings,
// the engine session with the tables of open and offline collections, the server commands that
// templates call, the indexing jobs that feed a collection from its document folder, and the
// monitoring thread that runs those jobs on their schedule (and at once when a watched folder
// changes).
//
// The registry: CollectionCount entries, entry i being the keys Name<i>, Path<i>, Type<i>,
// Area<i>, SubDirs<i>, Extensions<i>, Monitoring<i>, IndexTime<i>, Offline<i>, LastUpdate<i>
// (when the last update that succeeded ended), UpdateFailed<i> ("<seconds since 1970> <cause>" of
// the last update when it failed, empty once one succeeds) and Damaged<i> ("<seconds> <the
// index check's verdict>" while the index is known to be damaged). Versions that do not know the
// last two ignore them. Entries are dense: removing one moves the following ones down, with all
// their keys. IndexTime:
// -1 no update planned, 0 due at once, -2 started and not completed (run again), a positive value
// the time (seconds since 1970) from which the next monitored update is due. Relative collection
// paths resolve against the user's data folder (CZRServerApp::DataDir); so do the rejected-key
// files "<name>.bad" (one key per line, in the order the engine rejected them; documents the
// engine indexed without text are listed there too).
//
// Closed collections: closing a collection takes its entry out of the registry and keeps it, in
// the same write, in the list of closed collections in section Fulltext: ClosedCount entries,
// entry i being the keys ClosedName<i>, ClosedPath<i>, ClosedArea<i>, ClosedType<i>,
// ClosedSubDirs<i>, ClosedExtensions<i>, ClosedMonitoring<i>, ClosedIndexTime<i> and
// ClosedLastUpdate<i> (the values the entry had), dense like the registry. The index and its
// rejected-key file stay on disk, so that the collection can be opened again with its folder and
// settings; the server never opens a closed collection by itself. A name is in at most one of
// the two lists; a closed entry whose name the registry holds as well (left by a write that
// failed half-way in an older version, or added again with #opencoll) is not shown. Versions
// that do not know the list ignore its keys.
//
// Ownership: one Collections object per server, made after the settings load; it owns the main
// engine session, every collection handle in its tables and the monitoring thread, and frees
// them in Shutdown (or its destructor).
// Threads: the tables are shared by page threads, the monitoring thread and engine call-backs;
// every member takes the tables lock for the steps that touch them, never across an engine submit,
// a feeder run or a template run. The three timed mutexes (run, interrupt and monitor)
// order start-up and exit with the monitoring thread: StartMonitor and Shutdown must
// be called on the same thread (the main thread).
// Errors: the server goes on without what fails. A main engine session that cannot be made is
// reported on standard error and in the message list, and every collection stays offline; a
// collection that does not open goes offline (Offline<i> 1). Each call below says how it answers
// a failure; the server commands report theirs in the page (ReportCommandError) and in their
// result. The registry is written one atomic replace at a time (AddRegistryEntry,
// RemoveRegistryEntry, IndexTime<i>, Offline<i>): a write that fails leaves the settings file as
// it was; the entry writes return it and the commands report it, IndexTime<i> and Offline<i> are
// written again at their next change.
#ifndef ZRCOLLECTIONS_COLLECTIONS_H_
#define ZRCOLLECTIONS_COLLECTIONS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dirfeed/dirfeed.h"
#include "vdk/vdk.h"
#include "zrapp/app.h"
#include "zrcollections/engine_session.h"
#include "zrplatform/thread_annotations.h"
#include "zrtemplate/template.h"

namespace zr {

class FolderWatcher;

// The pseudo collection name under which the running job's progress is kept.
inline constexpr char kJobProgressName[] = "ZRSRV_Indexing_Collection";
// Documents per insert batch.
inline constexpr int kBatchDocuments = 500;

// One registry entry as read from the settings.
struct RegistryEntry {
  int index = 0;
  std::string name, path, type, area, subdirs, extensions;
  int monitoring = 0;
  int index_time = -1;
  int offline = 0;
  int64_t last_update = 0;
};

// What an update of a folder collection came to.
struct UpdateOutcome {
  bool interrupted = false;  // an exit or an abort ended it early; it runs again
  // Why it failed ("" when it did not): the engine refused a batch or a batch file could not be
  // written. What was committed before stays; the files not indexed are offered again.
  std::string failure;
  // The document folder looks unmounted and was not walked: "device" (another file system than
  // at the last update) or "empty" (nothing in it, but documents at the last update).
  std::string unavailable;
};

// The lasting state of a failed update, shown on the collection until an update succeeds.
struct UpdateFailure {
  int64_t at = 0;    // when the last failed update ended, seconds since 1970
  int in_a_row = 0;  // failed updates since the last one that succeeded (this run)
  std::string why;   // the cause, in the engine's or the system's words
  bool disk_full = false;
};

// An index found damaged (VdkCollectionCheck) after a failed update or a failed opening.
struct IndexDamage {
  int64_t at = 0;
  std::string verdict;  // the check's findings
};

// What the check of a settings file found (Collections::CheckRegistryFile).
struct RegistryCheck {
  bool exists = false;                // the file is there
  std::vector<std::string> problems;  // each damage, in words; none when the file is sound
  int entries = 0;                    // the registry entries read: those present, at most the count
  std::vector<int> duplicates;        // numbers of entries whose name an earlier entry holds
  bool damaged() const { return !problems.empty(); }
};

// The damage the start-up check found in the settings file, and what was done about it.
struct SettingsDamage {
  std::string problems;      // the problems, joined by "; "
  std::string kept;          // where the damaged file's bytes were kept ("" when they could not be)
  bool restored = false;     // the last good copy was put back in its place
  int64_t good_time = 0;     // when that copy was written
  std::string message;       // all of it in words, for the message list
  std::vector<int> skipped;  // entries not to open (they repeat an earlier entry's name)
};

// A rejected document key: flag 0 read from the file, 1 reported during this run.
struct BadKey {
  std::string key;
  int flag = 0;
};

class Collections {
 public:
  Collections(CZRServerApp& app, MessageList& messages);
  ~Collections();
  Collections(const Collections&) = delete;
  Collections& operator=(const Collections&) = delete;

  // ---- Start-up and exit ----
  // The master template context that indexer templates are run in a copy of, and in which the
  // module commands run and leave their result symbols; it must outlive this object.
  void SetMasterContext(tmpl::GlobalData* master) { master_ = master; }
  // Opens the main engine session, runs the module load commands, opens every registered
  // collection (read only; entries that do not open go offline) and runs the per-collection
  // module commands. Planned monitored updates are postponed by SDelay4Monitor minutes. Before
  // the openings the settings file is checked (RepairSettingsFile, unless SetSettingsRepair gave
  // its outcome) and leftover rejected-key files go (RemoveLeftoverBadKeyFiles); a SIGTERM or
  // SIGINT waiting for the process ends the openings early. Always 0.
  int StartCollections();
  // Takes run_mutex_ and starts the monitoring thread (and the folder watcher).
  void StartMonitor();
  // The exit order: releases run_mutex_, takes interrupt_mutex_ (a running job sees an interrupt),
  // waits for monitor_mutex_ (the thread has left its loop), joins the thread, runs the module
  // unload commands, closes every collection and releases the engine session. Safe to call more
  // than once.
  void Shutdown();

  // Makes private what older versions left open to other users (folders 0700, files 0600): the
  // data folder, the settings overlay's folder, the per-user store and the log folder, and the
  // subfolders of a collection whose index lies elsewhere. The document folders of collections
  // are the user's own and are left as they are. Faults go to the log; the server goes on.
  void TightenPrivateFiles() const;

  // ---- Primitive operations ----
  // Opens a collection in |session|: read only when |at_start_up| or the type is "VDK", else read
  // and write. Null on any error, which this call does not report itself: the engine's message
  // on the cause reaches the message list (when Server/LogEvents selects its level); *status
  // gets the engine's code when given.
  VdkCollection OpenCollectionHandle(VdkSession session, const std::string& path,
                                     const std::string& type, bool at_start_up,
                                     VdkError* status = nullptr);
  // Creates a collection in the collection folder |folder| (as the engine gets it) from the style
  // folder |style_folder| and opens it for reading and writing in |session|; the engine's status.
  VdkError CreateCollectionHandle(VdkSession session, const std::string& folder,
                                  const std::string& style_folder, VdkCollection* handle);
  // Fills the rejected keys of |name| from its rejected-key file (left as it was when there is
  // none).
  void LoadBadKeyFile(const std::string& name, bool skip_blank_lines);
  // ---- The registry's soundness ----
  // Checks the registry of the settings file |path| as stored: the file readable text (not
  // empty, no NUL bytes), CollectionCount and ClosedCount numbers, the count not beyond the
  // entries present (the numbers from 1 on that hold a Name), each entry with a Path and
  // numbers where numbers belong, no name twice. Reads only the entries present, however large
  // the count. A missing file is sound (the user has no registry yet).
  static RegistryCheck CheckRegistryFile(const std::string& path);
  // The last good copy of the user's settings file: UserConfigPath + ".good", mode 0600.
  std::string GoodCopyPath() const;
  // Copies the user's settings file to GoodCopyPath when it checks sound; every successful
  // settings write calls it (CZRServerApp::SettingsWritten, set by the constructor). A copy that
  // cannot be written is a warning in the message list.
  void KeepGoodCopy();
  // Checks the settings file |path| (the user's) before anything reads it. A sound one is copied
  // to |path|.good. A damaged one is copied beside it (".damaged", or ".damaged-<time>" when a
  // different copy is there already) and, when that worked and the good copy checks sound,
  // replaced by the good copy; otherwise the registry is to be read as far as it is sound, and
  // entries that repeat a name are not to be opened. Returns what was found and done (nothing for
  // a sound file), which standard error is told at once.
  static std::optional<SettingsDamage> RepairSettingsFile(const std::string& path);
  // Takes the outcome of RepairSettingsFile: the message list and Damage() say it, and start-up
  // skips the entries it names. StartCollections runs the repair itself when nobody gave one.
  void SetSettingsRepair(std::optional<SettingsDamage> damage);
  // The damage found in the settings file at start-up, if any (written once, before the pages
  // run).
  const std::optional<SettingsDamage>& Damage() const { return damage_; }
  // The names of the collection folders in DataDir/collections that no registry or closed entry
  // names (an interrupted create or delete, or a registry that lost its entries), sorted.
  std::vector<std::string> UnlistedIndexes() const;

  // Appends an entry (and CollectionCount) in one write of the settings. False when the settings
  // file cannot be written: it is left as it was, without the entry.
  [[nodiscard]] bool AddRegistryEntry(const std::string& name, const std::string& path,
                                      const std::string& area, const std::string& type,
                                      const std::string& subdirs, const std::string& extensions,
                                      const std::string& monitoring, const std::string& index_time);
  // Removes the first entry of |name|; the following entries move down with all their keys. A
  // closed entry of the same name goes in the same write. True also when there is no such entry;
  // false when the settings file cannot be written: it is left as it was, with the entry.
  [[nodiscard]] bool RemoveRegistryEntry(const std::string& name);
  // The smallest index whose Name equals |name|, or CollectionCount + 1.
  int FindRegistryIndex(const std::string& name) const;
  // The number of entries: those present (the numbers from 1 on that hold a Name), at most the
  // stored CollectionCount when that is a number. A damaged count (negative, or far beyond the
  // entries) thus neither hides entries nor lets a write overwrite one.
  int CollectionCount() const;
  RegistryEntry ReadRegistryEntry(int index) const;

  // ---- Closed collections (the list described above) ----
  int ClosedCount() const;
  // The smallest index of the closed list whose name equals |name|, or ClosedCount + 1.
  int FindClosedIndex(const std::string& name) const;
  // Entry |index| of the closed list (offline is always 0).
  RegistryEntry ReadClosedEntry(int index) const;
  // The closed entry of |name| when there is one and the registry does not hold that name.
  std::optional<RegistryEntry> FindClosedEntry(const std::string& name) const;
  // The closed entries whose names the registry does not hold, in list order.
  std::vector<RegistryEntry> ListClosed() const;
  // Moves the registry entry of |name| to the end of the closed list (in place of a closed entry
  // of the same name) in one write of the settings. True also when there is no such entry; false
  // when the settings file cannot be written: it is left as it was, the entry registered.
  [[nodiscard]] bool CloseRegistryEntry(const std::string& name);
  // Moves the closed entry of |name| back to the end of the registry in one write, with |path| as
  // its collection path, |index_time| as IndexTime and Offline 0. False when there is no closed
  // entry of that name or the settings file cannot be written (left as it was).
  [[nodiscard]] bool RestoreRegistryEntry(const std::string& name, const std::string& path,
                                          const std::string& index_time);
  // Removes the closed entry of |name|; the following ones move down. True also when there is
  // none; false when the settings file cannot be written (left as it was).
  [[nodiscard]] bool RemoveClosedEntry(const std::string& name);
  void AddMessage(int level, std::string_view text) { messages_.AddMessage(level, text); }

  // A collection path as the engine gets it: relative paths resolve against the data folder.
  std::string CollectionFolder(std::string_view path) const;
  std::string BadKeyFilePath(std::string_view name) const;
  // Whether a collection name may be used: not empty, no "/", "\", "..", blank, comma or control
  // character.
  static bool IsValidCollectionName(std::string_view name);
  // Whether |path| holds a collection made by the engine (its four folders).
  static bool IsCollectionFolder(const std::string& path);

  // ---- Indexing jobs ----
  // Brings the collection of registry entry |name| up to date through |handle| (a read-write
  // handle opened in |session|, whose engine errors give the cause of a failure); sets
  // INDEX_CANCELED in |gd| ("1" interrupted, "0" completed). Nothing happens (an empty outcome)
  // when the name has no registry entry.
  // |into|, when given, is the collection folder to feed instead of the entry's (a rebuild).
  UpdateOutcome UpdateCollection(tmpl::GlobalData* gd, const std::string& name,
                                 VdkCollection handle, VdkSession session,
                                 const std::string& into = {});
  // Asks for a rebuild of the folder collection |name|: its next job makes a fresh index beside
  // the old one from the document folder, and puts it in the old one's place when it is done
  // (searches use the old one meanwhile); the old one is removed after that. False when the name
  // has no registry entry of type FS.
  bool RequestRebuild(const std::string& name);
  // Hands the update of |name| to the monitoring thread (as "update now" does) and waits, at
  // most |limit|, until an update that started after this call has ended. False when it did not
  // end in time (it goes on) or the server is exiting; *outcome gets the job's outcome, and its
  // failure also says when the update could not run (the folder is not available).
  bool UpdateAndWait(const std::string& name, std::chrono::seconds limit, UpdateOutcome* outcome);
  // What the feeder finds at the document folder of |entry| (a kRoot value of dirfeed.h).
  int CheckArea(const RegistryEntry& entry);
  // The user confirmed that the document folder of |name| really changed (it was emptied, or it
  // is on another disk now): its next update walks it as it is and deletes what is gone. False
  // when the name has no registry entry.
  bool AcceptAreaChange(const std::string& name);
  bool AreaChangeAccepted(const std::string& name);
  // Whether the calling thread is the monitoring thread (an indexer template runs on it).
  bool OnMonitorThread() const { return std::this_thread::get_id() == monitor_id_.load(); }
  // Counts what an update of |area| would submit: documents and feeder flushes.
  void CountDocuments(const std::string& area, bool subdirs, const std::string& extensions,
                      int* documents, int* batches);
  // What the feeder does with |path| when it updates the registry entry |name|, by the walk's own
  // rules over the entry's folder, extensions and subfolder setting (and ShowAllFiles), with the
  // history list of the file's folder. rule "no such collection" when the name has no entry.
  FileExplanation ExplainFile(const std::string& name, const std::string& path);
  // Lists |path|, which the feeder left out of an update of |name| for the reason |why| (a name
  // with a line break, a folder that cannot be read), among the collection's rejected documents
  // (its rejected keys and rejected-key file, line breaks shown as \n and \r) with a message
  // "Document rejected: KEY: WHY", whose reason the rejected list shows. Takes tables_lock_.
  void ReportSkipped(const std::string& name, std::string_view path, std::string_view why)
      EXCLUDES(tables_lock_);
  // The event call-back of every collection the server opens (user: this object).
  static int16_t CollectionCallback(void* user, const VdkEventRec* event);
  // Whether the running job should stop: exit, abort, or its collection being deleted.
  bool InterruptRequested();

  // ---- Schedule ----
  void MonitorLoop();
  // Makes the monitoring thread look at the registry now instead of at the end of its wait.
  void WakeMonitor();
  // Marks entry |name| due at once (a watched folder changed). A job running for it now is
  // followed by another run.
  void ScheduleNow(const std::string& name);

  // ---- For the server commands and the pages (all lock the tables) ----
  struct CollectionView {
    RegistryEntry entry;
    // "open", "offline", "updating", "missing" (document folder gone), "unavailable" (it looks
    // unmounted: see area)
    std::string state;
    int area = kRootUsable;  // what the last due update found at the document folder
    int64_t documents = -1;
    int progress = -1;  // per mille while updating
    int64_t job_documents = 0;
    int64_t next_update = 0;
    size_t bad_keys = 0;
    bool watched = false;
    std::optional<UpdateFailure> failure;  // the last update failed
    std::optional<IndexDamage> damage;     // the index is damaged
  };
  std::vector<CollectionView> ListCollections();
  // Why the engine rejected |key| (from this run's messages), or "".
  std::string RejectionReason(const std::string& key) const;

  CZRServerApp& app() { return app_; }
  MessageList& messages() { return messages_; }

  // ---- Handles for readers ----
  // A reader's hold on the open collections: while it lives, no handle it found is closed (a close
  // takes the handles lock exclusively and counts up the generation, so that a search made under
  // an earlier generation is never used again). The lock order is written here once: the handles
  // lock (shared) first, then the tables lock for each look-up, never the other way round.
  class SCOPED_CAPABILITY Lease {
   public:
    explicit Lease(Collections& c) ACQUIRE_SHARED(c.handles_lock_);
    ~Lease() RELEASE();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The handle of the open collection |name|, or null.
    VdkCollection Find(const std::string& name) const;
    // The open collections, by name.
    std::vector<std::pair<std::string, VdkCollection>> All() const;
    // The names of the offline collections that are not open.
    std::vector<std::string> Offline() const;
    // The handle generation this lease was taken in.
    uint64_t generation() const { return generation_; }

   private:
    Collections& c_;
    uint64_t generation_;
  };
  // The main engine session: set by StartCollections before any page runs and released by
  // Shutdown after the pages stopped, so readers need no lock. Null when it could not be made.
  VdkSession Session() const { return engine_session_; }
  // The names of the open collections (no handle: a handle is used under a Lease only).
  std::vector<std::string> OpenNames() EXCLUDES(tables_lock_);
  // The name under which |handle| is open, or "".
  std::string OpenNameOf(VdkCollection handle) EXCLUDES(tables_lock_);
  // Runs |body| under the tables lock: engine calls on an open handle that must not meet the
  // event call-backs of a running job.
  template <typename Body>
  auto WithTablesLocked(Body body) EXCLUDES(tables_lock_) {
    MutexLock lock(tables_lock_);
    return body();
  }
  // The name of the collection the running job updates, "" when none.
  std::string JobName() EXCLUDES(tables_lock_);

  // ---- The tables, for the server commands (each takes the tables lock) ----
  bool IsOpen(const std::string& name) EXCLUDES(tables_lock_);
  bool IsOffline(const std::string& name) EXCLUDES(tables_lock_);
  // Takes |name| out of the offline collections.
  void SetOnline(const std::string& name) EXCLUDES(tables_lock_);
  // Lists |handle| as the open collection |name| with its progress reset; |forget_bad_keys|
  // also drops the name's rejected keys in the same step.
  void AddOpenHandle(const std::string& name, VdkCollection handle, bool forget_bad_keys)
      EXCLUDES(tables_lock_);
  // Resets the progress shown for |name| (a new job starts).
  void ResetProgress(const std::string& name) EXCLUDES(tables_lock_);
  // Drops the rejected keys of |name|: those listed and, with |also_new|, those still to be
  // handed to the feeder. |clear| keeps the (empty) lists instead of removing them.
  void ForgetBadKeys(const std::string& name, bool also_new, bool clear = false)
      EXCLUDES(tables_lock_);
  std::vector<BadKey> BadKeysOf(const std::string& name) EXCLUDES(tables_lock_);
  // Takes the open handle of |name| out of the tables and closes it, with the handles lock held
  // exclusively so that no reader still uses it. Nothing when it was not open; else the
  // engine's status (the handle is released even when the close reports an error).
  std::optional<VdkError> CloseOpenHandle(const std::string& name) EXCLUDES(handles_lock_);
  // The running job's collection handle and session (null when no job runs).
  struct JobHandles {
    VdkCollection collection = nullptr;
    VdkSession session = nullptr;
  };
  JobHandles Job() EXCLUDES(tables_lock_);
  // The session a module gets outside of a page: the running job's, else the main one.
  VdkSession JobOrMainSession() EXCLUDES(tables_lock_);
  // The progress shown for |name| (#getprogress): while a job runs, the job's (under key
  // kJobProgressName); else the collection's own, when it is open.
  struct Progress {
    bool open = false;  // a job runs or |name| is open
    std::string key;    // the name the progress is kept under
    bool known = false;
    int counter = 0;   // the phase, from 1
    int permille = 0;  // within the phase
  };
  Progress ProgressOf(const std::string& name) EXCLUDES(tables_lock_);

  // For the feeder call-backs of the running job: the keys of |name| rejected since the last
  // submit (handed to the feeder and forgotten), and one more document handed to the engine.
  std::vector<std::string> TakeNewBadKeys(const std::string& name) EXCLUDES(tables_lock_);
  void CountJobDocument() { ++job_documents_; }

  // Whether the agents record their hits: cleared while the saved searches load their agents at
  // start-up, set once an agent or an indexing job has started.
  bool MonitorHasRun() const { return monitor_has_run_.load(); }
  void SetMonitorHasRun(bool value) { monitor_has_run_ = value; }

  // Asks the job of |name|, if one runs, to stop and waits (at most |limit|) until it has.
  // Returns true when no job of that name runs any more.
  bool StopJobOf(const std::string& name, std::chrono::seconds limit);

 private:
  friend class CollectionsTestPeer;  // the unit tests look at the tables

  // Opens the collection folder |folder| with access |access| (VdkAccess_...) and these tables'
  // call-back; with |style_folder| creates it from that style first. The engine's status.
  VdkError OpenHandle(VdkSession session, const std::string& folder,
                      const std::string* style_folder, uint16_t access, VdkCollection* handle);

  // Searches hold handles_lock_ shared (a Lease) while they use handles of open_; closing such a
  // handle takes it exclusively and counts up handles_generation_. Taken before tables_lock_.
  SharedMutex handles_lock_ ACQUIRED_BEFORE(tables_lock_);
  std::atomic<uint64_t> handles_generation_{0};
  Mutex tables_lock_;
  VdkSession engine_session_ = nullptr;
  std::map<std::string, VdkCollection> open_ GUARDED_BY(tables_lock_);
  std::set<std::string> offline_ GUARDED_BY(tables_lock_);
  std::map<std::string, int> phase_counter_ GUARDED_BY(tables_lock_);
  std::map<std::string, int> phase_progress_ GUARDED_BY(tables_lock_);
  std::map<std::string, std::vector<BadKey>> bad_keys_ GUARDED_BY(tables_lock_);
  std::map<std::string, std::vector<std::string>> new_bad_keys_ GUARDED_BY(tables_lock_);

  // The running job (written by the monitoring thread only, under tables_lock_).
  VdkSession job_session_ GUARDED_BY(tables_lock_) = nullptr;
  VdkCollection job_collection_ GUARDED_BY(tables_lock_) = nullptr;
  std::string job_collection_name_ GUARDED_BY(tables_lock_);
  std::atomic<bool> monitor_has_run_{false};
  std::atomic<bool> abort_indexing_{false};
  std::atomic<int64_t> job_documents_{0};  // documents handed to the engine by the running job

  std::timed_mutex run_mutex_;
  std::timed_mutex interrupt_mutex_;
  std::timed_mutex monitor_mutex_;

  void ReleaseEngineSession();
  void RunJob(const RegistryEntry& entry);
  // The job of a requested rebuild, in the job's |session|.
  UpdateOutcome Rebuild(const RegistryEntry& entry, VdkSession session);
  // Checks the index of entry |index| (|name|, collection folder |path|); a damaged one is
  // reported and kept (in the tables and in Damaged<i>) until a rebuild or an update succeeds.
  void CheckIndex(const std::string& name, int index, const std::string& path);
  std::optional<IndexDamage> DamageOf(const std::string& name, int index);
  bool RebuildRequested(const std::string& name);
  // Whether the document folder of the due entry |e| is unusable now (gone, or it looks
  // unmounted); says so once per change and ends a waiting page's wait.
  bool AreaUnavailable(const RegistryEntry& e);
  // Keeps what was found at the document folder of |e| for the pages and says what changed.
  void NoteArea(const RegistryEntry& e, int found);
  // Records the end of a job of |name| (or of a due update that could not start) for
  // UpdateAndWait.
  void NoteJobEnd(const std::string& name, const UpdateOutcome& outcome);
  // The failure of the last update of |name| (entry |index|): this run's, else the one its
  // UpdateFailed<i> kept from an earlier run.
  std::optional<UpdateFailure> FailureOf(const std::string& name, int index);
  // Removes the rejected-key files of names that neither the registry nor the closed list holds:
  // what a create or delete that was killed between its registry write and its file step left.
  // Only "<valid name>.bad" regular files of the data folder, and never when the start-up check
  // found the registry damaged (its lost entries would look gone). Each removal is a message.
  void RemoveLeftoverBadKeyFiles();
  void SyncWatches();
  // Lists keys with the bad keys of |name| and in its rejected-key file, each once. |failed|
  // keys are also handed to the feeder as failed (new_bad_keys_); documents indexed without text
  // are not, since they are indexed and stay findable by their fields and name.
  void AddBadKeys(const std::string& name, const char* const* keys, size_t count, bool failed)
      REQUIRES(tables_lock_);
  void AddProgress(const std::string& name, int kind, int value) REQUIRES(tables_lock_);
  std::optional<std::string> NameOfHandle(VdkCollection handle) REQUIRES(tables_lock_);

  CZRServerApp& app_;
  MessageList& messages_;
  tmpl::GlobalData* master_ = nullptr;
  // Serialises the changes of the registry that read before they write (adding, removing and
  // rescheduling entries) between page threads and the monitoring thread.
  std::mutex registry_lock_;
  std::thread monitor_;
  std::atomic<std::thread::id> monitor_id_{};
  bool monitor_started_ = false;
  bool shut_down_ = false;
  std::atomic<bool> wake_{false};
  std::unique_ptr<FolderWatcher> watcher_;

  // Job bookkeeping for StopJobOf and ScheduleNow.
  std::mutex job_lock_;
  std::condition_variable job_done_;
  std::string job_name_;  // name of the running job, "" when none
  std::string stop_job_;  // a job of this name must stop
  std::set<std::string> rerun_after_job_;
  // Jobs ended per name and the last one's outcome, for UpdateAndWait; the outcome of the job
  // that is running now, as its #updatecoll left it.
  std::map<std::string, uint64_t> jobs_ended_;
  std::map<std::string, UpdateOutcome> last_outcome_;
  UpdateOutcome job_outcome_;
  bool exiting_ = false;
  // The failed updates of this run (under job_lock_).
  std::map<std::string, UpdateFailure> failures_;
  // Damaged indexes found in this run, and the rebuilds asked for (under job_lock_).
  std::map<std::string, IndexDamage> damages_;
  std::set<std::string> rebuilds_;
  // Collections whose document folder was not usable at their last due update, with what was
  // found there (kRootMissing, kRootOtherDevice, kRootEmptied).
  std::map<std::string, int> missing_areas_;
  // Collections whose changed document folder the user accepted (AcceptAreaChange).
  std::set<std::string> areas_accepted_;
  // Set by SetSettingsRepair: what the check found, and the entries start-up does not open.
  bool settings_checked_ = false;
  std::mutex good_copy_lock_;
  std::optional<SettingsDamage> damage_;
  std::set<int> skipped_entries_;
};

// Registers the collections' server commands (#opencoll, #colllist, ...) and installs the
// dispatcher in the master context. |collections| must outlive every context copied from
// |master|.
void InstallServerCommands(tmpl::GlobalData* master, Collections* collections);

// The #abspath rule: |value| resolved against |home|.
std::string AbsPath(std::string_view value, std::string_view home);

}  // namespace zr

#endif  // ZRCOLLECTIONS_COLLECTIONS_H_
