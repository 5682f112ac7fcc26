// SPDX-License-Identifier: GPL-3.0-or-later
// zrclient: talks to a running zrserver through its page service.
//
//   zrclient get TEMPLATE [NAME=VALUE]...     generate a page and print it
//   zrclient stream TEMPLATE [NAME=VALUE]...  prepare a page and print it as it is produced
//   zrclient save NAME QUERY                  store a parameter text as a saved query
//   zrclient load NAME                        print a saved query's text
//
// The server's port and token are read from the per-user store folder ("ZRServer.port",
// "ZRServer.token"). When no server answers, zrclient starts "zrserver --embedding" from its own
// folder and waits for it.
#include <unistd.h>

#include <httplib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zrplatform/cli.h"
#include "zrplatform/launcher.h"
#include "zrplatform/system.h"
#include "zrplatform/userstore.h"

namespace zr {
namespace {

using json = nlohmann::json;

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Connection {
  int port = 0;
  std::string token;
};

bool ReadConnection(const std::string& folder, Connection* c) {
  c->port = std::atoi(ReadFirstLine(folder + "/ZRServer.port").c_str());
  c->token = ReadFirstLine(folder + "/ZRServer.token");
  return c->port > 0 && !c->token.empty();
}

httplib::Headers AuthHeaders(const Connection& c) {
  return {{"Authorization", "Bearer " + c.token}};
}

bool ServerAnswers(const Connection& c) {
  httplib::Client cli("127.0.0.1", c.port);
  cli.set_connection_timeout(1);
  auto res = cli.Get("/api/pages/0/AvailableBytes", AuthHeaders(c));
  return res && (res->status == 404 || res->status == 200);
}

// Finds a running server, or starts one and waits up to 20 seconds for it.
bool Connect(Connection* c) {
  std::string folder = zr::UserStoreFolder();
  if (ReadConnection(folder, c) && ServerAnswers(*c)) return true;
  std::string server = zr::ProgramFolder() + "/zrserver";
  if (zr::StartProgram({server, "--embedding"}) != 0) {
    std::fprintf(stderr, "zrclient: cannot start %s\n", server.c_str());
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ReadConnection(folder, c) && ServerAnswers(*c)) return true;
  }
  std::fprintf(stderr, "zrclient: the server did not start\n");
  return false;
}

class Api {
 public:
  explicit Api(const Connection& c) : conn_(c), cli_("127.0.0.1", c.port) {
    cli_.set_read_timeout(600);
  }

  // POSTs a JSON body; returns the response body, or nullopt after printing the failure.
  bool Post(const std::string& path, const json& body, std::string* out) {
    auto res = cli_.Post(path.c_str(), AuthHeaders(conn_), body.dump(), "application/json");
    return Check(res, path, out);
  }
  bool Get(const std::string& path, std::string* out) {
    auto res = cli_.Get(path.c_str(), AuthHeaders(conn_));
    return Check(res, path, out);
  }
  void Delete(const std::string& path) { cli_.Delete(path.c_str(), AuthHeaders(conn_)); }

 private:
  static bool Check(const httplib::Result& res, const std::string& path, std::string* out) {
    if (!res) {
      std::fprintf(stderr, "zrclient: %s: no answer from the server\n", path.c_str());
      return false;
    }
    if (res->status != 200) {
      std::fprintf(stderr, "zrclient: %s: %d %s\n", path.c_str(), res->status, res->body.c_str());
      return false;
    }
    if (out != nullptr) *out = res->body;
    return true;
  }

  Connection conn_;
  httplib::Client cli_;
};

constexpr char kUsage[] =
    "usage: zrclient get TEMPLATE [NAME=VALUE]...\n"
    "       zrclient stream TEMPLATE [NAME=VALUE]...\n"
    "       zrclient save NAME QUERY\n"
    "       zrclient load NAME\n"
    "       zrclient --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Main(int argc, char** argv) {
  if (argc == 2) {
    if (int rc = zr::AnswerHelpOrVersion(argv[1], "zrclient", kUsage); rc >= 0) return rc;
  }
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  if ((cmd == "save" && argc != 4) || (cmd == "load" && argc != 3)) return Usage();
  if (cmd != "get" && cmd != "stream" && cmd != "save" && cmd != "load") return Usage();

  Connection conn;
  if (!Connect(&conn)) return 1;
  Api api(conn);
  std::string body;
  if (!api.Post("/api/objects", json::object(), &body)) return 1;
  std::string obj = "/api/objects/" + json::parse(body, nullptr, false).value("id", "");

  int rc = 0;
  if (cmd == "get" || cmd == "stream") {
    for (int i = 3; i < argc && rc == 0; ++i) {
      std::string pair = argv[i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "zrclient: parameter without '=': %s\n", pair.c_str());
        rc = 2;
        break;
      }
      if (!api.Post(obj + "/SetParam",
                    {{"name", pair.substr(0, eq)}, {"value", pair.substr(eq + 1)}}, nullptr)) {
        rc = 1;
      }
    }
    if (rc == 0 && cmd == "get") {
      if (api.Post(obj + "/GetPage", {{"template", argv[2]}}, &body)) {
        std::fwrite(body.data(), 1, body.size(), stdout);
      } else {
        rc = 1;
      }
    } else if (rc == 0) {
      // A prepared page takes its template from the parameter "template".
      if (!api.Post(obj + "/SetParam", {{"name", "template"}, {"value", argv[2]}}, nullptr) ||
          !api.Post(obj + "/PreparePage", json::object(), &body)) {
        rc = 1;
      } else {
        std::string page = "/api/pages/" + json::parse(body, nullptr, false).value("page", "");
        for (;;) {
          if (!api.Get(page + "/AvailableBytes", &body)) {
            rc = 1;
            break;
          }
          long n = json::parse(body, nullptr, false).value("result", -1L);
          if (n < 0) break;
          if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          if (!api.Post(page + "/GetAvailable", json::object(), &body)) {
            rc = 1;
            break;
          }
          std::fwrite(body.data(), 1, body.size(), stdout);
          std::fflush(stdout);
        }
        api.Delete(page);
      }
    }
  } else if (cmd == "save") {
    if (!api.Post(obj + "/SaveParams", {{"name", argv[2]}, {"query", argv[3]}}, nullptr)) rc = 1;
  } else {
    if (api.Post(obj + "/LoadParams", {{"name", argv[2]}}, &body)) {
      std::string text = json::parse(body, nullptr, false).value("result", "");
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      rc = 1;
    }
  }
  api.Delete(obj);
  return rc;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
