// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file reading, atomic replacement and folder creation.
#include "zrplatform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace zr {
namespace {

std::atomic<WriteFaultHook> g_fault_hook{nullptr};
std::atomic<unsigned> g_temp_counter{0};

// Longest file name that still gets its own name in its temporary name (".NAME.tmpPID_N" must stay
// within the 255-byte name limit).
constexpr size_t kMaxStem = 200;

int Fault(const char* step) {
  WriteFaultHook hook = g_fault_hook.load();
  return hook != nullptr ? hook(step) : 0;
}

// Follows a symbolic link at |path| so that the rename replaces the link's target.
std::string ReplaceTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      std::string target(real);
      std::free(real);
      return target;
    }
  }
  return path;
}

}  // namespace

void SetWriteFaultHookForTesting(WriteFaultHook hook) { g_fault_hook.store(hook); }

int ReadWholeFile(const std::string& path, std::string* contents) {
  contents->clear();
  // O_NONBLOCK keeps a FIFO from blocking the open; regular files read as usual with it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    // Folders, devices and pipes are not files to read whole (/dev/zero never ends).
    close(fd);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (st.st_size > 0) contents->reserve(static_cast<size_t>(st.st_size));
  const int err = ReadToEnd(fd, contents);
  close(fd);
  if (err != 0) contents->clear();
  return err;
}

int ReadToEnd(int fd, std::string* contents) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    contents->append(buf, static_cast<size_t>(n));
  }
}

int WriteFileAtomic(const std::string& path, std::string_view contents, int mode,
                    Durability durability) {
  const std::string target = ReplaceTarget(path);
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return EISDIR;

  struct stat old_st;
  const bool had_old = stat(target.c_str(), &old_st) == 0;
  if (had_old && S_ISDIR(old_st.st_mode)) return EISDIR;
  if (had_old && !S_ISREG(old_st.st_mode)) return EINVAL;  // never replace a device or a pipe

  std::string temp;
  int fd = -1;
  int err = Fault("open");
  for (int attempt = 0; err == 0 && fd < 0 && attempt < 100; ++attempt) {
    // A name near the 255-byte limit leaves no room for a suffix: its temporary name is short.
    const std::string stem = base.size() <= kMaxStem ? base : std::string("zr");
    temp = dir + "." + stem + ".tmp" + std::to_string(getpid()) + "_" +
           std::to_string(g_temp_counter.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
              mode == kKeepMode ? 0666 : static_cast<mode_t>(mode & 07777));
    if (fd < 0 && errno != EEXIST) err = errno;
  }
  if (err != 0) return err;
  if (fd < 0) return EEXIST;

  if (mode != kKeepMode) {
    // Exactly the bits asked for, whatever the umask took away.
    if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) err = errno;
  } else if (had_old) {
    // Permission bits follow the old file; a failure here is not worth losing the write for.
    (void)fchmod(fd, old_st.st_mode & 07777);
  }
  if (err == 0) err = Fault("write");
  size_t done = 0;
  while (err == 0 && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  const bool sync = durability == Durability::kSync;
  if (err == 0 && sync) err = Fault("sync");
  if (err == 0 && sync && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = Fault("rename");
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  if (!sync) return 0;
  // Make the rename itself durable.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

int MakeFolders(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // "a//b" and a trailing slash name no new folder
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int MakeParentFolders(const std::string& path, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  return MakeFolders(path.substr(0, slash), mode);
}

mode_t UsePrivateFileModes() { return umask(077); }

FILE* OpenPrivateStream(const std::string& path, bool append) {
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return nullptr;
  // A file an older version made under the umask becomes private as it is written again.
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) (void)fchmod(fd, st.st_mode & 07700);
  FILE* f = fdopen(fd, append ? "a" : "w");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

namespace {

constexpr int kMaxTightenDepth = 64;

struct TightenWalk {
  const std::vector<std::string>& keep_out;
  int changed = 0;
  int error = 0;

  void Fail(int err) {
    if (error == 0) error = err;
  }
  bool KeptOut(const std::string& path) const {
    return std::find(keep_out.begin(), keep_out.end(), path) != keep_out.end();
  }
  // Takes the group and other bits away when the entry is ours and has any.
  void Tighten(int dir_fd, const char* name, const struct stat& st) {
    if (st.st_uid != geteuid() || (st.st_mode & 0077) == 0) return;
    // AT_SYMLINK_NOFOLLOW: an entry that became a link since it was read is refused, not followed.
    if (fchmodat(dir_fd, name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW) != 0) {
      Fail(errno);
    } else {
      ++changed;
    }
  }
  // Walks the open folder |fd| (closed here), the folder |path|.
  void Folder(int fd, const std::string& path, int depth) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      Fail(errno);
      close(fd);
      return;
    }
    while (struct dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + e->d_name;
      if (KeptOut(child)) continue;
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) Fail(errno);
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        Tighten(dirfd(dir), e->d_name, st);
      } else if (S_ISDIR(st.st_mode)) {
        Tighten(dirfd(dir), e->d_name, st);
        if (depth >= kMaxTightenDepth) continue;
        int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          Fail(errno);
          continue;
        }
        Folder(sub, child, depth + 1);
      }
    }
    closedir(dir);
  }
};

}  // namespace

int TightenPrivateModes(const std::string& root, const std::vector<std::string>& keep_out,
                        int* changed) {
  if (changed != nullptr) *changed = 0;
  auto trimmed = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  std::vector<std::string> kept;
  for (const std::string& k : keep_out) kept.push_back(trimmed(k));
  TightenWalk walk{kept};
  std::string top = trimmed(root);
  if (walk.KeptOut(top)) return 0;
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (st.st_uid == geteuid() && (st.st_mode & 0077) != 0) {
    if (fchmod(fd, st.st_mode & 07700) != 0) {
      walk.Fail(errno);
    } else {
      ++walk.changed;
    }
  }
  walk.Folder(fd, top, 1);
  if (changed != nullptr) *changed = walk.changed;
  return walk.error;
}

}  // namespace zr
