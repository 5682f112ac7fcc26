// SPDX-License-Identifier: GPL-3.0-or-later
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

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Sets the process's file-creation mask to 077, so that every file and folder made from then on,
// by our code or by a library (Xapian's index files, the profile writer's new files), is private
// to the user. Programs that write the user's data call it first thing. Returns the old mask.
mode_t UsePrivateFileModes();

// Opens |path| for writing (|append|: at its end, else emptied), creating it with mode 0600
// whatever the umask (an existing file loses its group and other bits); a link at |path| is not
// followed (ELOOP). Returns the stream, or nullptr with errno set.
[[nodiscard]] FILE* OpenPrivateStream(const std::string& path, bool append);

// Takes group and other permissions away from |root| and every folder and file below it that
// belongs to this user and has any (a folder 0755 becomes 0700, a file 0644 0600): what versions
// that followed the umask left. Symbolic links are neither changed nor followed (|root| itself is
// opened as the path names it), folders deeper than 64 levels are left as they are, and a folder
// of the walk that |keep_out| names (absolute, spelled as |root| is) is left with all below it: it
// holds the user's own files, not ours (|root| may itself lie inside such a folder: an indexed
// home holds the data folder). Sets *changed (when given) to the number of entries
// changed. Returns 0, ENOENT when |root| does not exist, or the errno value of the first entry
// that could not be read or changed (the walk goes on past it).
[[nodiscard]] int TightenPrivateModes(const std::string& root,
                                      const std::vector<std::string>& keep_out,
                                      int* changed = nullptr);

// Test seam. When set, the hook is called before each step of WriteFileAtomic with the step's name
// ("open", "write", "sync", "rename"; "sync" only with Durability::kSync); a nonzero result makes
// that step fail with that errno value.
using WriteFaultHook = int (*)(const char* step);
void SetWriteFaultHookForTesting(WriteFaultHook hook);

}  // namespace zr

#endif  // ZRPLATFORM_FILEIO_H_
