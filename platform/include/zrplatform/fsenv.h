// SPDX-License-Identifier: GPL-3.0-or-later
// File-system environment: the folder listing, file reading and writing, mount lookup and clock
// that a component asks of the system, as one record of replaceable functions.
//
// A component that takes an FsEnv can be run by a test against a full disk, a vanished folder or a
// short read by replacing one member. Empty members mean the live system (CompleteFsEnv fills
// them). The record is a plain value: copy it freely. The live functions are reentrant; what a test
// puts in decides whether its own are.
#ifndef ZRPLATFORM_FSENV_H_
#define ZRPLATFORM_FSENV_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zrplatform/mounts.h"

namespace zr {

enum FsKind : int { kFsOther = 0, kFsFile = 1, kFsFolder = 2 };

// One folder entry. Files are regular files (also through a symbolic link); folders are real
// folders (a symbolic link to a folder is not descended into, so link loops cannot trap a walk).
struct FsEntry {
  std::string name;
  int kind = kFsOther;
  int64_t mtime = 0;  // seconds since 1970 (files)
  int64_t size = 0;   // bytes (files)
  // The device (st_dev) of the file system holding the path: stat_path only, 0 elsewhere. A
  // folder whose device changed is another file system mounted there, or none any more.
  uint64_t device = 0;
  // For a symbolic link to a file: the file it leads to (resolved, absolute), else empty. A link
  // counts only when it leads to a file within the area it was found in.
  std::string link_target;
};

struct FsEnv {
  // Lists a folder (without "." and ".."). Returns 0 or an errno value.
  std::function<int(const std::string& folder, std::vector<FsEntry>* out)> list_folder;
  // Kind, time and size of a path (following links). Returns 0 or an errno value.
  std::function<int(const std::string& path, FsEntry* out)> stat_path;
  // Reads a whole file; returns 0 or an errno value, keeping what was read before an error.
  std::function<int(const std::string& path, std::string* contents)> read_file;
  // Replaces a file atomically (temporary file, then rename; no flush to disk). Returns 0 or an
  // errno value.
  std::function<int(const std::string& path, std::string_view contents)> write_file;
  // Removes a file. Returns 0 or an errno value.
  std::function<int(const std::string& path)> remove_file;
  // The mount holding an absolute path, and the path with links resolved; 0 when found.
  std::function<int(const std::string& path, MountInfo* mount, std::string* resolved)> find_mount;
  // Seconds since 1970 now, and the day of the month (1 to 31) that marks today's failures.
  std::function<int64_t()> now;
  std::function<int()> day_stamp;
};

// |given| with every empty member set to the live system's function.
FsEnv CompleteFsEnv(const FsEnv& given);

// The live system: POSIX listing, /proc mounts, local time.
FsEnv SystemFsEnv();

}  // namespace zr

#endif  // ZRPLATFORM_FSENV_H_
