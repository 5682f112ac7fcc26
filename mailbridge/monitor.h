// SPDX-License-Identifier: GPL-3.0-or-later
// Change monitoring of mail folders with inotify, on one thread of the module.
//
// Each watched entry names a collection and a function that lists the directories of its folder
// tree (MailStore::WatchPlaces). When changes that matter arrive (see WatchPlace::Kind), the
// thread waits until kQuietMs pass without another (at most kMaxDelayMs after the first), then
// calls the notify function once per changed entry with its collection name, and watches the
// directories that appeared meanwhile. Watches that cannot be added (the user's inotify limit)
// are reported on stderr; those directories are then not monitored.
#ifndef MAILBRIDGE_MONITOR_H_
#define MAILBRIDGE_MONITOR_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace zr::mailbridge {

class Monitor {
 public:
  static constexpr int kQuietMs = 300;
  static constexpr int kMaxDelayMs = 3000;

  using Notify = std::function<void(const std::string& collection)>;
  using Places = std::function<std::vector<WatchPlace>()>;

  explicit Monitor(Notify notify);
  ~Monitor();  // stops and joins the thread
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching for collection (again: a collection already watched gets the new places).
  // False when inotify is not available (nothing is watched).
  bool Add(const std::string& collection, Places places);

  // True when the collection's folders are all watched (none was refused by the system).
  bool Watching(const std::string& collection);

 private:
  struct Entry {
    std::string collection;
    Places places;
    bool warned = false;
  };
  struct Watch {
    std::string path;
    int kind = 0;
    std::set<size_t> entries;
  };

  bool Start();
  void Run();
  // Adds the watches of entry i that are missing. Call with mu_ held.
  void WatchEntry(size_t i);
  // True when an event on name in a watch of this kind matters.
  static bool Matters(int kind, uint32_t mask, const std::string& name);

  Notify notify_;
  std::mutex mu_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  std::vector<Entry> entries_;
  std::map<int, Watch> watches_;
};

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_MONITOR_H_
