// SPDX-License-Identifier: GPL-3.0-or-later
// Mounts: which mounted file system holds a path, what kind of drive it is and its volume label.
//
// Stands in for the drive-type and volume-label queries of the original platform. The mount
// table is /proc/self/mountinfo; removable media are told by /sys/dev/block/<maj:min>/removable
// (of the whole disk for a partition); labels come from the /dev/disk/by-label links. Every one of
// these sources goes through a MountProbe, so tests can replace them.
//
// Ownership: results are plain values owned by the caller. Threads: all functions are reentrant;
// SystemMountProbe() returns a process-wide constant that any thread may use.
#ifndef ZRPLATFORM_MOUNTS_H_
#define ZRPLATFORM_MOUNTS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

// Drive types, numbered as the template function GetDriveType and the feeder's DRVTYPE need them.
enum DriveType : int {
  kDriveUnknown = 0,
  kDriveFixed = 1,
  kDriveRemote = 2,
  kDriveCdrom = 3,
  kDriveRamdisk = 4,
  kDriveRemovable = 5,
};

// "UNKNOWN", "FIXED", "REMOTE", "CDROM", "RAMDISK" or "REMOVABLE"; "UNKNOWN" for any other value.
const char* DriveTypeName(int drive_type);

// One mount, as FindMount reports it.
struct MountInfo {
  std::string mount_point;  // absolute, octal escapes of the mount table decoded
  std::string fs_type;      // such as "ext4", "nfs4", "fuse.sshfs"
  std::string source;       // such as "/dev/sdb1" or "server:/export"
  unsigned major = 0;       // device number of the file system from the mount table
  unsigned minor = 0;
  int drive_type = kDriveUnknown;
  std::string label;  // volume label, empty when there is none or it cannot be read
};

// The sources FindMount reads. Each member may be left empty; an empty member means "no data"
// (no mount table, not removable, no label).
struct MountProbe {
  // Fills *text with the mount table in /proc/self/mountinfo format; false when unreadable.
  std::function<bool(std::string* text)> read_mount_table;
  // For a block-device mount (source under /dev/): 1 removable medium, 0 fixed, -1 unknown.
  std::function<int(const MountInfo& mount)> removable;
  // Volume label of a block-device mount, empty when none.
  std::function<std::string(const MountInfo& mount)> label;
};

// The probe over the live system (/proc, /sys, /dev/disk/by-label).
const MountProbe& SystemMountProbe();

// Finds the mount that holds `path` (resolved through symbolic links; the innermost mount, and of
// several mounts on one point the last one mounted) and fills *out, including drive_type and label.
// Returns 0 when found; -1 when the path does not exist; -2 when the mount table cannot be read or
// holds no mount for the path. On failure *out is reset and its drive_type is kDriveUnknown.
[[nodiscard]] int FindMount(std::string_view path, MountInfo* out,
                            const MountProbe& probe = SystemMountProbe());

// The mounts of the table `probe` reads, in table order, with mount point, file-system type,
// source and device number; drive_type and label are not looked up (kDriveUnknown, empty). Empty
// when the table cannot be read.
std::vector<MountInfo> ListMounts(const MountProbe& probe = SystemMountProbe());

// Drive type of the mount that holds `path`; kDriveUnknown when there is none.
int GetPathDriveType(std::string_view path, const MountProbe& probe = SystemMountProbe());

// Classifies a mount by its file-system type and source: network file systems REMOTE; iso9660
// and udf CDROM; tmpfs and ramfs RAMDISK; a file system on a block device (source under /dev/)
// REMOVABLE when `removable` is 1, else FIXED; anything else UNKNOWN.
int ClassifyMount(std::string_view fs_type, std::string_view source, int removable);

// Decodes the \xHH escapes that udev uses in /dev/disk/by-label names ("My\x20Disk").
std::string DecodeUdevName(std::string_view name);

}  // namespace zr

#endif  // ZRPLATFORM_MOUNTS_H_
