// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrapp/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zrplatform/fileio.h"

namespace zr {

// Turns the start of the server at login on or off by writing or removing one desktop entry in the
// user's autostart folder. The file is the only record of the setting: AutostartEnabled looks for
// it at the path both functions share, and does not read its contents.
std::string AutostartEntryPath(const std::string& config_home) {
  return config_home + "/autostart/zoranel-autostart.desktop";
}

bool AutostartEnabled(const std::string& config_home) {
  struct stat st;
  return ::stat(AutostartEntryPath(config_home).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int SetAutostart(const std::string& config_home, const std::string& server_path, bool enabled) {
  std::string path = AutostartEntryPath(config_home);
  // An entry that is already gone counts as switched off.
  if (!enabled) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  if (server_path.empty() || server_path[0] != '/') return -1;
  std::string exec;
  for (char c : server_path) {
    // Desktop entries quote arguments with double quotes; these would need escapes of their own.
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\' || c == '`' || c == '$') {
      return -1;
    }
    // For example, /opt/a%b/srv becomes /opt/a%%b/srv.
    if (c == '%') exec += '%';  // a field code otherwise
    exec += c;
  }
  std::string folder = config_home + "/autostart";
  // mkdir makes a single level, so the parent of config_home must exist.
  if (::mkdir(config_home.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Zoranel Desktop\n"
      "Comment=Keeps your full-text collections up to date in the background\n"
      "Exec=\"" +
      exec +
      "\" --embedding\n"
      "Icon=zoranel\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(path, entry) == 0 ? 0 : -1;
}

}  // namespace zr
