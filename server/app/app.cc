// SPDX-License-Identifier: GPL-3.0-or-later
// CZRServerApp settings: helpers over "zrsrv.cfg" and the per-user store, and the settings load.
#include "zrapp/app.h"

#include <sys/stat.h>

#include <cerrno>

#include "zrplatform/ascii.h"
#include "zrplatform/cli.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"

namespace zr {

namespace {

// The default of the compare-before-write read: no ordinary value equals it.
constexpr std::string_view kAbsentSentinel = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";

}  // namespace

// Letters without a table entry add nothing: FEW gives 0x01 | 0x02 | 0x04 = 0x07, since F is not
// in the table.
int LogEventsMask(std::string_view letters) {
  int mask = 0x01;
  const struct {
    char letter;
    int bit;
  } kBits[] = {{'E', 0x02}, {'W', 0x04}, {'S', 0x08}, {'I', 0x10}, {'V', 0x20}, {'D', 0x40}};
  for (const auto& b : kBits) {
    if (letters.find(b.letter) != std::string_view::npos) mask |= b.bit;
  }
  return mask;
}

std::string BuildUrlBase(std::string_view language) {
  std::string base = "/static/";
  base += language;
  base += '/';
  return base;
}

bool OpensUserInterfaceAtStart(bool embedding, bool requested, bool browser_named, bool display) {
  if (requested) return true;
  return !embedding && (browser_named || display);
}

void DefineMasterSymbols(MasterDataHost* master, zr::ScreenSize screen,
                         const std::string& url_base) {
  master->DefineSymbol("Version", zr::kReleaseVersion, true);
  master->DefineSymbol("BuildNumber", zr::kBuildNumber, true);
  master->DefineSymbol("ScreenX", std::to_string(screen.width), true);
  master->DefineSymbol("ScreenY", std::to_string(screen.height), true);
  // Not constant, so a later definition can replace the address, unlike the four symbols above.
  master->DefineSymbol("URLBase", url_base, false);
}

// The members are built in declaration order: UserConfigPath copies from config_home before
// user_store_, declared last of the three, moves it away. Declaring user_store_ ahead of
// UserConfigPath would build the path from a moved-from string.
CZRServerApp::CZRServerApp(std::string config_home, std::string data_home)
    : UserConfigPath(config_home + "/zoranel/zrsrv.cfg"),
      DataDir(std::move(data_home) + "/zoranel"),
      user_store_(std::move(config_home)) {}

// The hook runs on the writing thread before the helper returns; an unset one is skipped.
int CZRServerApp::Written(int result) const {
  if (result != 0 && SettingsWritten) SettingsWritten();
  return result;
}

int CZRServerApp::EnsureDataDir() const { return zr::MakeFolders(DataDir, 0700); }

int CZRServerApp::InitHomeDir() {
  std::string program = zr::ProgramPath();
  if (program.empty()) return -1;
  SetHomeDir(zr::FolderOf(program));
  return 0;
}

void CZRServerApp::SetHomeDir(std::string_view home_dir) {
  while (home_dir.size() > 1 && home_dir.back() == '/') home_dir.remove_suffix(1);
  HomeDir.assign(home_dir);
  // The root keeps its slash, so it needs its own case to avoid //zrsrv.cfg; /opt/zr// has become
  // /opt/zr by now.
  ConfigPath = HomeDir == "/" ? "/zrsrv.cfg" : HomeDir + "/zrsrv.cfg";
}

std::string CZRServerApp::ReadSettingString(std::string_view section, std::string_view key,
                                            std::string_view def) const {
  std::string value = user_store_.ReadString(section, key, "");
  if (!value.empty()) return value;
  // Here presence decides, not content: an empty value in the user's file is returned as it is and
  // hides the shipped one, while an empty one in the store falls through.
  if (zr::ProfileFind(UserConfigPath, section, key, &value)) {
    zr::CutUtf8(&value, zr::kProfileValueMax);
    return value;
  }
  return zr::ProfileGetString(ConfigPath, section, key, def);
}

int CZRServerApp::ReadSettingInt(std::string_view section, std::string_view key, int def) const {
  int value = user_store_.ReadInt(section, key, -1);
  if (value != -1) return value;
  std::string stored;
  // The text in stored is not used; the lookup only tells a present key from an absent one, which
  // ProfileGetInt with a default cannot do.
  if (zr::ProfileFind(UserConfigPath, section, key, &stored)) {
    return zr::ProfileGetInt(UserConfigPath, section, key, def);
  }
  return zr::ProfileGetInt(ConfigPath, section, key, def);
}

int CZRServerApp::WriteSettingString(std::string_view section, std::string_view key,
                                     std::string_view value) const {
  std::string current = ReadSettingString(section, key, kAbsentSentinel);
  // A change of letter case alone, such as en to EN, is not written and still counts as success.
  if (zr::EqualsAsciiNoCase(current, value)) {
    // The sentinel itself is a possible value: only a key that is really there makes the write
    // unnecessary, so writing thirty X to an absent key is not lost.
    if (current != kAbsentSentinel) return 1;
    std::string stored;
    if (!user_store_.ReadString(section, key, "").empty() ||
        zr::ProfileFind(UserConfigPath, section, key, &stored) ||
        zr::ProfileFind(ConfigPath, section, key, &stored)) {
      return 1;
    }
  }
  // MakeFolders returns 0 on success, while the write helpers return 0 on failure.
  if (zr::MakeFolders(zr::FolderOf(UserConfigPath), 0700) != 0) return 0;
  return Written(zr::ProfileWriteString(UserConfigPath, section, key, value));
}

int CZRServerApp::WriteSettingInt(std::string_view section, std::string_view key, int value) const {
  if (ReadSettingInt(section, key, 0) == value) return 1;
  if (zr::MakeFolders(zr::FolderOf(UserConfigPath), 0700) != 0) return 0;
  return Written(zr::ProfileWriteString(UserConfigPath, section, key, std::to_string(value)));
}

int CZRServerApp::WriteSettingsBatch(
    std::string_view section,
    const std::vector<std::pair<std::string, std::string>>& values) const {
  if (zr::MakeFolders(zr::FolderOf(UserConfigPath), 0700) != 0) return 0;
  zr::ProfileBatch batch(UserConfigPath);
  for (const auto& [key, value] : values) {
    if (batch.WriteString(section, key, value) == 0) return 0;
  }
  // The hook runs once for the whole batch, after the commit; a key that fails to write returns
  // earlier without committing.
  return Written(batch.Commit());
}

void CZRServerApp::LoadStartupKeys() {
  Language = ReadSettingString("Server", "Language", kDefaultLanguage);
  RegistryKey = ReadSettingString("Server", "RegistryKey", kDefaultRegistryKey);
  // Both reads above use the store's path from before this call; later reads use the file in the
  // key's folder, so this must come before LoadSettings.
  user_store_.SetRegistryKey(RegistryKey);
}

// Needs HomeDir for the relative paths and Language for URLBase, so SetHomeDir and LoadStartupKeys
// come first.
int CZRServerApp::LoadSettings() {
  LanguageList = ReadSettingString("Server", "LanguageList", "");
  TemplateRoot =
      zr::ResolvePath(ReadSettingString("HTML", "TemplateBox", kDefaultTemplateBox), HomeDir);
  HtaPath = zr::ResolvePath(ReadSettingString("HTML", "HTA", kDefaultHta), HomeDir);
  LogEvents = ReadSettingString("Server", "LogEvents", kDefaultLogEvents);
  LogFile = ReadSettingString("Server", "LogFile", "");
  if (!LogFile.empty()) LogFile = zr::ResolvePath(LogFile, HomeDir);
  ShowAllFiles = queries_.shows_hidden_files != nullptr && queries_.shows_hidden_files();

  // Create wants a closing separator, while TemplateRoot itself keeps the resolved form. An
  // existing backslash also counts, and an empty root becomes /.
  std::string template_folder = TemplateRoot;
  if (template_folder.empty() ||
      (template_folder.back() != '/' && template_folder.back() != '\\')) {
    template_folder += '/';
  }
  // Gates the symbol definitions below: they need a context, so they are skipped while this is
  // still -1.
  int status = -1;
  if (MasterData != nullptr && MasterData->Create(template_folder, 50, 100) == 0) status = 0;

  Fields = ReadSettingString("Templates", "Fields", kDefaultFields);

  zr::ScreenSize screen;
  if (queries_.screen_size != nullptr) screen = queries_.screen_size();
  URLBase = BuildUrlBase(Language);
  if (status == 0) DefineMasterSymbols(MasterData.get(), screen, URLBase);
  return status;
}

}  // namespace zr
