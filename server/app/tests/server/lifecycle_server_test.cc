// SPDX-License-Identifier: GPL-3.0-or-later
// The resident server's lifecycle through real processes: one server per user, a second start
// that hands over, --exit, --status, the race of two starts, a stale socket after kill -9,
// malformed control messages, the browser opened with one-time codes and the token renewed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "zrapp/control.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;

// Sets an environment variable for the life of the object (unsets it for a null value).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class LifecycleTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The user interface "opens" into a file: the address, and every argument of the browser.
    record_ = root_ / "opened.txt";
    arguments_ = root_ / "arguments.txt";
    WriteFile(root_ / "browser.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + arguments_.string() +
                                        "\nprintf '%s\\n' \"$1\" >> " + record_.string() + "\n");
    fs::permissions(root_ / "browser.sh", fs::perms::owner_all);
    WriteConfig("");
    std::string cfg = ReadFile(home_ / "zrsrv.cfg");
    cfg.replace(cfg.find("[Server]\n"), 9,
                "[Server]\nBrowser=" + (root_ / "browser.sh").string() + "\n");
    WriteFile(home_ / "zrsrv.cfg", cfg);
  }

  // Runs zrserver with |args| in the test's environment and waits for it; returns the exit code
  // (or -1 when it did not end within |limit|, after killing it).
  int RunServer(std::vector<std::string> args, std::string* out = nullptr,
                std::chrono::seconds limit = 20s) {
    args.insert(args.begin(), ZRSERVER_PATH);
    args.push_back("--home");
    args.push_back(home_.string());
    int status = 0;
    std::string output = RunProgram(root_, args, &status, limit);
    if (out != nullptr) *out = output;
    // A server ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The control folder as the server finds it in the environment it runs in.
  std::string Folder() {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", (root_ / "cache").c_str());
    return zr::ControlFolder((root_ / "config").string());
  }

  // Adds |line| to the section Server of the shipped settings.
  void Setting(const std::string& line) {
    std::string cfg = ReadFile(home_ / "zrsrv.cfg");
    cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\n" + line + "\n");
    WriteFile(home_ / "zrsrv.cfg", cfg);
  }

  // Waits for the browser to be started once more than |before| times; returns the last address.
  std::string NextOpened(size_t before) {
    std::string text;
    WaitFor(
        [&] {
          text = ReadFile(record_);
          return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) > before;
        },
        10s);
    if (text.empty()) return {};
    text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  size_t OpenedCount() {
    std::string text = ReadFile(record_);
    return std::count(text.begin(), text.end(), '\n');
  }

  // Requests the address |url| opens (as sent: no redirect followed). Returns the status and
  // sets *cookie to the session cookie it sets ("name=value"), *location to where it leads.
  int Exchange(const std::string& url, std::string* cookie = nullptr,
               std::string* location = nullptr) {
    std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    if (url.rfind(prefix, 0) != 0) return -1;
    httplib::Client cli("127.0.0.1", port_);
    cli.set_url_encode(false);
    auto res = cli.Get(url.substr(prefix.size()).c_str());
    if (!res) return -1;
    std::string set = res->get_header_value("Set-Cookie");
    if (cookie != nullptr) *cookie = set.substr(0, set.find(';'));
    if (location != nullptr) *location = res->get_header_value("Location");
    return res->status;
  }

  // The status of page |name| requested with |headers| only.
  int PageStatus(const std::string& name, const httplib::Headers& headers) {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(("/ui/" + name).c_str(), headers);
    return res ? res->status : -1;
  }

  fs::path record_;
  fs::path arguments_;
};

TEST_F(LifecycleTest, ASecondStartOpensTheUserInterfaceAndEnds) {
  Start();
  std::string printed;
  EXPECT_EQ(RunServer({}, &printed), 0);
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(record_).empty(); }, 5s));
  std::string opened = ReadFile(record_);
  // It prints the address as the first start did; its output is no terminal here (it could be a
  // log), so without the token. The browser gets a one-time code instead of the token.
  EXPECT_EQ(printed,
            "Zoranel Desktop is running at http://127.0.0.1:" + std::to_string(port_) + "/\n")
      << printed;
  EXPECT_EQ(opened.rfind("http://127.0.0.1:" + std::to_string(port_) + "/?code=", 0), 0u) << opened;
  EXPECT_EQ(RunServer({"--open"}), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return std::count(opened.begin(), opened.end(), '\n') == 1 && ReadFile(record_) != opened;
      },
      5s))
      << "every Open opens one more window";
  // A client's start (--embedding) while one runs opens nothing and ends.
  std::string before = ReadFile(record_);
  EXPECT_EQ(RunServer({"--embedding"}), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile(record_), before);
  std::string status;
  EXPECT_EQ(RunServer({"--status"}, &status), 0);
  EXPECT_EQ(status.rfind("RUNNING pid=" + std::to_string(pid_) + " port=" + std::to_string(port_) +
                             " collections=0 updating=-",
                         0),
            0u)
      << status;
}

// Without a graphical session the first start still opens the interface in the browser that
// Server/Browser names: only the desktop's default program needs a display.
TEST_F(LifecycleTest, AFirstStartWithoutADisplayOpensTheNamedBrowser) {
  std::vector<std::string> env;
  for (const std::string& entry : Environment(root_)) {
    if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0) {
      env.push_back(entry);
    }
  }
  port_ = StartZrServer({ZRSERVER_PATH, "--home", home_.string()}, env,
                        (root_ / "config" / "Kelmar" / "ZRServer.port").string(), &pid_);
  ASSERT_GT(port_, 0) << "server did not start";
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(record_).empty(); }, 5s)) << "nothing was opened";
  EXPECT_EQ(ReadFile(record_).rfind("http://127.0.0.1:" + std::to_string(port_) + "/", 0), 0u)
      << ReadFile(record_);
}

// A second start hands over in the user's language, as the first start speaks it.
TEST_F(LifecycleTest, ASecondStartSpeaksTheUsersLanguage) {
#ifndef ZR_CS_CATALOGUE
  GTEST_SKIP() << "built without msgfmt: no catalogues";
#else
  fs::copy_file(ZR_CS_CATALOGUE, home_ / "zrlngcs.mo");
  Setting("Language=cs");
  Start();
  std::string printed;
  EXPECT_EQ(RunServer({}, &printed), 0);
  EXPECT_EQ(printed.rfind("Zoranel Desktop běží na adrese http://127.0.0.1:", 0), 0u) << printed;
#endif
}

// The pages offer the languages of Server/LanguageList: pairs up to a code without a label, and
// no choice at all for a list that offers none.
TEST_F(LifecycleTest, ThePagesOfferTheLanguagesOfTheList) {
  fs::copy_file(fs::path(ZR_TEMPLATES_DIR) / "en" / "settings.hts",
                home_ / "templates" / "en" / "settings.hts");
  const std::string cfg = ReadFile(home_ / "zrsrv.cfg");
  const struct {
    const char* list;
    std::vector<std::string> offered;
  } cases[] = {
      {"en|English|cs", {"en\">English"}},
      {"en|English|de|Deutsch", {"en\">English", "de\">Deutsch"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteFile(home_ / "zrsrv.cfg", cfg);
    Setting(std::string("LanguageList=") + c.list);
    Start();
    std::string page = Page("settings.hts");
    size_t buttons = 0;
    for (size_t at = page.find("name=\"lang\""); at != std::string::npos;
         at = page.find("name=\"lang\"", at + 1)) {
      ++buttons;
    }
    EXPECT_EQ(buttons, c.offered.size()) << c.list << page;
    for (const std::string& offered : c.offered) {
      EXPECT_NE(page.find("lang=\"" + offered), std::string::npos) << c.list << page;
    }
    EXPECT_EQ(page.find("class=\"language\"") != std::string::npos, !c.offered.empty()) << c.list;
    Stop();
  }
}

// A command line is readable by every user of the machine, and a browser keeps the address it
// was started with: every way of opening the user interface hands the browser a one-time code
// that sets the session cookie once, and never the token.
TEST_F(LifecycleTest, TheBrowserIsOpenedWithACodeNeverTheToken) {
  Template("page.hts", "the page\n");
  struct Way {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<Way> ways = {
      {"the first start with --open",
       [&] {
         port_ =
             StartZrServer({ZRSERVER_PATH, "--open", "--home", home_.string()}, Environment(root_),
                           (root_ / "config" / "Kelmar" / "ZRServer.port").string(), &pid_);
         token_ = ReadFile(root_ / "config" / "Kelmar" / "ZRServer.token");
       }},
      {"a second start", [&] { EXPECT_EQ(RunServer({}), 0); }},
      {"--open", [&] { EXPECT_EQ(RunServer({"--open"}), 0); }},
      {"the control command OPEN",
       [&] {
         std::string reply;
         EXPECT_EQ(zr::SendControlCommand(Folder(), "OPEN", &reply), 0);
         EXPECT_EQ(reply, "OK");
       }},
  };
  std::string cookie_before;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    size_t before = OpenedCount();
    way.open();
    ASSERT_GT(port_, 0);
    std::string url = NextOpened(before);
    ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port_) + "/?code=", 0), 0u) << url;
    ASSERT_GE(token_.size(), 32u);
    EXPECT_EQ(ReadFile(arguments_).find(token_), std::string::npos) << ReadFile(arguments_);
    std::string cookie, location;
    EXPECT_EQ(Exchange(url, &cookie, &location), 303);
    EXPECT_EQ(location, "/");
    EXPECT_EQ(cookie.rfind("zrsession=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.find(token_), std::string::npos) << "the cookie is not the token";
    EXPECT_EQ(PageStatus("page.hts", {{"Cookie", cookie}}), 200);
    EXPECT_EQ(Exchange(url), 403) << "a code opens once";
    if (!cookie_before.empty()) {
      EXPECT_EQ(PageStatus("page.hts", {{"Cookie", cookie_before}}), 200)
          << "opening it again ends no other session";
    }
    cookie_before = cookie;
  }
}

// In the user's own terminal the second start prints the address with the token: without a
// desktop, the way in.
TEST_F(LifecycleTest, ATerminalIsShownTheAddressWithTheToken) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) for a terminal";
  Start();
  std::string shown =
      RunProgram(root_, {"/usr/bin/script", "-qec",
                         std::string(ZRSERVER_PATH) + " --home " + home_.string(), "/dev/null"});
  EXPECT_NE(shown.find("Zoranel Desktop is running at http://127.0.0.1:" + std::to_string(port_) +
                       "/?token=" + token_),
            std::string::npos)
      << shown;
}

// A new token (zrserver --new-token, with and without a running server) ends every session and
// the old token; the token file stays the user's own.
TEST_F(LifecycleTest, ANewTokenEndsEverySession) {
  Template("page.hts", "the page\n");
  fs::path token_file = root_ / "config" / "Kelmar" / "ZRServer.token";
  Start();
  std::string reply, cookie;
  ASSERT_EQ(zr::SendControlCommand(Folder(), "OPEN", &reply), 0);
  ASSERT_EQ(Exchange(NextOpened(0), &cookie), 303);
  ASSERT_EQ(PageStatus("page.hts", {{"Cookie", cookie}}), 200);
  std::string old_token = token_;
  // A code given out before the renewal opens nothing after it.
  ASSERT_EQ(zr::SendControlCommand(Folder(), "OPEN", &reply), 0);
  std::string pending = NextOpened(1);
  std::string out;
  EXPECT_EQ(RunServer({"--new-token"}, &out), 0);
  EXPECT_EQ(out, "A new access token is in use.\n");
  std::string renewed = ReadFile(token_file);
  EXPECT_GE(renewed.size(), 32u);
  EXPECT_NE(renewed, old_token);
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(PageStatus("page.hts", {{"Cookie", cookie}}), 403) << "the old session ended";
  EXPECT_EQ(PageStatus("page.hts", {{"Authorization", "Bearer " + old_token}}), 403);
  EXPECT_EQ(PageStatus("page.hts", {{"Authorization", "Bearer " + renewed}}), 200);
  EXPECT_EQ(Exchange(pending), 403);
  ASSERT_EQ(zr::SendControlCommand(Folder(), "ADDRESS", &reply), 0);
  EXPECT_EQ(reply, "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + renewed);
  // Without a server the file is renewed, and the next server takes it.
  Stop();
  EXPECT_EQ(RunServer({"--new-token"}, &out), 0);
  EXPECT_EQ(out, "A new access token is in use.\n");
  std::string offline = ReadFile(token_file);
  EXPECT_NE(offline, renewed);
  EXPECT_GE(offline.size(), 32u);
  Start();
  EXPECT_EQ(token_, offline);
  EXPECT_EQ(PageStatus("page.hts", {{"Authorization", "Bearer " + renewed}}), 403);
  EXPECT_EQ(PageStatus("page.hts", {{"Authorization", "Bearer " + offline}}), 200);
}

// The settings page's "Renew the access token": a POST renews it, ends the other sessions and
// leads this browser, through a one-time code, back to the settings with a new cookie.
TEST_F(LifecycleTest, TheSettingsPageRenewsTheToken) {
  fs::copy_file(fs::path(ZR_TEMPLATES_DIR) / "en" / "settings.hts",
                home_ / "templates" / "en" / "settings.hts");
  Start();
  std::string reply, mine, other;
  for (std::string* cookie : {&mine, &other}) {
    size_t before = OpenedCount();
    ASSERT_EQ(zr::SendControlCommand(Folder(), "OPEN", &reply), 0);
    ASSERT_EQ(Exchange(NextOpened(before), cookie), 303);
  }
  std::string own = "http://127.0.0.1:" + std::to_string(port_);
  httplib::Headers from_page = {
      {"Cookie", mine}, {"Origin", own}, {"Sec-Fetch-Site", "same-origin"}};
  httplib::Client cli("127.0.0.1", port_);
  // A GET renews nothing.
  auto got = cli.Get("/ui/settings.hts?action=newtoken", from_page);
  ASSERT_TRUE(got);
  EXPECT_EQ(ReadFile(root_ / "config" / "Kelmar" / "ZRServer.token"), token_);
  auto res = cli.Post("/ui/settings.hts", from_page, "action=newtoken",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res->body, m,
                                std::regex("url=(/\\?code=[0-9a-f]+&amp;next=settings\\.hts&amp;"
                                           "renewed=1)\">")))
      << res->body;
  std::string renewed = ReadFile(root_ / "config" / "Kelmar" / "ZRServer.token");
  EXPECT_NE(renewed, token_);
  std::string fresh, location;
  EXPECT_EQ(
      Exchange(own + std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), &fresh, &location),
      303);
  EXPECT_EQ(location, "/ui/settings.hts?renewed=1");
  auto page = cli.Get(location.c_str(), {{"Cookie", fresh}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("A new access token is in use"), std::string::npos) << page->body;
  EXPECT_EQ(PageStatus("settings.hts", {{"Cookie", mine}}), 403);
  EXPECT_EQ(PageStatus("settings.hts", {{"Cookie", other}}), 403) << "every other session ended";
}

TEST_F(LifecycleTest, ExitEndsInOrderAndCollectionsReopen) {
  WriteFile(docs_ / "a.txt", "wombat");
  Start();
  ASSERT_EQ(Create("c", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("c", 1, "0"));
  std::string out;
  EXPECT_EQ(RunServer({"--exit"}, &out), 0);
  EXPECT_EQ(out, "OK\n");
  int status = -1;
  // --exit returns with the server's answer, which can come before the process is gone, so the end
  // is polled for. waitpid also collects the exit status.
  EXPECT_TRUE(WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The process has been collected, so its number may be given to another one and must not be
  // kept.
  pid_ = 0;
  EXPECT_FALSE(fs::exists(fs::path(Folder()) / "ZRServer32")) << "the socket is removed";
  EXPECT_NE(RunServer({"--status"}), 0) << "nothing answers any more";
  // The new server uses the same folders, so the collection and its one document must come back
  // from what the first server stored.
  Start();
  EXPECT_EQ(State("c"), "open");
  EXPECT_EQ(Documents("c"), 1);
}

TEST_F(LifecycleTest, TwoStartsAtOnceGiveOneServer) {
  const std::vector<std::string> argv = {ZRSERVER_PATH, "--embedding", "--home", home_.string()};
  // Both processes are started before either is waited for, so that they compete for the lock.
  const pid_t a = Spawn(argv, Environment(root_));
  ASSERT_GT(a, 0);
  const pid_t b = Spawn(argv, Environment(root_));
  ASSERT_GT(b, 0);
  // One of them ends at once with success; the other serves.
  pid_t ended = 0;
  int status = -1;
  WaitFor(
      [&] {
        for (pid_t p : {a, b}) {
          // WNOHANG returns 0 while a process still runs, so each pass looks at both without
          // blocking on the one that goes on serving.
          if (::waitpid(p, &status, WNOHANG) == p) ended = p;
        }
        return ended != 0;
      },
      20s);
  ASSERT_NE(ended, 0) << "both servers kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The survivor becomes the fixture's server, and the STATUS answer below must carry its number.
  pid_ = ended == a ? b : a;
  std::string reply;
  // The winner may hold the lock before it answers on the socket, so the command is repeated until
  // it gets through.
  EXPECT_TRUE(
      WaitFor([&] { return zr::SendControlCommand(Folder(), "STATUS", &reply) == 0; }, 20s));
  // The blank after the number keeps process 12 from matching 123.
  EXPECT_EQ(reply.rfind("RUNNING pid=" + std::to_string(pid_) + " ", 0), 0u) << reply;
}

TEST_F(LifecycleTest, AKilledServerLeavesNothingThatStopsTheNextStart) {
  Start();
  // SIGKILL gives the server no chance to remove its socket. The kernel releases the lock, so the
  // next server can take it and replace the socket.
  Stop(SIGKILL);
  EXPECT_TRUE(fs::exists(fs::path(Folder()) / "ZRServer32")) << "a stale socket is left";
  Start();
  std::string reply;
  EXPECT_EQ(zr::SendControlCommand(Folder(), "STATUS", &reply), 0);
  EXPECT_EQ(reply.rfind("RUNNING pid=" + std::to_string(pid_) + " ", 0), 0u) << reply;
}

TEST_F(LifecycleTest, MalformedCommandsAreRefusedAndLogged) {
  Start();
  std::string reply;
  // The cases are an unknown word, a path in place of a language code, an empty line, an argument
  // where none belongs and a missing argument.
  for (const char* bad : {"HELLO", "LANGUAGE ../../x", "", "OPEN now", "LANGUAGE"}) {
    EXPECT_EQ(zr::SendControlCommand(Folder(), bad, &reply), 0) << bad;
    EXPECT_EQ(reply, "ERROR") << bad;
  }
  // Such a line gets no answer at all, unlike the short malformed ones, which get "ERROR".
  EXPECT_EQ(zr::SendControlCommand(Folder(), std::string(5000, 'x'), &reply), -1)
      << "an endless line gets no answer";
  EXPECT_EQ(zr::SendControlCommand(Folder(), "STATUS", &reply), 0) << "and the server goes on";
  // The command is well formed, but the template folder has no "zz", so the language is refused.
  EXPECT_EQ(zr::SendControlCommand(Folder(), "LANGUAGE zz", &reply), 0);
  EXPECT_EQ(reply, "ERROR") << "a language without templates";
  std::string log = ReadFile(root_ / "state" / "zoranel" / "zrserver.log");
  EXPECT_NE(log.find("refused a malformed command"), std::string::npos) << log;
  EXPECT_EQ(log.find("HELLO"), std::string::npos) << "the log holds no outside text";
}

// The language switches while the server runs: pages of objects made before follow it.
TEST_F(LifecycleTest, LanguageSwitch) {
  Template("page.hts", "en [$Language][$URLBase][$LanguageChosen]\n");
  WriteFile(home_ / "templates" / "xx" / "page.hts", "xx [$Language][$URLBase][$LanguageChosen]");
  WriteFile(home_ / "templates" / "xx" / "choose.hts", "#setlanguage('$lang')\n[$ReturnValue]");
  Start();
  std::string id = NewObject();
  EXPECT_EQ(ObjectPage(id, "#INCLUDE(en/page.hts)\n"), "en [en][/static/en/][]\n");
  EXPECT_EQ(Page("page.hts", "Language=xx&URLBase=//evil/"), "en [en][/static/en/][]\n")
      << "parameters cannot stand in for the server's symbols";
  std::string reply;
  EXPECT_EQ(zr::SendControlCommand(Folder(), "LANGUAGE xx", &reply), 0);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(Registry("Language"), "xx");
  EXPECT_EQ(Page("page.hts"), "xx [xx][/static/xx/][1]\n");
  // The language page: only a POST changes it, and only to a language with templates.
  httplib::Client cli("127.0.0.1", port_);
  auto res =
      cli.Get("/ui/choose.hts?lang=en&RequestMethod=POST", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Refused"), std::string::npos) << res->body;
  EXPECT_TRUE(res->body.ends_with("-->\n[1]\n")) << res->body;
  EXPECT_EQ(Page("choose.hts", "lang=../en"), "[1]\n");
  EXPECT_EQ(Page("choose.hts", "lang=en"), "[0]\n");
  EXPECT_EQ(Page("page.hts"), "en [en][/static/en/][1]\n");
  // The choice lasts.
  Stop();
  Start();
  EXPECT_EQ(Page("page.hts"), "en [en][/static/en/][1]\n");
}

// Starting at login: the settings page's switch writes and removes the autostart entry, and only
// a POST turns it.
TEST_F(LifecycleTest, AutostartSwitch) {
  Template("auto.hts",
           "#autostart('$value')\n[$ReturnValue]\n#autostart(status)\n[$AutostartEnabled]\n");
  Start();
  fs::path entry = root_ / "config" / "autostart" / "zoranel-autostart.desktop";
  EXPECT_EQ(Page("auto.hts", "value=on"), "[0]\n[1]\n");
  EXPECT_NE(ReadFile(entry).find("Exec=\"" + (home_ / "zrserver").string() + "\" --embedding\n"),
            std::string::npos)
      << ReadFile(entry);
  httplib::Client cli("127.0.0.1", port_);
  auto res =
      cli.Get("/ui/auto.hts?value=off&RequestMethod=POST", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Refused"), std::string::npos) << res->body;
  EXPECT_TRUE(res->body.ends_with("-->\n[1]\n[1]\n")) << "a GET changes nothing: " << res->body;
  EXPECT_EQ(Page("auto.hts", "value=sideways"), "[1]\n[1]\n");
  EXPECT_EQ(Page("auto.hts", "value=off"), "[0]\n[]\n");
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(LifecycleTest, TheControlFolderMustBeTheUsersOwn) {
  std::string folder = (root_ / "ctl").string();
  std::string error;
  EXPECT_EQ(zr::PrepareControlFolder(folder, &error), 0) << error;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::all);
  EXPECT_EQ(zr::PrepareControlFolder(folder, &error), 0) << "opened again to the user only";
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(folder, root_ / "link");
  EXPECT_EQ(zr::PrepareControlFolder((root_ / "link").string(), &error), -1);
  WriteFile(root_ / "file", "");
  EXPECT_EQ(zr::PrepareControlFolder((root_ / "file").string(), &error), -1);
  // The folders on the way are made for the user alone.
  std::string deep = (root_ / "cache" / "deeper" / "ctl").string();
  EXPECT_EQ(zr::PrepareControlFolder(deep, &error), 0) << error;
  EXPECT_EQ(fs::status(root_ / "cache" / "deeper").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(LifecycleTest, AControlFolderDeeperThanASocketPathStillServes) {
  // A socket path holds at most 107 bytes; a cache folder can be deeper than that.
  std::string folder = (root_ / std::string(120, 'd') / "ctl").string();
  std::string error;
  ASSERT_EQ(zr::PrepareControlFolder(folder, &error), 0) << error;
  zr::ControlServer server(folder);
  ASSERT_EQ(server.Bind(&error), 0) << error;
  server.Start([](std::string_view command) { return "got " + std::string(command); });
  std::string reply;
  EXPECT_EQ(zr::SendControlCommand(folder, "STATUS", &reply), 0);
  EXPECT_EQ(reply, "got STATUS");
  EXPECT_TRUE(fs::exists(fs::path(folder) / "ZRServer32"));
  server.Stop();
  EXPECT_FALSE(fs::exists(fs::path(folder) / "ZRServer32")) << "the socket is removed";
}

TEST_F(LifecycleTest, WithoutARuntimeFolderTheControlFolderIsInTheUsersCache) {
  struct Case {
    const char* runtime;
    const char* cache;
    const char* home;
    const char* folder;  // for the default settings folder of |home|
  } cases[] = {
      {"/run/user/7", "/c", "/h", "/run/user/7/zoranel"},
      {nullptr, "/c", "/h", "/c/zoranel-control"},
      {nullptr, nullptr, "/h", "/h/.cache/zoranel-control"},
      {"relative", "also-relative", "/h", "/h/.cache/zoranel-control"},
  };
  for (const Case& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(zr::ControlFolder("/h/.config"), c.folder)
        << (c.runtime ? c.runtime : "-") << " " << (c.cache ? c.cache : "-");
  }
}

TEST_F(LifecycleTest, AControlFolderOfAnotherUserIsRefused) {
  Start();
  std::string folder = Folder();
  std::string reply, error;
  ASSERT_EQ(zr::SendControlCommand(folder, "STATUS", &reply), 0);
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another user";
  // Another user's folder under the name (as one made there before the server started).
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(zr::CheckControlFolder(folder, &error), -1);
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  EXPECT_EQ(zr::SendControlCommand(folder, "STATUS", &reply), -1) << "no command goes there";
  // Neither a client's request nor a second start uses it.
  for (const char* request : {"--status", "--exit", "--embedding"}) {
    RunOptions options;
    options.env = Environment(root_);
    RunResult run = zr::test::Run({ZRSERVER_PATH, request, "--home", home_.string()}, options);
    EXPECT_TRUE(run.Exited(1)) << request << " " << run.Describe();
    EXPECT_NE(run.err.find(folder + " belongs to another user"), std::string::npos)
        << request << ": " << run.err;
  }
  EXPECT_EQ(zr::PrepareControlFolder(folder, &error), -1);
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  ASSERT_EQ(::chown(folder.c_str(), st.st_uid, st.st_gid), 0);
  EXPECT_EQ(zr::SendControlCommand(folder, "STATUS", &reply), 0) << "the server still runs";
}

}  // namespace
}  // namespace zr
