// SPDX-License-Identifier: GPL-3.0-or-later
// The collection registry, the engine session and the tables of open and offline collections.
#include "zrcollections/collections.h"
#include "zrcollections/modules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <span>

#include "folder_watcher.h"
#include "zrapp/control.h"
#include "zrplatform/fileio.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

// Registry keys are the field name with the entry number appended, counting from 1, so Key("Path",
// 3) gives "Path3".
std::string Key(std::string_view name, int index) {
  return std::string(name) + std::to_string(index);
}

// The keys of an entry, in the order AddRegistryEntry writes them. Removal moves every one.
constexpr const char* kEntryKeys[] = {"Name",    "Path",       "Area",         "Type",
                                      "SubDirs", "Extensions", "Monitoring",   "IndexTime",
                                      "Offline", "LastUpdate", "UpdateFailed", "Damaged"};

// The keys of a closed entry: those of a registry entry but Offline, each after "Closed".
constexpr const char* kClosedKeys[] = {"Name",       "Path",      "Area",
                                       "Type",       "SubDirs",   "Extensions",
                                       "Monitoring", "IndexTime", "LastUpdate"};
constexpr std::string_view kClosed = "Closed";

// Counts seconds since 1970, the unit of a positive IndexTime, so a delay in seconds can be added
// to it directly.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The keys of one settings write, in the order they were first set; a key set again keeps its
// place and takes the later value.
class Writes {
 public:
  void Set(std::string key, std::string value) {
    for (auto& [k, v] : list_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    list_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& list() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

// Adds the writes that remove entry |i| of a list of |n| entries whose keys are |prefix|, a name
// of |keys| and the entry's number: the following entries move down with all their keys, the
// keys of number n are emptied and |count_key| becomes n - 1.
void RemoveFromList(const CZRServerApp& app, std::string_view prefix,
                    std::span<const char* const> keys, const std::string& count_key, int i, int n,
                    Writes* writes) {
  auto key = [&](const char* name, int k) { return Key(std::string(prefix) + name, k); };
  for (int k = i; k < n; ++k) {
    for (const char* name : keys) {
      writes->Set(key(name, k), app.ReadSettingString("Fulltext", key(name, k + 1), ""));
    }
  }
  for (const char* name : keys) writes->Set(key(name, n), "");
  writes->Set(count_key, std::to_string(n - 1));
}

// Entry |i| of a list whose keys are |prefix|, a key name and the entry's number: the registry
// ("") or the closed list ("Closed", which keeps no Offline: it reads 0).
RegistryEntry ReadEntry(const CZRServerApp& app, std::string_view prefix, int i) {
  auto key = [&](const char* name) { return Key(std::string(prefix) + name, i); };
  RegistryEntry e;
  e.index = i;
  e.name = app.ReadSettingString("Fulltext", key("Name"), "");
  e.path = app.ReadSettingString("Fulltext", key("Path"), "");
  e.type = app.ReadSettingString("Fulltext", key("Type"), "FS");
  e.area = app.ReadSettingString("Fulltext", key("Area"), "");
  e.subdirs = app.ReadSettingString("Fulltext", key("SubDirs"), "");
  e.extensions = app.ReadSettingString("Fulltext", key("Extensions"), "");
  e.monitoring = app.ReadSettingInt("Fulltext", key("Monitoring"), 0);
  e.index_time = app.ReadSettingInt("Fulltext", key("IndexTime"), -1);
  if (prefix.empty()) e.offline = app.ReadSettingInt("Fulltext", key("Offline"), 0);
  e.last_update = std::atoll(app.ReadSettingString("Fulltext", key("LastUpdate"), "0").c_str());
  return e;
}

// The smallest number of the |n| entries of such a list whose Name equals |name|, or n + 1.
int FindEntry(const CZRServerApp& app, std::string_view prefix, int n, const std::string& name) {
  for (int i = 1; i <= n; ++i) {
    if (app.ReadSettingString("Fulltext", Key(std::string(prefix) + "Name", i), "") == name) {
      return i;
    }
  }
  return n + 1;
}

}  // namespace

Collections::Collections(CZRServerApp& app, MessageList& messages)
    : app_(app), messages_(messages) {
  app_.SettingsWritten = [this] { KeepGoodCopy(); };
}

Collections::~Collections() {
  Shutdown();
  app_.SettingsWritten = nullptr;
}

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

int Collections::CollectionCount() const {
  std::string stored = app_.ReadSettingString("Fulltext", "CollectionCount", "");
  bool number = !stored.empty() && stored.size() < 10 &&
                stored.find_first_not_of("0123456789") == std::string::npos;
  int limit = number ? std::stoi(stored) : std::numeric_limits<int>::max();
  int n = 0;
  while (n < limit && !app_.ReadSettingString("Fulltext", Key("Name", n + 1), "").empty()) ++n;
  return n;
}

int Collections::FindRegistryIndex(const std::string& name) const {
  return FindEntry(app_, "", CollectionCount(), name);
}

RegistryEntry Collections::ReadRegistryEntry(int i) const { return ReadEntry(app_, "", i); }

VdkError Collections::OpenHandle(VdkSession session, const std::string& folder,
                                 const std::string* style_folder, uint16_t access,
                                 VdkCollection* handle) {
  VdkCollectionOpenArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.path = folder.c_str();
  if (style_folder != nullptr) {
    args.styleFolder = style_folder->c_str();
    args.createFlags = 11;
  }
  args.accessMode = access;
  args.eventCallback = CollectionCallback;
  args.eventUser = this;
  args.eventMask = 0x0F00;
  *handle = nullptr;
  return session == nullptr ? static_cast<VdkError>(VdkError_InvalidArgs)
                            : VdkCollectionOpen(session, handle, &args);
}

VdkCollection Collections::OpenCollectionHandle(VdkSession session, const std::string& path,
                                                const std::string& type, bool at_start_up,
                                                VdkError* status) {
  VdkCollection handle = nullptr;
  VdkError rc = OpenHandle(
      session, CollectionFolder(path), nullptr,
      (at_start_up || type == "VDK") ? VdkAccess_ReadOnly : VdkAccess_ReadWrite, &handle);
  if (status != nullptr) *status = rc;
  return rc == VdkSuccess ? handle : nullptr;
}

VdkError Collections::CreateCollectionHandle(VdkSession session, const std::string& folder,
                                             const std::string& style_folder,
                                             VdkCollection* handle) {
  return OpenHandle(session, folder, &style_folder, VdkAccess_ReadWrite, handle);
}

void Collections::LoadBadKeyFile(const std::string& name, bool skip_blank_lines) {
  std::ifstream in(BadKeyFilePath(name), std::ios::binary);
  if (!in) return;
  std::vector<BadKey> keys;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 259) line.resize(259);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.pop_back();
    if (line.empty() && skip_blank_lines) continue;
    keys.push_back({line, 0});
  }
  MutexLock lock(tables_lock_);
  bad_keys_[name] = std::move(keys);
}

bool Collections::AddRegistryEntry(const std::string& name, const std::string& path,
                                   const std::string& area, const std::string& type,
                                   const std::string& subdirs, const std::string& extensions,
                                   const std::string& monitoring, const std::string& index_time) {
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
                                              {Key("UpdateFailed", m), ""},
                                              {Key("Damaged", m), ""},
                                              {"CollectionCount", std::to_string(m)}}) != 0;
}

bool Collections::RemoveRegistryEntry(const std::string& name) {
  std::lock_guard<std::mutex> registry(registry_lock_);
  int n = CollectionCount();
  int i = FindRegistryIndex(name);
  if (i > n) return true;
  Writes writes;
  RemoveFromList(app_, "", kEntryKeys, "CollectionCount", i, n, &writes);
  // A closed entry of the name, hidden while the name is registered, would come to light.
  int closed = ClosedCount();
  int old = FindClosedIndex(name);
  if (old <= closed)
    RemoveFromList(app_, kClosed, kClosedKeys, "ClosedCount", old, closed, &writes);
  return app_.WriteSettingsBatch("Fulltext", writes.list()) != 0;
}

int Collections::ClosedCount() const {
  return std::max(0, app_.ReadSettingInt("Fulltext", "ClosedCount", 0));
}

int Collections::FindClosedIndex(const std::string& name) const {
  return FindEntry(app_, kClosed, ClosedCount(), name);
}

RegistryEntry Collections::ReadClosedEntry(int i) const { return ReadEntry(app_, kClosed, i); }

std::optional<RegistryEntry> Collections::FindClosedEntry(const std::string& name) const {
  int i = FindClosedIndex(name);
  if (i > ClosedCount() || FindRegistryIndex(name) <= CollectionCount()) return std::nullopt;
  return ReadClosedEntry(i);
}

std::vector<RegistryEntry> Collections::ListClosed() const {
  std::vector<RegistryEntry> out;
  int n = ClosedCount();
  for (int i = 1; i <= n; ++i) {
    RegistryEntry e = ReadClosedEntry(i);
    if (e.name.empty() || FindRegistryIndex(e.name) <= CollectionCount()) continue;
    bool listed = false;
    for (const auto& o : out) listed = listed || o.name == e.name;
    if (!listed) out.push_back(std::move(e));
  }
  return out;
}

bool Collections::CloseRegistryEntry(const std::string& name) {
  std::lock_guard<std::mutex> registry(registry_lock_);
  int n = CollectionCount();
  int i = FindRegistryIndex(name);
  if (i > n) return true;
  Writes writes;
  int closed = ClosedCount();
  int old = FindClosedIndex(name);
  if (old <= closed)
    RemoveFromList(app_, kClosed, kClosedKeys, "ClosedCount", old, closed--, &writes);
  // Read before the registry's removal is added: the writes are applied together.
  std::vector<std::pair<std::string, std::string>> entry;
  for (const char* key : kClosedKeys) {
    entry.emplace_back(Key(std::string(kClosed) + key, closed + 1),
                       app_.ReadSettingString("Fulltext", Key(key, i), ""));
  }
  RemoveFromList(app_, "", kEntryKeys, "CollectionCount", i, n, &writes);
  for (auto& [key, value] : entry) writes.Set(key, value);
  writes.Set("ClosedCount", std::to_string(closed + 1));
  return app_.WriteSettingsBatch("Fulltext", writes.list()) != 0;
}

bool Collections::RestoreRegistryEntry(const std::string& name, const std::string& path,
                                       const std::string& index_time) {
  std::lock_guard<std::mutex> registry(registry_lock_);
  int closed = ClosedCount();
  int i = FindClosedIndex(name);
  if (i > closed || FindRegistryIndex(name) <= CollectionCount()) return false;
  RegistryEntry e = ReadClosedEntry(i);
  int m = CollectionCount() + 1;
  Writes writes;
  RemoveFromList(app_, kClosed, kClosedKeys, "ClosedCount", i, closed, &writes);
  writes.Set(Key("Name", m), e.name);
  writes.Set(Key("Path", m), path);
  writes.Set(Key("Area", m), e.area);
  writes.Set(Key("Type", m), e.type);
  writes.Set(Key("SubDirs", m), e.subdirs);
  writes.Set(Key("Extensions", m), e.extensions);
  writes.Set(Key("Monitoring", m), std::to_string(e.monitoring));
  writes.Set(Key("IndexTime", m), index_time);
  writes.Set(Key("Offline", m), "0");
  writes.Set(Key("LastUpdate", m), std::to_string(e.last_update));
  writes.Set(Key("UpdateFailed", m), "");
  writes.Set(Key("Damaged", m), "");
  writes.Set("CollectionCount", std::to_string(m));
  return app_.WriteSettingsBatch("Fulltext", writes.list()) != 0;
}

bool Collections::RemoveClosedEntry(const std::string& name) {
  std::lock_guard<std::mutex> registry(registry_lock_);
  int closed = ClosedCount();
  int i = FindClosedIndex(name);
  if (i > closed) return true;
  Writes writes;
  RemoveFromList(app_, kClosed, kClosedKeys, "ClosedCount", i, closed, &writes);
  return app_.WriteSettingsBatch("Fulltext", writes.list()) != 0;
}

void Collections::ReleaseEngineSession() {
  if (engine_session_ != nullptr) (void)VdkSessionFree(engine_session_);
  engine_session_ = nullptr;
}

int Collections::StartCollections() {
  std::string error;
  engine_session_ = OpenEngineSession(app_, &messages_, &error);
  if (engine_session_ == nullptr) {
    // The server keeps serving pages; every open below fails and the entries go offline.
    std::fprintf(stderr, "zrserver: %s\n", error.c_str());
    messages_.AddMessage(VdkLevel_Fatal, error);
  }
  if (master_ != nullptr) RunModuleCommands(*this, master_, "Load");
  if (!settings_checked_) SetSettingsRepair(RepairSettingsFile(app_.UserConfigPath));
  RemoveLeftoverBadKeyFiles();
  int n = CollectionCount();
  int delay = app_.ReadSettingInt("Fulltext", "SDelay4Monitor", kDefaultSDelay4Monitor);
  for (int i = 1; i <= n; ++i) {
    // A stop asked for while the collections open ends the start-up here: the server stops as
    // soon as it takes the signal, without opening the rest first.
    if (StopSignalPending()) break;
    // An entry that repeats an earlier entry's name would take that collection's place.
    if (skipped_entries_.count(i)) continue;
    std::string name = app_.ReadSettingString("Fulltext", Key("Name", i), "data");
    std::string path = app_.ReadSettingString("Fulltext", Key("Path", i), "./coll");
    std::string type = app_.ReadSettingString("Fulltext", Key("Type", i), "FS");
    VdkCollection h = OpenCollectionHandle(engine_session_, path, type, true);
    if (h == nullptr) {
      {
        MutexLock lock(tables_lock_);
        offline_.insert(name);
      }
      app_.WriteSettingInt("Fulltext", Key("Offline", i), 1);
      // An index too damaged to open is marked so, and can be rebuilt.
      CheckIndex(name, i, path);
      continue;
    }
    app_.WriteSettingInt("Fulltext", Key("Offline", i), 0);
    int index_time = app_.ReadSettingInt("Fulltext", Key("IndexTime", i), -1);
    if (index_time > 0) {
      app_.WriteSettingInt("Fulltext", Key("IndexTime", i),
                           static_cast<int>(Now() + int64_t{delay} * 60));
    }
    {
      MutexLock lock(tables_lock_);
      auto old = open_.find(name);
      // A close that fails has told the engine session's messages (the log); the new handle
      // takes over either way.
      if (old != open_.end()) (void)VdkCollectionClose(old->second);
      open_[name] = h;
      phase_progress_[name] = 0;
      phase_counter_[name] = 1;
    }
    LoadBadKeyFile(name, true);
  }
  if (master_ != nullptr) RunCollectionModuleCommands(*this, master_);
  return 0;
}

void Collections::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    // Pages waiting for an update give up: the job sees the interrupt and ends early.
    std::lock_guard<std::mutex> lock(job_lock_);
    exiting_ = true;
  }
  job_done_.notify_all();
  if (monitor_started_) {
    run_mutex_.unlock();
    interrupt_mutex_.lock();
    WakeMonitor();
    monitor_mutex_.lock();
    if (monitor_.joinable()) monitor_.join();
    monitor_mutex_.unlock();
    interrupt_mutex_.unlock();
    monitor_started_ = false;
  }
  watcher_.reset();
  if (master_ != nullptr) RunModuleCommands(*this, master_, "UnLoad");
  {
    WriterLock handles(handles_lock_);
    ++handles_generation_;
    // Closed after tables_lock_ is released: a close waits for the collection's writes, whose
    // event call-backs take that lock.
    decltype(open_) closing;
    {
      MutexLock lock(tables_lock_);
      closing.swap(open_);
    }
    // Shutting down: a close that fails has told the engine session's messages (the log).
    for (auto& [name, handle] : closing) (void)VdkCollectionClose(handle);
  }
  ReleaseEngineSession();
}

std::optional<std::string> Collections::NameOfHandle(VdkCollection handle) {
  for (const auto& [name, h] : open_) {
    if (h == handle) return name;
  }
  return std::nullopt;
}

std::string Collections::RejectionReason(const std::string& key) const {
  return messages_.RejectionReason(key);
}

std::vector<Collections::CollectionView> Collections::ListCollections() {
  std::vector<CollectionView> out;
  int n = CollectionCount();
  std::string running;
  std::map<std::string, int> missing;
  {
    std::lock_guard<std::mutex> lock(job_lock_);
    running = job_name_;
    missing = missing_areas_;
  }
  for (int i = 1; i <= n; ++i) {
    CollectionView v;
    v.entry = ReadRegistryEntry(i);
    v.next_update = v.entry.index_time;
    v.failure = FailureOf(v.entry.name, i);
    v.damage = DamageOf(v.entry.name, i);
    MutexLock lock(tables_lock_);
    auto open = open_.find(v.entry.name);
    if (open != open_.end()) {
      v.state = "open";
      VdkCollectionInfoRec* info = nullptr;
      if (VdkCollectionGetInfo(open->second, nullptr, &info) == VdkSuccess && info != nullptr) {
        v.documents = info->documentCount;
        (void)VdkCollectionInfoFree(info);
      }
    } else {
      v.state = offline_.count(v.entry.name) ? "offline" : "closed";
    }
    auto gone = missing.find(v.entry.name);
    if (v.state == "open" && gone != missing.end()) {
      v.area = gone->second;
      v.state = v.area == kRootMissing ? "missing" : "unavailable";
    }
    // Due at once (a new collection, "update now", a watched change) and not yet running.
    if (v.state == "open" && (v.entry.index_time == 0 || v.entry.index_time == -2)) {
      v.state = "queued";
    }
    if (!running.empty() && running == v.entry.name) {
      v.state = "updating";
      v.job_documents = job_documents_.load();
      auto c = phase_counter_.find(kJobProgressName);
      auto p = phase_progress_.find(kJobProgressName);
      if (c != phase_counter_.end() && p != phase_progress_.end()) {
        v.progress = std::clamp(p->second, 0, 1000);
      }
    }
    auto bad = bad_keys_.find(v.entry.name);
    if (bad != bad_keys_.end()) {
      for (const auto& k : bad->second) v.bad_keys += k.key.empty() ? 0 : 1;
    }
    v.watched = watcher_ != nullptr && watcher_->IsWatching(v.entry.name);
    out.push_back(std::move(v));
  }
  return out;
}

void Collections::TightenPrivateFiles() const {
  // What the server writes lives in these folders; all of it is ours.
  std::vector<std::string> roots = {app_.DataDir, FolderOf(app_.UserConfigPath),
                                    app_.user_store().Folder(), LogFolder()};
  std::vector<std::string> entries;
  std::vector<std::string> keep_out;
  auto add = [&](const RegistryEntry& e) {
    if (!e.area.empty()) keep_out.push_back(ResolvePath(e.area));
    if (!e.path.empty() && e.path.rfind("tcp://", 0) != 0) {
      entries.push_back(CollectionFolder(e.path));
    }
  };
  for (int i = 1; i <= CollectionCount(); ++i) add(ReadRegistryEntry(i));
  for (const RegistryEntry& e : ListClosed()) add(e);
  auto inside = [](const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.rfind(folder, 0) == 0 &&
                              path[folder.size()] == '/');
  };
  // An index folder elsewhere may be a folder the user made and keeps other files in: only the
  // subfolders the engine and the indexing make in it are ours.
  for (const std::string& folder : entries) {
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const std::string& r) { return inside(folder, r); })) {
      continue;
    }
    for (const char* sub : {"assists", "parts", "pdd", "style", "kol_hist", "kol_temp"}) {
      roots.push_back(folder + "/" + sub);
    }
  }
  for (const std::string& root : roots) {
    int err = TightenPrivateModes(root, keep_out);
    if (err != 0 && err != ENOENT) {
      messages_.AddMessage(2, "cannot make " + root + " private: " + std::strerror(err));
    }
  }
}

Collections::Lease::Lease(Collections& c) : c_(c) {
  c_.handles_lock_.lock_shared();
  generation_ = c_.handles_generation_.load();
}

Collections::Lease::~Lease() { c_.handles_lock_.unlock_shared(); }

VdkCollection Collections::Lease::Find(const std::string& name) const {
  MutexLock lock(c_.tables_lock_);
  auto it = c_.open_.find(name);
  return it != c_.open_.end() ? it->second : nullptr;
}

std::vector<std::pair<std::string, VdkCollection>> Collections::Lease::All() const {
  MutexLock lock(c_.tables_lock_);
  return {c_.open_.begin(), c_.open_.end()};
}

std::vector<std::string> Collections::Lease::Offline() const {
  MutexLock lock(c_.tables_lock_);
  std::vector<std::string> names;
  for (const auto& name : c_.offline_) {
    if (!c_.open_.count(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> Collections::OpenNames() {
  MutexLock lock(tables_lock_);
  std::vector<std::string> names;
  for (const auto& [name, handle] : open_) names.push_back(name);
  return names;
}

std::string Collections::OpenNameOf(VdkCollection handle) {
  MutexLock lock(tables_lock_);
  return NameOfHandle(handle).value_or("");
}

std::string Collections::JobName() {
  MutexLock lock(tables_lock_);
  return job_collection_name_;
}

bool Collections::IsOpen(const std::string& name) {
  MutexLock lock(tables_lock_);
  return open_.count(name) > 0;
}

bool Collections::IsOffline(const std::string& name) {
  MutexLock lock(tables_lock_);
  return offline_.count(name) > 0;
}

void Collections::SetOnline(const std::string& name) {
  MutexLock lock(tables_lock_);
  offline_.erase(name);
}

void Collections::AddOpenHandle(const std::string& name, VdkCollection handle,
                                bool forget_bad_keys) {
  MutexLock lock(tables_lock_);
  open_[name] = handle;
  phase_progress_[name] = 0;
  phase_counter_[name] = 1;
  if (forget_bad_keys) {
    bad_keys_.erase(name);
    new_bad_keys_.erase(name);
  }
}

void Collections::ResetProgress(const std::string& name) {
  MutexLock lock(tables_lock_);
  phase_progress_[name] = 0;
  phase_counter_[name] = 1;
}

void Collections::ForgetBadKeys(const std::string& name, bool also_new, bool clear) {
  MutexLock lock(tables_lock_);
  if (clear) {
    if (also_new) new_bad_keys_[name].clear();
    bad_keys_[name].clear();
    return;
  }
  bad_keys_.erase(name);
  if (also_new) new_bad_keys_.erase(name);
}

std::vector<BadKey> Collections::BadKeysOf(const std::string& name) {
  MutexLock lock(tables_lock_);
  auto it = bad_keys_.find(name);
  return it != bad_keys_.end() ? it->second : std::vector<BadKey>{};
}

std::vector<std::string> Collections::TakeNewBadKeys(const std::string& name) {
  std::vector<std::string> keys;
  MutexLock lock(tables_lock_);
  auto it = new_bad_keys_.find(name);
  if (it != new_bad_keys_.end()) keys.swap(it->second);
  return keys;
}

std::optional<VdkError> Collections::CloseOpenHandle(const std::string& name) {
  WriterLock handles(handles_lock_);
  VdkCollection handle = nullptr;
  {
    MutexLock lock(tables_lock_);
    auto it = open_.find(name);
    if (it == open_.end()) return std::nullopt;
    ++handles_generation_;
    handle = it->second;
    // The engine releases the handle even when closing reports an error: it must not stay listed.
    open_.erase(it);
  }
  // Closed after the tables lock is released: a close waits for the collection's writes (a
  // running update's), whose event call-backs take that lock.
  return VdkCollectionClose(handle);
}

Collections::JobHandles Collections::Job() {
  MutexLock lock(tables_lock_);
  return {job_collection_, job_session_};
}

VdkSession Collections::JobOrMainSession() {
  MutexLock lock(tables_lock_);
  return job_session_ != nullptr ? job_session_ : engine_session_;
}

Collections::Progress Collections::ProgressOf(const std::string& name) {
  MutexLock lock(tables_lock_);
  Progress progress;
  progress.key = name;
  if (job_collection_ != nullptr) {
    progress.key = kJobProgressName;
  } else if (open_.count(name) == 0) {
    return progress;
  }
  progress.open = true;
  auto p = phase_progress_.find(progress.key);
  auto n = phase_counter_.find(progress.key);
  if (p == phase_progress_.end() || n == phase_counter_.end()) return progress;
  progress.known = true;
  progress.counter = n->second;
  progress.permille = p->second;
  return progress;
}

}  // namespace zr
