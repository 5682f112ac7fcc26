// SPDX-License-Identifier: GPL-3.0-or-later
// Agents: standing searches that run as live searches of the engine on a session of their own,
// the result list "zrares.lst" they record new documents in, its purge at start-up, and the
// agent commands.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>

#include "saved_internal.h"
#include "zrpages/doc.h"
#include "zrpages/server_commands.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"
#include "zrsaved/saved.h"

namespace zr {
namespace {

// Results older than this are dropped at start-up.
constexpr int64_t kResultLifetime = 2592000;  // 30 days
// RunAgent stops reading an agent's sources once this many open collections are found; names after
// that are not watched.
constexpr size_t kMaxAgentCollections = 128;
// Keys looked up by one search when an agent's documents are shown.
constexpr size_t kKeysPerSearch = 1000;

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Works for any engine record that has size and version fields. It must run before the other
// fields are set, because it zeroes the whole record first.
template <typename Rec>
void InitRecord(Rec* rec) {
  std::memset(rec, 0, sizeof(*rec));
  rec->size = sizeof(*rec);
  rec->version = VDK_VERSION;
}

// "<seconds>/<collection>" split; false when the value has no "/".
bool SplitResultValue(const std::string& value, int64_t* time, std::string* collection) {
  // The first slash splits, so a collection name may hold slashes itself: "1700000000/a/b" gives
  // the time 1700000000 and the collection "a/b". Without a slash both outputs stay as they were.
  size_t slash = value.find('/');
  if (slash == std::string::npos) return false;
  *time = std::strtoll(value.c_str(), nullptr, 10);
  *collection = value.substr(slash + 1);
  return true;
}

}  // namespace

// ---- Engine side --------------------------------------------------------------------------

VdkSearch SavedSearches::RunAgent(VdkSession session, AgentContext* context) {
  // The definition is read from disk on each start, so a replaced file takes effect when AgtSave
  // calls this again. The engine keeps |context| for its notifications, so the caller must keep it
  // alive and in place until the search is freed. Returns nullptr when the file cannot be read or
  // the engine refuses the search.
  std::string contents;
  if (ReadWholeFile(context->path, &contents) != 0) return nullptr;
  AgentDefinition agent = ParseAgentFile(contents);
  std::string query = ComposeAgentQuery(agent);

  VdkSearchNewArgRec args;
  InitRecord(&args);
  // The record only points at the text: |query| has to stay alive and unchanged until VdkSearchNew
  // has returned. The same goes for |watched| below.
  args.query = query.c_str();
  args.reserved1 = -1;
  args.notify = &SavedSearches::AgentNotification;
  args.notifyContext = context;
  args.reserved2 = args.reserved3 = args.reserved4 = 11;
  args.minScore = agent.threshold;

  // Held to the end of the function, so that the handles found below are still covered by it when
  // VdkSearchNew uses them.
  Collections::Lease lease(collections_);
  std::vector<VdkCollection> watched;
  {
    size_t at = 0;
    const std::string& s = agent.sources;
    // Splits the names at runs of spaces. For "news  mail" the first pass takes 0 to 4, the second
    // skips to 6 and ends at the size, 10. Trailing spaces end the loop through the npos test, and
    // a name that is not open is passed over.
    while (at < s.size() && watched.size() < kMaxAgentCollections) {
      size_t start = s.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t end = s.find(' ', start);
      if (end == std::string::npos) end = s.size();
      if (VdkCollection h = lease.Find(s.substr(start, end - start))) watched.push_back(h);
      at = end;
    }
  }
  // The cast cannot lose anything, as the loop above stops at kMaxAgentCollections.
  args.numCollections = static_cast<uint16_t>(watched.size());
  args.collections = watched.empty() ? nullptr : watched.data();
  VdkSearch search = nullptr;
  if (VdkSearchNew(session, &args, &search) != VdkSuccess || search == nullptr) {
    collections_.AddMessage(2, "VdkSearchNew Failed!");
    return nullptr;
  }
  return search;
}

// Asks the engine for this one key in the one collection named in |value|. A malformed value, a
// closed collection or a failed engine call also gives false, and PurgeResultList then drops the
// entry just as it does for a document that is gone.
bool SavedSearches::DocumentStillIndexed(const std::string& key, const std::string& value) {
  int64_t time = 0;
  std::string collection;
  if (!SplitResultValue(value, &time, &collection)) return false;
  Collections::Lease lease(collections_);
  VdkCollection handle = lease.Find(collection);
  if (handle == nullptr) return false;
  VdkSession session = collections_.Session();
  if (session == nullptr) return false;
  const char* keys[] = {key.c_str()};
  VdkSearchNewArgRec args;
  InitRecord(&args);
  args.reserved1 = -1;
  args.numCollections = 1;
  args.collections = &handle;
  args.numKeys = 1;
  args.keys = keys;
  args.keyKind = 1;
  args.reserved5 = 11;
  VdkSearch search = nullptr;
  if (VdkSearchNew(session, &args, &search) != VdkSuccess || search == nullptr) return false;
  VdkSearchInfoArgRec info_args;
  InitRecord(&info_args);
  info_args.reserved = 11;
  VdkSearchInfoRec* info = nullptr;
  bool found = false;
  if (VdkSearchGetInfo(search, &info_args, &info) == VdkSuccess && info != nullptr) {
    // Copied out here because |info| is freed on the next line.
    found = info->retrieved > 0;
    (void)VdkSearchInfoFree(info);
  }
  (void)VdkSearchFree(search);
  return found;
}

// Fills title and source of the entries in place. An entry whose collection is not open, whose
// search fails or whose key the engine does not return keeps the texts it came with.
void SavedSearches::ReadHitFields(std::vector<AgentHit>* entries) {
  // The map holds pointers into |entries|, so the vector must not grow, shrink or be reordered
  // while this function runs.
  std::map<std::string, std::vector<AgentHit*>> by_collection;
  for (AgentHit& e : *entries) by_collection[e.collection].push_back(&e);
  if (by_collection.empty()) return;
  Collections::Lease lease(collections_);
  VdkSession main = collections_.Session();
  // A session of this call's own: page threads may show agent pages at the same time.
  VdkSession session = nullptr;
  if (main == nullptr || VdkSessionSpawn(main, &session, nullptr) != VdkSuccess ||
      session == nullptr) {
    return;
  }
  // The order matters: the rows are read by position below, 0 for the key up to 3 for the source.
  const char* const fields[] = {"VdkVgwKey", "Title", "DisplayName", "Source"};
  constexpr size_t kFields = std::size(fields);
  for (auto& [name, hits] : by_collection) {
    VdkCollection handle = lease.Find(name);
    if (handle == nullptr) continue;
    // One search per collection and block of keys: the result list may hold many documents.
    for (size_t first = 0; first < hits.size(); first += kKeysPerSearch) {
      // With 2500 hits the blocks are 1000, 1000 and 500. The limit also keeps the key count
      // within the 16 bits of numKeys.
      size_t count = std::min(kKeysPerSearch, hits.size() - first);
      std::map<std::string, AgentHit*> wanted;
      std::vector<const char*> keys;
      for (size_t i = first; i < first + count; ++i) {
        // Rows are matched to their hits by key, so the order in which the engine returns them
        // does not matter.
        wanted[hits[i]->key] = hits[i];
        keys.push_back(hits[i]->key.c_str());
      }
      VdkSearchNewArgRec args;
      InitRecord(&args);
      args.reserved1 = -1;
      args.numCollections = 1;
      args.collections = &handle;
      args.numKeys = static_cast<uint16_t>(keys.size());
      args.keys = keys.data();
      args.keyKind = 1;
      args.reserved5 = 11;
      VdkSearch search = nullptr;
      if (VdkSearchNew(session, &args, &search) != VdkSuccess || search == nullptr) continue;
      VdkReadBatchArgRec read;
      InitRecord(&read);
      read.search = search;
      read.count = static_cast<uint32_t>(count);
      read.numFields = static_cast<uint16_t>(kFields);
      read.fieldNames = fields;
      VdkDocBatchRec* batch = nullptr;
      if (VdkDocReadBatch(session, &read, &batch) == VdkSuccess && batch != nullptr) {
        for (uint32_t row = 0; row < batch->numRows; ++row) {
          // The values lie row after row in one array: field f of row r is at r * 4 + f, so the
          // source of row 2 is values[11].
          const char* const* v = batch->values + row * kFields;
          auto text = [v](size_t field) {
            return std::string(v[field] != nullptr ? v[field] : "");
          };
          auto it = wanted.find(text(0));
          if (it == wanted.end()) continue;
          // The display name stands in when the document has no title.
          it->second->title = text(1).empty() ? text(2) : text(1);
          it->second->source = text(3);
        }
        (void)VdkDocBatchFree(batch);
      }
      (void)VdkSearchFree(search);
    }
  }
  (void)VdkSessionFree(session);
}

// The engine's callback for each agent search; |context| is the AgentContext given in RunAgent. It
// turns document ids into keys and collection names, then hands the whole batch to
// RecordAgentHits, so the list is written once per notification and not once per document.
int16_t SavedSearches::AgentNotification(void* context, const VdkNotifyRec* notification) {
  auto* agent = static_cast<AgentContext*>(context);
  SavedSearches* self = agent->owner;
  Collections& c = self->collections_;
  // LoadAgents clears the MonitorHasRun flag before its first engine steps and AgtSave sets it.
  // While it is clear, reported documents are not recorded.
  if (!c.MonitorHasRun() || notification->kind != VdkNotify_NewDocuments ||
      notification->count == 0) {
    return 0;
  }
  std::vector<AgentHit> hits;
  VdkCollection last_handle = nullptr;
  std::string last_name;
  int64_t now = NowSeconds();
  for (uint32_t i = 0; i < notification->count; ++i) {
    VdkDocMapArgRec args;
    InitRecord(&args);
    args.docId = notification->docIds[i];
    VdkDocMapRec* map = nullptr;
    if (VdkDocMap(notification->session, &args, &map) != VdkSuccess || map == nullptr) continue;
    // The name is looked up again only when the collection changes. The test for an empty name is
    // needed too: after a document of A and one of an unknown B, last_handle is still A but
    // last_name is empty, so a following document of A needs a new lookup.
    if (map->collection != last_handle || last_name.empty()) {
      // Only the name is read (no lease): the engine calls this during a commit.
      last_name = c.OpenNameOf(map->collection);
      if (!last_name.empty()) last_handle = map->collection;
    }
    // A document of a collection that is no longer open is dropped.
    if (!last_name.empty() && map->key != nullptr)
      hits.push_back({map->key, last_name, now, "", ""});
    (void)VdkDocMapFree(map);
  }
  // All documents of one notification carry the same time, taken before the loop.
  if (!hits.empty()) self->RecordAgentHits(*agent, hits);
  return 0;
}

// Writes the hits to the list beside the agent's own file, raises the agent's count under
// "Profiles" and tells the user. The file is changed under list_lock_; the desktop message comes
// after that lock is released, so a slow notifier does not hold up the list.
void SavedSearches::RecordAgentHits(const AgentContext& agent, const std::vector<AgentHit>& hits) {
  if (!collections_.MonitorHasRun()) return;
  size_t slash = agent.path.rfind('/');
  if (slash == std::string::npos) return;
  std::string list = agent.path.substr(0, slash) + "/zrares.lst";
  int added = 0;
  {
    std::lock_guard<std::mutex> lock(list_lock_);
    if (!EnsurePrivateFile(list)) return;
    int count = ProfileGetInt(list, "Profiles", agent.name, 0);
    ProfileBatch batch(list);
    // Read once, before anything is written; keys added in the loop are appended by hand, so a
    // document that appears twice in |hits| is counted once.
    std::vector<std::string> present = ProfileSectionKeys(list, agent.name);
    for (const AgentHit& hit : hits) {
      std::string key = ResultListKey(hit.key);
      // Keys are compared without regard to case. A known key still gets its new time written, and
      // only the count stays as it is.
      bool known = std::any_of(present.begin(), present.end(), [&](const std::string& k) {
        return k.size() == key.size() && strncasecmp(k.c_str(), key.c_str(), k.size()) == 0;
      });
      // A key the list cannot hold (a line break) is left out.
      if (batch.WriteString(agent.name, key, std::to_string(hit.time) + "/" + hit.collection) ==
          0) {
        continue;
      }
      // With 5 documents recorded and the hits A, B and A again, both new, count ends at 7 and
      // added at 2.
      if (!known) {
        ++count;
        ++added;
        present.push_back(key);
      }
    }
    batch.WriteString("Profiles", agent.name, std::to_string(count));
    // A zero from Commit means the list was not written, so nothing is announced either.
    if (batch.Commit() == 0) return;
  }
  if (added == 0) return;
  std::lock_guard<std::mutex> lock(notify_lock_);
  // The notifier is null until EnableNotifications has installed one, and again after Stop.
  if (notifier_ != nullptr) notifier_->Notify(agent.name, added);
}

// Makes the one session shared by the agent searches, on first need. The caller holds
// agents_lock_, which keeps two callers from each making one.
bool SavedSearches::EnsureAgentSession() {
  if (AgentSession_ != nullptr) return true;
  VdkSession main = collections_.Session();
  if (main == nullptr) return false;
  VdkSessionSpawnArgRec args;
  InitRecord(&args);
  VdkSession session = nullptr;
  if (VdkSessionSpawn(main, &session, &args) != VdkSuccess || session == nullptr) return false;
  AgentSession_ = session;
  return true;
}

void SavedSearches::StartAgentThread() {
  if (agent_thread_.joinable()) return;
  // Copied here, while the caller holds agents_lock_, so that the thread never reads the
  // AgentSession_ member itself.
  VdkSession session = AgentSession_;
  agent_thread_ = std::thread([this, session] {
    // The thread ends with the server (Stop) or when the engine's work step fails.
    while (!stop_) {
      VdkError rc = VdkSessionWork(session);
      // Both 0 and 1 keep the loop going. stop_ is looked at only between two steps, so Stop waits
      // for a step that has begun.
      if (rc != 0 && rc != 1) break;
    }
  });
}

// The caller holds agents_lock_. A name with no entry is ignored; an entry whose search never
// started has a null search and is just erased.
void SavedSearches::StopAgent(const std::string& name) {
  auto it = RunningAgents_.find(name);
  if (it == RunningAgents_.end()) return;
  // After the free no notification of the search is delivered any more, so its context can go.
  if (it->second.search != nullptr) (void)VdkSearchFree(it->second.search);
  RunningAgents_.erase(it);
}

// ---- Start-up and exit --------------------------------------------------------------------

void SavedSearches::PurgeResultList() {
  // Copies the entries worth keeping into a second file and then renames it over the list, so a
  // purge cut short leaves the old list whole. The caller holds list_lock_.
  std::string list = ResultListPath();
  std::string fresh = UserAgentFolder() + "zrares.new";
  std::string contents;
  // A list being rebuilt is only ever the purge's own: one that is there now was left by a purge
  // that was killed, also when the list it was made from is gone since.
  std::remove(fresh.c_str());
  if (ReadWholeFile(list, &contents) != 0) return;
  if (!EnsurePrivateFile(fresh)) return;
  int64_t now = NowSeconds();
  ProfileBatch batch(fresh);
  for (const std::string& agent : ProfileSectionKeys(list, "Profiles")) {
    int kept = 0;
    for (const std::string& key : ProfileSectionKeys(list, agent)) {
      std::string value = ProfileGetString(list, agent, key, "", 260);
      int64_t time = std::strtoll(value.c_str(), nullptr, 10);
      // The age is tested first, which spares the engine search for expired entries. An entry
      // 2591999 seconds old is kept if its document is still indexed; one of exactly 2592000
      // seconds is dropped.
      if (now - time < kResultLifetime && DocumentStillIndexed(DocumentKeyOfListKey(key), value)) {
        batch.WriteString(agent, key, value);
        ++kept;
      }
    }
    // AgtDel leaves "*" as the count of a deleted agent. Such a name is not carried over and so
    // disappears from the list here; a living agent stays, even with 0 documents.
    std::string count = ProfileGetString(list, "Profiles", agent, "0");
    if (count.empty() || count[0] != '*')
      batch.WriteString("Profiles", agent, std::to_string(kept));
  }
  // When the new list cannot be written, the old one stays in use unchanged.
  if (batch.Commit() == 0) {
    std::remove(fresh.c_str());
    return;
  }
  std::rename(fresh.c_str(), list.c_str());
}

// Purges the list first and then starts the searches, so the purge never meets entries being
// recorded by them. The list lock is released before agents_lock_ is taken.
void SavedSearches::LoadAgents() {
  collections_.SetMonitorHasRun(false);
  if (user_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(list_lock_);
    PurgeResultList();
  }
  std::vector<std::string> names = ListSavedNames(UserAgentFolder(), ".zra");
  if (names.empty()) return;
  std::lock_guard<std::mutex> lock(agents_lock_);
  if (!EnsureAgentSession()) {
    collections_.AddMessage(2, "VdkSessionSpawn Failed!");
    return;
  }
  for (const std::string& name : names) {
    // On the heap because the engine keeps its address: moving the unique_ptr into the map below
    // leaves the context itself where it is.
    auto context =
        std::make_unique<AgentContext>(AgentContext{this, name, UserAgentFolder() + name + ".zra"});
    VdkSearch search = RunAgent(AgentSession_, context.get());
    // Stored even when the search is null: AgtList then shows the agent as not running.
    RunningAgents_[name] = RunningAgent{search, std::move(context)};
  }
  // Works through the pending engine steps on this thread; the background thread is started only
  // afterwards.
  while (VdkSessionWork(AgentSession_) == 0) {
  }
  StartAgentThread();
}

void SavedSearches::EnableNotifications(std::function<void(const std::string&)> open_agent) {
  auto notifier = std::make_unique<DesktopNotifier>(std::move(open_agent));
  std::lock_guard<std::mutex> lock(notify_lock_);
  // Stop sets stop_ before it takes notify_lock_. Whoever gets the lock first, no notifier is left
  // behind: either Stop resets this one, or stop_ is already seen as true here.
  if (!stop_ && notifier->available()) notifier_ = std::move(notifier);
}

// The order counts: the thread is joined before the session it works on is freed, the searches go
// before their contexts, and the session goes last. A second call finds nothing left to free.
void SavedSearches::Stop() {
  stop_ = true;
  if (agent_thread_.joinable()) agent_thread_.join();
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    notifier_.reset();
  }
  std::lock_guard<std::mutex> lock(agents_lock_);
  for (auto& [name, agent] : RunningAgents_) {
    if (agent.search != nullptr) (void)VdkSearchFree(agent.search);
  }
  RunningAgents_.clear();
  if (AgentSession_ != nullptr) (void)VdkSessionFree(AgentSession_);
  AgentSession_ = nullptr;
}

// Returns false for an invalid name or an agent without a file, and true with no entries for an
// agent that has recorded nothing. |definition| may be null.
bool SavedSearches::AgentResults(const std::string& name, std::vector<AgentHit>* entries,
                                 AgentDefinition* definition) {
  entries->clear();
  if (user_.empty() || !IsValidSavedName(name)) return false;
  std::string contents;
  if (ReadWholeFile(UserAgentFolder() + name + ".zra", &contents) != 0) return false;
  if (definition != nullptr) *definition = ParseAgentFile(contents);
  std::string list = ResultListPath();
  for (const std::string& key : ProfileSectionKeys(list, name)) {
    AgentHit e;
    e.key = DocumentKeyOfListKey(key);
    // A value without a slash is skipped, so one damaged line does not hide the other documents.
    if (SplitResultValue(ProfileGetString(list, name, key, "", 260), &e.time, &e.collection)) {
      entries->push_back(std::move(e));
    }
  }
  // Newest first; documents of the same second, such as those of one notification, keep the order
  // of the list.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const AgentHit& a, const AgentHit& b) { return a.time > b.time; });
  ReadHitFields(entries);
  return true;
}

bool SavedSearches::AgentFeed(const std::string& name, const std::string& address,
                              std::string* feed) {
  std::vector<AgentHit> entries;
  AgentDefinition agent;
  if (!AgentResults(name, &entries, &agent)) return false;
  *feed = AtomFeed(name, address, entries, agent.query);
  return true;
}

namespace {

// The feed key of the agent whose files start with |agent| (folder and name), "" when it has
// none; a key shorter than the ones FeedKey makes counts as none.
std::string StoredFeedKey(const std::string& agent) {
  std::string key;
  // A key file left without its agent file counts as no key.
  if (::access((agent + ".zra").c_str(), F_OK) != 0 || ReadWholeFile(agent + ".zrk", &key) != 0) {
    return {};
  }
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key.size() >= 32 ? key : std::string();
}

}  // namespace

// kRead returns the stored key or "", kMake creates one only when there is none, and kRenew
// replaces whatever is there. It takes list_lock_ itself, so a caller must not hold that lock.
std::string SavedSearches::FeedKey(const std::string& name, FeedKeyMode mode) {
  if (user_.empty() || !IsValidSavedName(name)) return {};
  std::string agent = UserAgentFolder() + name;
  if (::access((agent + ".zra").c_str(), F_OK) != 0) return {};
  // Looking and writing happen under one lock, so two calls with kMake at the same time end up
  // with the same key.
  std::lock_guard<std::mutex> lock(list_lock_);
  std::string key = mode == FeedKeyMode::kRenew ? std::string() : StoredFeedKey(agent);
  if (!key.empty() || mode == FeedKeyMode::kRead) return key;
  key = SecureRandomHex(16);
  // The key is returned only once it is stored; otherwise the page would show an address that
  // FeedKeyValid refuses.
  if (key.empty() || !WritePrivateFile(agent + ".zrk", key + "\n")) return {};
  return key;
}

bool SavedSearches::FeedKeyValid(const std::string& name, const std::string& key) {
  if (user_.empty() || !IsValidSavedName(name) || key.empty()) return false;
  std::string stored = StoredFeedKey(UserAgentFolder() + name);
  // An agent without a stored key matches no key at all.
  return !stored.empty() && SameSecret(stored, key);
}

// ---- Commands -----------------------------------------------------------------------------

int32_t SavedSearches::AgtList(tmpl::GlobalData* gd, const tmpl::VarChar&) {
  if (user_.empty()) return 0;
  std::vector<std::string> names = ListSavedNames(UserAgentFolder(), ".zra");
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "AGENTS");
  t->literal = true;
  t->columns = {"Agt.Name", "Agt.Count", "Agt.New", "Agt.Running"};
  std::string list = ResultListPath();
  int64_t seen_all = 0;
  for (const std::string& name : names) {
    // An agent whose page was never seen has 0 here, so all its documents count as new.
    int64_t seen =
        std::strtoll(ProfileGetString(SeenListPath(), "Seen", name, "0").c_str(), nullptr, 10);
    int fresh = 0, count = 0;
    for (const std::string& key : ProfileSectionKeys(list, name)) {
      int64_t time = 0;
      std::string collection;
      if (!SplitResultValue(ProfileGetString(list, name, key, "", 260), &time, &collection)) {
        continue;
      }
      ++count;
      // Strictly later: with seen at 1000 and documents of 900, 1000 and 1001, count is 3 and
      // fresh is 1.
      if (time > seen) ++fresh;
    }
    bool running = false;
    {
      // Held only for the lookup, since Stop, AgtSave and AgtDel change the map from other calls.
      std::lock_guard<std::mutex> lock(agents_lock_);
      auto it = RunningAgents_.find(name);
      running = it != RunningAgents_.end() && it->second.search != nullptr;
    }
    // The sum of the new documents over all agents, which becomes AgentNewCount.
    seen_all += fresh;
    // Each row has one cell more than there are columns: the first is left undefined and Agt.Name
    // follows it.
    t->rows.push_back(
        {std::nullopt, name, std::to_string(count), std::to_string(fresh), running ? "1" : "0"});
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(gd, *t, 0);
  tmpl::TabSymbAdd(gd, "AgentNewCount", std::to_string(seen_all), 0);
  if (!names.empty()) tmpl::TabSymbAdd(gd, "AgentNames", JoinNames(names, "|"), 0, true);
  return 0;
}

int32_t SavedSearches::AgtLoad(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  if (name.empty() || user_.empty()) return 0;
  std::string contents;
  if (ReadWholeFile(UserAgentFolder() + name + ".zra", &contents) != 0) return 0;
  std::vector<std::string> lines = ReadSavedLines(contents);
  // Makes lines[0] to lines[8] valid for a short file too; missing lines read as empty.
  lines.resize(9);
  // An empty value leaves its symbol undefined instead of setting it to "".
  auto set = [gd](const char* symbol, const std::string& value) {
    if (!value.empty()) tmpl::TabSymbAdd(gd, symbol, value, 0, true);
  };
  set("Agent.Query", lines[0]);
  if (!lines[1].empty() && lines[1][0] == '1') set("Agent.TitleAnd", "YES");
  set("Agent.Title", lines[2]);
  if (!lines[3].empty() && lines[3][0] == '1') set("Agent.AuthorAnd", "YES");
  set("Agent.Author", lines[4]);
  if (!lines[5].empty()) set("Agent.PartTypes", lines[5][0] == '1' ? "Y" : "N");
  set("Agent.Types", lines[6]);
  set("Agent.Threshold", lines[7]);
  set("Agent.Sources", lines[8]);
  return 0;
}

// Writes the definition, resets the agent's list entry, makes its feed key and then restarts its
// search. Each of the locks is released before the next is taken. A return other than 0 before the
// file is saved leaves a running agent of that name untouched.
int32_t SavedSearches::AgtSave(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  if (name.empty()) return 1;
  // An agent named like the list's own section would mix its results with the counts.
  if (strcasecmp(name.c_str(), "Profiles") == 0) return 1;
  std::string query = SymbolText(gd, "QUERY");
  if (query.empty()) return 1;
  std::string threshold = SymbolText(gd, "THRESHOLD");
  // Nine lines in the order AgtLoad reads them. With only QUERY set to "tax" they are tax, 0,
  // empty, 0, empty, 0, empty, 0, empty. A change of order here needs the same change there.
  std::string text = query + "\n";
  text += std::string(SymbolText(gd, "TITLEAND").empty() ? "0" : "1") + "\n";
  text += SymbolText(gd, "TITLE") + "\n";
  text += std::string(SymbolText(gd, "AUTHORAND").empty() ? "0" : "1") + "\n";
  text += SymbolText(gd, "AUTHOR") + "\n";
  // True only when the text starts with a capital Y, as rfind with position 0 looks nowhere else.
  text += std::string(SymbolText(gd, "PARTTYPES").rfind('Y', 0) == 0 ? "1" : "0") + "\n";
  text += SymbolText(gd, "TYPES") + "\n";
  text += (threshold.empty() ? std::string("0") : threshold) + "\n";
  // The collections to watch: AgtLoad gives this ninth line back as Agent.Sources.
  text += SymbolText(gd, "DELIVERTO") + "\n";
  if (user_.empty()) return 1;
  std::string path = UserAgentFolder() + name + ".zra";
  // A taken name keeps its agent running and its recorded documents.
  if (int32_t saved = SavePrivateFile(path, text, ReplaceArgument(line)); saved != 0) return saved;
  {
    // This block must end before FeedKey is called below, because FeedKey locks the same mutex.
    std::lock_guard<std::mutex> lock(list_lock_);
    if (EnsurePrivateFile(ResultListPath())) {
      ProfileBatch batch(ResultListPath());
      // Also overwrites the "*" that AgtDel may have left under this name, so the next purge keeps
      // the agent.
      batch.WriteString("Profiles", name, "0");
      batch.DeleteSection(name);
      (void)batch.Commit();
    }
  }
  // Its feed address is made with it (a replaced agent keeps the one it had).
  if (FeedKey(name, FeedKeyMode::kMake).empty()) {
    collections_.AddMessage(2, "The feed address of agent " + name + " cannot be kept");
  }
  std::lock_guard<std::mutex> lock(agents_lock_);
  StopAgent(name);
  if (stop_) return 1;  // the server is ending: no agent starts any more
  if (AgentSession_ == nullptr) {
    if (!EnsureAgentSession()) {
      collections_.AddMessage(2, "VdkSesionSpawn Failed!");
      return 1;
    }
    StartAgentThread();
  }
  // Set before the search is started, so that AgentNotification does not drop the first documents
  // it reports.
  collections_.SetMonitorHasRun(true);
  auto context = std::make_unique<AgentContext>(AgentContext{this, name, path});
  VdkSearch search = RunAgent(AgentSession_, context.get());
  RunningAgents_[name] = RunningAgent{search, std::move(context)};
  return 0;
}

int32_t SavedSearches::AgtDel(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  if (name.empty() || user_.empty()) return 1;
  // Only the removal of the definition decides the result; the clean-up below runs either way, so
  // leftovers of a missing file go as well.
  int32_t result = std::remove((UserAgentFolder() + name + ".zra").c_str()) == 0 ? 0 : 1;
  {
    // The search is stopped before the section is deleted: a document recorded after the deletion
    // would bring the section back. The block also releases agents_lock_ before list_lock_ is
    // taken.
    std::lock_guard<std::mutex> lock(agents_lock_);
    StopAgent(name);
  }
  std::lock_guard<std::mutex> lock(list_lock_);
  if (EnsurePrivateFile(ResultListPath())) {
    ProfileBatch batch(ResultListPath());
    // Marks the name as deleted; PurgeResultList leaves it out at the next start.
    batch.WriteString("Profiles", name, "*");
    batch.DeleteSection(name);
    (void)batch.Commit();
  }
  (void)ProfileDeleteKey(SeenListPath(), "Seen", name);
  // A new agent of the name gets a feed address of its own.
  std::remove((UserAgentFolder() + name + ".zrk").c_str());
  return result;
}

// #agtresults(name): the table AGENTRESULTS of the agent's recorded documents, newest first:
// Hit.Key, Hit.Collection, Hit.Time, Hit.New ("1" when recorded after the page was last seen),
// Hit.Title (AgentHitTitle), Hit.Source (undefined when the document has none);
// AgentResultCount and AgentNewCount.
int32_t SavedSearches::AgtResults(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  tmpl::RepeatTable* t = tmpl::TabRepeatGetEmpty(gd, "AGENTRESULTS");
  t->literal = true;
  t->columns = {"Hit.Key", "Hit.Collection", "Hit.Time", "Hit.New", "Hit.Title", "Hit.Source"};
  std::vector<AgentHit> entries;
  int fresh = 0;
  // An empty or unknown name still gives a table, without rows, and both counts as 0, so the page
  // can rely on the symbols.
  if (!name.empty() && AgentResults(name, &entries)) {
    int64_t seen =
        std::strtoll(ProfileGetString(SeenListPath(), "Seen", name, "0").c_str(), nullptr, 10);
    for (const AgentHit& e : entries) {
      bool is_new = e.time > seen;
      fresh += is_new ? 1 : 0;
      // The cells follow t->columns after the undefined first one; a new column needs its cell at
      // the same place.
      t->rows.push_back({std::nullopt, e.key, e.collection, LocalMinuteText(e.time),
                         is_new ? std::optional<std::string>("1") : std::nullopt, AgentHitTitle(e),
                         e.source.empty() ? std::nullopt : std::optional<std::string>(e.source)});
    }
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  tmpl::TabRepeatSetSymbols(gd, *t, 0);
  tmpl::TabSymbAdd(gd, "AgentResultCount", std::to_string(entries.size()), 0);
  tmpl::TabSymbAdd(gd, "AgentNewCount", std::to_string(fresh), 0);
  return 0;
}

// #agtseen(name): the agent's documents recorded so far are no longer new.
int32_t SavedSearches::AgtSeen(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  if (name.empty() || user_.empty()) return 0;
  // The time is written under the same lock that guards the result list.
  std::lock_guard<std::mutex> lock(list_lock_);
  if (EnsurePrivateFile(SeenListPath())) {
    (void)ProfileWriteString(SeenListPath(), "Seen", name, std::to_string(NowSeconds()));
  }
  return 0;
}

// #agtfeedkey(name[, renew]): Agent.FeedKey, the key of the agent's feed address (FeedKey), and
// ReturnValue 1 for an agent without one (saved before feed addresses); with "renew" a new key,
// and the old address stops working (for a browser's page only as a POST from the server's own
// pages). Only renew writes: showing an agent's page changes nothing.
int32_t SavedSearches::AgtFeedKey(tmpl::GlobalData* gd, const tmpl::VarChar& line) {
  std::string name = NameArgument(gd, line, "agent");
  if (name.empty()) return 1;
  std::vector<std::string> args = ServerCommandArgs(line);
  bool renew = args.size() > 1 && strcasecmp(args[1].c_str(), "renew") == 0;
  std::string why;
  // Asked before FeedKey is called, so a refused request leaves the old key and address working.
  if (renew && !MayChangeState(gd, &why)) {
    ReportCommandError(gd, line, why, "refused");
    return 1;
  }
  std::string key = FeedKey(name, renew ? FeedKeyMode::kRenew : FeedKeyMode::kRead);
  if (key.empty()) return 1;
  tmpl::TabSymbAdd(gd, "Agent.FeedKey", key, 0);
  return 0;
}

}  // namespace zr
