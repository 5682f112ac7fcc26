// SPDX-License-Identifier: GPL-3.0-or-later
// The per-user settings store over a private-profile file.
#include "zrplatform/userstore.h"

#include "zrplatform/system.h"

namespace zr {

// Works out the user's configuration and data folders from the environment and reads settings from
// one ini file below the configuration folder. Path() takes a copy of the file's path under the
// mutex and the reads work on that copy, so SetRegistryKey can switch files while other threads
// read. ConfigHome also anchors UserStoreFolder, whereas a UserStore keeps the folder given to its
// constructor.
std::string ConfigHome() {
  std::string xdg = EnvValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = EnvValue("HOME");
  if (home.empty() || home[0] != '/') home = PasswordHome();
  return ResolvePath(".config", home.empty() ? std::string_view("/") : std::string_view(home));
}

std::string DataHome() {
  std::string xdg = EnvValue("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = EnvValue("HOME");
  if (home.empty() || home[0] != '/') home = PasswordHome();
  return ResolvePath(".local/share", home.empty() ? std::string_view("/") : std::string_view(home));
}

// path_ is built from config_home_ after the move, so config_home_ must be declared before path_
// in the class.
UserStore::UserStore(std::string config_home)
    : config_home_(std::move(config_home)), path_(config_home_ + "/zrserver.ini") {}

namespace {

// "/" + the parts of |registry_key|, or "" when no part is left.
std::string KeyFolder(std::string_view registry_key) {
  std::string folder;
  size_t start = 0;
  while (start <= registry_key.size()) {
    size_t end = registry_key.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = registry_key.size();
    std::string_view part = registry_key.substr(start, end - start);
    // Dropping empty, . and .. parts keeps the result below the base folder: Kelmar\..\Tools gives
    // /Kelmar/Tools.
    if (!part.empty() && part != "." && part != "..") {
      folder += '/';
      folder += part;
    }
    start = end + 1;
  }
  return folder;
}

}  // namespace

std::string UserStoreFolder(std::string_view registry_key) {
  return ConfigHome() + KeyFolder(registry_key);
}

void UserStore::SetRegistryKey(std::string_view registry_key) {
  std::string folder = KeyFolder(registry_key);
  std::lock_guard<std::mutex> guard(mu_);
  path_ = folder.empty() ? config_home_ + "/zrserver.ini" : config_home_ + folder + "/ZRServer.ini";
}

std::string UserStore::Path() const {
  std::lock_guard<std::mutex> guard(mu_);
  return path_;
}

// Goes through Path() without holding mu_, since a std::mutex must not be locked twice by one
// thread.
std::string UserStore::Folder() const { return FolderOf(Path()); }

std::string UserStore::ReadString(std::string_view section, std::string_view key,
                                  std::string_view def, size_t max_bytes) const {
  return ProfileGetString(Path(), section, key, def, max_bytes);
}

int UserStore::ReadInt(std::string_view section, std::string_view key, int def) const {
  return ProfileGetInt(Path(), section, key, def);
}

}  // namespace zr
