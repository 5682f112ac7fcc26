// SPDX-License-Identifier: GPL-3.0-or-later
// The monitoring schedule: one thread looks at the registry every 10 seconds (at once when woken
// by a watched folder's change or a new collection) and runs the indexer template of the first
// entry whose update is due, in a template context of its own with its own engine session and
// read-write collection handle; afterwards it plans the entry's next update.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "folder_watcher.h"
#include "zrcollections/collections.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

std::string Key(std::string_view name, int index) {
  return std::string(name) + std::to_string(index);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool IsReadableFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK | X_OK) == 0;
}

constexpr int kDebug = VdkLevel_Debug;

// A state kept in the settings as "<seconds since 1970> <text>" (UpdateFailed<i>, Damaged<i>).
bool ReadKept(const CZRServerApp& app, const std::string& key, int64_t* at, std::string* text) {
  std::string kept = app.ReadSettingString("Fulltext", key, "");
  size_t blank = kept.find(' ');
  if (kept.empty() || blank == std::string::npos) return false;
  *at = std::atoll(kept.c_str());
  *text = kept.substr(blank + 1);
  return true;
}

}  // namespace

void Collections::StartMonitor() {
  if (monitor_started_ || shut_down_) return;
  watcher_ = std::make_unique<FolderWatcher>(
      [this](const std::string& name) { ScheduleNow(name); },
      [this](const std::string& name) {
        AddMessage(VdkLevel_Warning, "Collection " + name +
                                         ": the system's limit of folder watches is reached; "
                                         "changes are picked up by the schedule only");
      },
      app_.DataDir, app_.ShowAllFiles);
  run_mutex_.lock();
  monitor_started_ = true;
  // The lowest priority by default: updates never slow down the user's searches. Server/
  // MonitorNice gives another nice value (0 to 19), for machines where the updates must not
  // starve behind other work.
  int nice = std::clamp(app_.ReadSettingInt("Server", "MonitorNice", 19), 0, 19);
  // Set by the thread for what it runs at once, and here for the page threads.
  monitor_ = std::thread([this, nice] {
    monitor_id_ = std::this_thread::get_id();
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
    MonitorLoop();
  });
  monitor_id_ = monitor_.get_id();
}

void Collections::WakeMonitor() { wake_ = true; }

void Collections::ScheduleNow(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    if (job_name_ == name) {
      // The running job may already have passed the changed file: run once more after it.
      rerun_after_job_.insert(name);
      return;
    }
  }
  {
    std::lock_guard<std::mutex> registry(registry_lock_);
    int i = FindRegistryIndex(name);
    if (i > CollectionCount()) return;
    if (app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -1) != -2) {
      app_.WriteSettingInt("Fulltext", Key("IndexTime", i), 0);
    }
  }
  WakeMonitor();
}

void Collections::NoteJobEnd(const std::string& name, const UpdateOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    ++jobs_ended_[name];
    last_outcome_[name] = outcome;
  }
  job_done_.notify_all();
}

bool Collections::UpdateAndWait(const std::string& name, std::chrono::seconds limit,
                                UpdateOutcome* outcome) {
  uint64_t wanted = 0;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    // Before the monitoring thread starts (a module command at start-up) nothing would run it.
    if (exiting_ || monitor_id_.load() == std::thread::id()) return false;
    // A job of this name that runs now may have passed the files already: the one after it.
    wanted = jobs_ended_[name] + (job_name_ == name ? 2 : 1);
  }
  ScheduleNow(name);
  std::unique_lock<std::mutex> lock(job_lock_);
  bool ended =
      job_done_.wait_for(lock, limit, [&] { return exiting_ || jobs_ended_[name] >= wanted; });
  if (!ended || jobs_ended_[name] < wanted) return false;
  *outcome = last_outcome_[name];
  return true;
}

std::optional<UpdateFailure> Collections::FailureOf(const std::string& name, int index) {
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    auto it = failures_.find(name);
    if (it != failures_.end()) return it->second;
  }
  UpdateFailure f;
  if (!ReadKept(app_, Key("UpdateFailed", index), &f.at, &f.why)) return std::nullopt;
  f.disk_full = f.why.find(std::strerror(ENOSPC)) != std::string::npos;
  return f;
}

void Collections::CheckIndex(const std::string& name, int index, const std::string& path) {
  std::string folder = CollectionFolder(path);
  char why[512];
  // Sound, or no collection there (a folder moved away is no damage of its index).
  if (VdkCollectionCheck(folder.c_str(), why, sizeof why) != VdkError_Damaged) return;
  IndexDamage d;
  d.at = Now();
  d.verdict = why;
  std::replace_if(
      d.verdict.begin(), d.verdict.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    damages_[name] = d;
  }
  if (index <= CollectionCount()) {
    app_.WriteSettingString("Fulltext", Key("Damaged", index),
                            std::to_string(d.at) + " " + d.verdict);
  }
  AddMessage(VdkLevel_Error, "Collection " + name + ": its index is damaged (" + d.verdict +
                                 "); rebuild it from its folder on the collection's page");
}

std::optional<IndexDamage> Collections::DamageOf(const std::string& name, int index) {
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    auto it = damages_.find(name);
    if (it != damages_.end()) return it->second;
  }
  IndexDamage d;
  if (!ReadKept(app_, Key("Damaged", index), &d.at, &d.verdict)) return std::nullopt;
  return d;
}

bool Collections::RequestRebuild(const std::string& name) {
  int i = FindRegistryIndex(name);
  if (i > CollectionCount() || ReadRegistryEntry(i).type != "FS") return false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    rebuilds_.insert(name);
  }
  ScheduleNow(name);
  return true;
}

bool Collections::RebuildRequested(const std::string& name) {
  std::lock_guard<std::mutex> lock(job_lock_);
  return rebuilds_.count(name) > 0;
}

bool Collections::StopJobOf(const std::string& name, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(job_lock_);
  if (job_name_ != name) return true;
  stop_job_ = name;
  bool stopped = job_done_.wait_for(lock, limit, [&] { return job_name_ != name; });
  stop_job_.clear();
  return stopped;
}

void Collections::SyncWatches() {
  if (watcher_ == nullptr) return;
  std::map<std::string, FolderWatcher::Area> wanted;
  int n = CollectionCount();
  for (int i = 1; i <= n; ++i) {
    RegistryEntry e = ReadRegistryEntry(i);
    if (e.type != "FS" || e.monitoring != 1 || e.offline != 0 || e.area.empty()) continue;
    wanted[e.name] = {e.area, e.subdirs.empty() || e.subdirs == "1"};
  }
  watcher_->Sync(wanted);
}

void Collections::MonitorLoop() {
  monitor_mutex_.lock();
  // A monitored collection of a module's type (mail) is watched by the module, which starts
  // its watch when the collection's indexer runs: the first update is run at once, so that the
  // watch starts with the server and what changed while the server was down is caught up.
  {
    std::lock_guard<std::mutex> registry(registry_lock_);
    int n = CollectionCount();
    for (int i = 1; i <= n; ++i) {
      RegistryEntry e = ReadRegistryEntry(i);
      if (e.type != "FS" && e.monitoring == 1 && e.offline == 0 && e.index_time != -2) {
        app_.WriteSettingInt("Fulltext", Key("IndexTime", i), 0);
        wake_ = true;
      }
    }
  }
  for (;;) {
    SyncWatches();
    // Wait for run_mutex_ at most 10 seconds, in slices so that a wake-up is seen at once.
    bool exiting = false;
    for (int slice = 0; slice < 40; ++slice) {
      if (run_mutex_.try_lock_for(std::chrono::milliseconds(250))) {
        run_mutex_.unlock();
        exiting = true;
        break;
      }
      if (wake_.exchange(false)) break;
    }
    if (exiting) break;
    int n = CollectionCount();
    int64_t now = Now();
    for (int i = 1; i <= n; ++i) {
      RegistryEntry e = ReadRegistryEntry(i);
      int offline = app_.ReadSettingInt("Fulltext", Key("Offline", i), 0);
      int monitoring = app_.ReadSettingInt("Fulltext", Key("Monitoring", i), 0);
      int index_time = app_.ReadSettingInt("Fulltext", Key("IndexTime", i), 0);
      char text[128];
      std::snprintf(text, sizeof(text), "Processing source index=%d time=%d current time=%d", i,
                    index_time, static_cast<int>(now));
      AddMessage(kDebug, text);
      // An offline collection (its index did not open) is updated only by a rebuild.
      if (offline != 0 && !RebuildRequested(e.name)) continue;
      bool due = index_time == 0 || index_time == -2 ||
                 (monitoring == 1 && index_time > 0 && index_time < now);
      if (!due) continue;
      e.monitoring = monitoring;
      // A document folder that is gone (an unplugged disk, a removed share), or that looks like
      // the mount point of a disk that is not mounted, is not walked: its documents stay
      // searchable and the update runs when the folder is back (or the user confirms the change).
      if (e.type == "FS" && AreaUnavailable(e)) continue;
      RunJob(e);
      // Another entry may be due too (the start-up updates of module watches): look again at
      // once, not after the full wait. An update that could not run stays marked running and
      // waits as before.
      if (app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -2) != -2) wake_ = true;
      break;
    }
  }
  monitor_mutex_.unlock();
}

namespace {

// Why an update waits when |found| (a kRoot value) is found at its document folder |area|, for the
// message list and a waiting page.
std::string AreaProblem(int found, const std::string& area) {
  switch (found) {
    case kRootMissing:
      return "the document folder " + area + " is not available; its update waits";
    case kRootOtherDevice:
      return "the document folder " + area +
             " is on another file system than at the last update (is its disk unmounted?); its "
             "update waits and its documents are kept";
    case kRootEmptied:
      return "the document folder " + area +
             " is empty but held documents at the last update (is its disk unmounted?); its "
             "update waits and its documents are kept. If the folder really was emptied, "
             "confirm it on the collection's page";
  }
  return "";
}

}  // namespace

bool Collections::AreaUnavailable(const RegistryEntry& e) {
  int found = IsReadableFolder(e.area) ? CheckArea(e) : kRootMissing;
  if (found != kRootMissing && AreaChangeAccepted(e.name)) found = kRootUsable;
  NoteArea(e, found);
  if (found == kRootUsable) return false;
  NoteJobEnd(e.name, UpdateOutcome{false, AreaProblem(found, e.area), {}});
  return true;
}

void Collections::NoteArea(const RegistryEntry& e, int found) {
  bool said = false, back = false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    auto it = missing_areas_.find(e.name);
    if (found == kRootUsable) {
      back = it != missing_areas_.end();
      if (back) missing_areas_.erase(it);
    } else {
      // Said once for each change of what is found there.
      said = it == missing_areas_.end() || it->second != found;
      missing_areas_[e.name] = found;
    }
  }
  if (said)
    AddMessage(VdkLevel_Warning, "Collection " + e.name + ": " + AreaProblem(found, e.area));
  if (back) {
    AddMessage(VdkLevel_Warning,
               "Collection " + e.name + ": the document folder " + e.area + " is available again");
  }
}

bool Collections::AcceptAreaChange(const std::string& name) {
  if (FindRegistryIndex(name) > CollectionCount()) return false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    areas_accepted_.insert(name);
  }
  ScheduleNow(name);
  return true;
}

bool Collections::AreaChangeAccepted(const std::string& name) {
  std::lock_guard<std::mutex> lock(job_lock_);
  return areas_accepted_.count(name) > 0;
}

void Collections::RunJob(const RegistryEntry& entry) {
  AddMessage(kDebug, "Start updating");
  app_.WriteSettingInt("Fulltext", Key("IndexTime", entry.index), -2);
  std::string templ = app_.ReadSettingString("Indexers", entry.type, "");
  if (templ.empty() || master_ == nullptr) {
    NoteJobEnd(entry.name,
               UpdateOutcome{false, "no indexer template for the type " + entry.type, {}});
    return;
  }

  std::unique_ptr<tmpl::GlobalData> gd = tmpl::GlobalDataInit(master_);
  gd->output = nullptr;  // no page: the template's output and error reports go nowhere
  // Registry values may come from request parameters: they are data, never template code.
  tmpl::TabSymbAdd(gd.get(), "SrcType", entry.type, 0, true);
  const std::pair<const char*, const std::string*> src[] = {{"SrcName", &entry.name},
                                                            {"SrcArea", &entry.area},
                                                            {"SrcCollPath", &entry.path},
                                                            {"SrcSubDirs", &entry.subdirs},
                                                            {"SrcExtensions", &entry.extensions}};
  for (const auto& [symbol, value] : src) {
    if (!value->empty()) tmpl::TabSymbAdd(gd.get(), symbol, *value, 0, true);
  }
  std::string monitoring = app_.ReadSettingString("Fulltext", Key("Monitoring", entry.index), "");
  if (!monitoring.empty()) tmpl::TabSymbAdd(gd.get(), "SrcMonitoring", monitoring, 0, true);
  std::string path = app_.Language + "/" + templ;

  VdkSession session = nullptr;
  if (engine_session_ == nullptr ||
      VdkSessionSpawn(engine_session_, &session, nullptr) != VdkSuccess) {
    AddMessage(VdkLevel_Error, "Memory Allocation Error");
    NoteJobEnd(entry.name, UpdateOutcome{false, "Memory Allocation Error", {}});
    return;
  }
  bool rebuild = false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    rebuild = entry.type == "FS" && rebuilds_.erase(entry.name) > 0;
  }
  // A rebuild writes into a fresh index of its own; the old one is only read meanwhile.
  VdkCollection job =
      rebuild ? nullptr : OpenCollectionHandle(session, entry.path, entry.type, false);
  UpdateOutcome opened;
  if (!rebuild && job == nullptr) {
    // Nothing can be written: the update fails whatever the template does.
    std::string why = messages_.LastError(session);
    opened.failure =
        "the collection cannot be opened for writing" + (why.empty() ? "" : ": " + why);
  }
  {
    MutexLock lock(tables_lock_);
    job_session_ = session;
    job_collection_ = job;
    job_collection_name_ = job != nullptr ? entry.name : "";
    phase_counter_[kJobProgressName] = 1;
    phase_progress_[kJobProgressName] = 0;
  }
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    job_name_ = entry.name;
    rerun_after_job_.erase(entry.name);
    job_outcome_ = opened;
  }
  job_documents_ = 0;
  monitor_has_run_ = true;
  if (rebuild) {
    AddMessage(VdkLevel_Status, "Collection " + entry.name + ": rebuilding its index from " +
                                    entry.area + "; searches use the old index meanwhile");
    UpdateOutcome built = Rebuild(entry, session);
    std::lock_guard<std::mutex> lock(job_lock_);
    job_outcome_ = built;
  } else {
    AddMessage(kDebug, "Running template=" + path);
    if (tmpl::GeneratePage(gd.get(), path) != 0) {
      AddMessage(VdkLevel_Error, "Template failed: " + path);
    } else {
      AddMessage(kDebug, "Template processed");
    }
  }

  // The job's handles leave the tables under the lock and are closed after it: a close waits
  // for the collection's writes, whose event call-backs take the same lock.
  VdkCollection job_collection = nullptr;
  VdkSession job_session = nullptr;
  {
    MutexLock lock(tables_lock_);
    job_collection = job_collection_;
    job_session = job_session_;
    job_collection_ = nullptr;
    job_session_ = nullptr;
    job_collection_name_.clear();
  }
  // The job's submits have reported their own status; a close that fails has told the session's
  // messages (the log).
  if (job_collection != nullptr) (void)VdkCollectionClose(job_collection);
  if (job_session != nullptr) (void)VdkSessionFree(job_session);
  bool canceled = tmpl::GetSymbValue(gd.get(), "INDEX_CANCELED", "0").substr(0, 1) == "1";
  gd.reset();
  if (rebuild) {
    std::lock_guard<std::mutex> lock(job_lock_);
    canceled = job_outcome_.interrupted;
  }

  bool rerun = false;
  UpdateOutcome outcome;
  std::optional<UpdateFailure> failed;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    rerun = rerun_after_job_.erase(entry.name) > 0;
    outcome = job_outcome_;
    outcome.interrupted = canceled;
    // An accepted change is used up by the update that walked the folder as it is.
    if (!canceled && outcome.unavailable.empty()) areas_accepted_.erase(entry.name);
    if (!canceled && outcome.failure.empty() && outcome.unavailable.empty()) {
      // An update that succeeds writes the index: it is not damaged (any more).
      failures_.erase(entry.name);
      damages_.erase(entry.name);
    }
    if (!canceled && !outcome.failure.empty()) {
      UpdateFailure& f = failures_[entry.name];
      f.at = Now();
      ++f.in_a_row;
      // One line: it is kept in the settings.
      f.why = outcome.failure;
      std::replace_if(
          f.why.begin(), f.why.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      f.disk_full = f.why.find(std::strerror(ENOSPC)) != std::string::npos;
      failed = f;
    }
  }
  if (failed) {
    // Said every time, with its time and count, so that a repeated failure is not taken for
    // the first one: the message list shows a text said again only once.
    AddMessage(VdkLevel_Error,
               "Collection " + entry.name + ": the update failed at " +
                   LocalMinuteText(failed->at) + " (" + std::to_string(failed->in_a_row) +
                   (failed->in_a_row == 1 ? " failure" : " failures in a row") + "): " +
                   failed->why + "; the files not indexed are offered again at the next update");
  }
  {
    // The entry may have moved (or gone) while the template ran: find it again by name.
    std::lock_guard<std::mutex> registry(registry_lock_);
    int i = FindRegistryIndex(entry.name);
    // A folder found unmounted by the walk itself leaves the entry due (-2): the next pass finds
    // it unavailable before it starts a job, and says so.
    if (i <= CollectionCount() && !canceled && outcome.unavailable.empty()) {
      int64_t next = -1;
      if (rerun) {
        next = 0;
      } else if (entry.monitoring != 0) {
        int period = app_.ReadSettingInt("Fulltext", "Period4Monitor", kDefaultPeriod4Monitor);
        next = Now() + int64_t{period} * 60;
      }
      // A failed update is no update: LastUpdate stays, and the failure is kept until one
      // succeeds.
      if (failed) {
        app_.WriteSettingsBatch(
            "Fulltext", {{Key("IndexTime", i), std::to_string(next)},
                         {Key("UpdateFailed", i), std::to_string(failed->at) + " " + failed->why}});
      } else {
        app_.WriteSettingsBatch("Fulltext", {{Key("IndexTime", i), std::to_string(next)},
                                             {Key("LastUpdate", i), std::to_string(Now())},
                                             {Key("UpdateFailed", i), ""},
                                             {Key("Damaged", i), ""}});
      }
    }
  }
  // A failed update may be the first sign of a damaged index (the engine's errors name the
  // table at most): the check says whether it is.
  if (failed) CheckIndex(entry.name, FindRegistryIndex(entry.name), entry.path);
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    job_name_.clear();
  }
  if (!outcome.unavailable.empty()) {
    int found = outcome.unavailable == "device" ? kRootOtherDevice : kRootEmptied;
    NoteArea(entry, found);
    outcome.failure = AreaProblem(found, entry.area);
  }
  NoteJobEnd(entry.name, outcome);
  AddMessage(kDebug, "Source processed");
}

}  // namespace zr
