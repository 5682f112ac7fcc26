// SPDX-License-Identifier: GPL-3.0-or-later
// The module's exports: profile, listings, counts, the synchronisation of a collection with a
// folder, monitoring and MailQueryTable.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "gateway.h"
#include "mailbridge/mailbridge.h"
#include "module_state.h"
#include "monitor.h"
#include "render.h"
#include "vdk/vdk_search.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"
#include "zrplatform/userstore.h"

namespace zr::mailbridge {

namespace {

// Forms the module's C interface: exports unpack a pointer array, take a snapshot of the current
// mail store and answer with a number or by filling the caller's buffer. Init loads the profile
// and creates the store the other calls work on; Shutdown drops it. IndexFolders lists the keys a
// folder should have, reads the keys the collection holds and submits the difference as deletions
// and insertions. MonitorStart hands folders to a monitor thread, which calls ScheduleUpdate when
// they change. One mutex guards the shared state, a second serialises indexing, and exceptions
// become return values before they can reach the C caller.
constexpr size_t kSubmitBatch = 256;

// CurrentMail and Extensions copy members out under mu, so listing and indexing go on without
// holding it.
struct State {
  std::mutex mu;  // guards the members below
  // Shared, so a call that took a snapshot keeps its store alive while Init or Shutdown replaces
  // this pointer.
  std::shared_ptr<MailStore> store;
  std::string client = "Maildir";
  std::vector<std::string> extensions;
  // Created by the first MonitorStart that needs it; StopMonitor moves it out under mu and
  // destroys it after unlocking.
  std::unique_ptr<Monitor> monitor;
};

// Never destroyed: calls may still arrive while the process exits.
State& TheState() {
  static State* state = new State;
  return *state;
}

std::mutex index_mu;  // one IndexFolders at a time
// A count, not a flag: calls still waiting for index_mu are included, so IsIndexing answers 1
// until the last of them has left.
std::atomic<int> busy{0};
// Cleared when IndexFolders starts, set by IndexAbort, and read by SyncCollection after a full
// batch.
std::atomic<bool> abort_requested{false};
// Counts ScheduleUpdate calls since the last Init, whether or not the host offers a function to
// call.
std::atomic<int> scheduled_updates{0};

// Argument `position` (from 1) of the array, or null when the array ends before it.
void* Arg(void** args, int position) {
  if (args == nullptr) return nullptr;
  // An earlier null slot ends the array, so nothing behind it is read. For position 3, args[0] and
  // args[1] must be non-null before args[2] is returned, and that one may itself be null.
  for (int i = 0; i < position - 1; ++i) {
    if (args[i] == nullptr) return nullptr;
  }
  return args[position - 1];
}

const char* TextArg(void** args, int position) {
  return static_cast<const char*>(Arg(args, position));
}

// An output buffer at `position` and its size after it; false when the buffer is missing.
bool BufferArg(void** args, int position, char** buffer, size_t* size) {
  *buffer = static_cast<char*>(Arg(args, position));
  if (*buffer == nullptr) return false;
  // The size travels as an integer in a pointer slot. Position counts from 1, so args[position] is
  // the slot after the buffer; it is read directly because a zero here means size 0, not a missing
  // argument.
  intptr_t n = reinterpret_cast<intptr_t>(args[position]);
  *size = n > 0 ? static_cast<size_t>(n) : 0;
  return *size > 0;
}

std::string ModuleFolder() {
  Dl_info info{};
  // The address of Init identifies the shared library that contains it, whatever program loaded
  // it. An empty result makes Init go without the shipped configuration path.
  if (dladdr(reinterpret_cast<void*>(&Init), &info) == 0 || info.dli_fname == nullptr) return "";
  return zr::FolderOf(zr::ResolvePath(info.dli_fname));
}

std::string HomeFolder() {
  std::string home = zr::EnvValue("HOME");
  // A relative HOME would depend on the working directory, so it counts as missing.
  if (home.empty() || home[0] != '/') home = zr::PasswordHome();
  return home;
}

std::vector<std::string> Extensions() {
  std::lock_guard<std::mutex> lock(TheState().mu);
  return TheState().extensions;
}

// Decides whether an attachment is indexed, by its last extension and without regard to case: with
// "pdf" in the list, "Report.PDF" passes and "a.pdf.zip" does not. An empty list lets no
// attachment through.
bool PassesRule(const std::vector<std::string>& extensions, std::string_view name) {
  if (extensions.empty() || name.size() <= 3) return false;
  size_t dot = name.rfind('.');
  // Rejects names without an extension: no dot, only a leading dot as in ".profile", or a dot at
  // the end as in "notes.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot + 1);
  for (const std::string& e : extensions) {
    if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// The folder a FolderSpec names: "x1" + key with subfolders, other second characters alone.
struct FolderSpec {
  // Points into the profile of the snapshot's store, so the MailSnapshot given to ParseSpec must
  // outlive the spec.
  const Store* store = nullptr;
  std::string folder;
  bool subfolders = false;
};

bool ParseSpec(const MailSnapshot& mail, const char* text, FolderSpec* spec) {
  // Two characters are the minimum because text[1] and text + 2 are used below; with exactly two,
  // the key is the empty string.
  if (text == nullptr || mail.store == nullptr || std::strlen(text) < 2) return false;
  spec->subfolders = text[1] == '1';
  EntryId id;
  // A single message is no folder, so item keys are refused. A store key is accepted and stands
  // for the store's root, held as an empty folder name.
  if (!KeyToEntry(text + 2, &id) || id.kind == EntryKind::kItem) return false;
  spec->store = mail.store->profile().Find(id.store);
  spec->folder = id.kind == EntryKind::kFolder ? id.folder : "";
  return spec->store != nullptr && mail.store->FolderExists(*spec->store, spec->folder);
}

std::vector<std::string> SpecFolders(MailStore& store, const FolderSpec& spec) {
  if (spec.subfolders) return store.Subtree(*spec.store, spec.folder);
  return {spec.folder};
}

// The document keys of the folders: item keys, and attachment keys for wanted attachments. The
// key prefixes of folders below the given one that could not be read go to *unread: their
// documents are left as they are.
std::vector<std::string> ListKeys(MailStore& store, const FolderSpec& spec,
                                  std::vector<std::string>* unread) {
  std::vector<std::string> extensions = Extensions();
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const std::string& folder : SpecFolders(store, spec)) {
    std::vector<Item> items;
    // Attachment names are asked for only when extensions are set, since PassesRule would reject
    // them all otherwise.
    if (!store.ListItems(*spec.store, folder, !extensions.empty(), &items)) {
      // A folder removed since the walk lists nothing; one that is there but unreadable keeps
      // its documents.
      if (store.FolderExists(*spec.store, folder)) {
        unread->push_back(ItemKeyPrefix(spec.store->id, folder));
      }
      continue;
    }
    for (const Item& item : items) {
      EntryId id{EntryKind::kItem, spec.store->id, folder, item.id};
      std::string key = KeyOf(id);
      // An item met a second time is skipped together with its attachments, so the list holds each
      // item key once.
      if (!seen.insert(key).second) continue;
      keys.push_back(key);
      for (size_t a = 0; a < item.attachments.size(); ++a) {
        if (PassesRule(extensions, item.attachments[a])) {
          // The number is the attachment's place among all attachments, counted from 1, not among
          // the wanted ones. With "logo.gif" and "offer.pdf" and only "pdf" wanted, the key gets
          // number 2, which matches the numbering of FindAttachment.
          keys.push_back(AttachmentKey(static_cast<int>(a + 1), 0, key));
        }
      }
    }
  }
  return keys;
}

// The keys of every document of the collection; false when the engine could not tell.
bool IndexedKeys(VdkSession session, VdkCollection collection, std::vector<std::string>* keys) {
  VdkSearchNewArgRec args{};
  args.size = sizeof args;
  args.version = VDK_VERSION;
  args.reserved1 = -1;
  args.numCollections = 1;
  args.collections = &collection;
  VdkSearch search = nullptr;
  if (VdkSearchNew(session, &args, &search) != VdkSuccess || search == nullptr) return false;
  VdkSearchInfoArgRec info_args{};
  info_args.size = sizeof info_args;
  info_args.version = VDK_VERSION;
  info_args.reserved = 11;
  VdkSearchInfoRec* info = nullptr;
  // Only the number of hits is needed from the info record, so it is copied out before the record
  // is freed.
  bool ok = VdkSearchGetInfo(search, &info_args, &info) == VdkSuccess && info != nullptr;
  uint32_t total = ok ? info->retrieved : 0;
  if (info != nullptr) (void)VdkSearchInfoFree(info);
  const char* fields[] = {"VdkVgwKey", nullptr};
  // Reads the hits in pages of at most 4096. A total of 10000 gives pages at 0, 4096 and 8192 with
  // 4096, 4096 and 1808 rows. A failed first step leaves ok false and skips the loop.
  for (uint32_t first = 0; ok && first < total; first += 4096) {
    VdkReadBatchArgRec batch_args{};
    batch_args.size = sizeof batch_args;
    batch_args.version = VDK_VERSION;
    batch_args.search = search;
    batch_args.first = first;
    batch_args.count = std::min<uint32_t>(4096, total - first);
    batch_args.numFields = 1;
    batch_args.fieldNames = fields;
    VdkDocBatchRec* batch = nullptr;
    if (VdkDocReadBatch(session, &batch_args, &batch) != VdkSuccess || batch == nullptr) {
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < batch->numRows; ++i) {
      // Values lie row by row, numFields to a row. The key is copied into a string before the
      // batch that owns it is freed.
      const char* key = batch->values[i * batch->numFields];
      if (key != nullptr) keys->emplace_back(key);
    }
    (void)VdkDocBatchFree(batch);
  }
  (void)VdkSearchFree(search);
  // A partly read list is dropped, so the caller gets either the full set of keys or none.
  if (!ok) keys->clear();
  return ok;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// True when the document key belongs to the folders of spec, except those in unread.
bool InSpec(const FolderSpec& spec, const std::vector<std::string>& unread,
            const std::string& key) {
  int a = 0, m = 0;
  std::string item_key;
  // An attachment is judged by the key of the message it belongs to, so both share the same folder
  // prefix test.
  const std::string& k = ParseAttachmentKey(key, &a, &m, &item_key) ? item_key : key;
  // Unread folders are tested first because their prefixes may also lie below the spec's subtree.
  // Their keys then count as outside it, and SyncCollection does not delete them.
  for (const std::string& prefix : unread) {
    if (StartsWith(k, prefix)) return false;
  }
  std::string own = ItemKeyPrefix(spec.store->id, spec.folder);
  if (StartsWith(k, own)) return true;
  return spec.subfolders && StartsWith(k, SubtreeKeyPrefix(spec.store->id, spec.folder));
}

// The list holds pointers into the strings of keys, so these must stay unchanged until the call
// returns.
VdkError Submit(VdkCollection collection, uint32_t operation, const std::string* keys,
                size_t count) {
  std::vector<const char*> list;
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) list.push_back(keys[i].c_str());
  VdkSubmitArgRec args{};
  args.size = sizeof args;
  args.version = VDK_VERSION;
  args.operation = operation;
  args.count = static_cast<uint32_t>(count);
  args.list = list.data();
  args.reserved1 = 10;
  return VdkCollectionSubmit(collection, &args);
}

// Deletes the folder's documents that are gone, then adds the new ones.
void SyncCollection(VdkSession session, VdkCollection collection, const FolderSpec& spec,
                    const std::vector<std::string>& listed,
                    const std::vector<std::string>& unread) {
  std::vector<std::string> all;
  IndexedKeys(session, collection, &all);
  // Maps each key of the folder to its number of documents still unmatched. With A and B indexed
  // and B and C listed, B is matched, C goes to added and A remains for gone.
  std::unordered_map<std::string, int> indexed;
  for (std::string& key : all) {
    // Documents outside the spec never enter the map, so syncing one folder cannot delete those of
    // another in the same collection.
    if (InSpec(spec, unread, key)) ++indexed[key];
  }
  std::vector<std::string> added;
  for (const std::string& key : listed) {
    auto it = indexed.find(key);
    if (it != indexed.end() && it->second > 0) {
      --it->second;
    } else {
      added.push_back(key);
    }
  }
  std::vector<std::string> gone;
  // Whatever kept a positive count was not listed any more.
  for (auto& [key, n] : indexed) {
    for (int i = 0; i < n; ++i) gone.push_back(key);
  }
  if (!gone.empty()) (void)Submit(collection, VdkSubmit_DeleteKeys, gone.data(), gone.size());
  PdfTextBatch pdf_programs;  // one zrtext per reading thread for the whole folder
  size_t pos = 0;
  // Full batches go out while more than kSubmitBatch keys remain, and the rest follows after the
  // loop: 600 keys are sent as 256, 256 and 88. Exactly 256 skip the loop and go out as the rest.
  while (added.size() - pos > kSubmitBatch) {
    (void)Submit(collection, VdkSubmit_InsertKeys, added.data() + pos, kSubmitBatch);
    pos += kSubmitBatch;
    // An abort takes effect between batches. Keys not yet submitted are still missing from the
    // collection, so a later sync finds them again.
    if (abort_requested) return;
  }
  if (pos < added.size()) {
    (void)Submit(collection, VdkSubmit_InsertKeys, added.data() + pos, added.size() - pos);
  }
}

using ScheduleFn = int32_t (*)(const char*);

// Runs on the monitor thread as its notify function. The host's function is looked up by name at
// each call, so the module also loads in a program that does not define it; then only the counter
// moves.
void ScheduleUpdate(const std::string& collection) {
  ++scheduled_updates;
  auto fn = reinterpret_cast<ScheduleFn>(dlsym(RTLD_DEFAULT, "ZrHostScheduleUpdate"));
  if (fn != nullptr) fn(collection.c_str());
}

void StopMonitor() {
  std::unique_ptr<Monitor> monitor;
  {
    std::lock_guard<std::mutex> lock(TheState().mu);
    monitor = std::move(TheState().monitor);
  }
  // Joined outside the lock: the thread's notify does not take it, but MonitorStart might.
  monitor.reset();
}

}  // namespace

// Store and client are copied under one lock, so they come from the same Init. The caller must not
// hold the state's mutex, which is not recursive.
MailSnapshot CurrentMail() {
  std::lock_guard<std::mutex> lock(TheState().mu);
  return {TheState().store, TheState().client};
}

}  // namespace zr::mailbridge

using namespace zr::mailbridge;

extern "C" {

// Returns 1 when the profile names at least one store and the gateway driver, if a session was
// given, was registered; otherwise 0. It may be called again to load a changed profile.
int32_t Init(GlobalData*, void** args) try {
  auto session = static_cast<VdkSession>(Arg(args, 1));
  std::string folder = ModuleFolder();
  // The root folder is special because "/" plus "/zrsrv.cfg" would begin with two slashes.
  std::string shipped = folder.empty() ? "" : (folder == "/" ? "" : folder) + "/zrsrv.cfg";
  Profile profile = LoadProfile(shipped, zr::ConfigHome() + "/zoranel/zrsrv.cfg", HomeFolder());
  // Must be read before the profile is moved into the store below, which leaves the local copy in
  // an unspecified state.
  bool supported = !profile.stores.empty();
  // Monitor entries hold the old store, so they go before it is replaced. Collections need a new
  // MonitorStart afterwards.
  StopMonitor();
  scheduled_updates = 0;
  {
    std::lock_guard<std::mutex> lock(TheState().mu);
    TheState().client = profile.client;
    TheState().store = supported ? std::make_shared<MailStore>(std::move(profile)) : nullptr;
  }
  if (session != nullptr) {
    // Without the driver the engine cannot read a single mail: as good as no store.
    const VdkError status = VdkGatewayRegister(session, &MailGatewayRegistration());
    if (status != VdkSuccess) {
      std::fprintf(stderr,
                   "mailbridge: mail is not indexed: the gateway driver emailvgw was not "
                   "registered (engine status %d)\n",
                   static_cast<int>(status));
      return 0;
    }
  }
  return supported ? 1 : 0;
} catch (...) {
  return 0;
}

int32_t SetGWDocExtensions(GlobalData*, void** args) try {
  const char* text = TextArg(args, 1);
  // Text shorter than three characters is refused and leaves the present list as it is.
  if (text == nullptr || std::strlen(text) < 3) return -1;
  std::vector<std::string> words;
  for (const char* p = text; *p != '\0';) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    // Words are compared with what follows the last dot, so "pdf doc" works, while ".pdf" with its
    // dot would match nothing. Each word is cut at 4095 bytes.
    if (p > start) words.emplace_back(start, std::min<size_t>(p - start, 4095));
  }
  std::lock_guard<std::mutex> lock(TheState().mu);
  TheState().extensions = std::move(words);
  return 0;
} catch (...) {
  return -1;
}

int32_t CanIndexThisDoc(GlobalData*, void** args) try {
  const char* name = TextArg(args, 1);
  return name != nullptr && PassesRule(Extensions(), name) ? 1 : 0;
} catch (...) {
  return 0;
}

int32_t GetGWMailClient(GlobalData*, void** args) try {
  char* buffer = nullptr;
  size_t size = 0;
  if (!BufferArg(args, 1, &buffer, &size)) return -1;
  std::string client = CurrentMail().client;
  // The terminator must fit too: "Maildir" needs 8 bytes. A smaller buffer is left untouched.
  if (size < client.size() + 1) return -1;
  std::memcpy(buffer, client.c_str(), client.size() + 1);
  return 0;
} catch (...) {
  return -1;
}

// Lists the stores for the key "#root#", else the direct subfolders of a store or folder, as
// "!key!label" entries written one after the other. The result is 0 in every case, so the caller
// has to look at the buffer.
int32_t GetFolderContents(GlobalData*, void** args) try {
  const char* key = TextArg(args, 1);
  char* buffer = nullptr;
  size_t size = 0;
  MailSnapshot mail = CurrentMail();
  if (key == nullptr || !BufferArg(args, 2, &buffer, &size) || mail.store == nullptr) return 0;
  std::memset(buffer, 0, size - 1);
  size_t used = 0;
  auto append = [&](const std::string& entry) {
    // An entry goes in whole or not at all, with room for the terminator. The first one that does
    // not fit ends the listing.
    if (used + entry.size() + 1 > size) return false;
    std::memcpy(buffer + used, entry.data(), entry.size());
    used += entry.size();
    buffer[used] = '\0';
    return true;
  };
  MailStore& store = *mail.store;
  if (std::strcmp(key, "#root#") == 0) {
    for (const Store& s : store.profile().stores) {
      EntryId id{EntryKind::kStore, s.id, "", ""};
      // Each store under its own kind: a Thunderbird tree is no Maildir whatever the client.
      if (!append("!" + KeyOf(id) + "!" + KindName(s.kind) + ":" + s.name)) break;
    }
    return 0;
  }
  EntryId id;
  if (!KeyToEntry(key, &id) || id.kind == EntryKind::kItem) return 0;
  const Store* s = store.profile().Find(id.store);
  if (s == nullptr) return 0;
  for (const std::string& child : store.Children(*s, id.folder)) {
    EntryId child_id{EntryKind::kFolder, s->id, child, ""};
    if (!append("!" + KeyOf(child_id) + "!" + FolderLabel(child))) break;
  }
  return 0;
} catch (...) {
  return 0;
}

int32_t GetFolderLocation(GlobalData*, void** args) try {
  char* buffer = nullptr;
  size_t size = 0;
  MailSnapshot mail = CurrentMail();
  FolderSpec spec;
  // BufferArg is tried first; ParseSpec then fills spec, whose store pointer stays valid because
  // mail lives to the end of the function.
  if (!BufferArg(args, 2, &buffer, &size) || !ParseSpec(mail, TextArg(args, 1), &spec)) return -1;
  std::string text = std::string(KindName(spec.store->kind)) + " " +
                     mail.store->FolderFile(*spec.store, spec.folder);
  if (text.size() + 1 > size) return -1;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
} catch (...) {
  return -1;
}

int32_t GetDocCount(GlobalData*, void** args) try {
  MailSnapshot mail = CurrentMail();
  FolderSpec spec;
  if (!ParseSpec(mail, TextArg(args, 1), &spec)) return 0;
  std::vector<std::string> extensions = Extensions();
  int64_t count = 0;
  for (const std::string& folder : SpecFolders(*mail.store, spec)) {
    std::vector<Item> items;
    // A folder that cannot be listed adds nothing to the count.
    if (!mail.store->ListItems(*spec.store, folder, !extensions.empty(), &items)) continue;
    for (const Item& item : items) {
      ++count;
      // The comparison result adds 1 for each wanted attachment, the same rule ListKeys applies.
      for (const std::string& name : item.attachments) count += PassesRule(extensions, name);
    }
  }
  // Counted in 64 bits and capped, so a huge store cannot wrap to a negative number.
  return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
} catch (...) {
  return 0;
}

int32_t IndexFolders(GlobalData*, void** args) try {
  // Raised before waiting for index_mu, and lowered by Done on every way out, exceptions included.
  ++busy;
  abort_requested = false;
  struct Done {
    ~Done() { --busy; }
  } done;
  std::lock_guard<std::mutex> serial(index_mu);
  const char* spec_text = TextArg(args, 1);
  auto session = static_cast<VdkSession>(Arg(args, 2));
  auto collection = static_cast<VdkCollection>(
      spec_text != nullptr && session != nullptr ? Arg(args, 3) : nullptr);
  MailSnapshot mail = CurrentMail();
  FolderSpec spec;
  if (collection == nullptr || !ParseSpec(mail, spec_text, &spec)) return -1;
  std::vector<std::string> unread;
  // Listing comes before the existence check: a folder that vanished meanwhile lists as empty, and
  // syncing that list would delete all its documents.
  std::vector<std::string> listed = ListKeys(*mail.store, spec, &unread);
  // The folder may have vanished while it was listed: then nothing is deleted.
  if (!mail.store->FolderExists(*spec.store, spec.folder) ||
      std::find(unread.begin(), unread.end(), ItemKeyPrefix(spec.store->id, spec.folder)) !=
          unread.end()) {
    return -1;
  }
  SyncCollection(session, collection, spec, listed, unread);
  return 0;
} catch (...) {
  return -1;
}

int32_t IndexAbort(GlobalData*, void**) {
  abort_requested = true;
  return 0;
}

int32_t IsIndexing(GlobalData*, void**) { return busy > 0 ? 1 : 0; }

int32_t InProgress(GlobalData*, void**) { return busy > 0 ? 1 : 0; }

int32_t MonitorStart(GlobalData*, void** args) try {
  MailSnapshot mail = CurrentMail();
  FolderSpec spec;
  const char* spec_text = TextArg(args, 1);
  // Arguments 2 and 3 must be present though their values are not used; the collection name is the
  // fourth.
  const char* name =
      Arg(args, 2) != nullptr && Arg(args, 3) != nullptr ? TextArg(args, 4) : nullptr;
  if (name == nullptr || *name == '\0' || !ParseSpec(mail, spec_text, &spec)) return 0;
  // Taken only after CurrentMail has returned, since that locks the same mutex.
  std::lock_guard<std::mutex> lock(TheState().mu);
  State& state = TheState();
  if (state.monitor == nullptr) state.monitor = std::make_unique<Monitor>(ScheduleUpdate);
  std::shared_ptr<MailStore> store = mail.store;
  Store where = *spec.store;
  std::string folder = spec.folder;
  // The function captures copies, because spec and mail end with this call while the monitor
  // thread keeps asking for the places.
  state.monitor->Add(name, [store, where, folder] { return store->WatchPlaces(where, folder); });
  return 0;
} catch (...) {
  return 0;
}

int32_t IsMonitored(GlobalData*, void** args) try {
  const char* name = TextArg(args, 1);
  if (name == nullptr) return 0;
  // The state lock is taken before the monitor's own, in the same order as in MonitorStart. It
  // also keeps StopMonitor from taking the monitor away during the question.
  std::lock_guard<std::mutex> lock(TheState().mu);
  return TheState().monitor != nullptr && TheState().monitor->Watching(name) ? 1 : 0;
} catch (...) {
  return 0;
}

int32_t MailQueryTable(GlobalData*, void** args) try {
  const char* key = TextArg(args, 1);
  char* buffer = static_cast<char*>(key != nullptr ? Arg(args, 2) : nullptr);
  if (buffer == nullptr) return 0;
  intptr_t size = reinterpret_cast<intptr_t>(args[2]);
  if (size <= 0) return 0;
  MailSnapshot mail = CurrentMail();
  DocRecord record;
  RenderDocument(mail.store.get(), key, kRenderFields, &record);
  std::string text = record.folder_path + " " + record.subject;
  // One byte is kept for the terminator: a size of 10 leaves at most 9 bytes of text.
  zr::CutUtf8(&text, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
} catch (...) {
  return 0;
}

int32_t GetIndexSubmitCount(GlobalData*, void**) { return 0; }
int32_t MailbridgeStdOut(GlobalData*, void**) { return 0; }
int32_t MonitorStop(GlobalData*, void**) { return 0; }
int32_t SetIndexSubmitCount(GlobalData*, void**) { return 0; }

int32_t Shutdown(GlobalData*, void**) try {
  // Comes before the lock below because StopMonitor takes the same mutex.
  StopMonitor();
  RemoveTempFolder();
  std::lock_guard<std::mutex> lock(TheState().mu);
  // Calls already running keep their own reference; later snapshots hold a null store.
  TheState().store.reset();
  TheState().extensions.clear();
  return 0;
} catch (...) {
  return 0;
}

int32_t MailbridgeScheduledUpdates(void) { return scheduled_updates.load(); }

// The functions that only read: a page may call them whatever its request (the server lets a
// browser's page call any other only as a POST from its own pages).
const char* const* ZrModuleReadOnly(void) {
  // The list ends with a null pointer. An export that changes something must stay out of it, and a
  // new one that only reads has to be added by name.
  static const char* const kNames[] = {"CanIndexThisDoc",
                                       "GetGWMailClient",
                                       "GetFolderContents",
                                       "GetDocCount",
                                       "IsIndexing",
                                       "InProgress",
                                       "MailQueryTable",
                                       "GetIndexSubmitCount",
                                       "IsMonitored",
                                       "GetFolderLocation",
                                       nullptr};
  return kNames;
}

}  // extern "C"
