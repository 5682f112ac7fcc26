// Whole-file reading and atomic file replacement.
//
// WriteFileAtomic writes a temporary file in the target's folder, flushes it to disk and renames it
// over the target, so a crash or a failed write never leaves half a file: readers see either the
// old or the new contents. It does not serialise writers; callers that edit a file read-modify-
// write under their own lock (the private-profile writer keeps one per file). All functions are
// thread-safe.
#ifndef ZRPLATFORM_FILEIO_H_
#define ZRPLATFORM_FILEIO_H_

#include <string>
#include <string_view>

namespace zr {

// Reads the whole regular file into |*contents|. Returns 0 on success, otherwise the errno value
// (ENOENT for a missing file, EISDIR for a folder, EINVAL for a device or pipe); |*contents| is
// then empty.
[[nodiscard]] int ReadWholeFile(const std::string& path, std::string* contents);

// Replaces (or creates) |path| with |contents| atomically. An existing file keeps its permission
// bits; a new file gets 0666 less the umask. A symbolic link is followed: its target is replaced.
// A folder, device or pipe at |path| is never replaced (EISDIR, EINVAL).
// Returns 0 on success, otherwise the errno value of the step that failed; the old file is then
// untouched and no temporary file is left behind.
[[nodiscard]] int WriteFileAtomic(const std::string& path, std::string_view contents);

// Test seam. When set, the hook is called before each step of WriteFileAtomic with the step's name
// ("open", "write", "sync", "rename"); a nonzero result makes that step fail with that errno value.
using WriteFaultHook = int (*)(const char* step);
void SetWriteFaultHookForTesting(WriteFaultHook hook);

}  // namespace zr

#endif  // ZRPLATFORM_FILEIO_H_
