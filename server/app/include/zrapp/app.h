// SPDX-License-Identifier: GPL-3.0-or-later
// CZRServerApp: the one application object of zrserver, here with its settings: the program
// folder, the settings helpers over "zrsrv.cfg" and the per-user store, and the settings load that
// fills the settings members and the master template context at start-up.
//
// The application owns its members and the master context (through MasterDataHost, the seam to the
// template engine). The settings helpers may be called from any thread once start-up has set
// HomeDir and the registry key; they keep no state of their own. SetHomeDir, LoadStartupKeys and
// LoadSettings run once, on the main thread, during start-up.
#ifndef ZRAPP_APP_H_
#define ZRAPP_APP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zrplatform/system.h"
#include "zrplatform/userstore.h"

namespace zr {

// The master template context as the application sees it: made once by LoadSettings and filled
// with the symbols the settings publish. The template engine's adapter implements it over
// GlobalDataInit and TabSymbAdd and owns the GlobalData it makes.
class MasterDataHost {
 public:
  virtual ~MasterDataHost() = default;
  // Makes the context with template folder |template_folder| (ending in a separator) and the
  // limits. Returns 0, or -1 when the context cannot be made.
  [[nodiscard]] virtual int Create(const std::string& template_folder, int max_loop,
                                   int max_subst) = 0;
  // Defines symbol |name|; a constant one ignores later definitions. Returns 0 or -1.
  virtual int DefineSymbol(const std::string& name, const std::string& value, bool constant) = 0;
};

// Defaults of the keys of "zrsrv.cfg". The settings load uses the first ones; the parts that read
// the others at the time of use take them from here.
inline constexpr std::string_view kDefaultLanguage = "en";              // Server/Language
inline constexpr std::string_view kDefaultRegistryKey = "Kelmar";       // Server/RegistryKey
inline constexpr std::string_view kDefaultLogEvents = "FEW";            // Server/LogEvents
inline constexpr std::string_view kDefaultTemplateBox = "./templates";  // HTML/TemplateBox
inline constexpr std::string_view kDefaultHta = "./zr.hta";             // HTML/HTA
inline constexpr std::string_view kDefaultFields = "score vdkvgwkey source date title";
inline constexpr int kDefaultStartTip = 0;                                 // Server/StartTip
inline constexpr std::string_view kDefaultCategoryDir = "..\\categories";  // Server/CategoryDir
inline constexpr std::string_view kDefaultQueryDir = "..\\queries";        // Server/QueryDir
inline constexpr std::string_view kDefaultAgentDir = "..\\agents";         // Server/AgentDir
// Section Fulltext.
inline constexpr std::string_view kDefaultExtensions = "txt doc rtf wri html htm pdf xls ppt";
inline constexpr int kDefaultSDelay4Monitor = 30;
inline constexpr int kDefaultPeriod4Monitor = 120;
inline constexpr std::string_view kDefaultCommon = "../common";
inline constexpr std::string_view kDefaultLocale = "english";
inline constexpr std::string_view kDefaultCharmap = "8859";
inline constexpr std::string_view kDefaultDateIn = "MDY";

// The engine message mask selected by the letters of Server/LogEvents: bit 0x01 always, E 0x02,
// W 0x04, S 0x08, I 0x10, V 0x20, D 0x40, each when the letter occurs (letter case significant).
int LogEventsMask(std::string_view letters);

// The address under which the page service serves the static files of a language's templates:
// "/static/" + language + "/".
std::string BuildUrlBase(std::string_view language);

// Whether a start of the server opens the user interface by itself. A client's start
// (|embedding|) never does and --open (|requested|) always does. Otherwise it opens only where it
// can be shown: a program named by Server/Browser (|browser_named|) shows it without help, while
// the desktop's default program needs a graphical session (|display|).
bool OpensUserInterfaceAtStart(bool embedding, bool requested, bool browser_named, bool display);

// Defines the symbols the server publishes in its master template context: Version ("2.00"),
// BuildNumber ("320"), ScreenX and ScreenY (|screen|'s size), all constant, and URLBase
// (|url_base|). The settings load defines them this way, and so does zrpage.
void DefineMasterSymbols(MasterDataHost* master, zr::ScreenSize screen,
                         const std::string& url_base);

// How the application asks the desktop for the screen size and the show-hidden-files setting;
// tests replace these.
struct AppPlatformQueries {
  zr::ScreenSize (*screen_size)() = zr::PrimaryScreenSize;
  bool (*shows_hidden_files)() = zr::ShellShowsHiddenFiles;
};

class CZRServerApp {
 public:
  // |config_home| is the user's configuration folder that holds the per-user store and the
  // per-user "zoranel/zrsrv.cfg"; |data_home| the user's data folder that holds "zoranel/".
  explicit CZRServerApp(std::string config_home = zr::ConfigHome(),
                        std::string data_home = zr::DataHome());
  CZRServerApp(const CZRServerApp&) = delete;
  CZRServerApp& operator=(const CZRServerApp&) = delete;

  // Sets HomeDir from the running program's path (its folder) and ConfigPath beside it. Returns 0,
  // or -1 when the program path cannot be read.
  int InitHomeDir();
  // Sets HomeDir to |home_dir| (trailing "/" removed) and ConfigPath to HomeDir + "/zrsrv.cfg".
  void SetHomeDir(std::string_view home_dir);

  // The settings helpers. Reads look in the per-user store first: a string there counts when it
  // is not empty, an integer when it is not -1. Otherwise the per-user settings file
  // (UserConfigPath) answers when it holds the key, and else the shipped "zrsrv.cfg" of the
  // program folder, with |def| for a missing file, section or key. Strings arrive cut to 2047
  // bytes.
  std::string ReadSettingString(std::string_view section, std::string_view key,
                                std::string_view def) const;
  int ReadSettingInt(std::string_view section, std::string_view key, int def) const;
  // Writes go to the per-user settings file only (its folder is made, mode 0700), never to the
  // shipped file or the per-user store, and only when the value differs from what a read gives
  // now (strings compared without regard to ASCII letter case). Return nonzero on success or when
  // nothing had to be written, 0 when the write failed.
  int WriteSettingString(std::string_view section, std::string_view key,
                         std::string_view value) const;
  int WriteSettingInt(std::string_view section, std::string_view key, int value) const;
  // Writes several keys of one section to the per-user settings file in one atomic replace,
  // without comparing first: a crash leaves all of them or none. Nonzero on success, 0 on failure.
  int WriteSettingsBatch(std::string_view section,
                         const std::vector<std::pair<std::string, std::string>>& values) const;

  // The settings read before the settings load: Language (Server/Language, default "en") and the
  // per-user store's key (Server/RegistryKey, default "Kelmar"), which the store uses from then on.
  void LoadStartupKeys();

  // Reads the settings members, creates the master context through MasterData and publishes
  // Version, BuildNumber, ScreenX, ScreenY (constants) and URLBase. Relative folders resolve
  // against HomeDir. Returns 0, or -1 when there is no MasterData host or it cannot make the
  // context (the members are read all the same).
  [[nodiscard]] int LoadSettings();

  zr::UserStore& user_store() { return user_store_; }
  void set_platform_queries(const AppPlatformQueries& queries) { queries_ = queries; }

  // Settings members, named as the rest of the server knows them.
  std::string HomeDir;
  std::string ConfigPath;      // the shipped settings, HomeDir + "/zrsrv.cfg" (read only)
  std::string UserConfigPath;  // the user's settings: <config home>/zoranel/zrsrv.cfg
  std::string DataDir;         // what the server writes: <data home>/zoranel

  // Makes DataDir (mode 0700) when it is missing. Returns 0 or the errno value.
  int EnsureDataDir() const;
  std::string Language = "en";
  std::string LanguageList;
  void* LanguageModule = nullptr;  // message catalogue handle of the lifecycle, or none
  std::string RegistryKey = "Kelmar";
  std::string TemplateRoot;
  std::string HtaPath;
  std::string Fields;
  std::string LogEvents;
  std::string LogFile;
  std::string URLBase;
  bool ShowAllFiles = false;
  std::unique_ptr<MasterDataHost> MasterData;
  // Runs after each successful write of the per-user settings file (the collections keep its
  // last good copy with it); set during start-up, before any other thread writes.
  std::function<void()> SettingsWritten;

 private:
  // Passes |result| of a settings write on, running SettingsWritten when it succeeded.
  int Written(int result) const;

  zr::UserStore user_store_;
  AppPlatformQueries queries_;
};

}  // namespace zr

#endif  // ZRAPP_APP_H_
