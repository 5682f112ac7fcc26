// SPDX-License-Identifier: GPL-3.0-or-later
// FolderWatcher: watches the document folders of monitored collections with inotify and tells
// its owner, once per burst of changes, that a collection's folder changed.
//
// Every folder of a collection's area is watched (subfolders too when the collection walks them,
// and folders created later as they appear); hidden folders only when asked, and never the
// excluded folder (the server's own data, which jobs write into). A change starts a one-second
// window; changes within it are merged, and at its end on_change runs once with the collection's
// name. A root that goes away (moved, deleted or replaced by another folder) is watched again as
// soon as a folder is at its path again; its going and coming back are changes. When the system's
// limit of watches is reached, the collection's watches are dropped, on_limit runs once with its
// name, and it is not watched again until the server restarts.
//
// Threads: Sync and IsWatching may be called from any thread; the call-backs run on the
// watcher's own thread.
#ifndef ZR_SERVER_COLLECTIONS_FOLDER_WATCHER_H_
#define ZR_SERVER_COLLECTIONS_FOLDER_WATCHER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zr {

class FolderWatcher {
 public:
  struct Area {
    std::string folder;
    bool subfolders = true;
    bool operator==(const Area&) const = default;
  };
  using Callback = std::function<void(const std::string& name)>;

  FolderWatcher(Callback on_change, Callback on_limit, std::string excluded, bool include_hidden);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Whether inotify could be set up at all.
  bool ok() const;
  // Makes the watched set equal |wanted| (collection name -> area): new names are watched, gone
  // names are dropped, and a name whose area folder was missing is tried again.
  void Sync(const std::map<std::string, Area>& wanted);
  bool IsWatching(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr

#endif  // ZR_SERVER_COLLECTIONS_FOLDER_WATCHER_H_
