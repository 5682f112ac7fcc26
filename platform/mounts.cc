// SPDX-License-Identifier: GPL-3.0-or-later
// Mount lookup over /proc/self/mountinfo, /sys/dev/block and /dev/disk/by-label.
#include "zrplatform/mounts.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "zrplatform/fileio.h"

namespace zr {
namespace {

// Splits a mount-table line at blanks.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  // Runs of blanks yield no empty fields, so field numbers stay stable. The returned views point
  // into the caller's line and are valid only while it is unchanged.
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ') ++end;
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The mount table writes blanks, tabs, line feeds and backslashes as \ooo octal escapes.
std::string DecodeOctal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Three more characters must follow the backslash. For "\040" the sum is 0 * 64 + 4 * 8 + 0 =
    // 32, a blank. A first digit above 3 would not fit a byte, so such text is copied as it
    // stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Accepts only digits, a colon and digits up to the end of the text, so "8:1" gives 8 and 1. The
// outputs are written only on success.
bool ParseDevice(std::string_view text, unsigned* major_out, unsigned* minor_out) {
  unsigned ma = 0, mi = 0;
  size_t i = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
    ma = ma * 10 + static_cast<unsigned>(text[i] - '0');
  if (!digits || i >= text.size() || text[i] != ':') return false;
  digits = false;
  for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true)
    mi = mi * 10 + static_cast<unsigned>(text[i] - '0');
  if (!digits || i != text.size()) return false;
  *major_out = ma;
  *minor_out = mi;
  return true;
}

// True when `mount_point` is `path` or one of its ancestors.
bool HoldsPath(std::string_view mount_point, std::string_view path) {
  // The root needs its own case because the boundary test below would look at the "h" of "/home"
  // and find no slash.
  if (mount_point == "/") return true;
  if (path.size() < mount_point.size() || path.substr(0, mount_point.size()) != mount_point)
    return false;
  // The prefix must end at a path component: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

bool ReadSmallFile(const char* path, std::string* text) { return ReadWholeFile(path, text) == 0; }

// Parses a table in /proc/self/mountinfo format, calling |visit| with each mount in table order.
// Fields: id parent maj:min root mount-point options [optional...] - fstype source super-options
template <typename Visit>
void ParseMountTable(const std::string& table, Visit visit) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    const std::vector<std::string_view> fields = SplitFields(line);
    // Six fixed fields come first, then a varying number of optional ones, so the "-" has to be
    // searched for. With no optional fields it is field 6, the type is field 7 and the source
    // field 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // A missing "-" leaves `dash` at or past the end, so the second test drops those lines as well
    // as lines cut off before the source.
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    MountInfo mount;
    // Decoding copies the text out of `line`, which the next getline overwrites.
    mount.mount_point = DecodeOctal(fields[4]);
    mount.fs_type = DecodeOctal(fields[dash + 1]);
    mount.source = DecodeOctal(fields[dash + 2]);
    if (!ParseDevice(fields[2], &mount.major, &mount.minor)) mount.major = mount.minor = 0;
    visit(std::move(mount));
  }
}

// Device number of a block-device mount: the source node when it is one, else the table's.
bool MountDevice(const MountInfo& mount, dev_t* dev) {
  struct stat st;
  if (stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
    *dev = st.st_rdev;
    return true;
  }
  // Linux gives major number 0 to mounts with no block device of their own. Unparsable device
  // fields were also set to 0:0, so both end here.
  if (mount.major == 0) return false;
  *dev = makedev(mount.major, mount.minor);
  return true;
}

// Returns 1 for removable, 0 for not removable and -1 when sysfs gives no answer.
int SystemRemovable(const MountInfo& mount) {
  dev_t dev;
  if (!MountDevice(mount, &dev)) return -1;
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  char resolved[PATH_MAX];
  // The sysfs entry is a symbolic link. It has to be resolved before going one level up, since the
  // parent of the link itself is not the disk's directory.
  if (realpath(link, resolved) == nullptr) return -1;
  std::string dir = resolved;
  struct stat st;
  // A partition inherits the flag of the disk it belongs to, one level up in sysfs.
  if (stat((dir + "/partition").c_str(), &st) == 0) dir = dir.substr(0, dir.rfind('/'));
  std::string value;
  if (!ReadSmallFile((dir + "/removable").c_str(), &value) || value.empty()) return -1;
  return value[0] == '1' ? 1 : 0;
}

std::string SystemLabel(const MountInfo& mount) {
  dev_t dev;
  if (!MountDevice(mount, &dev)) return std::string();
  const char* kLabelDir = "/dev/disk/by-label";
  DIR* dir = opendir(kLabelDir);
  if (dir == nullptr) return std::string();
  std::string label;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = std::string(kLabelDir) + "/" + entry->d_name;
    struct stat st;
    // stat follows the label link, so st_rdev is the number of the device node it points to.
    if (stat(link.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      label = DecodeUdevName(entry->d_name);
      // Leaves the loop instead of returning, so that closedir runs on this path too.
      break;
    }
  }
  closedir(dir);
  return label;
}

}  // namespace

const char* DriveTypeName(int drive_type) {
  switch (drive_type) {
    case kDriveFixed:
      return "FIXED";
    case kDriveRemote:
      return "REMOTE";
    case kDriveCdrom:
      return "CDROM";
    case kDriveRamdisk:
      return "RAMDISK";
    case kDriveRemovable:
      return "REMOVABLE";
    default:
      return "UNKNOWN";
  }
}

const MountProbe& SystemMountProbe() {
  static const MountProbe probe{
      [](std::string* text) { return ReadSmallFile("/proc/self/mountinfo", text); },
      SystemRemovable,
      SystemLabel,
  };
  return probe;
}

// The type is tested before the source, so an iso9660 mount from a removable /dev node is still a
// CD-ROM. An unknown `removable` of -1 counts as fixed.
int ClassifyMount(std::string_view fs_type, std::string_view source, int removable) {
  static constexpr std::string_view kRemote[] = {
      "nfs",  "nfs4", "cifs",  "smb3",       "smbfs",          "sshfs", "afs",
      "ceph", "9p",   "davfs", "fuse.sshfs", "fuse.glusterfs", "ncpfs"};
  for (std::string_view remote : kRemote) {
    if (fs_type == remote) return kDriveRemote;
  }
  if (fs_type == "iso9660" || fs_type == "udf") return kDriveCdrom;
  if (fs_type == "tmpfs" || fs_type == "ramfs") return kDriveRamdisk;
  if (source.substr(0, 5) == "/dev/") return removable == 1 ? kDriveRemovable : kDriveFixed;
  return kDriveUnknown;
}

std::string DecodeUdevName(std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // "My\x20Disk" becomes "My Disk", as 2 * 16 + 0 = 32. An incomplete or non-hex escape is
    // copied unchanged.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
        hex(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// Returns 0 on success, -1 when the path is empty or cannot be resolved, and -2 when the table
// cannot be read or no mount holds the path. On failure `*out` holds default values.
int FindMount(std::string_view path, MountInfo* out, const MountProbe& probe) {
  *out = MountInfo();
  char resolved[PATH_MAX];
  // HoldsPath compares plain text, so symbolic links and ".." must be resolved first. This also
  // means the path has to exist.
  if (path.empty() || realpath(std::string(path).c_str(), resolved) == nullptr) return -1;
  const std::string_view target = resolved;

  std::string table;
  if (!probe.read_mount_table || !probe.read_mount_table(&table)) return -2;

  bool found = false;
  size_t best_length = 0;
  // The longest mount point holding the target wins, whatever the table order: for "/home/u",
  // "/home" with 5 characters beats "/" with 1.
  ParseMountTable(table, [&](MountInfo mount) {
    if (!HoldsPath(mount.mount_point, target)) return;
    // ">=" so that of several mounts on one point the last one listed, the one on top, wins.
    if (found && mount.mount_point.size() < best_length) return;
    found = true;
    best_length = mount.mount_point.size();
    *out = std::move(mount);
  });
  if (!found) {
    *out = MountInfo();
    return -2;
  }
  const bool block = out->source.substr(0, 5) == "/dev/";
  // The device is queried only after the search, for the one chosen mount, and only when its
  // source is under /dev/.
  const int removable = block && probe.removable ? probe.removable(*out) : -1;
  out->drive_type = ClassifyMount(out->fs_type, out->source, removable);
  if (block && probe.label) out->label = probe.label(*out);
  return 0;
}

int GetPathDriveType(std::string_view path, const MountProbe& probe) {
  MountInfo mount;
  if (FindMount(path, &mount, probe) != 0) return kDriveUnknown;
  return mount.drive_type;
}

// Entries carry just what the table provides. Unlike FindMount, this does not work out the drive
// type or label. An unreadable table gives an empty list.
std::vector<MountInfo> ListMounts(const MountProbe& probe) {
  std::vector<MountInfo> mounts;
  std::string table;
  if (!probe.read_mount_table || !probe.read_mount_table(&table)) return mounts;
  ParseMountTable(table, [&](MountInfo mount) { mounts.push_back(std::move(mount)); });
  return mounts;
}

}  // namespace zr
