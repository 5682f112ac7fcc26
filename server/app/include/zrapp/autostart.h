// SPDX-License-Identifier: GPL-3.0-or-later
// Starting the server when the user logs in: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/zoranel-autostart.desktop, which starts the program folder's
// zrserver with --embedding (the server serves; the user interface opens on request). The user
// turns it on and off on the settings page. Thread-safe: each call works on the file alone.
#ifndef ZRAPP_AUTOSTART_H_
#define ZRAPP_AUTOSTART_H_

#include <string>

namespace zr {

// The entry's path for the configuration folder |config_home|.
std::string AutostartEntryPath(const std::string& config_home);

// Whether the entry is there.
bool AutostartEnabled(const std::string& config_home);

// Writes the entry for the program |server_path| (replacing an earlier one), or removes it.
// Returns 0, or -1 when the file cannot be written or removed, or when |server_path| cannot be
// written into an entry (it must be absolute and free of control characters, quotes and
// backslashes).
int SetAutostart(const std::string& config_home, const std::string& server_path, bool enabled);

}  // namespace zr

#endif  // ZRAPP_AUTOSTART_H_
