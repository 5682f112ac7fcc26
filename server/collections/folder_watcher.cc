// SPDX-License-Identifier: GPL-3.0-or-later
#include "folder_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zr {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW are not events but conditions for adding a watch: the path must be
// a folder and must not be a symbolic link.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr auto kMergeWindow = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

}  // namespace

struct FolderWatcher::Impl {
  Callback on_change, on_limit;
  std::string excluded;
  bool include_hidden = false;
  int fd = -1;
  int wake_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  struct Watched {
    Area area;
    std::set<int> wds;
    bool root_watched = false;
    // The watched root: its watch and the identity it had when the watch was made. A root that
    // is moved away keeps its watch (inotify follows the inode), so a folder made again under the
    // old name is found only by comparing the identity.
    int root_wd = -1;
    dev_t root_dev = 0;
    ino_t root_ino = 0;
  };
  std::map<std::string, Watched> names;
  std::map<int, std::pair<std::string, std::string>> by_wd;  // wd -> (name, folder)
  std::set<std::string> limited;                             // over the system's limit
  std::map<std::string, Clock::time_point> pending;          // name -> end of merge window

  bool Skipped(const std::string& folder, std::string_view leaf) const {
    if (!include_hidden && !leaf.empty() && leaf[0] == '.') return true;
    // The comparison includes the slash, so excluding "/srv/data" also excludes "/srv/data/x" but
    // not "/srv/data2".
    return !excluded.empty() &&
           (folder == excluded || folder.compare(0, excluded.size() + 1, excluded + "/") == 0);
  }

  // Adds watches for |folder| (and below, when asked). Returns false when the system's limit of
  // watches was reached. Called with mu held.
  bool AddTree(const std::string& name, Watched& w, const std::string& folder, bool recurse) {
    int wd = ::inotify_add_watch(fd, folder.c_str(), kWatchMask);
    // Only ENOSPC means the limit of watches. Other errors, such as a folder deleted in the
    // meantime, skip this folder and let the rest of the tree go on.
    if (wd < 0) return errno != ENOSPC;
    w.wds.insert(wd);
    by_wd[wd] = {name, folder};
    if (!recurse) return true;
    // The folder is read after its watch is in place, so a subfolder created meanwhile is found
    // either here or through an event.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return true;
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(dir)) {
      std::string_view leaf = e->d_name;
      if (leaf == "." || leaf == "..") continue;
      std::string path = folder + "/" + std::string(leaf);
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type. lstat then decides without following
      // links, in line with IN_DONT_FOLLOW.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir && !Skipped(path, leaf)) subs.push_back(std::move(path));
    }
    ::closedir(dir);
    // Recursion starts after closedir, so a deep tree does not keep one open folder per level.
    for (const auto& sub : subs) {
      if (!AddTree(name, w, sub, true)) return false;
    }
    return true;
  }

  void Drop(Watched& w) {
    for (int wd : w.wds) {
      ::inotify_rm_watch(fd, wd);
      by_wd.erase(wd);
    }
    w.wds.clear();
    w.root_watched = false;
    w.root_wd = -1;
  }

  static std::string RootOf(const Watched& w) {
    std::string root = w.area.folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }

  // Whether the folder at the root's path is still the one watched. Called with mu held.
  static bool RootIsSame(const Watched& w) {
    struct stat st;
    return ::stat(RootOf(w).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == w.root_dev &&
           st.st_ino == w.root_ino;
  }

  // Drops the watches of a name whose root went away or was replaced, and watches the folder
  // now at the root's path when there is one. The change starts an update either way: files may
  // have come or gone in between. Called with mu held.
  void Rewatch(const std::string& name, Watched& w, std::vector<std::string>* over_limit) {
    Drop(w);
    Watch(name, w, over_limit);
    pending.emplace(name, Clock::now() + kMergeWindow);
  }

  // Starts watching a name whose root is not watched. Called with mu held; returns the names
  // that reached the limit (their call-back runs outside the lock).
  void Watch(const std::string& name, Watched& w, std::vector<std::string>* over_limit) {
    std::string root = RootOf(w);
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!AddTree(name, w, root, w.area.subfolders)) {
      Drop(w);
      limited.insert(name);
      over_limit->push_back(name);
      return;
    }
    // AddTree watched the root first: the smallest watch of the tree is not necessarily it, so
    // the root's watch is found by its folder.
    for (int wd : w.wds) {
      if (by_wd[wd].second == root) w.root_wd = wd;
    }
    w.root_watched = true;
    w.root_dev = st.st_dev;
    w.root_ino = st.st_ino;
  }

  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, 200);
      if (fds[1].revents & POLLIN) return;
      std::vector<std::string> over_limit, changed;
      {
        std::lock_guard<std::mutex> lock(mu);
        std::set<std::string> touched;
        for (;;) {
          ssize_t n = ::read(fd, buffer, sizeof(buffer));
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            Handle(*ev, &over_limit, &touched);
          }
        }
        // A root that is gone is looked for again on every round, so that a folder made again
        // is watched within a fraction of a second; one whose tree had events is checked for
        // being still the same folder (events may come from where it was moved to).
        for (auto& [name, w] : names) {
          if (limited.count(name)) continue;
          if (!w.root_watched) {
            struct stat st;
            if (::stat(RootOf(w).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
              Rewatch(name, w, &over_limit);
            }
          } else if (touched.count(name) && !RootIsSame(w)) {
            Rewatch(name, w, &over_limit);
          }
        }
        Clock::time_point now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
          if (it->second <= now) {
            changed.push_back(it->first);
            it = pending.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const auto& name : over_limit) on_limit(name);
      for (const auto& name : changed) on_change(name);
    }
  }

  // One event. Called with mu held.
  void Handle(const inotify_event& ev, std::vector<std::string>* over_limit,
              std::set<std::string>* touched) {
    auto it = by_wd.find(ev.wd);
    if (it == by_wd.end()) return;
    auto [name, folder] = it->second;
    auto w = names.find(name);
    if (w == names.end()) return;
    touched->insert(name);
    if (ev.wd == w->second.root_wd && (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
      // The root went away, whichever way: the whole tree's watches follow folders that are no
      // longer the collection's. They are dropped, and the round's check watches the root again
      // when a folder of its name is back.
      Drop(w->second);
      pending.emplace(name, Clock::now() + kMergeWindow);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      w->second.wds.erase(ev.wd);
      by_wd.erase(ev.wd);
    }
    std::string_view leaf = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    // Changes the collection would not index (hidden or excluded entries) start no update.
    if (!leaf.empty() && Skipped(folder + "/" + std::string(leaf), leaf)) return;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) &&
        w->second.area.subfolders && !leaf.empty()) {
      if (!AddTree(name, w->second, folder + "/" + std::string(leaf), true)) {
        Drop(w->second);
        limited.insert(name);
        over_limit->push_back(name);
        return;
      }
    }
    if (ev.mask & (kWatchMask | IN_IGNORED)) {
      pending.emplace(name, Clock::now() + kMergeWindow);
    }
  }
};

FolderWatcher::FolderWatcher(Callback on_change, Callback on_limit, std::string excluded,
                             bool include_hidden)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_change = std::move(on_change);
  impl_->on_limit = std::move(on_limit);
  impl_->excluded = std::move(excluded);
  impl_->include_hidden = include_hidden;
  impl_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts last, when all fields it reads are set. If either descriptor could not be
  // made there is no thread, and ok() returns false.
  if (impl_->fd >= 0 && impl_->wake_fd >= 0) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  }
}

// The thread is woken and joined before the descriptors close, since it polls and reads them until
// it ends.
FolderWatcher::~FolderWatcher() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof(one));
    impl_->thread.join();
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

bool FolderWatcher::ok() const { return impl_->thread.joinable(); }

void FolderWatcher::Sync(const std::map<std::string, Area>& wanted) {
  if (!ok()) return;
  std::vector<std::string> over_limit;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto it = impl_->names.begin(); it != impl_->names.end();) {
      auto want = wanted.find(it->first);
      if (want == wanted.end() || !(want->second == it->second.area)) {
        impl_->Drop(it->second);
        impl_->pending.erase(it->first);
        it = impl_->names.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [name, area] : wanted) {
      if (impl_->limited.count(name)) continue;
      auto& w = impl_->names[name];
      w.area = area;
      if (w.root_watched) {
        // A root moved away keeps its watch and may have sent nothing since; its going is a
        // change the watch's own events may no longer tell.
        if (!Impl::RootIsSame(w)) impl_->Rewatch(name, w, &over_limit);
        continue;
      }
      impl_->Drop(w);  // what is left of a tree whose root went away
      impl_->Watch(name, w, &over_limit);
    }
  }
  for (const auto& name : over_limit) impl_->on_limit(name);
}

bool FolderWatcher::IsWatching(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->names.find(name);
  return it != impl_->names.end() && it->second.root_watched;
}

}  // namespace zr
