// SPDX-License-Identifier: GPL-3.0-or-later
// Drives a real zrserver over HTTP: a temporary program folder, templates and per-user store, a
// port chosen by the system.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrtest/files.h"
#include "zrtest/process.h"
#include "zrtest/servers.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zr {
namespace {

using zr::test::EnvironmentWith;
using zr::test::ReadFile;
using zr::test::StartZrServer;
using zr::test::StopProcess;
using zr::test::WriteFile;

// Checks the page server from the outside, judging it by HTTP status codes, page text and process
// exit status. Suite setup writes the settings and small templates, starts one server and reads
// back its port and token, which the helpers then put into requests. Most tests create an object,
// set parameters on it and compare the page generated from a template with exact text. Since the
// server, its saved parameters and the folder are shared by the whole suite, tests keep apart by
// using fresh objects and different save names.
class PageServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs going on at the same time in separate folders; the removal that
    // follows clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("zrpages-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::path home = root_ / "bin";
    fs::path tpl = home / "templates" / "en";
    // Port 0 lets the system pick a free port, so the real number has to be learned from the store
    // after the start. User is the value UserFallsBackToSetting relies on when there is no login
    // name.
    WriteFile(home / "zrsrv.cfg", "[Server]\nHttpPort=0\nUser=fallback\n[Fulltext]\nCommon=" +
                                      std::string(ZR_COMMON_DIR) + "\n");
    WriteFile(home / "zr.html", "<html>app</html>");
    WriteFile(tpl / "default.hts", "default page");
    WriteFile(tpl / "notfound.hts", "not found page");
    // User comes last because its value depends on who runs the tests; comparisons therefore stop
    // at the bracket that opens it.
    WriteFile(tpl / "show.hts", "[$Q][$NAME][$Version][$User]");
    // Puts Q in three places: plain text, a quoted string inside a condition, and the value of a
    // definition that is expanded again. A value treated as code in one of them would change the
    // output.
    WriteFile(tpl / "inject.hts", "<$Q>\n#IF('$Q' == 'x') SAME\n#DEFINE X $Q\n{$X}");
    WriteFile(tpl / "slow.hts", "first\n#SLEEP 1\nsecond");
    // Includes itself before printing, so "end" appears only once the nesting stops and the levels
    // unwind.
    WriteFile(tpl / "loop.hts", "#INCLUDE(loop.hts)\nend");
    WriteFile(tpl / "style.css", "body{}");
    WriteFile(tpl / "unknown.hts", "a\n#frobnicate(1)\n##1\nb");
    WriteFile(root_ / "config" / ".keep", "");

    fs::path store = root_ / "config" / "Kelmar";
    port_ = StartZrServer({ZRSERVER_PATH, "--embedding", "--home", home.string()},
                          EnvironmentWith({"XDG_CONFIG_HOME=" + (root_ / "config").string()}),
                          (store / "ZRServer.port").string(), &pid_, std::chrono::seconds(15));
    // Must come after the start, because the folder was emptied above and the token file is
    // written by the server.
    token_ = ReadFile(store / "ZRServer.token");
    ASSERT_GT(port_, 0) << "server did not start";
    struct stat st;
    ASSERT_EQ(::stat((store / "ZRServer.token").c_str(), &st), 0);
    // The mask keeps only the permission bits. 0600 means that nobody but the owner can read the
    // token, which is all a caller needs to use the API.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  static void TearDownTestSuite() {
    // pid_ starts at 0, so there is nothing to stop if no server was launched.
    if (pid_ > 0) {
      const int status = StopProcess(pid_, SIGTERM);
      // A normal exit shows that the server handled SIGTERM and returned by itself; a process
      // killed by the signal would fail here.
      EXPECT_TRUE(WIFEXITED(status)) << "server did not end cleanly";
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    fs::remove_all(root_);
  }

  // Gives each caller its own client, so helpers running on different threads do not share a
  // connection. The read timeout leaves room for templates that sleep.
  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30);
    return cli;
  }

  httplib::Headers Auth() { return {{"Authorization", "Bearer " + token_}}; }

  // Calls a member of an object; returns the response.
  httplib::Result Call(const std::string& id, const std::string& member, const json& body = {}) {
    auto cli = Client();
    // The default body is a JSON null, which is sent as an empty request body and not as the text
    // "null".
    return cli.Post(("/api/objects/" + id + "/" + member).c_str(), Auth(),
                    body.is_null() ? "" : body.dump(), "application/json");
  }

  // Uses EXPECT and an early return because the fatal ASSERT macros work only in functions
  // returning void. An empty id means that creation failed.
  std::string NewObject() {
    auto cli = Client();
    auto res = cli.Post("/api/objects", Auth(), "", "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body).value("id", "");
  }

  // Expects status 200 even for a template that does not exist, since the server then answers with
  // the notfound.hts page.
  std::string Page(const std::string& id, const std::string& templ) {
    auto res = Call(id, "GetPage", {{"template", templ}});
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return res->body;
  }

  // Static because googletest builds a new fixture object for each test, while one server has to
  // serve them all.
  static fs::path root_;
  static pid_t pid_;
  static int port_;
  static std::string token_;
};

fs::path PageServiceTest::root_;
pid_t PageServiceTest::pid_ = 0;
int PageServiceTest::port_ = 0;
std::string PageServiceTest::token_;

// Runs zrclient with the test's per-user store; returns its standard output.
std::string RunClient(const fs::path& config, const std::vector<std::string>& args, int* status) {
  // The arguments carry neither port nor token; the config folder in the environment is what leads
  // the client to the running server.
  std::vector<std::string> argv = {ZRCLIENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  zr::test::RunOptions options;
  options.env = EnvironmentWith({"XDG_CONFIG_HOME=" + config.string()});
  zr::test::RunResult result = zr::test::Run(argv, options);
  *status = result.status;
  // A negative status means the client never ran. The substitute text makes a comparison of the
  // output fail visibly.
  return result.status < 0 ? "spawn failed" : result.out;
}

TEST_F(PageServiceTest, ClientTool) {
  fs::path config = root_ / "config";
  int status = -1;
  // The 19 characters are 7 for [hello], 5 for [a b], 6 for [2.00] and the bracket before User.
  // The lower-case "name" fills $NAME, so parameter names ignore case.
  EXPECT_EQ(RunClient(config, {"get", "show.hts", "Q=hello", "name=a b"}, &status).substr(0, 19),
            "[hello][a b][2.00][");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(RunClient(config, {"stream", "slow.hts"}, &status), "first\nsecond\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  RunClient(config, {"save", "fromclient", "q=x y"}, &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The query comes back in encoded form: the space saved above returns as %20.
  EXPECT_EQ(RunClient(config, {"load", "fromclient"}, &status), "q=x%20y");
  RunClient(config, {"get", "show.hts", "novalue"}, &status);
  EXPECT_NE(WEXITSTATUS(status), 0) << "a parameter without = is refused";
}

TEST_F(PageServiceTest, TemplateResolution) {
  std::string id = NewObject();
  // No template parameter is set yet, so an empty name selects default.hts. The file has no final
  // newline; the server adds one.
  EXPECT_EQ(Page(id, ""), "default page\n");
  EXPECT_EQ(Page(id, "missing.hts"), "not found page\n");
  // The line break after each # line is swallowed and ## yields a single #, which is why "#1" and
  // "b" follow directly.
  EXPECT_EQ(Page(id, "unknown.hts"), "a\n#frobnicate(1)#1b\n") << "unknown commands as they stand";
  ASSERT_EQ(Call(id, "SetParam", {{"name", "template"}, {"value", "show.hts"}})->status, 200);
  std::string shown = Page(id, "show.hts");
  EXPECT_EQ(shown.substr(0, 11), "[][][2.00][") << shown;
  EXPECT_EQ(Page(id, ""), shown) << "an empty name takes the parameter template";
}

TEST_F(PageServiceTest, ParametersJoinDecodeAndStayLiteral) {
  std::string id = NewObject();
  // Setting a name again appends with a space: "a" then "b" gives "a b", and the empty third value
  // adds nothing, not even a space. Version stays 2.00 although a parameter of that name is set.
  Call(id, "SetParam", {{"name", "q"}, {"value", "a"}});
  Call(id, "SetParam", {{"name", "q"}, {"value", "b"}});
  Call(id, "SetParam", {{"name", "q"}, {"value", ""}});
  Call(id, "SetParam", {{"name", "Version"}, {"value", "9.99"}});
  std::string page = Page(id, "show.hts");
  EXPECT_EQ(page.substr(0, 14), "[a b][][2.00][") << page;

  Call(id, "ClearParams");
  // Mixes good pairs with odd ones: an empty pair, a name without "=", and a cut-off escape. The
  // good ones must survive: + becomes a space and %41 becomes A, giving "x yA".
  Call(id, "SetParamsURL", {{"query", "q=1&&name=x+y%41&c&d=%4"}});
  EXPECT_EQ(Page(id, "show.hts").substr(0, 14), "[1][x yA][2.00") << "decoded";

  Call(id, "ClearParams");
  Call(id, "SetParam", {{"name", "Name"}, {"value", "upper"}});
  Call(id, "SetParam", {{"name", "name"}, {"value", "lower"}});
  std::string both = Page(id, "show.hts");
  // Either spelling may win, but the brackets in the search demand one value alone, not the two
  // joined.
  EXPECT_TRUE(both.find("[upper]") != std::string::npos ||
              both.find("[lower]") != std::string::npos)
      << both;

  // Request parameters are data: nothing in them runs.
  struct Case {
    std::string value, expected;
  } cases[] = {
      {"#DEFINE X 1", "<#DEFINE X 1>\n{#DEFINE X 1}\n"},
      {"$Version", "<$Version>\n{$Version}\n"},
      {"x') #REM ('", "<x') #REM ('>\n{x') #REM ('}\n"},
      {"x", "<x>\n SAME\n{x}\n"},
  };
  for (const auto& c : cases) {
    // Needed because SetParam appends: without it the second case would see "#DEFINE X 1
    // $Version".
    Call(id, "ClearParams");
    Call(id, "SetParam", {{"name", "Q"}, {"value", c.value}});
    EXPECT_EQ(Page(id, "inject.hts"), c.expected) << c.value;
  }
}

TEST_F(PageServiceTest, UserFallsBackToSetting) {
  std::string id = NewObject();
  std::string page = Page(id, "show.hts");
  // The login name of the test user, or the setting when there is none.
  EXPECT_NE(page.find("][2.00]["), std::string::npos) << page;
  // Skips the 7 characters of "[2.00][" to reach the User value; a remainder of just "]\n" would
  // mean it is empty.
  EXPECT_NE(page.substr(page.find("[2.00][") + 7), "]\n") << "User is never empty here";
}

TEST_F(PageServiceTest, PreparedPagesStreamAndAreIndependent) {
  std::string id = NewObject();
  Call(id, "SetParam", {{"name", "template"}, {"value", "slow.hts"}});
  auto r1 = Call(id, "PreparePage");
  auto r2 = Call(id, "PreparePage");
  ASSERT_EQ(r1->status, 200);
  ASSERT_EQ(r2->status, 200);
  std::string p1 = json::parse(r1->body).value("page", "");
  std::string p2 = json::parse(r2->body).value("page", "");
  ASSERT_NE(p1, p2);

  auto cli = Client();
  std::vector<long> seen;
  std::string text;
  // Polls at most 500 times with 20 ms pauses, at least 10 seconds in total, so a page that never
  // ends fails the test and does not hang it.
  for (int i = 0; i < 500; ++i) {
    auto n = cli.Get(("/api/pages/" + p1 + "/AvailableBytes").c_str(), Auth());
    ASSERT_EQ(n->status, 200);
    // The default of -2 keeps a reply without a result from passing for -1, which marks a page
    // that is finished and fully read.
    long v = json::parse(n->body).value("result", -2L);
    seen.push_back(v);
    if (v == -1) break;
    if (v > 0) {
      // GetAvailable removes what it returns, so appending the pieces gives the output exactly
      // once.
      text +=
          cli.Post(("/api/pages/" + p1 + "/GetAvailable").c_str(), Auth(), "", "text/plain")->body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(text, "first\nsecond\n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), -1);
  // A 0 proves that the first part was delivered while the template was still sleeping, not held
  // back until the end.
  EXPECT_NE(std::find(seen.begin(), seen.end(), 0L), seen.end()) << "0 while the page sleeps";
  EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](long v) { return v > 0; }), seen.end());

  // The second page has its own buffer with the whole output.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(
      cli.Post(("/api/pages/" + p2 + "/GetAvailable").c_str(), Auth(), "", "text/plain")->body,
      "first\nsecond\n");
  EXPECT_EQ(cli.Delete(("/api/pages/" + p2).c_str(), Auth())->status, 200);
  EXPECT_EQ(cli.Get(("/api/pages/" + p2 + "/AvailableBytes").c_str(), Auth())->status, 404);
}

TEST_F(PageServiceTest, SaveAndLoadParams) {
  std::string id = NewObject();
  // The query is taken as raw text: the space becomes %20, + becomes %2B, the lone % becomes %25
  // and the two UTF-8 bytes become %C3%A9.
  auto saved = Call(id, "SaveParams", {{"name", "mine"}, {"query", "a=b c+%\xC3\xA9"}});
  ASSERT_EQ(saved->status, 200);
  auto loaded = Call(id, "LoadParams", {{"name", "mine"}});
  ASSERT_EQ(loaded->status, 200);
  EXPECT_EQ(json::parse(loaded->body).value("result", ""), "a=b%20c%2B%25%C3%A9");
  // The fallback "x" tells a missing result apart from the empty string expected for a name that
  // was never saved.
  EXPECT_EQ(json::parse(Call(id, "LoadParams", {{"name", "never"}})->body).value("result", "x"),
            "");
  // A NUL byte would cut the file name short: "a\0b" must not save as "a".
  for (const std::string& bad :
       {std::string("../escape"), std::string("a/b"), std::string(".."), std::string("a\0b", 3)}) {
    EXPECT_EQ(Call(id, "SaveParams", {{"name", bad}, {"query", "x=1"}})->status, 403) << bad;
    EXPECT_EQ(Call(id, "LoadParams", {{"name", bad}})->status, 403) << bad;
  }
  EXPECT_EQ(json::parse(Call(id, "LoadParams", {{"name", "a"}})->body).value("result", "x"), "");
  std::string long_text(3000, 'a');
  Call(id, "SaveParams", {{"name", "long"}, {"query", long_text}});
  // Saving 3000 characters and loading them again returns only the first part, 2046 characters
  // long.
  EXPECT_EQ(
      json::parse(Call(id, "LoadParams", {{"name", "long"}})->body).value("result", "").size(),
      2046u);
}

TEST_F(PageServiceTest, Refusals) {
  auto cli = Client();
  EXPECT_EQ(cli.Post("/api/objects", "", "application/json")->status, 401) << "no token";
  EXPECT_EQ(
      cli.Post("/api/objects", {{"Authorization", "Bearer wrong"}}, "", "application/json")->status,
      403);
  // The valid token is sent as well, so the 403 can come only from the Host header; the Origin
  // check below works the same way.
  httplib::Headers foreign_host = Auth();
  foreign_host.emplace("Host", "evil.example:80");
  EXPECT_EQ(cli.Get("/", foreign_host)->status, 403);
  httplib::Headers foreign_origin = Auth();
  foreign_origin.emplace("Origin", "http://evil.example");
  EXPECT_EQ(cli.Post("/api/objects", foreign_origin, "", "application/json")->status, 403);
  EXPECT_EQ(cli.Post("/api/objects/0123/GetPage", Auth(), "{}", "application/json")->status, 404);
  EXPECT_EQ(cli.Get("/api/pages/0123/AvailableBytes", Auth())->status, 404);
  std::string id = NewObject();
  // 1 << 21 is 2,097,152 bytes, enough to go over the server's request size limit.
  std::string big(1 << 21, 'x');
  EXPECT_EQ(Call(id, "SetParam", {{"name", "q"}, {"value", big}})->status, 413);
  // A template that includes itself ends.
  std::string looped = Page(id, "loop.hts");
  EXPECT_EQ(looped.substr(looped.size() - 4), "end\n");
  // Each level prints "end\n", 4 bytes, so 280 bytes allow at most 70 levels.
  EXPECT_LE(looped.size(), 70 * 4u) << "the nesting limit ends it";
  // Static files, never templates, never outside the language folder.
  EXPECT_EQ(cli.Get("/static/en/style.css", Auth())->status, 200);
  EXPECT_EQ(cli.Get("/static/en/show.hts", Auth())->status, 404);
  // Two steps up from templates/en lies the real zrsrv.cfg, so this 404 is a refusal and not a
  // missing file.
  EXPECT_EQ(cli.Get("/static/en/../../zrsrv.cfg", Auth())->status, 404);
  EXPECT_EQ(cli.Delete(("/api/objects/" + id).c_str(), Auth())->status, 200);
  EXPECT_EQ(Call(id, "GetPage", {{"template", ""}})->status, 404);
}

TEST_F(PageServiceTest, BrowserFlow) {
  auto cli = Client();
  // Stops the client from rewriting the path, so + and the % escapes arrive as typed and are
  // decoded once by the server.
  cli.set_url_encode(false);
  auto open = cli.Get(("/?token=" + token_).c_str());
  ASSERT_EQ(open->status, 303);
  std::string cookie = open->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // A browser returns only the name=value part, so the attributes after the first semicolon are
  // cut off.
  httplib::Headers with_cookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  EXPECT_EQ(cli.Get("/", with_cookie)->body, "<html>app</html>");
  auto page = cli.Get("/ui/show.hts?q=hello+world&name=%3Cb%3E", with_cookie);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.substr(0, 25), "[hello world][<b>][2.00][");
  EXPECT_EQ(cli.Get(("/?token=wrong"))->status, 403);
}

// A second server (another user's settings, its own control socket) set to the port this one
// listens on must stop with a message, not share the port.
TEST_F(PageServiceTest, TakenPortStopsASecondServer) {
  fs::path second = root_ / "second";
  WriteFile(second / "bin" / "zrsrv.cfg", "[Server]\nHttpPort=" + std::to_string(port_) +
                                              "\n[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) +
                                              "\n");
  // Different text from the first server's default page, so a reply shows which of the two gave
  // it.
  WriteFile(second / "bin" / "templates" / "en" / "default.hts", "second server");
  fs::create_directories(second / "config");
  fs::create_directories(second / "run");
  ::chmod((second / "run").c_str(), 0700);
  // The second server must end by itself, with a message on its standard error.
  zr::test::RunOptions options;
  options.env = EnvironmentWith({"XDG_CONFIG_HOME=" + (second / "config").string(),
                                 "XDG_DATA_HOME=" + (second / "data").string(),
                                 "XDG_STATE_HOME=" + (second / "state").string(),
                                 "XDG_RUNTIME_DIR=" + (second / "run").string()},
                                {"XDG_"});
  options.limit = std::chrono::seconds(20);
  zr::test::RunResult result =
      zr::test::Run({ZRSERVER_PATH, "--embedding", "--home", (second / "bin").string()}, options);
  const int status = result.status;
  // Death by SIGKILL is taken to mean that the time limit ran out, as opposed to the server giving
  // up by itself.
  const bool ended = !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL;
  EXPECT_TRUE(ended) << "the second server kept running on a taken port";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
  EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << result.err;
  // This server still answers every request.
  auto cli = Client();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cli.Get("/ui/default.hts", Auth())->body, "default page\n");
}

// The server's own symbols of a page (User, URLBase) are not request parameters.
TEST_F(PageServiceTest, ParametersCannotReplaceServerSymbols) {
  auto cli = Client();
  auto page = cli.Get("/ui/show.hts?Q=a&User=evil&URLBase=//evil.example/&Version=9", Auth());
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("evil"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.substr(0, 12), "[a][][2.00][") << page->body;
}

TEST_F(PageServiceTest, TwoObjectsGenerateAtOnce) {
  std::string a = NewObject(), b = NewObject();
  std::string pa, pb;
  std::thread ta([&] { pa = Page(a, "slow.hts"); });
  std::thread tb([&] { pb = Page(b, "slow.hts"); });
  auto start = std::chrono::steady_clock::now();
  ta.join();
  tb.join();
  EXPECT_EQ(pa, "first\nsecond\n");
  EXPECT_EQ(pb, "first\nsecond\n");
  // Each page sleeps for one second, so serving them one after the other would take at least 2000
  // ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900))
      << "objects are served in parallel";
}

}  // namespace
}  // namespace zr
