// SPDX-License-Identifier: GPL-3.0-or-later
// A real zrserver for tests: a temporary program folder with test templates, its own per-user
// settings and data folders, and a port chosen by the system. Tests run templates through /ui,
// read the registry back from the per-user settings file and search collection folders with
// zrcoll while the server keeps them. Needs ZRSERVER_PATH, ZRCOLL_PATH and ZR_COMMON_DIR.
#ifndef ZR_SERVER_COLLECTIONS_TESTS_SERVER_SERVER_FIXTURE_H_
#define ZR_SERVER_COLLECTIONS_TESTS_SERVER_SERVER_FIXTURE_H_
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
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zrtest/files.h"
#include "zrtest/process.h"
#include "zrtest/servers.h"

extern char** environ;

namespace zr::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment of a server and the tools: this process's, with the XDG folders below |root|.
inline std::vector<std::string> Environment(const fs::path& root) {
  return EnvironmentWith(
      {"XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_DATA_HOME=" + (root / "data").string(),
       "XDG_STATE_HOME=" + (root / "state").string(),
       "XDG_CACHE_HOME=" + (root / "cache").string()},
      {"XDG_"});
}

// Runs a program to its end in the environment of |root|; returns its standard output. A program
// that outlives the limit is killed (its status then tells so).
inline std::string RunProgram(const fs::path& root, const std::vector<std::string>& args,
                              int* status = nullptr,
                              std::chrono::milliseconds limit = std::chrono::minutes(5)) {
  RunOptions options;
  options.env = Environment(root);
  options.limit = limit;
  RunResult result = Run(args, options);
  if (status != nullptr) *status = result.status;
  return result.status < 0 ? "spawn failed" : result.out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zrcoll-server-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    home_ = root_ / "bin";
    docs_ = root_ / "docs";
    fs::create_directories(docs_);
    WriteConfig("");
    Template("fsindex.hts", "#updatecoll($SrcName)\n");
    Template("create.hts",
             "#createcoll('$name', '$path', '$style', '$area', FS, '$subdirs', '$ext', "
             "'$mon')\n[$ReturnValue]\n");
    Template("list.hts",
             "#colllist\n#DO(COLLECTIONS)\n$Coll.Name|$Coll.State|$Coll.Documents|"
             "$Coll.NextUpdate|$Coll.LastUpdate\n#DONE\n");
    Template("schedule.hts", "#schedulecoll($name)\n[$ReturnValue]\n");
  }

  void TearDown() override {
    Stop();
    fs::remove_all(root_);
  }

  void WriteConfig(const std::string& extra_fulltext) {
    WriteFile(home_ / "zrsrv.cfg",
              "[Server]\nHttpPort=0\nLogEvents=FEWS\nMonitorNice=0\n[Fulltext]\nCommon=" +
                  std::string(ZR_COMMON_DIR) + "\nExtensions=txt html\n" + extra_fulltext +
                  "[Indexers]\nFS=fsindex.hts\n");
  }

  // Writes a template; every text line of it ends with a line break in the page.
  void Template(const std::string& name, std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WriteFile(home_ / "templates" / "en" / name, text);
  }

  void Start() {
    fs::path store = root_ / "config" / "Kelmar";
    port_ = StartZrServer({ZRSERVER_PATH, "--embedding", "--home", home_.string()},
                          Environment(root_), (store / "ZRServer.port").string(), &pid_);
    ASSERT_GT(port_, 0) << "server did not start";
    token_ = ReadFile(store / "ZRServer.token");
  }

  // Ends the server with |sig|; for SIGTERM it must exit 0.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    int status = StopProcess(pid_, sig);
    if (sig == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    pid_ = 0;
  }

  // The server's own address, as the Origin of the forms of its pages.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The session cookie ("name=value") a browser holds once the interface has been opened with
  // the token's address; empty when the server gave none.
  std::string SessionCookie() {
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Get(("/?token=" + token_).c_str());
    if (!res) return {};
    std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  // Runs template |name| with the URL query |query| (values URL-encoded by the caller), as a
  // form of the server's own pages sends it.
  std::string Page(const std::string& name, const std::string& query = "") {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(180);
    auto res = cli.Post(("/ui/" + name).c_str(),
                        {{"Authorization", "Bearer " + token_}, {"Origin", Origin()}}, query,
                        "application/x-www-form-urlencoded");
    if (!res) return "<no answer>";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  // Runs a template made of |text|.
  std::string RunTemplate(const std::string& text, const std::string& query = "") {
    std::string name = "t" + std::to_string(++templates_) + ".hts";
    Template(name, text);
    return Page(name, query);
  }

  std::string Create(const std::string& name, const fs::path& area, bool monitoring = false,
                     const std::string& ext = "") {
    return Page("create.hts", "name=" + name + "&path=colls/" + name + "&style=" +
                                  std::string(ZR_COMMON_DIR) + "/style/fs&area=" + area.string() +
                                  "&subdirs=1&ext=" + ext + "&mon=" + (monitoring ? "1" : "0"));
  }

  std::string Registry(const std::string& key) {
    std::string text = ReadFile(root_ / "config" / "zoranel" / "zrsrv.cfg");
    std::smatch m;
    std::regex re("(^|\n)" + key + "=([^\n]*)");
    return std::regex_search(text, m, re) ? m[2].str() : "<absent>";
  }

  // The row of collection |name| in the list: name|state|documents|next|last.
  std::string Row(const std::string& name) {
    std::string list = Page("list.hts");
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + "|", 0) == 0) return line;
    }
    return "";
  }

  std::string State(const std::string& name) {
    std::string row = Row(name);
    size_t a = row.find('|'), b = row.find('|', a + 1);
    return a == std::string::npos ? "" : row.substr(a + 1, b - a - 1);
  }

  long Documents(const std::string& name) {
    std::string row = Row(name);
    size_t a = row.find('|');
    a = a == std::string::npos ? a : row.find('|', a + 1);
    return a == std::string::npos ? -1 : std::atol(row.c_str() + a + 1);
  }

  // Waits until the update of |name| that the registry plans has finished: the entry is no
  // longer due, no job runs for it, and LastUpdate changed from |last_before|.
  bool WaitUpdated(const std::string& name, int index, const std::string& last_before,
                   std::chrono::milliseconds limit = 60s) {
    return WaitFor(
        [&] {
          std::string t = Registry("IndexTime" + std::to_string(index));
          return t != "0" && t != "-2" &&
                 Registry("LastUpdate" + std::to_string(index)) != last_before &&
                 State(name) == "open";
        },
        limit);
  }

  // An automation object of its own (not the browser's): its requests share one cached search.
  std::string NewObject() {
    httplib::Client cli("127.0.0.1", port_);
    auto res =
        cli.Post("/api/objects", {{"Authorization", "Bearer " + token_}}, "", "application/json");
    if (!res || res->status != 200) return {};
    std::string body = res->body;  // {"id":"..."}
    size_t a = body.find(":\""), b = body.rfind('"');
    return a == std::string::npos ? std::string() : body.substr(a + 2, b - a - 2);
  }
  // Sets the object's parameters from |query| (URL form) and runs template |text|.
  std::string ObjectPage(const std::string& id, const std::string& text,
                         const std::string& query = "") {
    std::string name = "o" + std::to_string(++templates_) + ".hts";
    Template(name, text);
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(60);
    httplib::Headers auth = {{"Authorization", "Bearer " + token_}};
    std::string base = "/api/objects/" + id + "/";
    cli.Post((base + "ClearParams").c_str(), auth, "", "application/json");
    cli.Post((base + "SetParamsURL").c_str(), auth, "{\"query\":" + JsonString(query) + "}",
             "application/json");
    auto res = cli.Post((base + "GetPage").c_str(), auth, "{\"template\":" + JsonString(name) + "}",
                        "application/json");
    return res ? res->body : "<no answer>";
  }
  static std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    return out + "\"";
  }

  fs::path CollectionFolder(const std::string& name) {
    return root_ / "data" / "zoranel" / "colls" / name;
  }

  // Keys of the documents found for |word| in collection |name|.
  std::vector<std::string> Search(const std::string& name, const std::string& word) {
    std::string out =
        RunProgram(root_, {ZRCOLL_PATH, "search", CollectionFolder(name).string(), "--common",
                           ZR_COMMON_DIR, "--query", word, "--fields", "vdkvgwkey"});
    std::vector<std::string> keys;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("retrieved", 0) == 0 || line.empty()) continue;
      size_t tab = line.find('\t');
      keys.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return keys;
  }

  fs::path root_, home_, docs_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::string token_;
  int templates_ = 0;
};

}  // namespace zr::test

#endif  // ZR_SERVER_COLLECTIONS_TESTS_SERVER_SERVER_FIXTURE_H_
