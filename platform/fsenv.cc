// SPDX-License-Identifier: GPL-3.0-or-later
// The live file-system environment: POSIX listing and stat, whole-file reads, atomic writes,
// mount lookup and the local clock.
#include "zrplatform/fsenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "zrplatform/fileio.h"

namespace zr {
namespace {

// Supplies the operating system's side of an FsEnv. The functions that list, stat, read, write and
// remove return 0 or an errno value and hand their data back through pointers. CompleteFsEnv puts
// them only into the slots a caller left empty, so a caller can replace just the clock, for
// example, and keep the real disk. SystemFsEnv starts from an empty FsEnv and so gets all of them.
int SystemList(const std::string& folder, std::vector<FsEntry>* out) {
  out->clear();
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    // Saved before close, which may change errno. The descriptor is closed here only because
    // fdopendir failed; otherwise it belongs to dir and closedir releases it.
    const int err = errno;
    close(dir_fd);
    return err;
  }
  errno = 0;
  while (struct dirent* d = readdir(dir)) {
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    FsEntry entry;
    entry.name = name;
    struct stat st;
    // A folder is recognised without a stat call, so its time and size are left unset. DT_UNKNOWN
    // comes from file systems that do not report types, and needs the stat below.
    if (d->d_type == DT_DIR) {
      entry.kind = kFsFolder;
    } else if (d->d_type == DT_REG || d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      // Links count only when they lead to a plain file; folders are not followed.
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool link = S_ISLNK(st.st_mode);
      // This second call follows the link, so the time and size stored below are those of the
      // target. A link that leads nowhere is left out of the list.
      if (link && fstatat(dir_fd, name, &st, 0) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        entry.kind = kFsFile;
        entry.mtime = st.st_mtim.tv_sec;
        entry.size = st.st_size;
        if (link) {
          // With a null buffer realpath allocates the result, which is freed once copied.
          char* target = realpath((folder + "/" + name).c_str(), nullptr);
          if (target == nullptr) continue;
          entry.link_target = target;
          free(target);
        }
      } else if (S_ISDIR(st.st_mode) && !link) {
        entry.kind = kFsFolder;
      }
    }
    out->push_back(std::move(entry));
    errno = 0;
  }
  const int err = errno;
  closedir(dir);
  return err;
}

// Follows links, so a link to a file is reported as a file. On failure out is left untouched.
int SystemStat(const std::string& path, FsEntry* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  out->kind = S_ISREG(st.st_mode) ? kFsFile : S_ISDIR(st.st_mode) ? kFsFolder : kFsOther;
  out->mtime = st.st_mtim.tv_sec;
  out->size = st.st_size;
  out->device = static_cast<uint64_t>(st.st_dev);
  return 0;
}

int SystemRead(const std::string& path, std::string* contents) {
  // ReadToEnd appends, so old contents have to go first.
  contents->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ReadToEnd(fd, contents);
  close(fd);
  return err;
}

// History-style writes are many and small: atomic, but not flushed to disk one by one.
int SystemWrite(const std::string& path, std::string_view contents) {
  return WriteFileAtomic(path, contents, kKeepMode, Durability::kNoSync);
}

int SystemRemove(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int SystemFindMount(const std::string& path, MountInfo* mount, std::string* resolved) {
  char buffer[PATH_MAX];
  // An unresolvable path gives -1, not an errno value, and leaves resolved as it was.
  if (realpath(path.c_str(), buffer) == nullptr) return -1;
  *resolved = buffer;
  return FindMount(*resolved, mount);
}

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The local day of the month, 1 to 31, so 5 March and 5 April give the same stamp.
int SystemDayStamp() {
  const time_t now = std::time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 1;
  return local.tm_mday;
}

}  // namespace

FsEnv CompleteFsEnv(const FsEnv& given) {
  FsEnv env = given;
  if (!env.list_folder) env.list_folder = SystemList;
  if (!env.stat_path) env.stat_path = SystemStat;
  if (!env.read_file) env.read_file = SystemRead;
  if (!env.write_file) env.write_file = SystemWrite;
  if (!env.remove_file) env.remove_file = SystemRemove;
  if (!env.find_mount) env.find_mount = SystemFindMount;
  if (!env.now) env.now = SystemNow;
  if (!env.day_stamp) env.day_stamp = SystemDayStamp;
  return env;
}

FsEnv SystemFsEnv() { return CompleteFsEnv(FsEnv()); }

}  // namespace zr
