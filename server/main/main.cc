// SPDX-License-Identifier: GPL-3.0-or-later
// zrserver: the resident search server.
//
// Start-up: program folder (HomeDir) as the current directory, the settings and the master
// template context, the main engine session, then the page service on the loopback interface
// until SIGTERM or SIGINT.
//
//   zrserver [--embedding | --automation] [--home DIR]
//   zrserver --open | --exit | --status | --new-token | --version
//
// One server runs per user (per settings folder): a second start hands over to the running one
// through the control socket (zrapp/control.h), which opens the user interface, prints its
// address as the first start did, and ends.
// --embedding (or --automation) is the start by a client such as zrclient: the user interface is
// not opened (and a second such start just ends). Otherwise the server prints the address of the
// user interface (with the access token when that is a terminal, the user's own: the way in
// without a desktop) and opens it with the desktop's program, handing that a one-time code instead
// of the token (a command line is readable by every user). --home DIR uses DIR as the program
// folder instead of the folder of the program file. --open asks the running server to open the user
// interface (starting one when none runs), --exit ends it in order, --status prints its state.
// --new-token gives the server a new access token (the running one switches to it at once,
// which ends every browser session and every address given out with the old one).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "zrpages/server_commands.h"
#include "zrplatform/cli.h"
#include "zrplatform/fileio.h"
#include "zrplatform/languages.h"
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

constexpr char kUsage[] =
    "usage: zrserver [--embedding | --automation] [--home DIR]\n"
    "       zrserver --open | --exit | --status | --new-token | --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// #setlanguage(code): the language page's choice. It changes state: a browser's page runs it
// only as a POST from the server's own pages (the server commands refuse it otherwise).
std::function<bool(const std::string&)>* g_set_language = nullptr;

int32_t SetLanguageCommand(GlobalData*, const VarChar& line) {
  std::vector<std::string> args = zr::ServerCommandArgs(line);
  if (g_set_language == nullptr || args.empty()) return 1;
  return (*g_set_language)(args[0]) ? 0 : 1;
}

// #languagelist: the table LANGUAGES (Lang.Code, Lang.Name) of the languages Server/LanguageList
// offers, and the symbol LanguageCount, for the pages' language choice; a list that offers none
// gives no rows, and the pages then show no choice.
std::vector<zr::LanguageChoice> g_languages;

int32_t LanguageListCommand(GlobalData* gd, const VarChar&) {
  zr::tmpl::RepeatTable* t = zr::tmpl::TabRepeatGetEmpty(gd, "LANGUAGES");
  t->literal = true;  // the labels are the user's text
  t->columns = {"Lang.Code", "Lang.Name"};
  for (const zr::LanguageChoice& c : g_languages) {
    t->rows.push_back({std::nullopt, c.code, c.label});
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  if (t->rowCount > 0) zr::tmpl::TabRepeatSetSymbols(gd, *t, 0);
  TabSymbAdd(gd, "LanguageCount", std::to_string(g_languages.size()), 0);
  return 0;
}

// #autostart(status | on | off): whether the server starts at login (AutostartEnabled), and the
// settings page's switch, which a browser's page turns only as a POST from the server's own
// pages.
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
  if (what != "on" && what != "off") return 1;
  std::string why;
  if (!zr::MayChangeState(gd, &why)) {
    zr::ReportCommandError(gd, line, why, "refused");
    return 1;
  }
  return zr::SetAutostart(g_config_home, g_server_path, what == "on") == 0 ? 0 : 1;
}

// #newtoken: the settings page's "new access token": renews the token (every other session ends)
// and sets OpenCode to a one-time code that gives the asking browser its new cookie. It changes
// state: the command table lets a browser's page run it only as a POST from the server's pages.
// Set once the service runs; a page may ask before (an indexer template on the monitoring thread).
std::atomic<std::function<std::string()>*> g_new_token = nullptr;

int32_t NewTokenCommand(GlobalData* gd, const VarChar&) {
  std::function<std::string()>* new_token = g_new_token.load();
  if (new_token == nullptr) return 1;
  std::string code = (*new_token)();
  if (code.empty()) return 1;
  TabSymbAdd(gd, "OpenCode", code, 0);
  return 0;
}

// --new-token: the running server renews its token; without one, the token file is rewritten
// here. The control lock decides which: a server that starts meanwhile waits for it.
int NewTokenRequest(zr::ControlServer& control, int bound, const std::string& control_folder) {
  if (bound == 1) {
    std::string reply;
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (zr::SendControlCommand(control_folder, "NEWTOKEN", &reply) == 0) {
        if (reply != "OK") break;
        std::fputs(zr::Translate("A new access token is in use.\n").c_str(), stdout);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fputs(zr::Translate("zrserver: the running server did not renew its token\n").c_str(),
               stderr);
    return 1;
  }
  std::string store = zr::UserStoreFolder();
  int rc = zr::MakeFolders(store, 0700) == 0 && !zr::RenewToken(store + "/ZRServer.token").empty()
               ? 0
               : 1;
  control.Stop();
  if (rc != 0) {
    std::fprintf(stderr, zr::Translate("zrserver: cannot create the access token in %s\n").c_str(),
                 store.c_str());
    return 1;
  }
  std::fputs(zr::Translate("A new access token is in use.\n").c_str(), stdout);
  return 0;
}

// The address to print for |tokened| (the user interface's address with the token): that in a
// terminal, the user's own; without the token when standard output goes elsewhere (a start from
// the desktop's menu writes it into a log), where its page tells how to get in.
std::string PrintableAddress(const std::string& tokened) {
  if (::isatty(STDOUT_FILENO) == 1) return tokened;
  return tokened.substr(0, tokened.find("/?")) + "/";
}

// Opens the user interface in Server/Browser when set, else with the desktop's program.
void OpenUserInterface(const CZRServerApp& app, const std::string& address) {
  std::string browser = app.ReadSettingString("Server", "Browser", "");
  int rc = browser.empty() ? zr::DesktopLauncher().Open(address)
                           : zr::DesktopLauncher(browser).Open(address);
  if (rc != 0) zr::LogLine("the user interface could not be opened");
}

int Main(int argc, char** argv) {
  // Everything the server writes (and Xapian writes for it) is the user's alone.
  zr::UsePrivateFileModes();
  bool embedding = false;
  std::string home, request;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--embedding" || arg == "--automation" || arg == "-Embedding" ||
        arg == "/Embedding" || arg == "/Automation") {
      embedding = true;
    } else if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--open" || arg == "--exit" || arg == "--status" || arg == "--new-token") {
      request = arg.substr(2);
    } else if (int rc = zr::AnswerHelpOrVersion(argv[i], "zrserver", kUsage); rc >= 0) {
      return rc;
    } else {
      return Usage();
    }
  }

  zr::OpenLog();
  // The program folder, the settings and the server's texts come first: a second start, which
  // only hands over, speaks the user's language too.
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
  app.LoadStartupKeys();
  // The server's own texts in the user's language (built-in English without a catalogue).
  (void)zr::LoadMessages(app.HomeDir, app.Language);

  // One server per user: the control socket finds the running one.
  std::string control_folder = zr::ControlFolder(zr::ConfigHome());
  std::string control_error;
  if (request == "exit" || request == "status") {
    if (zr::CheckControlFolder(control_folder, &control_error) < 0) {
      std::fprintf(stderr, "zrserver: %s\n", control_error.c_str());
      return 1;
    }
    std::string reply;
    std::string command = request == "exit" ? "EXIT" : "STATUS";
    if (zr::SendControlCommand(control_folder, command, &reply) != 0) {
      std::fprintf(stderr, "zrserver: no server is running\n");
      return 1;
    }
    std::printf("%s\n", reply.c_str());
    return 0;
  }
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
  if (request == "new-token") return NewTokenRequest(control, bound, control_folder);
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
          std::printf(zr::Translate("Zoranel Desktop is running at %s\n").c_str(),
                      PrintableAddress(address).c_str());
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

  // A damaged settings file is put right (or kept aside) before the server reads more of it; a
  // good copy put back brings the user's own start-up keys and language back too.
  std::optional<zr::SettingsDamage> settings_damage =
      zr::Collections::RepairSettingsFile(app.UserConfigPath);
  if (settings_damage && settings_damage->restored) {
    app.LoadStartupKeys();
    (void)zr::LoadMessages(app.HomeDir, app.Language);
  }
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
  collections.TightenPrivateFiles();
  collections.SetSettingsRepair(std::move(settings_damage));
  collections.SetMasterContext(master_data->context());
  zr::InstallServerCommands(master_data->context(), &collections);
  zr::InstallSearch(master_data->context(), &collections);
  collections.StartCollections();
  VdkSession session = collections.Session();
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
  options.agentFeedKeyValid = [&saved](const std::string& name, const std::string& key) {
    return saved.FeedKeyValid(name, key);
  };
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
  g_languages = zr::ParseLanguageList(app.LanguageList);
  g_config_home = zr::ConfigHome();
  g_server_path = app.HomeDir + "/zrserver";
  // #autostart decides by its argument itself whether it changes state; #newtoken answers 1
  // until the service can renew the token.
  // Name, function, returns a value, changes state, syntax-error result.
  zr::RegisterServerCommands({
      {"#setlanguage", SetLanguageCommand, true, true, {}},
      {"#languagelist", LanguageListCommand, false, false, {}},
      {"#autostart", AutostartCommand, true, false, {}},
      {"#newtoken", NewTokenCommand, true, true, {}},
  });
  // Every component has registered its commands: a template that uses one no component
  // provides would only write its line into the page.
  for (const zr::UnregisteredCommand& u : zr::UnregisteredTemplateCommands(app.TemplateRoot)) {
    zr::LogLine("the template " + u.template_file + " uses the server command " + u.command +
                ", which no component provides");
  }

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

  // What outlives the service for the threads that may still call it as it ends: the
  // notifications' opener (until saved.Stop) and the settings page's token renewal (until the
  // service has waited for its page workers).
  struct CodeSource {
    std::mutex lock;
    zr::HttpService* service = nullptr;
  };
  auto code_source = std::make_shared<CodeSource>();
  std::function<std::string()> new_token;
  std::mutex token_lock;  // options.token and the token file, renewed while the server runs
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
      const std::string base = "http://127.0.0.1:" + std::to_string(service.port());
      auto tokened_address = [&] {
        std::lock_guard<std::mutex> lock(token_lock);
        return base + "/?token=" + options.token;
      };
      // The browser is started with a one-time code: its command line is readable by every user
      // and it keeps the address while it runs, so the token is never there.
      {
        std::lock_guard<std::mutex> lock(code_source->lock);
        code_source->service = &service;
      }
      auto open_with_code = [&app, code_source, base](const std::string& rest) {
        std::string code;
        {
          std::lock_guard<std::mutex> lock(code_source->lock);
          if (code_source->service != nullptr) code = code_source->service->IssueOpenCode();
        }
        if (code.empty()) return zr::LogLine("the user interface could not be opened: no code");
        OpenUserInterface(app, base + "/?code=" + code + rest);
      };
      new_token = [&] {
        // One renewal at a time, so that the file and the service hold the same token.
        std::lock_guard<std::mutex> lock(token_lock);
        std::string token = zr::RenewToken(store + "/ZRServer.token");
        if (token.empty()) {
          zr::LogLine("the access token could not be renewed");
          return std::string();
        }
        options.token = token;
        service.SetToken(token);
        zr::LogLine("the access token was renewed");
        return service.IssueOpenCode();
      };
      g_new_token = &new_token;
      // An agent's desktop notification opens the agent's page.
      saved.EnableNotifications([open_with_code](const std::string& agent) {
        open_with_code("&next=agent.hts&name=" + zr::UrlEncode(agent));
      });
      control.Start([&](std::string_view command) -> std::string {
        if (command == "OPEN") {
          zr::LogLine("control: OPEN");
          open_with_code("");
          return "OK";
        }
        // The address a second start prints in the user's terminal; the control folder is the
        // user's own.
        if (command == "ADDRESS") return tokened_address();
        if (command == "NEWTOKEN") {
          zr::LogLine("control: NEWTOKEN");
          return new_token().empty() ? "ERROR" : "OK";
        }
        if (command == "EXIT") {
          zr::LogLine("control: EXIT");
          service.Stop();
          return "OK";
        }
        if (command == "STATUS") {
          std::string job = collections.JobName();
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
        std::printf(zr::Translate("Zoranel Desktop is running at %s\n").c_str(),
                    PrintableAddress(tokened_address()).c_str());
        std::fflush(stdout);
        bool display = !zr::EnvValue("DISPLAY").empty() || !zr::EnvValue("WAYLAND_DISPLAY").empty();
        if (zr::OpensUserInterfaceAtStart(embedding, request == "open",
                                          !app.ReadSettingString("Server", "Browser", "").empty(),
                                          display)) {
          open_with_code("");
        }
      }
      service.Serve();
      control.Stop();
      {
        std::lock_guard<std::mutex> lock(code_source->lock);
        code_source->service = nullptr;
      }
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
