// SPDX-License-Identifier: GPL-3.0-or-later
// zrsearchprovider: puts the documents of the running zrserver into the desktop's search menu, as
// a GNOME Shell search provider (D-Bus interface org.gnome.Shell.SearchProvider2).
//
//   zrsearchprovider [--home DIR]
//
// The session bus starts it on demand (desktop/org.zoranel.Desktop.SearchProvider.service.in);
// it owns the name org.zoranel.Desktop.SearchProvider, serves the object
// /org/zoranel/Desktop/SearchProvider and ends after a minute without calls. DIR is the program
// folder (default: the folder of this program): zrserver is started from there, and its settings
// (zrsrv.cfg and the user's own) give the per-user store folder that holds the server's port and
// token ("ZRServer.port", "ZRServer.token") and the browser (Server/Browser, else xdg-open).
//
// Searches go to the server's page service (/api, with the token) through the template
// "shellhits.hts": the desktop's terms are the value of the parameter "words". When no server
// answers, "zrserver --embedding" is started (no user interface opens) and given a few seconds.
// Opening a hit opens its document view in the browser, "search for more" the result page; the
// browser gets a one-time code of the server (POST /api/open-code), never the token.
//
// Threads: GDBus calls arrive on the main loop and are answered from one worker thread, which
// talks to the server one call at a time; a search that a newer one has overtaken while it waited
// is answered with no results.
#include <gio/gio.h>
#include <glib-unix.h>
#include <httplib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hits.h"
#include "worker.h"
#include "zrapp/app.h"
#include "zrplatform/cli.h"
#include "zrplatform/launcher.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

using json = nlohmann::json;
using zr::ShellHit;
using zr::ShellSearch;

constexpr char kBusName[] = "org.zoranel.Desktop.SearchProvider";
constexpr char kObjectPath[] = "/org/zoranel/Desktop/SearchProvider";
constexpr char kInterfaceXml[] = R"(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet">
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetSubsearchResultSet">
      <arg type="as" name="previous_results" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="as" name="results" direction="out"/>
    </method>
    <method name="GetResultMetas">
      <arg type="as" name="identifiers" direction="in"/>
      <arg type="aa{sv}" name="metas" direction="out"/>
    </method>
    <method name="ActivateResult">
      <arg type="s" name="identifier" direction="in"/>
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="LaunchSearch">
      <arg type="as" name="terms" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
  </interface>
</node>)";

constexpr int kResultCount = 10;         // hits asked of the server per search
constexpr int kServerStartSeconds = 8;   // how long a server that was started gets to answer
constexpr gint64 kIdleSeconds = 60;      // the provider ends after this long without calls
constexpr size_t kMaxCachedHits = 1000;  // hits kept for GetResultMetas and ActivateResult

// The running server through its page service: port and token from the per-user store, one
// automation object kept for the searches, and the server started when none answers. Used by
// the worker thread only.
class ServerClient {
 public:
  explicit ServerClient(std::string home) : home_(std::move(home)) {
    app_.SetHomeDir(home_);
    app_.LoadStartupKeys();
  }

  // Runs the search of |words|. Returns false when no server could be reached or it failed.
  bool Search(const std::string& words, ShellSearch* search) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Outcome outcome = TrySearch(words, search);
      if (outcome == Outcome::kDone) return true;
      if (outcome == Outcome::kFailed) return false;
      if (outcome == Outcome::kNoObject) continue;  // released while idle: make a new one
      // No answer: a server may have started since on another port, else start one.
      if (!(ReadConnection() && Answers()) && !StartServer()) return false;
    }
    return false;
  }

  // Opens the address that |make| builds from the server's port and a one-time code in the
  // browser: the browser's command line is readable by every user, so it never holds the token.
  // Returns false when no server answers, it gives no code or the browser could not be started.
  bool Open(const std::function<std::string(int port, const std::string& code)>& make) {
    if (!((ReadConnection() && Answers()) || StartServer())) return false;
    int status = 0;
    json answer = json::parse(Post("/api/open-code", json::object(), &status), nullptr, false);
    if (status != 200 || !answer.is_object() || !answer.contains("code") ||
        !answer["code"].is_string()) {
      return false;
    }
    std::string browser = app_.ReadSettingString("Server", "Browser", "");
    zr::DesktopLauncher launcher(browser);
    return launcher.Open(make(port_, answer["code"].get<std::string>())) == 0;
  }

 private:
  enum class Outcome { kDone, kNoServer, kNoObject, kFailed };

  bool ReadConnection() {
    std::string folder = app_.user_store().Folder();
    std::string port_text, token;
    if (!ReadFirstLine(folder + "/ZRServer.port", &port_text) ||
        !ReadFirstLine(folder + "/ZRServer.token", &token)) {
      return false;
    }
    int port = std::atoi(port_text.c_str());
    if (port <= 0 || port > 65535 || token.empty()) return false;
    if (port != port_ || token != token_) object_.clear();
    port_ = port;
    token_ = token;
    return true;
  }

  static bool ReadFirstLine(const std::string& path, std::string* line) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char buffer[256];
    bool ok = std::fgets(buffer, sizeof(buffer), f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    *line = buffer;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    return true;
  }

  // One API call; *status is 0 when the server did not answer.
  std::string Post(const std::string& path, const json& body, int* status) {
    *status = 0;
    if (port_ <= 0) return {};
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    client.set_read_timeout(30);
    auto res = client.Post(path.c_str(), {{"Authorization", "Bearer " + token_}}, body.dump(),
                           "application/json");
    if (!res) return {};
    *status = res->status;
    return res->body;
  }

  // Makes the automation object when there is none. Returns the outcome of the call.
  Outcome EnsureObject() {
    if (!object_.empty()) return Outcome::kDone;
    int status = 0;
    std::string body = Post("/api/objects", json::object(), &status);
    if (status == 0) return Outcome::kNoServer;
    if (status != 200) return Outcome::kFailed;
    object_ = json::parse(body, nullptr, false).value("id", "");
    return object_.empty() ? Outcome::kFailed : Outcome::kDone;
  }

  bool Answers() { return EnsureObject() == Outcome::kDone; }

  Outcome TrySearch(const std::string& words, ShellSearch* search) {
    if (port_ <= 0 && !ReadConnection()) return Outcome::kNoServer;
    Outcome made = EnsureObject();
    if (made != Outcome::kDone) return made;
    std::string object = "/api/objects/" + object_;
    int status = 0;
    std::string page;
    for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
             {object + "/ClearParams", json::object()},
             {object + "/SetParam", {{"name", "words"}, {"value", words}}},
             {object + "/SetParam",
              {{"name", "ResultCount"}, {"value", std::to_string(kResultCount)}}},
             {object + "/GetPage", {{"template", "shellhits.hts"}}}}) {
      page = Post(path, body, &status);
      if (status == 0) return Outcome::kNoServer;
      if (status == 404) {
        object_.clear();
        return Outcome::kNoObject;
      }
      if (status != 200) return Outcome::kFailed;
    }
    if (!zr::ParseShellHits(page, search)) {
      std::fprintf(stderr, "zrsearchprovider: the server's template shellhits.hts is missing\n");
      return Outcome::kFailed;
    }
    return Outcome::kDone;
  }

  // Starts the server of the program folder for clients (no user interface) and waits for it.
  bool StartServer() {
    std::string server = home_ + "/zrserver";
    if (zr::StartProgram({server, "--embedding", "--home", home_}) != 0) {
      std::fprintf(stderr, "zrsearchprovider: cannot start %s\n", server.c_str());
      return false;
    }
    for (int i = 0; i < kServerStartSeconds * 10; ++i) {
      g_usleep(100 * 1000);
      if (ReadConnection() && Answers()) return true;
    }
    std::fprintf(stderr, "zrsearchprovider: the server did not answer in %d s\n",
                 kServerStartSeconds);
    return false;
  }

  std::string home_;
  CZRServerApp app_;
  int port_ = 0;
  std::string token_;
  std::string object_;
};

std::vector<std::string> Strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
  return out;
}

// D-Bus strings must be UTF-8; a document's name or text in another encoding is mended.
GVariant* Utf8Variant(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

class Provider {
 public:
  explicit Provider(const std::string& home) : client_(home) {}

  void Touch() { last_call_ = g_get_monotonic_time(); }
  bool Idle() {
    return worker_.Idle() && g_get_monotonic_time() - last_call_ > kIdleSeconds * G_USEC_PER_SEC;
  }

  void Call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    Touch();
    std::string name = method;
    if (name == "GetInitialResultSet" || name == "GetSubsearchResultSet") {
      GVariant* terms_v =
          g_variant_get_child_value(parameters, name == "GetInitialResultSet" ? 0 : 1);
      std::string words = zr::SearchWords(Strings(terms_v));
      g_variant_unref(terms_v);
      worker_.Post([this, words, invocation](bool skip) { AnswerSearch(words, skip, invocation); },
                   true);
    } else if (name == "GetResultMetas") {
      GVariant* ids_v = g_variant_get_child_value(parameters, 0);
      std::vector<std::string> ids = Strings(ids_v);
      g_variant_unref(ids_v);
      worker_.Post([this, ids, invocation](bool) { AnswerMetas(ids, invocation); }, false);
    } else if (name == "ActivateResult") {
      const gchar* id = nullptr;
      GVariant* terms_v = nullptr;
      guint32 timestamp = 0;
      g_variant_get(parameters, "(&s@asu)", &id, &terms_v, &timestamp);
      std::string words = zr::SearchWords(Strings(terms_v));
      g_variant_unref(terms_v);
      std::string hit_id = id;
      worker_.Post(
          [this, hit_id, words, invocation](bool skip) {
            if (!skip) OpenHit(hit_id, words);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          false);
    } else if (name == "LaunchSearch") {
      GVariant* terms_v = g_variant_get_child_value(parameters, 0);
      std::string words = zr::SearchWords(Strings(terms_v));
      g_variant_unref(terms_v);
      worker_.Post(
          [this, words, invocation](bool skip) {
            if (!skip && !client_.Open([&](int port, const std::string& code) {
                  return zr::ResultsAddress(port, code, words);
                })) {
              std::fprintf(stderr, "zrsearchprovider: the result page could not be opened\n");
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          false);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

 private:
  void AnswerSearch(const std::string& words, bool skip, GDBusMethodInvocation* invocation) {
    GVariantBuilder ids;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("as"));
    ShellSearch search;
    if (!skip && !words.empty() && client_.Search(words, &search)) {
      if (search.status == ShellSearch::Status::kError) {
        std::fprintf(stderr, "zrsearchprovider: the search failed: %s\n", search.error.c_str());
      }
      if (hits_.size() > kMaxCachedHits) hits_.clear();
      for (const ShellHit& hit : search.hits) {
        std::string id = zr::HitId(hit);
        hits_[id] = hit;
        g_variant_builder_add(&ids, "s", id.c_str());
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &ids));
  }

  // A hit found by an earlier search, or what its identifier alone tells.
  bool FindHit(const std::string& id, ShellHit* hit) {
    auto it = hits_.find(id);
    if (it != hits_.end()) {
      *hit = it->second;
      return true;
    }
    return zr::ParseHitId(id, hit);
  }

  void AnswerMetas(const std::vector<std::string>& ids, GDBusMethodInvocation* invocation) {
    GVariantBuilder metas;
    g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
    for (const std::string& id : ids) {
      ShellHit hit;
      if (!FindHit(id, &hit)) continue;
      GVariantBuilder meta;
      g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&meta, "{sv}", "name", Utf8Variant(zr::HitName(hit)));
      g_variant_builder_add(&meta, "{sv}", "description", Utf8Variant(zr::HitDescription(hit)));
      // The icon of the document's file type, as the file manager shows it.
      gchar* type = g_content_type_guess(hit.key.c_str(), nullptr, 0, nullptr);
      GIcon* icon = g_content_type_get_icon(type);
      if (GVariant* serialized = g_icon_serialize(icon)) {
        g_variant_builder_add(&meta, "{sv}", "icon", serialized);
        g_variant_unref(serialized);
      }
      g_object_unref(icon);
      g_free(type);
      g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aa{sv})", &metas));
  }

  void OpenHit(const std::string& id, const std::string& words) {
    ShellHit hit;
    bool opened = FindHit(id, &hit) && client_.Open([&](int port, const std::string& code) {
      return zr::DocumentAddress(port, code, words, hit);
    });
    if (!opened) std::fprintf(stderr, "zrsearchprovider: the document could not be opened\n");
  }

  ServerClient client_;
  std::map<std::string, ShellHit> hits_;  // by identifier; the worker's
  gint64 last_call_ = g_get_monotonic_time();
  zr::Worker worker_;  // last: it ends before the members its jobs use
};

struct MainState {
  Provider* provider = nullptr;
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  GDBusConnection* connection = nullptr;  // our reference, once the bus is ours
  guint registration = 0;
  int status = 0;
};

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<MainState*>(data)->provider->Call(method, parameters, invocation);
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {nullptr}};

void OnBusAcquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* state = static_cast<MainState*>(data);
  GError* error = nullptr;
  state->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  state->registration = g_dbus_connection_register_object(
      connection, kObjectPath, state->node->interfaces[0], &kVTable, state, nullptr, &error);
  if (state->registration == 0) {
    std::fprintf(stderr, "zrsearchprovider: %s\n", error->message);
    g_error_free(error);
    state->status = 1;
    g_main_loop_quit(state->loop);
  }
}

void OnNameLost(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* state = static_cast<MainState*>(data);
  // The bus going away after it was ours (the session ends) is an ordinary end.
  if (state->connection == nullptr) {
    std::fprintf(stderr, "zrsearchprovider: no session bus\n");
    state->status = 1;
  } else if (connection != nullptr && !g_dbus_connection_is_closed(connection)) {
    std::fprintf(stderr, "zrsearchprovider: another program owns the name %s\n", kBusName);
    state->status = 1;
  }
  g_main_loop_quit(state->loop);
}

gboolean OnQuitSignal(gpointer data) {
  g_main_loop_quit(static_cast<MainState*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

gboolean OnIdleCheck(gpointer data) {
  auto* state = static_cast<MainState*>(data);
  if (state->provider->Idle()) g_main_loop_quit(state->loop);
  return G_SOURCE_CONTINUE;
}

constexpr char kUsage[] =
    "usage: zrsearchprovider [--home DIR]\n"
    "       zrsearchprovider --help | --version\n";

int Main(int argc, char** argv) {
  std::string home;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      home = zr::ResolvePath(argv[++i]);
    } else if (int rc = zr::AnswerHelpOrVersion(argv[i], "zrsearchprovider", kUsage); rc >= 0) {
      return rc;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (home.empty()) home = zr::ProgramFolder();
  if (home.empty()) {
    std::fprintf(stderr, "zrsearchprovider: cannot find the program folder\n");
    return 1;
  }

  MainState state;
  state.node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  state.loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    Provider provider(home);
    state.provider = &provider;
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                 OnBusAcquired, nullptr, OnNameLost, &state, nullptr);
    guint term = g_unix_signal_add(SIGTERM, OnQuitSignal, &state);
    guint intr = g_unix_signal_add(SIGINT, OnQuitSignal, &state);
    guint idle = g_timeout_add_seconds(5, OnIdleCheck, &state);
    g_main_loop_run(state.loop);
    g_source_remove(idle);
    g_source_remove(intr);
    g_source_remove(term);
    // No call reaches the provider once it is gone; the calls it holds are answered as it ends.
    if (state.registration != 0) {
      g_dbus_connection_unregister_object(state.connection, state.registration);
    }
    g_bus_unown_name(owner);
    if (state.connection != nullptr) g_object_unref(state.connection);
    status = state.status;
    state.provider = nullptr;
  }
  g_main_loop_unref(state.loop);
  g_dbus_node_info_unref(state.node);
  return status;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
