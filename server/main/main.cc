// zrserver: the resident search server.
//
// Start-up: program folder (HomeDir) as the current directory, the settings and the master
// template context, the main engine session, then the page service on the loopback interface
// until SIGTERM or SIGINT.
//
//   zrserver [--embedding | --automation] [--home DIR]
//   zrserver --open | --exit | --status | --version
//
// One server runs per user (per settings folder): a second start hands over to the running one
// through the control socket (zrapp/control.h), which opens the user interface, prints its
// address as the first start did, and ends.
// --embedding (or --automation) is the start by a client such as zrclient: the user interface is
// not opened (and a second such start just ends). Otherwise the server prints the address of the
// user interface (with the access token) and opens it with the desktop's program. --home DIR
// uses DIR as the program folder instead of the folder of the program file. --open asks the
// running server to open the user interface (starting one when none runs), --exit ends it in
// order, --status prints its state.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "zrapp/app.h"
#include "zrapp/autostart.h"
#include "zrapp/control.h"
#include "zrcollections/collections.h"
#include "zrpages/http_service.h"
#include "zrpages/master_data.h"
#include "zrplatform/fileio.h"
#include "zrplatform/launcher.h"
#include "zrplatform/messages.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"
#include "zrplatform/userstore.h"
#include "zrsaved/saved.h"
#include "zrsearch/search.h"

using zr::tmpl::GetSymbValue;
using zr::tmpl::GlobalData;
using zr::tmpl::TabSymbAdd;
using zr::tmpl::VarChar;

namespace zr {
namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zrserver [--embedding | --automation] [--home DIR]\n"
               "       zrserver --open | --exit | --status | --version\n");
  return 2;
}

// #setlanguage(code): the language page's choice; only a page requested with POST may change it.
std::function<bool(const std::string&)>* g_set_language = nullptr;

int32_t SetLanguageCommand(GlobalData* gd, const VarChar& line) {
  std::vector<std::string> args = zr::ServerCommandArgs(line);
  if (g_set_language == nullptr || args.empty() || GetSymbValue(gd, "RequestMethod") != "POST") {
    return 1;
  }
  return (*g_set_language)(args[0]) ? 0 : 1;
}

// #autostart(status | on | off): whether the server starts at login (AutostartEnabled), and the
// settings page's switch, which only a page requested with POST may turn.
std::string g_config_home;
std::string g_server_path;

int32_t AutostartCommand(GlobalData* gd, const VarChar& line) {
  std::vector<std::string> args = zr::ServerCommandArgs(line);
  std::string what = args.empty() ? std::string() : args[0];
  if (what == "status") {
    TabSymbAdd(
        gd, "AutostartEnabled",
        zr::AutostartEnabled(g_config_home) ? std::optional<std::string_view>("1") : std::nullopt,
        0);
    return 0;
  }
  if ((what != "on" && what != "off") || GetSymbValue(gd, "RequestMethod") != "POST") return 1;
  return zr::SetAutostart(g_config_home, g_server_path, what == "on") == 0 ? 0 : 1;
}

// Opens the user interface in Server/Browser when set, else with the desktop's program.
void OpenUserInterface(const CZRServerApp& app, const std::string& address) {
  std::string browser = app.ReadSettingString("Server", "Browser", "");
  int rc = browser.empty() ? zr::DesktopLauncher().Open(address)
                           : zr::DesktopLauncher(browser).Open(address);
  if (rc != 0) zr::LogLine("the user interface could not be opened");
}

int Main(int argc, char** argv) {
  bool embedding = false;
  std::string home, request;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--embedding" || arg == "--automation" || arg == "-Embedding" ||
        arg == "/Embedding" || arg == "/Automation") {
      embedding = true;
    } else if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--open" || arg == "--exit" || arg == "--status") {
      request = arg.substr(2);
    } else if (arg == "--version") {
      std::printf("zrserver 2.00 (build 320)\n");
      return 0;
    } else {
      return Usage();
    }
  }

  // One server per user: the control socket finds the running one.
  zr::OpenLog();
  std::string control_folder = zr::ControlFolder(zr::ConfigHome());
  if (request == "exit" || request == "status") {
    std::string reply;
    std::string command = request == "exit" ? "EXIT" : "STATUS";
    if (zr::SendControlCommand(control_folder, command, &reply) != 0) {
      std::fprintf(stderr, "zrserver: no server is running\n");
      return 1;
    }
    std::printf("%s\n", reply.c_str());
    return 0;
  }
  std::string control_error;
  if (zr::PrepareControlFolder(control_folder, &control_error) != 0) {
    std::fprintf(stderr, "zrserver: %s\n", control_error.c_str());
    return 1;
  }
  zr::ControlServer control(control_folder);
  int bound = control.Bind(&control_error);
  if (bound < 0) {
    std::fprintf(stderr, "zrserver: %s\n", control_error.c_str());
    return 1;
  }
  if (bound == 1) {
    // Another server runs (or is starting): it opens the user interface, unless this start was
    // a client's, which that server serves already.
    if (embedding && request.empty()) return 0;
    std::string reply;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (zr::SendControlCommand(control_folder, "OPEN", &reply) == 0) {
        // The address too, as the first start printed it: without a desktop it is the way in.
        std::string address;
        if (zr::SendControlCommand(control_folder, "ADDRESS", &address) == 0 &&
            address.rfind("http://", 0) == 0) {
          std::printf(zr::Translate("Zoranel Desktop is running at %s\n").c_str(), address.c_str());
        }
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "zrserver: another server holds %s but does not answer\n",
                 control_folder.c_str());
    return 1;
  }
  if (request == "open") embedding = false;

  // SIGTERM and SIGINT end the server; a watcher thread takes them synchronously.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Each search keeps readers of its collections open and each client a socket: the usual soft
  // limit of 1024 descriptors is far below what the hard limit allows the server.
  int64_t open_files = zr::RaiseOpenFileLimit();

  CZRServerApp app;
  if (!home.empty()) {
    app.SetHomeDir(zr::ResolvePath(home));
  } else if (app.InitHomeDir() != 0) {
    std::fprintf(stderr, "zrserver: cannot find the program folder\n");
    return 1;
  }
  if (zr::ChangeDirectory(app.HomeDir) != 0) {
    std::fprintf(stderr, zr::Translate("zrserver: cannot enter the program folder %s\n").c_str(),
                 app.HomeDir.c_str());
    return 1;
  }
  // A damaged settings file is put right (or kept aside) before any setting is read from it.
  std::optional<zr::SettingsDamage> settings_damage =
      zr::Collections::RepairSettingsFile(app.UserConfigPath);
  app.LoadStartupKeys();
  // The server's own texts in the user's language (built-in English without a catalogue).
  (void)zr::LoadMessages(app.HomeDir, app.Language);
  auto master = std::make_unique<zr::TemplateMasterData>();
  zr::TemplateMasterData* master_data = master.get();
  app.MasterData = std::move(master);
  if (app.LoadSettings() != 0 || master_data->context() == nullptr) {
    std::fputs(zr::Translate("zrserver: Memory Allocation Error\n").c_str(), stderr);
    return 1;
  }

  // The engine session and the registered collections; server commands reach them from every
  // page and from the schedule's indexer templates.
  // Documents open with the desktop's program, or with Server/DocumentOpener when it names one.
  std::string opener = app.ReadSettingString("Server", "DocumentOpener", "");
  if (!opener.empty()) zr::SetLauncher(std::make_shared<zr::DesktopLauncher>(opener));

  zr::MessageList messages(app.LogEvents);
  zr::Collections collections(app, messages);
  collections.SetSettingsRepair(std::move(settings_damage));
  collections.SetMasterContext(master_data->context());
  zr::InstallServerCommands(master_data->context(), &collections);
  zr::InstallSearch(master_data->context(), &collections);
  collections.StartCollections();
  VdkSession session = collections.EngineSession;
  // The agents start as live searches before the schedule runs its first update.
  zr::SavedSearches saved(collections);
  saved.Install();
  saved.LoadAgents();

  std::string store = app.user_store().Folder();
  if (zr::MakeFolders(store, 0700) != 0) {
    std::fprintf(stderr, zr::Translate("zrserver: cannot create %s\n").c_str(), store.c_str());
    return 1;
  }
  zr::HttpServiceOptions options;
  options.port = app.ReadSettingInt("Server", "HttpPort", 8431);
  options.token = zr::LoadOrCreateToken(store + "/ZRServer.token");
  // The user interface is HTML/HTA; the shipped application is zr.html beside the program.
  options.htmlApp =
      ::access(app.HtaPath.c_str(), R_OK) == 0 ? app.HtaPath : app.HomeDir + "/zr.html";
  options.icon = app.HomeDir + "/zoranel.png";
  options.documentAllowed = [&collections](const std::string& key) {
    return zr::HoldsDocument(&collections, key);
  };
  options.agentFeed = [&saved](const std::string& name, const std::string& address,
                               std::string* feed) { return saved.AgentFeed(name, address, feed); };
  if (options.token.empty()) {
    std::fprintf(stderr, zr::Translate("zrserver: cannot create the access token in %s\n").c_str(),
                 store.c_str());
    return 1;
  }

  // The interface language: the user switches it at run time (the language page, the control
  // socket); until the user has chosen one, pages offer the choice (LanguageChosen unset).
  std::mutex language_lock;
  std::string language = app.Language;
  std::string stored;
  bool language_chosen = zr::ProfileFind(app.UserConfigPath, "Server", "Language", &stored) ||
                         !app.user_store().ReadString("Server", "Language", "").empty();
  std::function<bool(const std::string&)> set_language = [&](const std::string& code) {
    bool valid = !code.empty() && code.size() <= 8;
    for (char c : code) valid = valid && std::isalpha(static_cast<unsigned char>(c));
    struct stat st;
    if (!valid || ::stat((app.TemplateRoot + "/" + code).c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || app.WriteSettingsBatch("Server", {{"Language", code}}) == 0) {
      return false;
    }
    std::lock_guard<std::mutex> lock(language_lock);
    language = code;
    language_chosen = true;
    (void)zr::LoadMessages(app.HomeDir, code);
    return true;
  };
  g_set_language = &set_language;
  zr::RegisterServerCommand("#setlanguage", SetLanguageCommand);
  g_config_home = zr::ConfigHome();
  g_server_path = app.HomeDir + "/zrserver";
  zr::RegisterServerCommand("#autostart", AutostartCommand);

  zr::DocEnvironment env;
  env.master = master_data->context();
  env.templateRoot = app.TemplateRoot;
  env.language = app.Language;
  env.currentLanguage = [&] {
    std::lock_guard<std::mutex> lock(language_lock);
    return language;
  };
  env.pageSymbols = [&](GlobalData* gd, const std::string& lang) {
    bool chosen = false;
    {
      std::lock_guard<std::mutex> lock(language_lock);
      chosen = language_chosen;
    }
    zr::DefinePageSymbols(gd, lang, chosen);
  };
  env.queryDir = saved.QueryFolder();
  env.settingUser = app.ReadSettingString("Server", "User", "");
  env.mainSession = session;

  int rc = 0;
  {
    zr::HttpService service(env, options);
    if (service.Bind() != 0) {
      std::fprintf(stderr, zr::Translate("zrserver: cannot listen on 127.0.0.1:%d\n").c_str(),
                   options.port);
      rc = 1;
    } else {
      // Tests and the tools wait for this file; it needs no flush to disk.
      (void)zr::WriteFileAtomic(store + "/ZRServer.port", std::to_string(service.port()) + "\n",
                                zr::kKeepMode, zr::Durability::kNoSync);
      std::thread watcher([&service, &stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.Stop();
      });
      collections.StartMonitor();
      std::string address =
          "http://127.0.0.1:" + std::to_string(service.port()) + "/?token=" + options.token;
      // An agent's desktop notification opens the agent's page.
      saved.EnableNotifications([&app, address](const std::string& agent) {
        OpenUserInterface(app, address + "&next=agent.hts&name=" + zr::UrlEncode(agent));
      });
      control.Start([&](std::string_view command) -> std::string {
        if (command == "OPEN") {
          zr::LogLine("control: OPEN");
          OpenUserInterface(app, address);
          return "OK";
        }
        if (command == "ADDRESS") return address;  // the control folder is the user's own
        if (command == "EXIT") {
          zr::LogLine("control: EXIT");
          service.Stop();
          return "OK";
        }
        if (command == "STATUS") {
          std::string job;
          {
            std::lock_guard<std::mutex> lock(collections.tables_lock_);
            job = collections.JobCollectionName;
          }
          return "RUNNING pid=" + std::to_string(::getpid()) +
                 " port=" + std::to_string(service.port()) +
                 " collections=" + std::to_string(collections.CollectionCount()) +
                 " updating=" + (job.empty() ? std::string("-") : job);
        }
        if (command.substr(0, 9) == "LANGUAGE " && set_language(std::string(command.substr(9)))) {
          zr::LogLine("control: LANGUAGE " + std::string(command.substr(9)));
          return "OK";
        }
        zr::LogLine("control: refused a malformed command of " + std::to_string(command.size()) +
                    " bytes");
        return "ERROR";
      });
      zr::LogLine("serving on port " + std::to_string(service.port()) + ", open-file limit " +
                  std::to_string(open_files));
      zr::NotifyReady();
      // The notification-area icon, in a graphical session: a program of its own that talks
      // to this server through the control socket and ends when the server is gone.
      std::string tray = app.HomeDir + "/zrtray";
      if ((!zr::EnvValue("DISPLAY").empty() || !zr::EnvValue("WAYLAND_DISPLAY").empty()) &&
          ::access(tray.c_str(), X_OK) == 0 &&
          zr::StartProgram({tray, "--home", app.HomeDir}) != 0) {
        zr::LogLine("the notification icon could not be started");
      }
      if (!embedding) {
        std::printf(zr::Translate("Zoranel Desktop is running at %s\n").c_str(), address.c_str());
        std::fflush(stdout);
        if (request == "open" || !zr::EnvValue("DISPLAY").empty() ||
            !zr::EnvValue("WAYLAND_DISPLAY").empty()) {
          OpenUserInterface(app, address);
        }
      }
      service.Serve();
      control.Stop();
      zr::LogLine("stopping");
      // Serve returns after Stop; make sure the watcher is not left waiting.
      pthread_kill(watcher.native_handle(), SIGTERM);
      watcher.join();
      std::remove((store + "/ZRServer.port").c_str());
    }
  }
  // The exit order: the schedule stops (a running update sees its interrupt), then every
  // collection closes and the engine session goes.
  zr::CZRServerDoc::WaitForWorkers();
  saved.Stop();
  collections.Shutdown();
  zr::LogLine("stopped");
  return rc;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
