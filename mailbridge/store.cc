// SPDX-License-Identifier: GPL-3.0-or-later
// Message stores over Maildir and mbox trees.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "zrplatform/ascii.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"

namespace zr::mailbridge {

namespace {

// Presents Maildir trees, mbox trees and the .vcf files among them as stores, folders and items
// with stable keys. LoadProfile finds the stores, and EncodeEntry and DecodeEntry turn a store,
// folder and item into key bytes and back. Resolve maps a folder path to its places on disk, and
// the listing, lookup and watch methods start from it. Listings are cached in maildirs_ and
// mboxes_ under mu_ and checked against file times on use. Maildir must be called with mu_ held,
// whereas Mbox and ScanAttachments take the lock themselves and must be called without it.
constexpr size_t kMaxCachedMaildirs = 256;
// A cache that reaches its limit is emptied as a whole before a new path goes in.
constexpr size_t kMaxCachedMboxes = 64;

bool StatPath(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

bool IsDir(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) && S_ISREG(st.st_mode);
}

// Either directory is enough, and a missing tmp does not matter.
bool IsMaildir(const std::string& path) { return IsDir(path + "/cur") || IsDir(path + "/new"); }

// Nanoseconds let the caches notice two changes within the same second where the file system
// records them.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sorted, so that results do not depend on the order on disk. A directory that cannot be opened
// gives an empty list. Names are not empty, so callers may look at name[0].
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty path gives one empty part.
// ValidFolderPath relies on this to refuse doubled and trailing slashes.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool IsMaildirSub(std::string_view name) { return name == "cur" || name == "new" || name == "tmp"; }

// A subfolder of a nested maildir tree: a maildir itself, or a folder holding maildirs.
bool IsNestedFolder(const std::string& parent, const std::string& name) {
  if (name.empty() || name[0] == '.' || IsMaildirSub(name)) return false;
  std::string path = parent + "/" + name;
  if (!IsDir(path)) return false;
  if (IsMaildir(path)) return true;
  // Looks one level down only: a plain directory whose nearest maildir is two levels below does
  // not count as a folder.
  for (const std::string& child : DirNames(path)) {
    if (child[0] != '.' && !IsMaildirSub(child) && IsMaildir(path + "/" + child)) return true;
  }
  return false;
}

// An mbox file of a tree: a name without extension, or a file that starts with "From ".
bool IsMboxFile(const std::string& dir, const std::string& name) {
  // The .vcf files are left out here because ListItems reports them as contacts.
  if (name.empty() || name[0] == '.' || zr::EndsWithAsciiNoCase(name, ".msf") ||
      zr::EndsWithAsciiNoCase(name, ".vcf")) {
    return false;
  }
  std::string path = dir + "/" + name;
  if (!IsFile(path)) return false;
  // Accepted without reading, so an empty mailbox counts as a folder too.
  if (name.find('.') == std::string::npos) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[5] = {};
  bool from = ::read(fd, head, 5) == 5 && std::string_view(head, 5) == "From ";
  ::close(fd);
  return from;
}

// The unique part of a Maildir file name: what comes before the info (":2,..." or "!2,...").
std::string UniquePart(const std::string& name) {
  // "17.host" in new/ and "17.host:2,S" in cur/ both give "17.host", so an item keeps its key when
  // it is moved or its flags change.
  size_t colon = name.find(':');
  if (colon != std::string::npos) return name.substr(0, colon);
  size_t bang = name.find("!2,");
  return bang != std::string::npos ? name.substr(0, bang) : name;
}

std::string StoreId(StoreKind kind, const std::string& path) {
  // The hash covers the kind and path but not the display name: renaming a store keeps its keys,
  // and moving it changes them.
  return HashHex((kind == StoreKind::kMaildir ? "maildir:" : "mbox:") + path, 12);
}

// Stops at the first sign: cur or new in the root, a dot folder that is a maildir, or a nested
// folder.
bool LooksLikeMaildirTree(const std::string& path) {
  if (IsMaildir(path)) return true;
  for (const std::string& name : DirNames(path)) {
    if (name[0] == '.' && IsMaildir(path + "/" + name)) return true;
    if (IsNestedFolder(path, name)) return true;
  }
  return false;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AddStore(Profile* profile, std::string name, const std::string& path, StoreKind kind) {
  // An mbox store may be a single file or a directory tree, a maildir store must be a directory.
  // Other paths are dropped silently.
  bool ok = kind == StoreKind::kMaildir ? IsDir(path) : IsDir(path) || IsFile(path);
  if (!ok) return;
  Store store;
  store.kind = kind;
  store.path = path;
  store.id = StoreId(kind, path);
  store.name = name.empty() ? BaseName(path) : std::move(name);
  // The same path and kind listed twice makes one store, under the first name.
  for (const Store& s : profile->stores) {
    if (s.id == store.id) return;
  }
  profile->stores.push_back(std::move(store));
}

}  // namespace

// The pointer refers into stores and holds only as long as that vector is not changed.
const Store* Profile::Find(std::string_view id) const {
  for (const Store& s : stores) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Profile LoadProfile(const std::string& shipped_cfg, const std::string& user_cfg,
                    const std::string& home) {
  // The user's file is asked first for each single key, so it can override one setting and leave
  // the others to the shipped file.
  auto read = [&](const std::string& key, std::string_view def) {
    std::string value;
    if (zr::ProfileFind(user_cfg, "Mail", key, &value)) return value;
    return zr::ProfileGetString(shipped_cfg, "Mail", key, def);
  };
  Profile profile;
  profile.client = read("Client", "Maildir");
  if (profile.client.empty()) profile.client = "Maildir";
  long count = std::strtol(read("StoreCount", "0").c_str(), nullptr, 10);
  // Text that is no number gives 0 stores, and a huge count is held to 1000 rounds.
  count = std::clamp(count, 0L, 1000L);
  bool configured = false;
  for (long j = 1; j <= count; ++j) {
    std::string n = std::to_string(j);
    std::string path = read("Path" + n, "");
    if (path.empty()) continue;
    // Set before the path is checked, so a configured store that is missing still turns off the
    // search in the home directory.
    configured = true;
    // With home "/home/u", "~/Mail" becomes "/home/u/Mail". A form such as "~bob" is not expanded
    // here.
    if (path == "~" || path.rfind("~/", 0) == 0) path = home + path.substr(1);
    path = zr::ResolvePath(path, home);
    std::string kind = read("Kind" + n, "");
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Any kind other than the two known words is detected: a directory that looks like a maildir
    // tree becomes one, and everything else is taken as mbox.
    StoreKind k = kind == "maildir"                             ? StoreKind::kMaildir
                  : kind == "mbox"                              ? StoreKind::kMbox
                  : (IsDir(path) && LooksLikeMaildirTree(path)) ? StoreKind::kMaildir
                                                                : StoreKind::kMbox;
    AddStore(&profile, read("Name" + n, ""), path, k);
  }
  if (!configured && !home.empty()) {
    if (IsDir(home + "/Maildir"))
      AddStore(&profile, "Maildir", home + "/Maildir", StoreKind::kMaildir);
    std::string tb = home + "/.thunderbird";
    for (const std::string& prof : DirNames(tb)) {
      for (const char* kind : {"Mail", "ImapMail"}) {
        std::string mail = tb + "/" + prof + "/" + kind;
        for (const std::string& account : DirNames(mail)) {
          // Plain files beside the account directories are skipped, and each account directory
          // becomes a store of its own.
          if (IsDir(mail + "/" + account)) {
            AddStore(&profile, account, mail + "/" + account, StoreKind::kMbox);
          }
        }
      }
    }
  }
  return profile;
}

// The layout is the kind byte, the store, NUL, the folder, NUL, the item. The item comes last
// because mbox item ids contain a NUL themselves, and DecodeEntry takes all that follows the
// second NUL as the item.
std::string EncodeEntry(const EntryId& id) {
  std::string bytes(1, static_cast<char>(id.kind));
  bytes += id.store;
  if (id.kind == EntryKind::kStore) return bytes;
  bytes.push_back('\0');
  bytes += id.folder;
  if (id.kind == EntryKind::kFolder) return bytes;
  bytes.push_back('\0');
  bytes += id.item;
  return bytes;
}

// Accepts just the layout of EncodeEntry. On false, id may be partly filled and must not be used.
bool DecodeEntry(std::string_view bytes, EntryId* id) {
  if (bytes.empty()) return false;
  char kind = bytes[0];
  bytes.remove_prefix(1);
  size_t nul = bytes.find('\0');
  id->store = std::string(bytes.substr(0, nul));
  id->folder.clear();
  id->item.clear();
  if (id->store.empty()) return false;
  if (kind == 'S') {
    id->kind = EntryKind::kStore;
    // A store entry ends with the store id, so a NUL after it makes the bytes invalid.
    return nul == std::string_view::npos;
  }
  if (nul == std::string_view::npos) return false;
  bytes.remove_prefix(nul + 1);
  size_t nul2 = bytes.find('\0');
  id->folder = std::string(bytes.substr(0, nul2));
  // Checked here because the folder later becomes part of a file path, where ".." would lead out
  // of the store.
  if (!ValidFolderPath(id->folder)) return false;
  if (kind == 'F') {
    id->kind = EntryKind::kFolder;
    return nul2 == std::string_view::npos;
  }
  if (kind != 'M' || nul2 == std::string_view::npos) return false;
  id->kind = EntryKind::kItem;
  id->item = std::string(bytes.substr(nul2 + 1));
  // An item id is a kind letter and at least one more character.
  return id->item.size() > 1;
}

std::string HexUpper(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would give a negative index after the shift.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Lower case digits are accepted too, although HexUpper writes upper case.
bool HexDecode(std::string_view text, std::string* bytes) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes->clear();
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool KeyToEntry(std::string_view key, EntryId* id) {
  std::string bytes;
  return HexDecode(key, &bytes) && DecodeEntry(bytes, id);
}

bool ValidFolderPath(std::string_view path) {
  // The empty path is the root folder of a store.
  if (path.empty()) return true;
  for (const std::string& part : Split(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  // A NUL would be taken for a field separator in the encoded entry.
  return path.find('\0') == std::string_view::npos;
}

std::string FolderLabel(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string last(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Only the label changes. Keys and paths keep "INBOX".
  return last == "INBOX" ? "Inbox" : last;
}

// One byte is two hex digits, so a prefix of the bytes is a prefix of the key. The closing NUL
// keeps folder "A" from matching items of "AB".
std::string ItemKeyPrefix(const std::string& store, const std::string& folder) {
  return HexUpper("M" + store + std::string(1, '\0') + folder + std::string(1, '\0'));
}

// The closing slash matches items in the folders below, but not those of the folder itself, which
// ItemKeyPrefix covers. With an empty folder the prefix covers all items of the store.
std::string SubtreeKeyPrefix(const std::string& store, const std::string& folder) {
  if (folder.empty()) return HexUpper("M" + store + std::string(1, '\0'));
  return HexUpper("M" + store + std::string(1, '\0') + folder + "/");
}

// Fills loc with where the messages are (maildir or mbox) and where contacts and subfolders are
// found (dir), and returns whether the folder exists. A folder can exist with all of these empty,
// which means it holds nothing itself.
bool MailStore::Resolve(const Store& store, const std::string& folder, Location* loc) {
  *loc = Location{};
  if (!ValidFolderPath(folder)) return false;
  const std::string& root = store.path;
  if (store.kind == StoreKind::kMbox) {
    // A store that is a single file has an empty root folder with one child named after the file.
    if (IsFile(root)) {
      if (folder.empty()) return true;
      if (folder != BaseName(root)) return false;
      loc->mbox = root;
      if (IsDir(root + ".sbd")) loc->dir = root + ".sbd";
      return true;
    }
    if (folder.empty()) {
      loc->dir = root;
      return IsDir(root);
    }
    std::vector<std::string> parts = Split(folder);
    std::string base = root;
    // "A/B" leads to the file root/A.sbd/B, and its own subfolders are in root/A.sbd/B.sbd.
    for (size_t i = 0; i + 1 < parts.size(); ++i) base += "/" + parts[i] + ".sbd";
    std::string file = base + "/" + parts.back();
    if (IsMboxFile(base, parts.back())) loc->mbox = file;
    if (IsDir(file + ".sbd")) loc->dir = file + ".sbd";
    // Either one is enough: a directory "A.sbd" without a file "A" is a folder without messages.
    return !loc->mbox.empty() || !loc->dir.empty();
  }
  bool root_inbox = IsMaildir(root);
  if (folder.empty()) {
    // When the root is a maildir, its contacts belong to INBOX, whose dir is the root as well.
    // Setting dir here would list them twice.
    if (!root_inbox) loc->dir = root;
    return IsDir(root);
  }
  if (folder == "INBOX" && root_inbox) {
    loc->maildir = loc->dir = root;
    return true;
  }
  // The Maildir++ form is tried before the nested one: "A/B" is first looked for as root/.A.B and
  // then as root/A/B.
  std::string dotted = "." + folder;
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  if (IsDir(root + "/" + dotted)) {
    loc->dir = root + "/" + dotted;
    if (IsMaildir(loc->dir)) loc->maildir = loc->dir;
    return true;
  }
  std::vector<std::string> parts = Split(folder);
  // Hidden names and cur, new and tmp are parts of a maildir, not folders. p[0] exists because
  // ValidFolderPath has refused empty parts.
  bool nested_ok = std::none_of(parts.begin(), parts.end(), [](const std::string& p) {
    return p[0] == '.' || IsMaildirSub(p);
  });
  if (nested_ok && IsDir(root + "/" + folder)) {
    loc->dir = root + "/" + folder;
    loc->nested = true;
    if (IsMaildir(loc->dir)) loc->maildir = loc->dir;
    return true;
  }
  // A Maildir++ parent that has no maildir of its own (".A.B" without ".A").
  for (const std::string& name : DirNames(root)) {
    if (name.rfind(dotted + ".", 0) == 0) return true;
  }
  return false;
}

const char* KindName(StoreKind kind) { return kind == StoreKind::kMaildir ? "Maildir" : "mbox"; }

std::string MailStore::FolderFile(const Store& store, const std::string& folder) {
  Location loc;
  if (!Resolve(store, folder, &loc)) return "";
  if (folder.empty()) return store.path;
  if (!loc.maildir.empty()) return loc.maildir;
  return loc.mbox.empty() ? loc.dir : loc.mbox;
}

bool MailStore::FolderExists(const Store& store, const std::string& folder) {
  Location loc;
  return Resolve(store, folder, &loc);
}

std::vector<std::string> MailStore::Children(const Store& store, const std::string& folder) {
  // A set, because one child can turn up several times, as "A" does from both ".A" and ".A.B". It
  // also sorts the result.
  std::set<std::string> out;
  Location loc;
  if (!Resolve(store, folder, &loc)) return {};
  std::string prefix = folder.empty() ? "" : folder + "/";
  const std::string& root = store.path;
  if (store.kind == StoreKind::kMbox) {
    if (IsFile(root)) {
      if (folder.empty()) out.insert(BaseName(root));
    }
    if (!loc.dir.empty()) {
      for (const std::string& name : DirNames(loc.dir)) {
        if (IsMboxFile(loc.dir, name)) {
          // The file "Work" and the directory "Work.sbd" both give "Work", so they appear as one
          // folder.
          out.insert(prefix + name);
        } else if (name.size() > 4 && name[0] != '.' && zr::EndsWithAsciiNoCase(name, ".sbd") &&
                   IsDir(loc.dir + "/" + name)) {
          out.insert(prefix + name.substr(0, name.size() - 4));
        }
      }
    }
    return {out.begin(), out.end()};
  }
  std::string dotted = folder.empty() ? "." : "." + folder + ".";
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  if (folder.empty() && IsMaildir(root)) out.insert("INBOX");
  for (const std::string& name : DirNames(root)) {
    // For folder "A/B" the prefix is ".A.B.": ".A.B.C.D" leaves "C.D", and the child is "A/B/C"
    // even when ".A.B.C" does not exist.
    if (name.size() <= dotted.size() || name.rfind(dotted, 0) != 0) continue;
    if (!IsDir(root + "/" + name)) continue;
    std::string rest = name.substr(dotted.size());
    std::string first = rest.substr(0, rest.find('.'));
    if (!first.empty()) out.insert(prefix + first);
  }
  // INBOX and Maildir++ folders get no nested children. The dir of INBOX is the root, so the
  // root's nested folders would otherwise show up again below it.
  std::string nested_base = folder.empty() ? root : (loc.nested ? loc.dir : "");
  if (!nested_base.empty()) {
    for (const std::string& name : DirNames(nested_base)) {
      if (IsNestedFolder(nested_base, name)) out.insert(prefix + name);
    }
  }
  return {out.begin(), out.end()};
}

// The pointer leads into maildirs_, so it holds only while mu_ is held and until the cache is
// changed.
MailStore::MaildirListing* MailStore::Maildir(const std::string& dir) {
  struct stat cur, nw;
  // The times are taken before the names are read. A change during the reading leaves the older
  // time in the cache, so the next call lists again.
  int64_t cur_mtime = StatPath(dir + "/cur", &cur) ? MtimeNs(cur) : -1;
  int64_t new_mtime = StatPath(dir + "/new", &nw) ? MtimeNs(nw) : -1;
  auto it = maildirs_.find(dir);
  if (it != maildirs_.end() && it->second.cur_mtime == cur_mtime &&
      it->second.new_mtime == new_mtime) {
    return &it->second;
  }
  // Emptied only when dir is not cached, so the iterator used further down never points to a
  // removed entry.
  if (it == maildirs_.end() && maildirs_.size() >= kMaxCachedMaildirs) maildirs_.clear();
  MaildirListing fresh;
  fresh.cur_mtime = cur_mtime;
  fresh.new_mtime = new_mtime;
  // new/ first: a message seen in both (a move in progress) is taken from cur/.
  for (const char* sub : {"new", "cur"}) {
    std::string subdir = dir + "/" + sub;
    for (const std::string& name : DirNames(subdir)) {
      if (name[0] == '.') continue;
      struct stat st;
      if (!StatPath(subdir + "/" + name, &st) || !S_ISREG(st.st_mode)) continue;
      MaildirEntry entry;
      entry.file = std::string(sub) + "/" + name;
      entry.size = st.st_size;
      entry.mtime = MtimeNs(st);
      std::string unique = UniquePart(name);
      // Attachment names already read are taken over when size and time are the same, so a flag
      // change, which only renames the file, does not cause a new parse.
      if (it != maildirs_.end()) {
        auto old = it->second.entries.find(unique);
        if (old != it->second.entries.end() && old->second.scanned &&
            old->second.size == entry.size && old->second.mtime == entry.mtime) {
          entry.scanned = true;
          entry.attachments = old->second.attachments;
        }
      }
      fresh.entries[unique] = std::move(entry);
    }
  }
  MaildirListing& slot = maildirs_[dir];
  slot = std::move(fresh);
  return &slot;
}

// Returns a shared index that stays valid for the caller even when the cache is emptied or the
// file is indexed again. Null means there is no such file or it could not be indexed.
std::shared_ptr<const MailStore::MboxIndex> MailStore::Mbox(const std::string& path) {
  struct stat st;
  if (!StatPath(path, &st) || !S_ISREG(st.st_mode)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mboxes_.find(path);
    if (it != mboxes_.end() && it->second->mtime == MtimeNs(st) && it->second->size == st.st_size) {
      return it->second;
    }
  }
  // Read without the lock: a large mailbox must not hold up the renderings of other threads.
  auto index = std::make_shared<MboxIndex>();
  // These come from before the reading, so mail appended meanwhile makes the next call index the
  // file again.
  index->mtime = MtimeNs(st);
  index->size = st.st_size;
  if (!IndexMbox(path, &index->messages)) return nullptr;
  std::map<std::string, int> seen;
  for (const MboxMessage& m : index->messages) {
    // Messages with the same identity are numbered in file order from 0, so two equal ones get ids
    // ending in 0 and 1. Without the number they would share a key.
    int n = seen[m.identity]++;
    index->ids.push_back("b" + m.identity + std::string(1, '\0') + std::to_string(n));
    index->by_id[index->ids.back()] = index->ids.size() - 1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A path that is already cached is replaced in place and does not empty the cache. Two threads
  // may index the same file at once, and the later result stays.
  if (mboxes_.size() >= kMaxCachedMboxes && mboxes_.count(path) == 0) mboxes_.clear();
  mboxes_[path] = index;
  return index;
}

void MailStore::ScanAttachments(const std::string& dir) {
  // Copies of what is needed for parsing, because the listing may be replaced once the lock is
  // released.
  struct Pending {
    std::string unique, file;
    int64_t size, mtime;
    std::vector<std::string> names;
  };
  // A few rounds: messages that arrive while others are parsed are parsed in the next one.
  for (int round = 0; round < 3; ++round) {
    std::vector<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [unique, entry] : Maildir(dir)->entries) {
        if (!entry.scanned) pending.push_back({unique, entry.file, entry.size, entry.mtime, {}});
      }
    }
    if (pending.empty()) return;
    // Parsing runs without mu_, so other threads can list and render meanwhile.
    for (Pending& p : pending) {
      GRef<GMimeMessage> message(ParseMessageFile(dir + "/" + p.file));
      if (message) p.names = AttachmentNames(message.get());
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Fetched again because the earlier listing may be gone. The test of size and time below drops
    // results for files that changed during the parsing.
    MaildirListing* listing = Maildir(dir);
    for (Pending& p : pending) {
      auto it = listing->entries.find(p.unique);
      if (it != listing->entries.end() && it->second.size == p.size &&
          it->second.mtime == p.mtime) {
        it->second.attachments = std::move(p.names);
        // Set even when the parse failed, so such a file is not read again for each listing.
        it->second.scanned = true;
      }
    }
  }
}

bool MailStore::ListItems(const Store& store, const std::string& folder, bool with_attachments,
                          std::vector<Item>* items) {
  items->clear();
  Location loc;
  if (!Resolve(store, folder, &loc)) return false;
  if (!loc.maildir.empty()) {
    // Must come before the lock, as ScanAttachments takes mu_ itself. A message it did not get to
    // is listed without attachment names.
    if (with_attachments) ScanAttachments(loc.maildir);
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [unique, entry] : Maildir(loc.maildir)->entries) {
      // The first letter of an item id tells Locate where to look: m for a maildir message, b for
      // an mbox message, c for a contact.
      items->push_back(
          {"m" + unique, with_attachments ? entry.attachments : std::vector<std::string>{}});
    }
  }
  if (!loc.mbox.empty()) {
    std::shared_ptr<const MboxIndex> index = Mbox(loc.mbox);
    if (index == nullptr) return false;
    for (size_t i = 0; i < index->messages.size(); ++i) {
      items->push_back({index->ids[i], with_attachments ? index->messages[i].attachments
                                                        : std::vector<std::string>{}});
    }
  }
  if (!loc.dir.empty()) {
    for (const std::string& name : DirNames(loc.dir)) {
      if (name[0] != '.' && zr::EndsWithAsciiNoCase(name, ".vcf") && IsFile(loc.dir + "/" + name)) {
        items->push_back({"c" + name, {}});
      }
    }
  }
  return true;
}

bool MailStore::Locate(const Store& store, const std::string& folder, const std::string& item,
                       ItemSource* source) {
  Location loc;
  if (item.size() < 2 || !Resolve(store, folder, &loc)) return false;
  std::string rest = item.substr(1);
  struct stat st;
  if (item[0] == 'c') {
    // The name comes from a key and is joined to dir, so it must stay a single name within that
    // directory.
    if (loc.dir.empty() || rest.find('/') != std::string::npos || rest == "." || rest == "..") {
      return false;
    }
    source->kind = ItemSource::kContact;
    source->path = loc.dir + "/" + rest;
    if (!StatPath(source->path, &st) || !S_ISREG(st.st_mode)) return false;
    source->fallback_time = st.st_mtim.tv_sec;
    return true;
  }
  if (item[0] == 'm' && !loc.maildir.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    // Two attempts: if the listed file is gone, the cached listing is dropped and made afresh,
    // which finds the message under its new name.
    for (int attempt = 0; attempt < 2; ++attempt) {
      MaildirListing* listing = Maildir(loc.maildir);
      auto it = listing->entries.find(rest);
      if (it == listing->entries.end()) return false;
      source->kind = ItemSource::kMessageFile;
      source->path = loc.maildir + "/" + it->second.file;
      if (StatPath(source->path, &st) && S_ISREG(st.st_mode)) {
        source->fallback_time = st.st_mtim.tv_sec;
        return true;
      }
      // Renamed since the listing was made: list again.
      maildirs_.erase(loc.maildir);
    }
    return false;
  }
  if (item[0] == 'b' && !loc.mbox.empty()) {
    std::shared_ptr<const MboxIndex> index = Mbox(loc.mbox);
    if (index == nullptr) return false;
    auto found = index->by_id.find(item);
    if (found != index->by_id.end()) {
      size_t i = found->second;
      source->kind = ItemSource::kMboxMessage;
      source->path = loc.mbox;
      source->start = index->messages[i].start;
      source->end = index->messages[i].end;
      // A negative from_time means unknown. The time of the mbox file then stands in, divided down
      // from nanoseconds to seconds.
      source->fallback_time = index->messages[i].from_time >= 0 ? index->messages[i].from_time
                                                                : index->mtime / 1000000000;
      return true;
    }
  }
  return false;
}

std::vector<std::string> MailStore::Subtree(const Store& store, const std::string& folder) {
  std::vector<std::string> out;
  if (!FolderExists(store, folder)) return out;
  // Depth first with an explicit stack: (folder, children already pushed).
  std::vector<std::pair<std::string, bool>> stack{{folder, false}};
  size_t seen = 1;
  while (!stack.empty()) {
    auto& [path, expanded] = stack.back();
    // A folder whose path has 64 or more slashes is still returned but not opened further, which
    // bounds the depth.
    if (expanded || std::count(path.begin(), path.end(), '/') >= 64) {
      out.push_back(path);
      stack.pop_back();
      continue;
    }
    // Set before the children are pushed, because emplace_back can move the stack's storage and
    // leave path and expanded dangling.
    expanded = true;
    std::vector<std::string> children = Children(store, path);
    // Pushed in reverse so that they are taken off in sorted order. A with children A/x and A/y
    // gives A/x, A/y, A: a folder comes after those below it. seen holds the total to kMaxFolders.
    for (auto it = children.rbegin(); it != children.rend() && seen < kMaxFolders; ++it, ++seen) {
      stack.emplace_back(*it, false);
    }
  }
  return out;
}

std::vector<WatchPlace> MailStore::WatchPlaces(const Store& store, const std::string& folder) {
  // Keyed by path, so a directory that serves several folders is listed once with its kinds
  // combined.
  std::map<std::string, int> places;
  bool maildir = store.kind == StoreKind::kMaildir;
  // New Maildir++ folders appear in the store's root.
  if (maildir) places[store.path] |= WatchPlace::kFolder;
  for (const std::string& f : Subtree(store, folder)) {
    Location loc;
    if (!Resolve(store, f, &loc)) continue;
    if (!loc.maildir.empty()) {
      places[loc.maildir + "/cur"] |= WatchPlace::kMessages;
      places[loc.maildir + "/new"] |= WatchPlace::kMessages;
    }
    if (!loc.dir.empty()) places[loc.dir] |= maildir ? WatchPlace::kFolder : WatchPlace::kMboxDir;
    if (!loc.mbox.empty()) {
      // The directory is watched instead of the mbox file, since the monitor's mask admits
      // directories only. For "/box" the parent comes out empty and stands for "/".
      std::string parent = loc.mbox.substr(0, loc.mbox.rfind('/'));
      places[parent.empty() ? "/" : parent] |= WatchPlace::kMboxDir;
    }
  }
  std::vector<WatchPlace> out;
  for (auto& [path, kind] : places) out.push_back({path, kind});
  return out;
}

}  // namespace zr::mailbridge
