// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrapp/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zr {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the searches below fail as ordinary
// checks.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, OnOffAndTheEntry) {
  char tmpl[] = "/tmp/zrautostart_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  std::string config = (root / "config").string();
  // The configuration folder does not exist yet: asking must cope with that, and SetAutostart has
  // to create it.
  EXPECT_FALSE(zr::AutostartEnabled(config));
  // The space in the path shows why Exec needs its quotes.
  EXPECT_EQ(zr::SetAutostart(config, "/opt/zoranel 2/bin/zrserver", true), 0);
  EXPECT_TRUE(zr::AutostartEnabled(config));
  std::string entry = Read(zr::AutostartEntryPath(config));
  EXPECT_NE(entry.find("\nExec=\"/opt/zoranel 2/bin/zrserver\" --embedding\n"), std::string::npos)
      << entry;
  // rfind from position 0 matches only at the very start, so the header must be the first line.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_EQ(fs::status(root / "config" / "autostart").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // A "%" would be a field code of the entry: it is doubled.
  EXPECT_EQ(zr::SetAutostart(config, "/opt/100%/zrserver", true), 0);
  EXPECT_NE(Read(zr::AutostartEntryPath(config)).find("Exec=\"/opt/100%%/zrserver\""),
            std::string::npos);
  // Paths an entry cannot hold as they are change nothing.
  for (const char* bad :
       {"relative/zrserver", "/a\"b/zrserver", "/a\\b", "/a\nExec=x", "/a$HOME", ""}) {
    EXPECT_EQ(zr::SetAutostart(config, bad, true), -1) << bad;
  }
  // A refused path leaves the earlier entry in place, neither emptied nor removed.
  EXPECT_NE(Read(zr::AutostartEntryPath(config)).find("100%%"), std::string::npos);
  // Switching off ignores the path, so the empty one refused above is accepted here.
  EXPECT_EQ(zr::SetAutostart(config, "", false), 0);
  EXPECT_FALSE(zr::AutostartEnabled(config));
  EXPECT_EQ(zr::SetAutostart(config, "", false), 0) << "off twice is fine";
  fs::remove_all(root);
}

}  // namespace
}  // namespace zr
