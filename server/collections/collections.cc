// The collection registry, the engine session and the tables of open and offline collections.
#include "zrcollections/collections.h"
#include "zrcollections/modules.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "folder_watcher.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

// Registry keys are the field name with the entry number appended, counting from 1, so Key("Path",
// 3) gives "Path3".
std::string Key(std::string_view name, int index) {
  return std::string(name) + std::to_string(index);
}

// The keys of an entry, in the order AddRegistryEntry writes them. Removal moves every one.
constexpr const char* kEntryKeys[] = {"Name",    "Path",       "Area",       "Type",
                                      "SubDirs", "Extensions", "Monitoring", "IndexTime",
                                      "Offline", "LastUpdate"};

// Counts seconds since 1970, the unit of a positive IndexTime, so a delay in seconds can be added
// to it directly.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Collections::Collections(CZRServerApp& app, MessageList& messages)
    : app_(app), messages_(messages) {}

// Shutdown returns at once when it has already run, so an explicit call before destruction does no
// harm. Its thread rule holds here too: once StartMonitor has run, destroy the object on the same
// thread.
Collections::~Collections() { Shutdown(); }

// The name becomes part of a file name in BadKeyFilePath, so separators and ".." are refused to
// keep that file directly in DataDir. A single dot is accepted: "news.2" passes, "a..b" does not.
bool Collections::IsValidCollectionName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find_first_of(" ,") != std::string_view::npos) {
    // Blanks and commas separate the names of a search's collection list.
    return false;
  }
  // The loop variable is unsigned so that bytes from 128 up, as in UTF-8 names, pass. As negative
  // signed values they would fall below 32 and be refused.
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

std::string Collections::CollectionFolder(std::string_view path) const {
  if (path.substr(0, 6) == "tcp://") return std::string(path);
  return ResolvePath(path, app_.DataDir);
}

std::string Collections::BadKeyFilePath(std::string_view name) const {
  return app_.DataDir + "/" + std::string(name) + ".bad";
}

// A negative count in the settings is read as 0, so loops from 1 to the count do nothing and the
// next entry added gets number 1.
int Collections::CollectionCount() const {
  return std::max(0, app_.ReadSettingInt("Fulltext", "CollectionCount", 0));
}

// Callers detect "not found" by comparing the result with CollectionCount. With duplicate names
// only the lowest entry is ever found.
int Collections::FindRegistryIndex(const std::string& name) const {
  int n = CollectionCount();
  for (int i = 1; i <= n; ++i) {
    if (app_.ReadSettingString("Fulltext", Key("Name", i), "") == name) return i;
  }
  return n + 1;
}

// Missing keys get defaults that plan no work: IndexTime -1 and Monitoring 0. The index is not
// checked against CollectionCount.
RegistryEntry Collections::ReadRegistryEntry(int i) const {
  RegistryEntry e;
  e.index = i;
  e.name = app_.ReadSettingString("Fulltext", Key("Name", i), "");
  e.path = app_.ReadSettingString("Fulltext", Key("Path", i), "");
  e.type = app_.ReadSettingString("Fulltext", Key("Type", i), "FS");
  e.area = app_.ReadSettingString("Fulltext", Key("Area", i), "");
  e.subdirs = app_.ReadSettingString("Fulltext", Key("SubDirs", i), "");
  e.extensions = app_.ReadSettingString("Fulltext", Key("Extensions", i), "");
  e.monitoring = app_.ReadSettingInt("Fulltext", Key("Monitoring", i), 0);
  e.index_time = app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -1);
  e.offline = app_.ReadSettingInt("Fulltext", Key("Offline", i), 0);
  // Read as text and parsed to 64 bits, since ReadSettingInt would not suit a time kept as
  // int64_t. Text that is not a number gives 0.
  e.last_update = std::atoll(app_.ReadSettingString("Fulltext", Key("LastUpdate", i), "0").c_str());
  return e;
}

VdkCollection Collections::OpenCollectionHandle(VdkSession session, const std::string& path,
                                                const std::string& type, bool at_start_up,
                                                VdkError* status) {
  // args.path points into this string, so it has to live until VdkCollectionOpen has returned.
  std::string folder = CollectionFolder(path);
  VdkCollectionOpenArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.path = folder.c_str();
  args.accessMode = (at_start_up || type == "VDK") ? VdkAccess_ReadOnly : VdkAccess_ReadWrite;
  args.eventCallback = CollectionCallback;
  args.eventUser = this;
  args.eventMask = 0x0F00;
  VdkCollection handle = nullptr;
  // StartCollections carries on without a session, so a null one is answered here with an error
  // code and never reaches the engine.
  VdkError rc = session == nullptr ? static_cast<VdkError>(VdkError_InvalidArgs)
                                   : VdkCollectionOpen(session, &handle, &args);
  if (status != nullptr) *status = rc;
  return rc == VdkSuccess ? handle : nullptr;
}

// With skip_blank_lines false, blank lines stay in the list as empty keys, so positions in the
// list match lines in the file. ListCollections leaves such empty keys out of its count.
void Collections::LoadBadKeyFile(const std::string& name, bool skip_blank_lines) {
  std::ifstream in(BadKeyFilePath(name), std::ios::binary);
  if (!in) return;
  std::vector<BadKey> keys;
  std::string line;
  while (std::getline(in, line)) {
    // The cut to 259 bytes comes before the trimming, so blanks that the cut leaves at the end go
    // too. The file is opened in binary mode, and the trimming also removes the CR of a CRLF line
    // end.
    if (line.size() > 259) line.resize(259);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.pop_back();
    if (line.empty() && skip_blank_lines) continue;
    keys.push_back({line, 0});
  }
  // Locked only now, so that reading the file does not hold up other users of the tables. The new
  // list replaces the old one as a whole.
  std::lock_guard<std::mutex> lock(tables_lock_);
  BadKeys[name] = std::move(keys);
}

bool Collections::AddRegistryEntry(const std::string& name, const std::string& path,
                                   const std::string& area, const std::string& type,
                                   const std::string& subdirs, const std::string& extensions,
                                   const std::string& monitoring, const std::string& index_time) {
  // The count is read and then written back, so the lock must cover both; otherwise two additions
  // could pick the same number. With two entries present, m is 3 and the batch writes Name3 to
  // LastUpdate3 and CollectionCount 3.
  std::lock_guard<std::mutex> registry(registry_lock_);
  int m = CollectionCount() + 1;
  // One write: a crash leaves the whole entry or none of it. Keys a removed entry left at this
  // number are cleared so the new entry does not inherit them.
  return app_.WriteSettingsBatch("Fulltext", {{Key("Name", m), name},
                                              {Key("Path", m), path},
                                              {Key("Area", m), area},
                                              {Key("Type", m), type},
                                              {Key("SubDirs", m), subdirs},
                                              {Key("Extensions", m), extensions},
                                              {Key("Monitoring", m), monitoring},
                                              {Key("IndexTime", m), index_time},
                                              {Key("Offline", m), "0"},
                                              {Key("LastUpdate", m), "0"},
                                              {"CollectionCount", std::to_string(m)}}) != 0;
}

// Collects the shifted values first and writes them in one batch, so every read sees the old
// numbering. Removing entry 2 of 3 copies the values of entry 3 to number 2, blanks number 3 and
// sets CollectionCount to 2.
bool Collections::RemoveRegistryEntry(const std::string& name) {
  std::lock_guard<std::mutex> registry(registry_lock_);
  int n = CollectionCount();
  int i = FindRegistryIndex(name);
  if (i > n) return true;
  std::vector<std::pair<std::string, std::string>> writes;
  for (int k = i; k < n; ++k) {
    for (const char* key : kEntryKeys) {
      writes.emplace_back(Key(key, k), app_.ReadSettingString("Fulltext", Key(key, k + 1), ""));
    }
  }
  for (const char* key : kEntryKeys) writes.emplace_back(Key(key, n), "");
  writes.emplace_back("CollectionCount", std::to_string(n - 1));
  return app_.WriteSettingsBatch("Fulltext", writes) != 0;
}

// The pointer is cleared so that a second call does nothing. Handles opened in the session must be
// closed before this, as Shutdown does.
void Collections::ReleaseEngineSession() {
  if (EngineSession != nullptr) (void)VdkSessionFree(EngineSession);
  EngineSession = nullptr;
}

int Collections::StartCollections() {
  std::string error;
  EngineSession = OpenEngineSession(app_, &messages_, &error);
  if (EngineSession == nullptr) {
    // The server keeps serving pages; every open below fails and the entries go offline.
    std::fprintf(stderr, "zrserver: %s\n", error.c_str());
    messages_.AddMessage(VdkLevel_Fatal, error);
  }
  if (master_ != nullptr) RunModuleCommands(*this, master_, "Load");
  int n = CollectionCount();
  int delay = app_.ReadSettingInt("Fulltext", "SDelay4Monitor", kDefaultSDelay4Monitor);
  for (int i = 1; i <= n; ++i) {
    std::string name = app_.ReadSettingString("Fulltext", Key("Name", i), "data");
    std::string path = app_.ReadSettingString("Fulltext", Key("Path", i), "./coll");
    std::string type = app_.ReadSettingString("Fulltext", Key("Type", i), "FS");
    VdkCollection h = OpenCollectionHandle(EngineSession, path, type, true);
    if (h == nullptr) {
      {
        // The inner block ends the lock before the settings are written, so page threads do not
        // wait for the disk.
        std::lock_guard<std::mutex> lock(tables_lock_);
        OfflineCollections.insert(name);
      }
      app_.WriteSettingInt("Fulltext", Key("Offline", i), 1);
      continue;
    }
    app_.WriteSettingInt("Fulltext", Key("Offline", i), 0);
    int index_time = app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -1);
    // Only a planned time is moved; -1 stays unplanned, and 0 and -2 stay due at once. With a
    // delay of 5 the entry becomes due 300 seconds from now, whatever time it held before.
    if (index_time > 0) {
      app_.WriteSettingInt("Fulltext", Key("IndexTime", i),
                           static_cast<int>(Now() + int64_t{delay} * 60));
    }
    {
      std::lock_guard<std::mutex> lock(tables_lock_);
      // Two entries may carry the same name. The later one takes over the table slot, and the
      // earlier handle is closed first so that it does not leak.
      auto old = OpenCollections.find(name);
      // A close that fails has told the engine session's messages (the log); the new handle
      // takes over either way.
      if (old != OpenCollections.end()) (void)VdkCollectionClose(old->second);
      OpenCollections[name] = h;
      PhaseProgress[name] = 0;
      PhaseCounter[name] = 1;
    }
    // Called after the block above has released tables_lock_, because LoadBadKeyFile takes that
    // lock itself and std::mutex cannot be locked twice by one thread.
    LoadBadKeyFile(name, true);
  }
  if (master_ != nullptr) RunCollectionModuleCommands(*this, master_);
  return 0;
}

void Collections::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (monitor_started_) {
    // A mutex may be unlocked only by the thread that locked it, which is why StartMonitor and
    // Shutdown are tied to one thread.
    RunMutex.unlock();
    InterruptMutex.lock();
    // Woken after InterruptMutex is taken, so that the thread finds the exit signal already set
    // when it looks.
    WakeMonitor();
    MonitorMutex.lock();
    if (monitor_.joinable()) monitor_.join();
    MonitorMutex.unlock();
    InterruptMutex.unlock();
    monitor_started_ = false;
  }
  // Destroying the watcher joins its thread, so after this line none of its call-backs can reach
  // this object. It goes before the modules unload and the handles close.
  watcher_.reset();
  if (master_ != nullptr) RunModuleCommands(*this, master_, "UnLoad");
  {
    // Waits until the searches that hold the lock shared are done with their handles. It is taken
    // before tables_lock_, the order that all code must keep to avoid a deadlock.
    std::unique_lock<std::shared_mutex> handles(HandlesLock);
    ++HandlesGeneration;
    // Closed after tables_lock_ is released: a close waits for the collection's writes, whose
    // event call-backs take that lock.
    decltype(OpenCollections) closing;
    {
      std::lock_guard<std::mutex> lock(tables_lock_);
      closing.swap(OpenCollections);
    }
    // Shutting down: a close that fails has told the engine session's messages (the log).
    for (auto& [name, handle] : closing) (void)VdkCollectionClose(handle);
  }
  // Comes last because the handles closed above were opened in this session.
  ReleaseEngineSession();
}

// Searches by value, as the table is keyed by name. It takes no lock itself, so the caller has to
// hold tables_lock_.
std::optional<std::string> Collections::NameOfHandle(VdkCollection handle) {
  for (const auto& [name, h] : OpenCollections) {
    if (h == handle) return name;
  }
  return std::nullopt;
}

std::string Collections::RejectionReason(const std::string& key) const {
  return messages_.RejectionReason(key);
}

// Builds each view from the settings, the job state and the tables. The state starts as open,
// offline or closed; then "missing" and "queued" can replace only "open", and "updating" replaces
// whatever is there. As "missing" is tested first, it wins over "queued".
std::vector<Collections::CollectionView> Collections::ListCollections() {
  std::vector<CollectionView> out;
  int n = CollectionCount();
  std::string running;
  std::set<std::string> missing;
  {
    // Job state is copied and job_lock_ released before tables_lock_ is taken, so this method
    // never holds both. All views are therefore compared with the same running job, even if it
    // ends meanwhile.
    std::lock_guard<std::mutex> lock(job_lock_);
    running = job_name_;
    missing = missing_areas_;
  }
  for (int i = 1; i <= n; ++i) {
    CollectionView v;
    v.entry = ReadRegistryEntry(i);
    // Copied as it stands, so the special values -2, -1 and 0 reach the caller as well as real
    // times.
    v.next_update = v.entry.index_time;
    std::lock_guard<std::mutex> lock(tables_lock_);
    auto open = OpenCollections.find(v.entry.name);
    if (open != OpenCollections.end()) {
      v.state = "open";
      VdkCollectionInfoRec* info = nullptr;
      // When the engine gives no information, documents keeps its initial -1, which differs from
      // an empty collection's 0.
      if (VdkCollectionGetInfo(open->second, nullptr, &info) == VdkSuccess && info != nullptr) {
        v.documents = info->documentCount;
        (void)VdkCollectionInfoFree(info);
      }
    } else {
      v.state = OfflineCollections.count(v.entry.name) ? "offline" : "closed";
    }
    if (v.state == "open" && missing.count(v.entry.name)) v.state = "missing";
    // Due at once (a new collection, "update now", a watched change) and not yet running.
    if (v.state == "open" && (v.entry.index_time == 0 || v.entry.index_time == -2)) {
      v.state = "queued";
    }
    if (!running.empty() && running == v.entry.name) {
      v.state = "updating";
      v.job_documents = JobDocuments.load();
      // Progress is kept under the job's pseudo name, not the collection's own. If either table
      // lacks it, progress stays -1; otherwise it is held to 0 to 1000, so 1200 shows as 1000.
      auto c = PhaseCounter.find(kJobProgressName);
      auto p = PhaseProgress.find(kJobProgressName);
      if (c != PhaseCounter.end() && p != PhaseProgress.end()) {
        v.progress = std::clamp(p->second, 0, 1000);
      }
    }
    auto bad = BadKeys.find(v.entry.name);
    if (bad != BadKeys.end()) {
      for (const auto& k : bad->second) v.bad_keys += k.key.empty() ? 0 : 1;
    }
    v.watched = watcher_ != nullptr && watcher_->IsWatching(v.entry.name);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zr
