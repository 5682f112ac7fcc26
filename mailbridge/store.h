// SPDX-License-Identifier: GPL-3.0-or-later
// The message-store layer: the mail profile, entry identifiers, folders and the items they hold.
//
// Stores. A Maildir store is a folder tree: its own maildir (cur/, new/) is the folder "INBOX";
// Maildir++ folders ".A", ".A.B" are the folders "A" and "A/B"; nested maildirs ("Work/cur",
// "Work/Projects/new") are the folders "Work" and "Work/Projects". An mbox store is a folder of
// mbox files (names without extension, or files starting with "From "): the file "A" is the
// folder "A" and "A.sbd/B" its subfolder "A/B" (Thunderbird's layout); an mbox store may also be
// a single file. The store's top folder is "" and never holds messages itself. vCard files
// (".vcf") in a folder's directory (the maildir, or the ".sbd" folder of an mbox) are contact
// items of that folder.
//
// Entry identifiers are byte strings; keys are their upper-case hex text:
//   store    "S" store-id
//   folder   "F" store-id NUL folder-path
//   item     "M" store-id NUL folder-path NUL item-id
// store-id is 12 hex digits of a hash of the store's kind and path. item-id is
//   "m" + the unique part of a Maildir file name (before ":2,"), stable across flag changes and
//       moves between new/ and cur/;
//   "c" + the file name of a vCard;
//   "b" + the message's identity in its mbox ("<Message-ID>", or "#" and a hash of its header
//       block) + NUL + its occurrence number among messages of the same identity in file order,
//       so keys stay when earlier messages are deleted.
// Because the folder path is part of an item key, the keys of one folder share a prefix
// (ItemKeyPrefix) and those of a folder with its subfolders another (SubtreeKeyPrefix).
//
// A MailStore may be used from several threads: its caches (maildir listings by directory mtime,
// mbox indexes by file mtime and size, both bounded) are guarded by its own mutex.
#ifndef MAILBRIDGE_STORE_H_
#define MAILBRIDGE_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"

namespace zr::mailbridge {

enum class StoreKind { kMaildir, kMbox };

struct Store {
  std::string id;
  std::string name;
  std::string path;  // absolute
  StoreKind kind = StoreKind::kMaildir;
};

struct Profile {
  std::string client = "Maildir";
  std::vector<Store> stores;  // those that opened, in the settings' order
  const Store* Find(std::string_view id) const;
};

// Reads section Mail from user_cfg, key by key over shipped_cfg. Without configured stores, looks
// for home/Maildir and the Thunderbird mail folders below home. Stores whose path does not exist
// are left out.
Profile LoadProfile(const std::string& shipped_cfg, const std::string& user_cfg,
                    const std::string& home);

enum class EntryKind : char { kStore = 'S', kFolder = 'F', kItem = 'M' };

struct EntryId {
  EntryKind kind = EntryKind::kStore;
  std::string store;
  std::string folder;
  std::string item;
};

std::string EncodeEntry(const EntryId& id);
// False when the bytes are not an identifier of ours or the folder path is not valid.
bool DecodeEntry(std::string_view bytes, EntryId* id);
std::string HexUpper(std::string_view bytes);
// Decodes the first n/2 bytes of a text of n characters (one trailing character is ignored);
// false when a digit is not hexadecimal.
bool HexDecode(std::string_view text, std::string* bytes);
inline std::string KeyOf(const EntryId& id) { return HexUpper(EncodeEntry(id)); }
bool KeyToEntry(std::string_view key, EntryId* id);

// A folder path: components joined by "/", none empty, "." or ".."; "" is the top folder.
bool ValidFolderPath(std::string_view path);
// The name of a store's kind as the pages show it: "Maildir" or "mbox".
const char* KindName(StoreKind kind);
// The label of a folder: its last component ("Inbox" for "INBOX").
std::string FolderLabel(std::string_view path);
std::string ItemKeyPrefix(const std::string& store, const std::string& folder);
std::string SubtreeKeyPrefix(const std::string& store, const std::string& folder);

// One listed item of a folder.
struct Item {
  std::string id;                        // item-id
  std::vector<std::string> attachments;  // attachment file names, number = index + 1
};

// Where an item's data lives.
struct ItemSource {
  enum Kind { kMessageFile, kMboxMessage, kContact } kind = kMessageFile;
  std::string path;
  int64_t start = 0, end = 0;  // mbox range
  int64_t fallback_time = -1;  // From-line time (mbox), file mtime (Maildir, vCard)
};

// A directory the monitoring watches, and what changes there matter.
struct WatchPlace {
  enum Kind {
    kMessages = 1,  // a maildir's cur/ or new/: every file
    kFolder = 2,    // a maildir folder or tree root: subfolders and vCards
    kMboxDir = 4,   // a folder of mbox files: mbox files, ".sbd" folders and vCards
  };
  std::string path;
  int kind = 0;
};

class MailStore {
 public:
  explicit MailStore(Profile profile) : profile_(std::move(profile)) {}
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  const Profile& profile() const { return profile_; }

  // True when the folder exists (the top folder always does).
  bool FolderExists(const Store& store, const std::string& folder);
  // The paths of the folder's child folders, sorted.
  std::vector<std::string> Children(const Store& store, const std::string& folder);
  // The items of the folder (each once). With attachments, messages are parsed for the names
  // of their attachments. False when the folder does not exist.
  bool ListItems(const Store& store, const std::string& folder, bool with_attachments,
                 std::vector<Item>* items);
  // Finds an item's data. False when it is no longer there.
  bool Locate(const Store& store, const std::string& folder, const std::string& item,
              ItemSource* source);
  // The folder and the folders below it: depth first, each folder's subfolders before it, at
  // most kMaxFolders (the rest is left out). Empty when the folder does not exist.
  std::vector<std::string> Subtree(const Store& store, const std::string& folder);
  // Where the folder lies on disk: its maildir, its mbox file, or its folder of subfolders (the
  // store's path for the top folder). Empty when it does not exist.
  std::string FolderFile(const Store& store, const std::string& folder);
  // The directories to watch for changes of the folder and every folder below it.
  std::vector<WatchPlace> WatchPlaces(const Store& store, const std::string& folder);

  static constexpr size_t kMaxFolders = 10000;

 private:
  struct Location {
    std::string maildir;  // folder with cur/ and new/
    std::string mbox;     // mbox file
    std::string dir;      // where vCards and nested children live
    bool nested = false;  // dir is a nested maildir folder (not a Maildir++ one)
  };
  struct MaildirEntry {
    std::string file;  // "cur/name" or "new/name"
    int64_t size = 0, mtime = 0;
    bool scanned = false;
    std::vector<std::string> attachments;
  };
  struct MaildirListing {
    int64_t cur_mtime = 0, new_mtime = 0;
    std::map<std::string, MaildirEntry> entries;  // by unique part
  };
  struct MboxIndex {
    int64_t mtime = 0, size = 0;
    std::vector<MboxMessage> messages;
    std::vector<std::string> ids;  // item-ids, parallel to messages
    std::map<std::string, size_t> by_id;
  };

  bool Resolve(const Store& store, const std::string& folder, Location* loc);
  // The cached listing of a maildir, refreshed when cur/ or new/ changed. Call with mu_ held.
  MaildirListing* Maildir(const std::string& dir);
  // Parses the messages of the maildir whose attachment names are not known yet (without mu_
  // held while parsing). Call without mu_.
  void ScanAttachments(const std::string& dir);
  // The index of an mbox file, rebuilt (without mu_ held) when the file changed. Call without
  // mu_. Null when the file cannot be read.
  std::shared_ptr<const MboxIndex> Mbox(const std::string& path);

  const Profile profile_;
  std::mutex mu_;
  std::map<std::string, MaildirListing> maildirs_;
  std::map<std::string, std::shared_ptr<const MboxIndex>> mboxes_;
};

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_STORE_H_
