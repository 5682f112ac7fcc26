// Whole-file reading, atomic file replacement and folder creation: the one place where components
// read, replace and create files and folders.
//
// WriteFileAtomic writes a temporary file in the target's folder, flushes it to disk and renames it
// over the target, so a crash or a failed write never leaves half a file: readers see either the
// old or the new contents. It does not serialise writers; callers that edit a file read-modify-
// write under their own lock (the private-profile writer keeps one per file). All functions are
// thread-safe.
#ifndef ZRPLATFORM_FILEIO_H_
#define ZRPLATFORM_FILEIO_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zr {

// Reads the whole regular file into |*contents|. Returns 0 on success, otherwise the errno value
// (ENOENT for a missing file, EISDIR for a folder, EINVAL for a device or pipe); |*contents| is
// then empty.
[[nodiscard]] int ReadWholeFile(const std::string& path, std::string* contents);

// Appends what is left of the open file |fd| to |*contents|; |fd| stays open. Returns 0 at the end
// of the file, otherwise the errno value of the read that failed, with what was read before it
// kept in |*contents|.
[[nodiscard]] int ReadToEnd(int fd, std::string* contents);

// Permission bits for WriteFileAtomic: those of the file replaced, 0666 less the umask for a new
// one.
inline constexpr int kKeepMode = -1;

// Whether WriteFileAtomic flushes the file and the folder to disk. Without it the rename still
// keeps readers and a crashed process from seeing half a file, but a power loss may.
enum class Durability { kSync, kNoSync };

// Replaces (or creates) |path| with |contents| atomically. With kKeepMode an existing file keeps
// its permission bits and a new file gets 0666 less the umask; any other |mode| gives the file
// exactly those bits (such as 0600 for a secret), the umask aside. A symbolic link is followed: its
// target is replaced. A folder, device or pipe at |path| is never replaced (EISDIR, EINVAL).
// Returns 0 on success, otherwise the errno value of the step that failed; the old file is then
// untouched and no temporary file is left behind.
[[nodiscard]] int WriteFileAtomic(const std::string& path, std::string_view contents,
                                  int mode = kKeepMode, Durability durability = Durability::kSync);

// Creates the folder |path| and each missing folder above it with |mode| (less the umask); folders
// that exist are left as they are. Returns 0 when |path| is a folder afterwards, otherwise the
// errno value of the step that failed (ENOTDIR when a file stands in the way).
[[nodiscard]] int MakeFolders(const std::string& path, mode_t mode);

// Creates the folders on the way to the file |path| (all but its last component), as MakeFolders.
// Returns 0 when there is nothing to create.
[[nodiscard]] int MakeParentFolders(const std::string& path, mode_t mode);

// Test seam. When set, the hook is called before each step of WriteFileAtomic with the step's name
// ("open", "write", "sync", "rename"; "sync" only with Durability::kSync); a nonzero result makes
// that step fail with that errno value.
using WriteFaultHook = int (*)(const char* step);
void SetWriteFaultHookForTesting(WriteFaultHook hook);

}  // namespace zr

#endif  // ZRPLATFORM_FILEIO_H_
