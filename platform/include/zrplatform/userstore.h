// SPDX-License-Identifier: GPL-3.0-or-later
// The per-user settings store: the Linux stand-in for the current user's registry key
// Software\<RegistryKey>\ZRServer, read only.
//
// The store is the private-profile file $XDG_CONFIG_HOME/<RegistryKey>/ZRServer.ini (without
// XDG_CONFIG_HOME: ~/.config), one section per registry section and one key per named value;
// integers are kept as decimal text. Until the registry key is known (the first reads at start-up)
// the store is the per-application profile $XDG_CONFIG_HOME/zrserver.ini. A UserStore may be read
// from any thread; SetRegistryKey may run at any time (readers see the old or the new file).
#ifndef ZRPLATFORM_USERSTORE_H_
#define ZRPLATFORM_USERSTORE_H_

#include <mutex>
#include <string>
#include <string_view>

#include "zrplatform/profile.h"

namespace zr {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config, else the home folder of the password database + "/.config".
std::string ConfigHome();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share,
// else the home folder of the password database + "/.local/share".
std::string DataHome();

// The folder of the per-user store of |registry_key| (ConfigHome() + "/" + key, "\" nesting as in
// UserStore::SetRegistryKey): where the server keeps its per-user files besides ZRServer.ini.
std::string UserStoreFolder(std::string_view registry_key = "Kelmar");

class UserStore {
 public:
  explicit UserStore(std::string config_home = ConfigHome());

  // Selects the store of |registry_key|. A "\" in the key nests folders like registry keys nest;
  // empty, "." and ".." parts are dropped, so the store stays inside the configuration folder. A
  // key with no part left selects the per-application profile again.
  void SetRegistryKey(std::string_view registry_key);

  // Full path of the file the store reads now, and its folder.
  std::string Path() const;
  std::string Folder() const;
  const std::string& config_home() const { return config_home_; }

  // The stored string (cut to |max_bytes|), or |def| when the store has no such value.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def,
                         size_t max_bytes = kProfileValueMax) const;
  // The stored integer, or |def| when the store has no such value.
  int ReadInt(std::string_view section, std::string_view key, int def) const;

 private:
  std::string config_home_;
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace zr

#endif  // ZRPLATFORM_USERSTORE_H_
