// SPDX-License-Identifier: GPL-3.0-or-later
// zrtray: the icon of zrserver in the desktop's notification area (GTK 3, Ayatana AppIndicator).
//
//   zrtray [--home DIR]
//
// The server starts it from the program folder, with the same XDG environment as its own
// (XDG_CONFIG_HOME and XDG_RUNTIME_DIR choose the control socket, zrapp/control.h), and leaves it
// running: zrtray ends by itself when the server is gone. --home DIR reads the settings and the
// icons from DIR instead of the folder of the program file, like zrserver --home.
//
// The menu: Open (the server opens the user interface; also the icon's secondary activation),
// Language (the languages of Server/LanguageList, when it offers any; a choice sends
// "LANGUAGE <code>", the current Server/Language is marked),
// Exit (the server ends in order, then zrtray). Every two seconds
// zrtray asks "STATUS" and shows zrsrv0.png (idle), zrsrv1.png (updating a collection) or
// zrsrv2.png (no answer) from the program folder, or a theme icon when the file is missing; after
// three polls in a row without an answer it ends. AppIndicator has no tooltip of its own, so the
// text ("Zoranel Desktop — updating Mail") goes to the indicator's title and the icon's
// description, which hosts show on hover. Commands go to the server on worker threads, so a busy
// server never holds up the menu; everything else runs on the main thread.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY) or without a status-notifier host (no
// owner of org.kde.StatusNotifierWatcher on the session bus) there is nowhere to show the icon:
// zrtray says so and exits with 0. One zrtray runs per control socket: it holds "zrtray.lock" in
// the control folder, and a second one exits with 0.
//
// Logic without GTK lives in tray_state.h.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tray_state.h"
#include "zrapp/app.h"
#include "zrapp/control.h"
#include "zrplatform/cli.h"
#include "zrplatform/languages.h"
#include "zrplatform/system.h"
#include "zrplatform/userstore.h"

namespace zr {
namespace {

using zr::LanguageChoice;
using zr::tray::TrayIcon;
using zr::tray::TrayView;

constexpr guint kPollSeconds = 2;

struct Tray {
  std::string control_folder;
  AppIndicator* indicator = nullptr;
  std::string icon_names[3];  // by TrayIcon: the file's name, or the theme's fallback
  zr::tray::StatusTracker tracker;
  std::optional<TrayView> shown;
  std::vector<LanguageChoice> languages;
  std::vector<GtkWidget*> language_items;
  bool marking_language = false;  // set while OnLanguage moves the marks
  bool poll_pending = false;
  bool exiting = false;
};

// One control command, sent on a worker thread; |done| runs on the main thread with the outcome.
struct ControlRequest {
  Tray* tray = nullptr;
  std::string command;
  void (*done)(Tray* tray, const ControlRequest& request) = nullptr;
  std::string folder;
  std::string reply;
  bool answered = false;
};

void SendInBackground(Tray* tray, std::string command,
                      void (*done)(Tray* tray, const ControlRequest& request)) {
  auto* request = new ControlRequest;
  request->tray = tray;
  request->command = std::move(command);
  request->done = done;
  request->folder = tray->control_folder;
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GTask* finished = G_TASK(result);
        g_task_propagate_boolean(finished, nullptr);
        auto* done_request = static_cast<ControlRequest*>(g_task_get_task_data(finished));
        done_request->done(done_request->tray, *done_request);
      },
      nullptr);
  g_task_set_task_data(task, request,
                       [](gpointer data) { delete static_cast<ControlRequest*>(data); });
  g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<ControlRequest*>(data);
    work->answered = zr::SendControlCommand(work->folder, work->command, &work->reply) == 0;
    g_task_return_boolean(running, TRUE);
  });
  g_object_unref(task);
}

// Reports a command the server did not take; OK is the only good answer.
void ReportRefusal(Tray*, const ControlRequest& request) {
  if (!request.answered) {
    std::fprintf(stderr, "zrtray: no answer from the server to %s\n", request.command.c_str());
  } else if (request.reply != "OK") {
    std::fprintf(stderr, "zrtray: the server answered %s to %s\n", request.reply.c_str(),
                 request.command.c_str());
  }
}

void Show(Tray* tray, const TrayView& view) {
  if (tray->shown == view) return;
  tray->shown = view;
  const std::string& name = tray->icon_names[static_cast<int>(view.icon)];
  app_indicator_set_icon_full(tray->indicator, name.c_str(), view.tooltip.c_str());
  app_indicator_set_title(tray->indicator, view.tooltip.c_str());
}

void OnStatus(Tray* tray, const ControlRequest& request) {
  tray->poll_pending = false;
  if (tray->exiting) return;
  std::optional<std::string_view> reply;
  if (request.answered) reply = request.reply;
  Show(tray, tray->tracker.OnPoll(reply));
  if (tray->tracker.ServerGone()) {
    std::fprintf(stderr, "zrtray: the server does not answer any more; ending\n");
    tray->exiting = true;
    gtk_main_quit();
  }
}

gboolean Poll(gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->exiting) return G_SOURCE_REMOVE;
  if (!tray->poll_pending) {
    tray->poll_pending = true;
    SendInBackground(tray, "STATUS", OnStatus);
  }
  return G_SOURCE_CONTINUE;
}

void OnOpen(GtkMenuItem*, gpointer data) {
  SendInBackground(static_cast<Tray*>(data), "OPEN", ReportRefusal);
}

void OnExitDone(Tray*, const ControlRequest& request) {
  ReportRefusal(nullptr, request);
  gtk_main_quit();
}

void OnExit(GtkMenuItem*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->exiting) return;
  tray->exiting = true;
  SendInBackground(tray, "EXIT", OnExitDone);
}

// A language item was chosen: mark it alone and tell the server. Setting a mark activates the
// item again (GTK toggles through "activate"), which the flag ignores.
void OnLanguage(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  if (tray->marking_language) return;
  tray->marking_language = true;
  for (size_t i = 0; i < tray->language_items.size(); ++i) {
    bool chosen = tray->language_items[i] == GTK_WIDGET(item);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(tray->language_items[i]), chosen);
    if (chosen) {
      SendInBackground(tray, zr::tray::LanguageCommand(tray->languages[i].code), ReportRefusal);
    }
  }
  tray->marking_language = false;
}

GtkWidget* BuildMenu(Tray* tray, const std::string& current_language) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open");
  g_signal_connect(open, "activate", G_CALLBACK(OnOpen), tray);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);

  // Check items drawn as radio items rather than a radio group: a group always has one item
  // active, and the current language may be none of the list. A list that offers no language
  // shows no choice.
  if (!tray->languages.empty()) {
    GtkWidget* language = gtk_menu_item_new_with_label("Language");
    GtkWidget* languages = gtk_menu_new();
    int current = zr::FindLanguage(tray->languages, current_language);
    for (size_t i = 0; i < tray->languages.size(); ++i) {
      GtkWidget* item = gtk_check_menu_item_new_with_label(tray->languages[i].label.c_str());
      gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), static_cast<int>(i) == current);
      g_signal_connect(item, "activate", G_CALLBACK(OnLanguage), tray);
      gtk_menu_shell_append(GTK_MENU_SHELL(languages), item);
      tray->language_items.push_back(item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(language), languages);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), language);
  }

  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* exit = gtk_menu_item_new_with_label("Exit");
  g_signal_connect(exit, "activate", G_CALLBACK(OnExit), tray);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit);

  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(tray->indicator, open);
  return menu;
}

// Whether a status-notifier host can show the icon: the watcher's name has an owner on the
// session bus. Otherwise *why says what is missing.
bool HasStatusNotifierHost(std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    *why = std::string("no session bus (") + error->message + ")";
    g_error_free(error);
    return false;
  }
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (result == nullptr) {
    *why = std::string("the session bus does not answer (") + error->message + ")";
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(result, "(b)", &owned);
  g_variant_unref(result);
  if (!owned) *why = "no status-notifier host on the session bus";
  return owned;
}

// Takes the lock that makes this the only zrtray of |control_folder|. Returns 0 (the descriptor
// stays open for the program's life), 1 when another zrtray holds it, -1 with *error.
int LockSingleInstance(const std::string& control_folder, std::string* error) {
  if (zr::PrepareControlFolder(control_folder, error) != 0) return -1;
  std::string path = control_folder + "/zrtray.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int lock_errno = errno;
    ::close(fd);
    if (lock_errno == EWOULDBLOCK) return 1;
    *error = "cannot lock " + path + ": " + std::strerror(lock_errno);
    return -1;
  }
  return 0;
}

constexpr char kUsage[] = "usage: zrtray [--home DIR]\n       zrtray --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Main(int argc, char** argv) {
  std::string home;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (int rc = zr::AnswerHelpOrVersion(argv[i], "zrtray", kUsage); rc >= 0) {
      return rc;
    } else {
      return Usage();
    }
  }

  if (zr::EnvValue("DISPLAY").empty() && zr::EnvValue("WAYLAND_DISPLAY").empty()) {
    std::fprintf(stderr, "zrtray: no display, so no icon to show\n");
    return 0;
  }
  std::string why;
  if (!HasStatusNotifierHost(&why)) {
    std::fprintf(stderr, "zrtray: %s, so no icon to show\n", why.c_str());
    return 0;
  }

  Tray tray;
  tray.control_folder = zr::ControlFolder(zr::ConfigHome());
  std::string error;
  int locked = LockSingleInstance(tray.control_folder, &error);
  if (locked < 0) {
    std::fprintf(stderr, "zrtray: %s\n", error.c_str());
    return 1;
  }
  if (locked == 1) {
    std::fprintf(stderr, "zrtray: another zrtray shows the icon already\n");
    return 0;
  }

  CZRServerApp app;
  if (!home.empty()) {
    app.SetHomeDir(zr::ResolvePath(home));
  } else if (app.InitHomeDir() != 0) {
    std::fprintf(stderr, "zrtray: cannot find the program folder\n");
    return 1;
  }
  app.LoadStartupKeys();
  tray.languages = zr::ParseLanguageList(app.ReadSettingString("Server", "LanguageList", ""));

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "zrtray: cannot open the display, so no icon to show\n");
    return 0;
  }

  // The icon files are looked for once, at start; a missing one is replaced by a theme icon.
  bool have_files = false;
  for (TrayIcon icon : {TrayIcon::kIdle, TrayIcon::kUpdating, TrayIcon::kError}) {
    std::string file = app.HomeDir + "/" + zr::tray::IconFileName(icon);
    bool present = ::access(file.c_str(), R_OK) == 0;
    have_files = have_files || present;
    tray.icon_names[static_cast<int>(icon)] =
        present ? zr::tray::IconName(icon) : std::string(zr::tray::FallbackIconName(icon));
  }
  tray.indicator = app_indicator_new("zoranel-desktop", tray.icon_names[0].c_str(),
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (have_files) app_indicator_set_icon_theme_path(tray.indicator, app.HomeDir.c_str());
  Show(&tray, zr::tray::ViewOf({}));
  BuildMenu(&tray, app.Language);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);

  g_unix_signal_add(
      SIGTERM,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_unix_signal_add(
      SIGINT,
      [](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  Poll(&tray);
  g_timeout_add_seconds(kPollSeconds, Poll, &tray);
  gtk_main();
  g_object_unref(tray.indicator);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
