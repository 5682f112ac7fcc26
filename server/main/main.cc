// zrserver: the resident search server.
//
// Start-up: program folder (HomeDir) as the current directory, the settings and the master
// template context, the main engine session, then the page service on the loopback interface
// until SIGTERM or SIGINT.
//
//   zrserver [--embedding | --automation] [--home DIR]
//
// --embedding (or --automation) is the start by a client such as zrclient: the user interface is
// not opened. Otherwise the server prints the address of the user interface (with the access
// token) and opens it with the desktop's program. --home DIR uses DIR as the program folder
// instead of the folder of the program file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zrapp/app.h"
#include "zrcollections/collections.h"
#include "zrpages/http_service.h"
#include "zrpages/master_data.h"
#include "zrplatform/fileio.h"
#include "zrplatform/launcher.h"
#include "zrplatform/system.h"
#include "zrplatform/userstore.h"
#include "zrsearch/search.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zrserver [--embedding | --automation] [--home DIR]\n");
  return 2;
}

// Creates the folder and its parents with mode 0700 (the per-user store holds the token).
bool MakePrivateFolder(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool WriteSmallFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool embedding = false;
  std::string home;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--embedding" || arg == "--automation" || arg == "-Embedding" ||
        arg == "/Embedding" || arg == "/Automation") {
      embedding = true;
    } else if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else {
      return Usage();
    }
  }

  // SIGTERM and SIGINT end the server; a watcher thread takes them synchronously.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CZRServerApp app;
  if (!home.empty()) {
    app.SetHomeDir(zr::ResolvePath(home));
  } else if (app.InitHomeDir() != 0) {
    std::fprintf(stderr, "zrserver: cannot find the program folder\n");
    return 1;
  }
  if (zr::ChangeDirectory(app.HomeDir) != 0) {
    std::fprintf(stderr, "zrserver: cannot enter the program folder %s\n", app.HomeDir.c_str());
    return 1;
  }
  app.LoadStartupKeys();
  auto master = std::make_unique<zr::TemplateMasterData>();
  zr::TemplateMasterData* master_data = master.get();
  app.MasterData = std::move(master);
  if (app.LoadSettings() != 0 || master_data->context() == nullptr) {
    std::fprintf(stderr, "zrserver: Memory Allocation Error\n");
    return 1;
  }

  // The engine session and the registered collections; server commands reach them from every
  // page and from the schedule's indexer templates.
  // Documents open with the desktop's program, or with Server/DocumentOpener when it names one.
  std::string opener = app.ReadSettingString("Server", "DocumentOpener", "");
  if (!opener.empty()) zr::SetLauncher(std::make_shared<zr::DesktopLauncher>(opener));

  zr::MessageList messages(app.LogEvents);
  zr::Collections collections(app, messages);
  collections.SetMasterContext(master_data->context());
  zr::InstallServerCommands(master_data->context(), &collections);
  zr::InstallSearch(master_data->context(), &collections);
  collections.StartCollections();
  VdkSession session = collections.EngineSession;

  std::string store = app.user_store().Folder();
  if (!MakePrivateFolder(store)) {
    std::fprintf(stderr, "zrserver: cannot create %s\n", store.c_str());
    return 1;
  }
  zr::HttpServiceOptions options;
  options.port = app.ReadSettingInt("Server", "HttpPort", 8431);
  options.token = zr::LoadOrCreateToken(store + "/ZRServer.token");
  // The user interface is HTML/HTA; the shipped application is zr.html beside the program.
  options.htmlApp =
      ::access(app.HtaPath.c_str(), R_OK) == 0 ? app.HtaPath : app.HomeDir + "/zr.html";
  options.documentAllowed = [&collections](const std::string& key) {
    return zr::HoldsDocument(&collections, key);
  };
  if (options.token.empty()) {
    std::fprintf(stderr, "zrserver: cannot create the access token in %s\n", store.c_str());
    return 1;
  }

  zr::DocEnvironment env;
  env.master = master_data->context();
  env.templateRoot = app.TemplateRoot;
  env.language = app.Language;
  std::string query_dir =
      zr::ResolvePath(app.ReadSettingString("Server", "QueryDir", "..\\queries"), app.HomeDir);
  env.queryDir = query_dir.back() == '/' ? query_dir : query_dir + "/";
  env.settingUser = app.ReadSettingString("Server", "User", "");
  env.mainSession = session;

  int rc = 0;
  {
    zr::HttpService service(env, options);
    if (service.Bind() != 0) {
      std::fprintf(stderr, "zrserver: cannot listen on 127.0.0.1:%d\n", options.port);
      rc = 1;
    } else {
      WriteSmallFile(store + "/ZRServer.port", std::to_string(service.port()) + "\n");
      std::thread watcher([&service, &stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        service.Stop();
      });
      collections.StartMonitor();
      if (!embedding) {
        std::string address =
            "http://127.0.0.1:" + std::to_string(service.port()) + "/?token=" + options.token;
        std::printf("Zoranel Desktop is running at %s\n", address.c_str());
        std::fflush(stdout);
        if (!zr::EnvValue("DISPLAY").empty() || !zr::EnvValue("WAYLAND_DISPLAY").empty()) {
          // The user interface opens in Server/Browser when set, else with the desktop's program.
          std::string browser = app.ReadSettingString("Server", "Browser", "");
          if (browser.empty()) {
            zr::DesktopLauncher().Open(address);
          } else {
            zr::DesktopLauncher(browser).Open(address);
          }
        }
      }
      service.Serve();
      // Serve returns after Stop; make sure the watcher is not left waiting.
      pthread_kill(watcher.native_handle(), SIGTERM);
      watcher.join();
      std::remove((store + "/ZRServer.port").c_str());
    }
  }
  // The exit order: the schedule stops (a running update sees its interrupt), then every
  // collection closes and the engine session goes.
  zr::CZRServerDoc::WaitForWorkers();
  collections.Shutdown();
  return rc;
}
