// The resident server's lifecycle through real processes: one server per user, a second start
// that hands over, --exit, --status, the race of two starts, a stale socket after kill -9, and
// malformed control messages.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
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

class LifecycleTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The user interface "opens" into a file.
    record_ = root_ / "opened.txt";
    WriteFile(root_ / "browser.sh",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record_.string() + "\n");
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Folder() { return zr::ControlFolder((root_ / "config").string()); }

  // Adds |line| to the section Server of the shipped settings.
  void Setting(const std::string& line) {
    std::string cfg = ReadFile(home_ / "zrsrv.cfg");
    cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\n" + line + "\n");
    WriteFile(home_ / "zrsrv.cfg", cfg);
  }

  fs::path record_;
};

TEST_F(LifecycleTest, ASecondStartOpensTheUserInterfaceAndEnds) {
  Start();
  std::string printed;
  EXPECT_EQ(RunServer({}, &printed), 0);
  EXPECT_TRUE(WaitFor([&] { return !ReadFile(record_).empty(); }, 5s));
  std::string opened = ReadFile(record_);
  // It prints the address as the first start did: without a desktop, the way in.
  EXPECT_EQ(printed, "Zoranel Desktop is running at " + opened) << printed;
  EXPECT_EQ(opened.rfind("http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_, 0), 0u)
      << opened;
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

TEST_F(LifecycleTest, ExitEndsInOrderAndCollectionsReopen) {
  WriteFile(docs_ / "a.txt", "wombat");
  Start();
  ASSERT_EQ(Create("c", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("c", 1, "0"));
  std::string out;
  EXPECT_EQ(RunServer({"--exit"}, &out), 0);
  EXPECT_EQ(out, "OK\n");
  int status = -1;
  EXPECT_TRUE(WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pid_ = 0;
  EXPECT_FALSE(fs::exists(fs::path(Folder()) / "ZRServer32")) << "the socket is removed";
  EXPECT_NE(RunServer({"--status"}), 0) << "nothing answers any more";
  Start();
  EXPECT_EQ(State("c"), "open");
  EXPECT_EQ(Documents("c"), 1);
}

TEST_F(LifecycleTest, TwoStartsAtOnceGiveOneServer) {
  const std::vector<std::string> argv = {ZRSERVER_PATH, "--embedding", "--home", home_.string()};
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
          if (::waitpid(p, &status, WNOHANG) == p) ended = p;
        }
        return ended != 0;
      },
      20s);
  ASSERT_NE(ended, 0) << "both servers kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_ = ended == a ? b : a;
  std::string reply;
  EXPECT_TRUE(
      WaitFor([&] { return zr::SendControlCommand(Folder(), "STATUS", &reply) == 0; }, 20s));
  EXPECT_EQ(reply.rfind("RUNNING pid=" + std::to_string(pid_) + " ", 0), 0u) << reply;
}

TEST_F(LifecycleTest, AKilledServerLeavesNothingThatStopsTheNextStart) {
  Start();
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
  for (const char* bad : {"HELLO", "LANGUAGE ../../x", "", "OPEN now", "LANGUAGE"}) {
    EXPECT_EQ(zr::SendControlCommand(Folder(), bad, &reply), 0) << bad;
    EXPECT_EQ(reply, "ERROR") << bad;
  }
  EXPECT_EQ(zr::SendControlCommand(Folder(), std::string(5000, 'x'), &reply), -1)
      << "an endless line gets no answer";
  EXPECT_EQ(zr::SendControlCommand(Folder(), "STATUS", &reply), 0) << "and the server goes on";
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
}

}  // namespace
}  // namespace zr
