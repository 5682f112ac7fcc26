// The monitoring schedule: one thread looks at the registry every 10 seconds (at once when woken
// by a watched folder's change or a new collection) and runs the indexer template of the first
// entry whose update is due, in a template context of its own with its own engine session and
// read-write collection handle; afterwards it plans the entry's next update.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "folder_watcher.h"
#include "zrcollections/collections.h"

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
  RunMutex.lock();
  monitor_started_ = true;
  // The lowest priority by default: updates never slow down the user's searches. Server/
  // MonitorNice gives another nice value (0 to 19), for machines where the updates must not
  // starve behind other work.
  int nice = std::clamp(app_.ReadSettingInt("Server", "MonitorNice", 19), 0, 19);
  monitor_ = std::thread([this, nice] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
    MonitorLoop();
  });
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
  MonitorMutex.lock();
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
    // Wait for RunMutex at most 10 seconds, in slices so that a wake-up is seen at once.
    bool exiting = false;
    for (int slice = 0; slice < 40; ++slice) {
      if (RunMutex.try_lock_for(std::chrono::milliseconds(250))) {
        RunMutex.unlock();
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
      if (offline != 0) continue;
      bool due = index_time == 0 || index_time == -2 ||
                 (monitoring == 1 && index_time > 0 && index_time < now);
      if (!due) continue;
      e.monitoring = monitoring;
      // A document folder that is gone (an unplugged disk, a removed share) is not walked: its
      // documents stay searchable and the update runs when the folder is back.
      if (e.type == "FS" && !IsReadableFolder(e.area)) {
        std::lock_guard<std::mutex> lock(job_lock_);
        if (missing_areas_.insert(e.name).second) {
          AddMessage(VdkLevel_Warning, "Collection " + e.name + ": the document folder " + e.area +
                                           " is not available; its update waits");
        }
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(job_lock_);
        if (missing_areas_.erase(e.name) > 0) {
          AddMessage(VdkLevel_Warning, "Collection " + e.name + ": the document folder " + e.area +
                                           " is available again");
        }
      }
      RunJob(e);
      // Another entry may be due too (the start-up updates of module watches): look again at
      // once, not after the full wait. An update that could not run stays marked running and
      // waits as before.
      if (app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -2) != -2) wake_ = true;
      break;
    }
  }
  MonitorMutex.unlock();
}

void Collections::RunJob(const RegistryEntry& entry) {
  AddMessage(kDebug, "Start updating");
  app_.WriteSettingInt("Fulltext", Key("IndexTime", entry.index), -2);
  std::string templ = app_.ReadSettingString("Indexers", entry.type, "");
  if (templ.empty() || master_ == nullptr) return;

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
  if (EngineSession == nullptr || VdkSessionSpawn(EngineSession, &session, nullptr) != VdkSuccess) {
    AddMessage(VdkLevel_Error, "Memory Allocation Error");
    return;
  }
  VdkCollection job = OpenCollectionHandle(session, entry.path, entry.type, false);
  {
    std::lock_guard<std::mutex> lock(tables_lock_);
    IndexingInProgress = session;
    JobCollection = job;
    JobCollectionName = job != nullptr ? entry.name : "";
    PhaseCounter[kJobProgressName] = 1;
    PhaseProgress[kJobProgressName] = 0;
  }
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    job_name_ = entry.name;
    rerun_after_job_.erase(entry.name);
  }
  JobDocuments = 0;
  MonitorHasRun = true;
  AddMessage(kDebug, "Running template=" + path);
  if (tmpl::GeneratePage(gd.get(), path) != 0) {
    AddMessage(VdkLevel_Error, "Template failed: " + path);
  } else {
    AddMessage(kDebug, "Template processed");
  }

  // The job's handles leave the tables under the lock and are closed after it: a close waits
  // for the collection's writes, whose event call-backs take the same lock.
  VdkCollection job_collection = nullptr;
  VdkSession job_session = nullptr;
  {
    std::lock_guard<std::mutex> lock(tables_lock_);
    job_collection = JobCollection;
    job_session = IndexingInProgress;
    JobCollection = nullptr;
    IndexingInProgress = nullptr;
    JobCollectionName.clear();
  }
  // The job's submits have reported their own status; a close that fails has told the session's
  // messages (the log).
  if (job_collection != nullptr) (void)VdkCollectionClose(job_collection);
  if (job_session != nullptr) (void)VdkSessionFree(job_session);
  bool canceled = tmpl::GetSymbValue(gd.get(), "INDEX_CANCELED", "0").substr(0, 1) == "1";
  gd.reset();

  bool rerun = false;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    rerun = rerun_after_job_.erase(entry.name) > 0;
  }
  {
    // The entry may have moved (or gone) while the template ran: find it again by name.
    std::lock_guard<std::mutex> registry(registry_lock_);
    int i = FindRegistryIndex(entry.name);
    if (i <= CollectionCount() && !canceled) {
      int64_t next = -1;
      if (rerun) {
        next = 0;
      } else if (entry.monitoring != 0) {
        int period = app_.ReadSettingInt("Fulltext", "Period4Monitor", kDefaultPeriod4Monitor);
        next = Now() + int64_t{period} * 60;
      }
      app_.WriteSettingsBatch("Fulltext", {{Key("IndexTime", i), std::to_string(next)},
                                           {Key("LastUpdate", i), std::to_string(Now())}});
    }
  }
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    job_name_.clear();
  }
  job_done_.notify_all();
  AddMessage(kDebug, "Source processed");
}

}  // namespace zr
