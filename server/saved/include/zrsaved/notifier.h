// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications of agents: when an agent records new documents, the user's desktop shows
// "Agent NAME: N new documents" through the freedesktop Notifications service on the session
// bus (org.freedesktop.Notifications, over GDBus). The notification's default action ("Show")
// opens the agent's page. Nothing happens without a session bus (DBUS_SESSION_BUS_ADDRESS unset
// and no $XDG_RUNTIME_DIR/bus) or without a notification service on it.
//
// Ownership: the notifier owns its bus connection and one thread that runs the connection's
// signals (the action answers); both end in its destructor.
// Threads: Notify may be called from any thread (the agent thread calls it); the open call-back
// runs on the notifier's thread.
#ifndef ZRSAVED_NOTIFIER_H_
#define ZRSAVED_NOTIFIER_H_

#include <functional>
#include <memory>
#include <string>

namespace zr {

class DesktopNotifier {
 public:
  // |open_agent| opens the page of the named agent (the notification's action).
  explicit DesktopNotifier(std::function<void(const std::string& agent)> open_agent);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Whether a session bus was found and connected.
  bool available() const;
  // Shows (or replaces the agent's earlier) notification of |count| new documents for |agent|.
  // Returns false when nothing could be shown (no bus, no service, the call failed).
  bool Notify(const std::string& agent, int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zr

#endif  // ZRSAVED_NOTIFIER_H_
