// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications over GDBus (org.freedesktop.Notifications).
#include "zrsaved/notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace zr {
namespace {

// Shows one desktop notification per agent on the session bus and reports clicks on it. The
// constructor connects, subscribes to two signals and starts a thread whose GLib loop runs the
// handlers, while Notify makes a blocking call on its caller's thread. Both sides meet in two maps
// guarded by one mutex: Notify records the id the service returned, OnAction turns an id back into
// an agent, and OnClosed forgets it. Without a bus connection no loop or thread exists, and Notify
// just returns false.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// Bounds how long Notify can block its caller when the notification service does not answer.
constexpr int kCallTimeoutMs = 3000;

// The session bus address, or "" when the session has none. The well-known per-user socket is
// taken too, so that a service manager's start (which may not pass the variable) finds it.
std::string SessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  // With XDG_RUNTIME_DIR=/run/user/1000 the result is unix:path=/run/user/1000/bus. The check is
  // for existence alone; a socket nobody listens on still gives an address, and the constructor's
  // connect then fails.
  std::string socket = std::string(runtime) + "/bus";
  if (::access(socket.c_str(), F_OK) != 0) return {};
  return "unix:path=" + socket;
}

}  // namespace

// The signal subscriptions and the thread hold this object's raw address, so it must stay in place
// until ~DesktopNotifier has joined the thread. That destructor also releases the GLib pointers,
// as Impl does not.
struct DesktopNotifier::Impl {
  // Runs on the loop thread, so a slow callback delays later signals. It must not destroy the
  // notifier, whose destructor joins that very thread.
  std::function<void(const std::string&)> open_agent;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::thread thread;

  std::mutex lock;
  std::map<uint32_t, std::string> shown;    // notification id -> agent
  std::map<std::string, uint32_t> last_id;  // agent -> its latest notification

  static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from parameters: it is not freed here and must not outlive them.
    g_variant_get(parameters, "(u&s)", &id, &action);
    std::string agent;
    {
      // The agent is copied out so that the mutex is released before open_agent runs; a callback
      // that called Notify would otherwise deadlock.
      std::lock_guard<std::mutex> guard(self->lock);
      auto it = self->shown.find(id);
      if (it == self->shown.end()) return;
      agent = it->second;
    }
    if (action != nullptr && g_strcmp0(action, "default") == 0 && self->open_agent) {
      self->open_agent(agent);
    }
  }

  static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    std::lock_guard<std::mutex> guard(self->lock);
    auto it = self->shown.find(id);
    if (it == self->shown.end()) return;
    auto last = self->last_id.find(it->second);
    // Only the latest id is forgotten. If an agent had ids 5 and then 8, closing 5 must leave 8 in
    // last_id, so that the next Notify replaces 8.
    if (last != self->last_id.end() && last->second == id) self->last_id.erase(last);
    self->shown.erase(it);
  }

  guint closed_subscription = 0;
};

DesktopNotifier::DesktopNotifier(std::function<void(const std::string& agent)> open_agent)
    : impl_(std::make_unique<Impl>()) {
  impl_->open_agent = std::move(open_agent);
  std::string address = SessionBusAddress();
  if (address.empty()) return;
  GError* error = nullptr;
  impl_->bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl_->bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  // Otherwise GIO would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(impl_->bus, FALSE);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // Signal handlers run in the thread-default context of the subscriber: subscribe there.
  g_main_context_push_thread_default(impl_->context);
  impl_->subscription = g_dbus_connection_signal_subscribe(
      impl_->bus, kService, kInterface, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &Impl::OnAction, impl_.get(), nullptr);
  impl_->closed_subscription = g_dbus_connection_signal_subscribe(
      impl_->bus, kService, kInterface, "NotificationClosed", kPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnClosed, impl_.get(), nullptr);
  g_main_context_pop_thread_default(impl_->context);
  Impl* impl = impl_.get();
  // Started last, once the loop and both subscriptions are in place.
  impl_->thread = std::thread([impl] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

// The order matters: stop and join the thread so that no handler still uses Impl, then unsubscribe
// and close, and free the context last.
DesktopNotifier::~DesktopNotifier() {
  if (impl_->bus == nullptr) return;
  // Quit from inside the loop: a quit before the thread has started running it would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->closed_subscription);
  g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
  g_object_unref(impl_->bus);
  // Pending idle callbacks of the unsubscriptions run in the context before it goes.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Tells whether the constructor connected. It does not show that a notification service is
// running, and it stays true if the bus closes later.
bool DesktopNotifier::available() const { return impl_->bus != nullptr; }

// The mutex is held before and after the D-Bus call but not across it, so the handlers are not
// held up while the service answers.
bool DesktopNotifier::Notify(const std::string& agent, int count) {
  if (impl_->bus == nullptr || count <= 0) return false;
  // 0 asks for a new notification; the id of one still shown makes the service update that one
  // instead.
  uint32_t replaces = 0;
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    auto it = impl_->last_id.find(agent);
    if (it != impl_->last_id.end()) replaces = it->second;
  }
  std::string summary = "Agent " + agent;
  std::string body = count == 1 ? std::string("1 new document matches it")
                                : std::to_string(count) + " new documents match it";
  // Notification servers may read mark-up in the body: the agent's name stays out of it.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go in pairs of key and label; "default" is the key OnAction looks for.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Show");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zoranel"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("transfer.complete"));
  GError* error = nullptr;
  // The call consumes the floating parameters and both builders, so only the reply or the error is
  // left to free. The -1 leaves the expiry time to the service.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, kService, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", "Zoranel Desktop", replaces, "system-search",
                    summary.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->shown[id] = agent;
  impl_->last_id[agent] = id;
  return true;
}

}  // namespace zr
