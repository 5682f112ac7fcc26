// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrplatform/mounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zr {
namespace {

namespace fs = std::filesystem;

// A temporary folder tree whose folders a fake mount table names as mount points.
class MountsTest : public ::testing::Test {
 protected:
  // Builds the tree before each test, then a table whose mount points carry this run's root_, so
  // the expected paths in the tests are root_ plus a short suffix.
  void SetUp() override {
    char pattern[] = "/tmp/zrmountsXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The tests compare mount points as text and FindMount resolves links, so root_ has to be
    // link-free. If /tmp were itself a link, the plain pattern would match no line of the table.
    root_ = fs::canonical(pattern).string();
    for (const char* dir : {"usb", "usb/cd", "usb/cdrom", "net", "ram", "sp ace", "stack", "virt"})
      fs::create_directories(root_ + "/" + dir);
    // The lambda holds this, not a copy of the table, so a test can change table_ or
    // table_readable_ after SetUp and the next call sees it.
    probe_.read_mount_table = [this](std::string* text) {
      *text = table_;
      return table_readable_;
    };
    // Device 8:17 is the vfat line for /usb. The ext4 line on 8:2 gets 0, which is how /stack
    // comes out as fixed and not removable.
    probe_.removable = [](const MountInfo& mount) {
      return mount.major == 8 && mount.minor == 17 ? 1 : 0;
    };
    probe_.label = [](const MountInfo& mount) {
      return mount.source == "/dev/sr0" ? std::string("HOLIDAY") : std::string();
    };
    const std::string r = root_;
    // The /usb line has an extra field, shared:1, before the "-" and the others have none, so the
    // type and source must be located from the separator and not by counting fields from the left.
    table_ =
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 27 8:17 / " +
        r +
        "/usb rw shared:1 - vfat /dev/sdb1 rw\n"
        "41 40 11:0 / " +
        r +
        "/usb/cd ro - iso9660 /dev/sr0 ro\n"
        "42 27 0:50 / " +
        r +
        "/net rw - nfs4 server:/export rw\n"
        "43 27 0:51 / " +
        r +
        "/ram rw - tmpfs tmpfs rw\n"
        "44 27 0:52 / " +
        r +
        "/sp\\040ace rw - fuse.sshfs user@host:/ rw\n"
        "45 27 0:53 / " +
        r +
        "/stack rw - tmpfs tmpfs rw\n"
        "46 27 8:2 / " +
        r +
        "/stack rw - ext4 /dev/sda2 rw\n"
        "47 27 0:54 / " +
        r + "/virt rw - overlay overlay rw\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  std::string table_;
  bool table_readable_ = true;
  MountProbe probe_;
};

// Sends each path through FindMount and GetPathDriveType, which must agree. For /stack the table
// has tmpfs first and ext4 on 8:2 second. The second wins, so the answer is kDriveFixed and not
// kDriveRamdisk.
TEST_F(MountsTest, FindsInnermostMountAndClassifiesIt) {
  struct Case {
    const char* path;  // below root_
    const char* mount_point;
    int drive_type;
    const char* label;
  };
  const Case cases[] = {
      {"/usb", "/usb", kDriveRemovable, ""},
      {"/usb/cd", "/usb/cd", kDriveCdrom, "HOLIDAY"},
      // A sibling whose name merely starts with the mount point's name is not below it.
      {"/usb/cdrom", "/usb", kDriveRemovable, ""},
      {"/net", "/net", kDriveRemote, ""},
      {"/ram", "/ram", kDriveRamdisk, ""},
      {"/sp ace", "/sp ace", kDriveRemote, ""},
      // Two mounts on one point: the later one is on top.
      {"/stack", "/stack", kDriveFixed, ""},
      {"/virt", "/virt", kDriveUnknown, ""},
  };
  for (const Case& c : cases) {
    MountInfo mount;
    ASSERT_EQ(FindMount(root_ + c.path, &mount, probe_), 0) << c.path;
    EXPECT_EQ(mount.mount_point, root_ + c.mount_point) << c.path;
    EXPECT_EQ(mount.drive_type, c.drive_type) << c.path;
    EXPECT_EQ(mount.label, c.label) << c.path;
    EXPECT_EQ(GetPathDriveType(root_ + c.path, probe_), c.drive_type) << c.path;
  }
}

TEST_F(MountsTest, FileBelowMountAndPathThroughSymlink) {
  {
    // The file is no mount point itself, so the lookup has to settle on the nearest one above it,
    // /usb/cd, rather than /usb or "/".
    std::FILE* f = std::fopen((root_ + "/usb/cd/a.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // As text, root_/link lies only below the "/" mount. Getting /usb/cd back shows that the link is
  // resolved before paths are compared.
  fs::create_directory_symlink(root_ + "/usb/cd", root_ + "/link");
  MountInfo mount;
  ASSERT_EQ(FindMount(root_ + "/usb/cd/a.txt", &mount, probe_), 0);
  EXPECT_EQ(mount.drive_type, kDriveCdrom);
  ASSERT_EQ(FindMount(root_ + "/link", &mount, probe_), 0);
  EXPECT_EQ(mount.mount_point, root_ + "/usb/cd");
  EXPECT_EQ(mount.fs_type, "iso9660");
  EXPECT_EQ(mount.source, "/dev/sr0");
  EXPECT_EQ(mount.major, 11u);
}

// Separates the two failures: -1 when the path is empty or does not exist, -2 when the path exists
// but no mount can be named for it. GetPathDriveType folds failure into kDriveUnknown.
TEST_F(MountsTest, MissingPathOrTableGivesUnknown) {
  MountInfo mount;
  EXPECT_EQ(FindMount(root_ + "/nothing-here", &mount, probe_), -1);
  EXPECT_EQ(mount.drive_type, kDriveUnknown);
  EXPECT_EQ(FindMount("", &mount, probe_), -1);
  table_readable_ = false;
  EXPECT_EQ(FindMount(root_ + "/usb", &mount, probe_), -2);
  EXPECT_EQ(GetPathDriveType(root_ + "/usb", probe_), kDriveUnknown);
  table_readable_ = true;
  // This table can be read but has no "/" line. One line does not parse and the other covers only
  // /elsewhere, so the result is the same -2 as for an unreadable table.
  table_ = "garbage line\n40 27 8:17 / /elsewhere rw - vfat /dev/sdb1 rw\n";
  EXPECT_EQ(FindMount(root_ + "/usb", &mount, probe_), -2);
}

TEST_F(MountsTest, ListsEveryMountInTableOrder) {
  // The first garbage line and one without the "-" separator are passed over.
  table_ = "garbage line\n50 27 8:1 / /nosep rw ext4 /dev/sda1 rw\n" + table_;
  const std::vector<MountInfo> mounts = ListMounts(probe_);
  // SetUp's table has nine lines, and the two put in front of it add nothing. The indexes below
  // therefore match the order of the lines in SetUp.
  ASSERT_EQ(mounts.size(), 9u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/vda");
  EXPECT_EQ(mounts[0].major, 254u);
  EXPECT_EQ(mounts[1].mount_point, root_ + "/usb");
  EXPECT_EQ(mounts[1].minor, 17u);
  EXPECT_EQ(mounts[3].source, "server:/export");
  EXPECT_EQ(mounts[5].mount_point, root_ + "/sp ace");  // \040 decoded
  EXPECT_EQ(mounts[5].fs_type, "fuse.sshfs");
  // Both mounts on one point, lower first; no drive type or label is looked up.
  EXPECT_EQ(mounts[6].fs_type, "tmpfs");
  EXPECT_EQ(mounts[7].fs_type, "ext4");
  // Asking the probe would have given 1 for entry 1 and HOLIDAY for entry 2, so this loop would
  // notice a lookup.
  for (const MountInfo& m : mounts) {
    EXPECT_EQ(m.drive_type, kDriveUnknown) << m.mount_point;
    EXPECT_TRUE(m.label.empty()) << m.mount_point;
  }
  table_readable_ = false;
  EXPECT_TRUE(ListMounts(probe_).empty());
}

// The file system decides before the removable flag: udf and iso9660 stay kDriveCdrom even with
// removable 1, and iso9660 does so on /dev/sdb too. For ext4, -1 counts like 0. A "fuse." prefix
// alone does not mean remote, as fuse.gvfsd shows.
TEST(MountsClassify, ByFileSystemAndSource) {
  struct Case {
    const char* fs_type;
    const char* source;
    int removable;
    int expected;
  };
  const Case cases[] = {
      {"nfs", "srv:/x", -1, kDriveRemote},       {"cifs", "//srv/share", -1, kDriveRemote},
      {"smb3", "//srv/share", -1, kDriveRemote}, {"fuse.sshfs", "u@h:/", -1, kDriveRemote},
      {"udf", "/dev/sr0", 1, kDriveCdrom},       {"iso9660", "/dev/sdb", 1, kDriveCdrom},
      {"ramfs", "none", -1, kDriveRamdisk},      {"ext4", "/dev/sda1", 0, kDriveFixed},
      {"ext4", "/dev/sda1", -1, kDriveFixed},    {"vfat", "/dev/sdc1", 1, kDriveRemovable},
      {"proc", "proc", -1, kDriveUnknown},       {"fuse.gvfsd", "gvfsd", -1, kDriveUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyMount(c.fs_type, c.source, c.removable), c.expected) << c.fs_type;
  }
  EXPECT_STREQ(DriveTypeName(kDriveRemovable), "REMOVABLE");
  EXPECT_STREQ(DriveTypeName(kDriveCdrom), "CDROM");
  EXPECT_STREQ(DriveTypeName(17), "UNKNOWN");
}

// An escape is decoded only when two hex digits follow the \x. With "ZZ", or with one digit before
// the end, the text stays as it was, backslash included.
TEST(MountsUdev, DecodesHexEscapes) {
  EXPECT_EQ(DecodeUdevName("My\\x20Disk"), "My Disk");
  EXPECT_EQ(DecodeUdevName("a\\x2fb"), "a/b");
  EXPECT_EQ(DecodeUdevName("plain\\xZZ"), "plain\\xZZ");
  EXPECT_EQ(DecodeUdevName("end\\x2"), "end\\x2");
}

// Leaves out the probe, so it reads the mount table of the machine it runs on. It therefore checks
// only the root entry and expects no particular file system type, source or label.
TEST(MountsSystem, RootIsMounted) {
  MountInfo mount;
  ASSERT_EQ(FindMount("/", &mount), 0);
  EXPECT_EQ(mount.mount_point, "/");
  EXPECT_FALSE(mount.fs_type.empty());
  bool listed = false;
  for (const MountInfo& m : ListMounts()) listed = listed || m.mount_point == "/";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace zr
