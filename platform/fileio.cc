// Whole-file reading and atomic replacement.
#include "zrplatform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace zr {
namespace {

std::atomic<WriteFaultHook> g_fault_hook{nullptr};
std::atomic<unsigned> g_temp_counter{0};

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
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      contents->clear();
      return err;
    }
    if (n == 0) break;
    contents->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int WriteFileAtomic(const std::string& path, std::string_view contents) {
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
    temp = dir + "." + base + ".tmp" + std::to_string(getpid()) + "_" +
           std::to_string(g_temp_counter.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) err = errno;
  }
  if (err != 0) return err;
  if (fd < 0) return EEXIST;

  if (had_old) {
    // Permission bits follow the old file; a failure here is not worth losing the write for.
    (void)fchmod(fd, old_st.st_mode & 07777);
  }
  err = Fault("write");
  size_t done = 0;
  while (err == 0 && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0) err = Fault("sync");
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) err = Fault("rename");
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    close(dir_fd);
  }
  return 0;
}

}  // namespace zr
