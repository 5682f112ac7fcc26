// SPDX-License-Identifier: GPL-3.0-or-later
// zrtray's plain part: what the notification-area icon shows and what its menu sends, without
// GTK, so that a unit test covers it. zrtray.cc is the thin GTK and AppIndicator part around it.
//
// zrtray asks the server "STATUS" over the control socket (zrapp/control.h) every two seconds and
// feeds each outcome to a StatusTracker, which tells the icon and tooltip to show and when the
// server is gone. The Language submenu lists the languages of Server/LanguageList
// (zrplatform/languages.h).
//
// Nothing here keeps global state; a StatusTracker belongs to one thread (zrtray's main thread).
#ifndef ZR_TOOLS_ZRTRAY_TRAY_STATE_H_
#define ZR_TOOLS_ZRTRAY_TRAY_STATE_H_

#include <optional>
#include <string>
#include <string_view>

namespace zr::tray {

// The name the icon and its menu go by, and the tooltip while the server is idle.
inline constexpr std::string_view kTrayTitle = "Zoranel Desktop";

// The server's answer to STATUS:
//   RUNNING pid=N port=P collections=C updating=<name or ->
struct ServerStatus {
  long pid = 0;
  int port = 0;
  int collections = 0;
  std::string updating;  // the collection being updated, empty when none ("-")
};

// Parses one STATUS answer (a trailing CR or blanks are ignored). "updating=" is the last field
// and takes the rest of the line; pid, port and collections come before it in any order, each a
// decimal number, and other fields there are skipped. Returns false, leaving *status as it was,
// for any other answer: "ERROR", a missing, repeated or malformed field, an empty name.
bool ParseStatusReply(std::string_view reply, ServerStatus* status);

// The three icons, numbered like their files.
enum class TrayIcon { kIdle = 0, kUpdating = 1, kError = 2 };

// The icon's file in the program folder, "zrsrv0.png" for kIdle, then 1 and 2; and its name
// without the extension, as an icon theme path lookup wants it.
std::string IconFileName(TrayIcon icon);
std::string IconName(TrayIcon icon);
// The desktop theme's icon shown instead when the file is missing.
std::string_view FallbackIconName(TrayIcon icon);

// What the icon shows.
struct TrayView {
  TrayIcon icon = TrayIcon::kIdle;
  std::string tooltip;
  bool operator==(const TrayView&) const = default;
};

// The view of a running server: kIdle with "Zoranel Desktop", or kUpdating with
// "Zoranel Desktop — updating <name>".
TrayView ViewOf(const ServerStatus& status);

// Follows the STATUS polls. A poll without an answer shows kError; after kMissesToGiveUp such
// polls in a row the server counts as gone. An answer that is not a STATUS line (an older or
// confused server) shows kError too, but the server is there, so it does not count as a miss.
class StatusTracker {
 public:
  static constexpr int kMissesToGiveUp = 3;

  // Takes the answer of one poll, or nullopt when none came. Returns the view to show.
  TrayView OnPoll(std::optional<std::string_view> reply);
  // True once kMissesToGiveUp polls in a row had no answer; zrtray then ends.
  bool ServerGone() const { return misses_ >= kMissesToGiveUp; }

 private:
  int misses_ = 0;
};

// The control command that stores |code| as the server's language: "LANGUAGE <code>".
std::string LanguageCommand(std::string_view code);

}  // namespace zr::tray

#endif  // ZR_TOOLS_ZRTRAY_TRAY_STATE_H_
