// The resident server's lifecycle through real processes: one server per user, a second start
// that hands over, --exit, --status, the race of two starts, a stale socket after kill -9, and
// malformed control messages.
#include <signal.h>
#include <sys/stat.h>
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

  // The control folder as the server finds it in the environment it runs in.
  std::string Folder() {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", (root_ / "cache").c_str());
    return zr::ControlFolder((root_ / "config").string());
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
  EXPECT_EQ(res->body, "[1]\n");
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
  EXPECT_EQ(res->body, "[1]\n[1]\n") << "a GET changes nothing";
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
