#include "zrpages/http_service.h"

#include "zrplatform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Responses are compressed with gzip only: cpp-httplib runs brotli at its slowest setting, which
// took seconds for the PDF viewer's scripts.
#undef CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

namespace zr {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr size_t kMaxBody = 1 << 20;
constexpr const char* kTokenCookie = "zrtoken";
constexpr const char* kObjectCookie = "zrobj";

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

// Compares without leaking where the first difference is.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CookieValue(const httplib::Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) {
      return std::string(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  return {};
}

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, json{{"error", message}});
}

const char* ContentTypeOf(const std::string& path) {
  static const std::map<std::string, const char*> kTypes = {
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".mjs", "text/javascript"},
      {".ttf", "font/ttf"},
      {".properties", "text/plain; charset=utf-8"}};
  size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = kTypes.find(ext);
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

struct ObjectEntry {
  std::shared_ptr<CZRServerDoc> doc;
  std::mutex call;  // serialises the calls of one object
  Clock::time_point lastUsed = Clock::now();
};

struct PageEntry {
  std::shared_ptr<CPage> page;
  Clock::time_point lastUsed = Clock::now();
};

}  // namespace

struct HttpService::Impl {
  DocEnvironment env;
  HttpServiceOptions options;
  httplib::Server server;
  int boundPort = 0;

  std::mutex tableLock;  // guards objects, pages and the lastUsed stamps
  std::map<std::string, std::shared_ptr<ObjectEntry>> objects;
  std::map<std::string, PageEntry> pages;

  std::mutex reaperLock;
  std::condition_variable reaperWake;
  bool stopping = false;
  std::thread reaper;

  Impl(const DocEnvironment& e, const HttpServiceOptions& o) : env(e), options(o) {}

  bool HostAllowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string port = std::to_string(boundPort);
    return host == "127.0.0.1:" + port || host == "localhost:" + port || host == "[::1]:" + port;
  }

  bool OriginAllowed(const httplib::Request& req) const {
    if (req.method == "GET" || req.method == "HEAD") return true;
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    std::string port = std::to_string(boundPort);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port ||
           origin == "http://[::1]:" + port;
  }

  // The token a request carries: the bearer header, else the cookie.
  static std::string RequestToken(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    if (auth.compare(0, bearer.size(), bearer) == 0) return auth.substr(bearer.size());
    return CookieValue(req, kTokenCookie);
  }

  httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res) {
    if (!HostAllowed(req)) {
      SendError(res, 403, "Forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    // "/?token=T" is how the user interface is opened: it proves the token itself. With
    // "&next=PAGE" (a template name) it opens /ui/PAGE instead of the start, with the request's
    // other parameters.
    if (req.path == "/" && req.has_param("token")) {
      if (!SameSecret(req.get_param_value("token"), options.token)) {
        SendError(res, 403, "Forbidden");
      } else {
        std::string next = req.get_param_value("next");
        std::string target = "/";
        if (!next.empty() && next.find("..") == std::string::npos &&
            next.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                   "0123456789_.-") == std::string::npos) {
          target = "/ui/" + next;
          char separator = '?';
          for (const auto& [name, value] : req.params) {
            if (name == "token" || name == "next") continue;
            target += separator + httplib::detail::encode_query_param(name) + "=" +
                      httplib::detail::encode_query_param(value);
            separator = '&';
          }
        }
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options.token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
        res.set_redirect(target, 303);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string token = RequestToken(req);
    if (token.empty()) {
      SendError(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!SameSecret(token, options.token) || !OriginAllowed(req)) {
      SendError(res, 403, "Forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  std::shared_ptr<ObjectEntry> CreateObject(std::string* id) {
    std::shared_ptr<CZRServerDoc> doc;
    if (CZRServerDoc::Create(env, &doc) != 0) return nullptr;
    auto entry = std::make_shared<ObjectEntry>();
    entry->doc = std::move(doc);
    std::lock_guard<std::mutex> lock(tableLock);
    *id = RandomHex(16);
    objects[*id] = entry;
    return entry;
  }

  std::shared_ptr<ObjectEntry> FindObject(const std::string& id) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = objects.find(id);
    if (it == objects.end()) return nullptr;
    it->second->lastUsed = Clock::now();
    return it->second;
  }

  std::shared_ptr<CPage> FindPage(const std::string& id) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = pages.find(id);
    if (it == pages.end()) return nullptr;
    it->second.lastUsed = Clock::now();
    return it->second.page;
  }

  void ReapIdle() {
    std::unique_lock<std::mutex> lock(reaperLock);
    auto period = std::max<std::chrono::seconds>(
        std::chrono::seconds(1),
        std::min<std::chrono::seconds>(options.idleLimit / 4, std::chrono::seconds(60)));
    while (!stopping) {
      reaperWake.wait_for(lock, period);
      std::vector<std::shared_ptr<ObjectEntry>> released;  // destroyed outside tableLock
      {
        std::lock_guard<std::mutex> tl(tableLock);
        auto limit = Clock::now() - options.idleLimit;
        for (auto it = objects.begin(); it != objects.end();) {
          if (it->second->lastUsed < limit) {
            released.push_back(std::move(it->second));
            it = objects.erase(it);
          } else {
            ++it;
          }
        }
        for (auto it = pages.begin(); it != pages.end();) {
          it = it->second.lastUsed < limit ? pages.erase(it) : std::next(it);
        }
      }
    }
  }

  // Parses the JSON body of an API call; an empty body is an empty object.
  static bool ParseBody(const httplib::Request& req, httplib::Response& res, json* body) {
    if (req.body.empty()) {
      *body = json::object();
      return true;
    }
    *body = json::parse(req.body, nullptr, false);
    if (body->is_discarded() || !body->is_object()) {
      SendError(res, 400, "Bad request body");
      return false;
    }
    return true;
  }

  static std::string Field(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return {};
    return it->get<std::string>();
  }

  void ObjectCall(const httplib::Request& req, httplib::Response& res) {
    auto entry = FindObject(req.matches[1]);
    if (!entry) return SendError(res, 404, "No such object");
    json body;
    if (!ParseBody(req, res, &body)) return;
    const std::string method = req.matches[2];
    std::lock_guard<std::mutex> call(entry->call);
    CZRServerDoc& doc = *entry->doc;
    if (method == "SetParam") {
      doc.SetParam(Field(body, "name"), Field(body, "value"));
      SendJson(res, 200, json::object());
    } else if (method == "ClearParams") {
      doc.ClearParams();
      SendJson(res, 200, json::object());
    } else if (method == "SetParamsURL") {
      doc.SetParamsURL(Field(body, "query"));
      SendJson(res, 200, json::object());
    } else if (method == "GetPage") {
      std::string page;
      if (doc.GetPage(Field(body, "template"), &page) != 0) {
        return SendError(res, 500, kMemoryAllocationErrorText);
      }
      res.set_content(page, "text/html; charset=utf-8");
    } else if (method == "SaveParams") {
      if (!doc.SaveParams(Field(body, "name"), Field(body, "query"))) {
        return SendError(res, 403, "Query name leaves the query folder");
      }
      SendJson(res, 200, json{{"result", true}});
    } else if (method == "LoadParams") {
      if (doc.QueryFilePath(Field(body, "name")).empty()) {
        return SendError(res, 403, "Query name leaves the query folder");
      }
      SendJson(res, 200, json{{"result", doc.LoadParams(Field(body, "name"))}});
    } else if (method == "PreparePage") {
      std::shared_ptr<CPage> page;
      if (doc.PreparePage(&page) != 0) return SendError(res, 500, kMemoryAllocationErrorText);
      std::lock_guard<std::mutex> lock(tableLock);
      std::string pid = RandomHex(16);
      pages[pid] = PageEntry{std::move(page), Clock::now()};
      SendJson(res, 200, json{{"page", pid}});
    } else {
      SendError(res, 404, "No such member");
    }
  }

  void UiPage(const httplib::Request& req, httplib::Response& res) {
    std::string id = CookieValue(req, kObjectCookie);
    auto entry = id.empty() ? nullptr : FindObject(id);
    if (!entry) {
      entry = CreateObject(&id);
      if (!entry) return SendError(res, 500, kMemoryAllocationErrorText);
      res.set_header("Set-Cookie",
                     std::string(kObjectCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    }
    // The address's query string, and for a POST the form body after it (a form may post to an
    // address that carries parameters of its own).
    std::string query;
    size_t q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    std::lock_guard<std::mutex> call(entry->call);
    entry->doc->ClearParams();
    entry->doc->SetParamsURL(query);
    if (req.method == "POST") entry->doc->SetParamsURL(req.body);
    entry->doc->SetRequestMethod(req.method);
    std::string page;
    if (entry->doc->GetPage(std::string(req.matches[1]), &page) != 0) {
      return SendError(res, 500, kMemoryAllocationErrorText);
    }
    res.set_content(page, "text/html; charset=utf-8");
  }

  static bool LowerEndsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) {
        return false;
      }
    }
    return true;
  }

  // Serves the regular file |rel| below |base|, never anything outside it (links resolved) and
  // never a template.
  static void ServeUnder(const std::string& base, const std::string& rel, httplib::Response& res) {
    if (LowerEndsWith(rel, ".hts")) return SendError(res, 404, "Not found");
    char* real_base = ::realpath(base.c_str(), nullptr);
    char* real_file = ::realpath((base + "/" + rel).c_str(), nullptr);
    std::string file = real_file ? real_file : "";
    std::string root = real_base ? std::string(real_base) + "/" : "";
    std::free(real_base);
    std::free(real_file);
    struct stat st;
    if (root.empty() || file.compare(0, root.size(), root) != 0 || ::stat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || LowerEndsWith(file, ".hts")) {
      return SendError(res, 404, "Not found");
    }
    std::string content;
    if (!ReadWholeFile(file, &content)) return SendError(res, 404, "Not found");
    res.set_content(content, ContentTypeOf(file));
  }

  // A file of the PDF viewer. The distribution links some of its folders elsewhere, so the path
  // is checked as written (no ".." part, below the viewer's folder), and links are followed.
  // What the distribution leaves out (the toolbar's images) comes from the template folder's
  // pdfjs/, at the same relative path.
  void PdfViewerFile(const std::string& rel, httplib::Response& res) {
    if (rel.find("..") != std::string::npos) return SendError(res, 404, "Not found");
    std::string root = ResolvePath(options.pdfViewerRoot);
    std::string file = ResolvePath(rel, root);
    struct stat st;
    if (file.compare(0, root.size() + 1, root + "/") != 0 || ::stat(file.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      if (env.templateRoot.empty()) return SendError(res, 404, "Not found");
      return ServeUnder(env.templateRoot + "/pdfjs", rel, res);
    }
    std::string content;
    if (!ReadWholeFile(file, &content)) return SendError(res, 404, "Not found");
    res.set_content(content, ContentTypeOf(file));
  }

  void StaticFile(const httplib::Request& req, httplib::Response& res) {
    std::string base = env.templateRoot;
    if (!base.empty() && base.back() != '/') base += "/";
    ServeUnder(base + std::string(req.matches[1]), req.matches[2], res);
  }

  // The PDF of a hit for the viewer: only a document that an open collection holds, and only
  // when it is a PDF.
  void Document(const httplib::Request& req, httplib::Response& res) {
    std::string key = req.get_param_value("key");
    struct stat st;
    if (key.empty() || key[0] != '/' || !options.documentAllowed || !options.documentAllowed(key) ||
        ::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return SendError(res, 404, "Not found");
    }
    std::string content;
    if (!ReadWholeFile(key, &content) || content.compare(0, 5, "%PDF-") != 0) {
      return SendError(res, 404, "Not found");
    }
    res.set_content(content, "application/pdf");
  }

  void Routes() {
    server.set_payload_max_length(kMaxBody);
    // Headers and body go out in separate writes; without this, delayed ACKs add 40 ms per
    // request on kept-alive connections.
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });

    server.Post("/api/objects", [this](const httplib::Request&, httplib::Response& res) {
      std::string id;
      if (!CreateObject(&id)) return SendError(res, 500, kMemoryAllocationErrorText);
      SendJson(res, 200, json{{"id", id}});
    });
    server.Post(
        R"(/api/objects/([0-9a-f]+)/([A-Za-z]+))",
        [this](const httplib::Request& req, httplib::Response& res) { ObjectCall(req, res); });
    server.Delete(R"(/api/objects/([0-9a-f]+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::shared_ptr<ObjectEntry> gone;
                    {
                      std::lock_guard<std::mutex> lock(tableLock);
                      auto it = objects.find(req.matches[1]);
                      if (it == objects.end()) return SendError(res, 404, "No such object");
                      gone = std::move(it->second);
                      objects.erase(it);
                    }
                    SendJson(res, 200, json::object());
                  });
    server.Get(R"(/api/pages/([0-9a-f]+)/AvailableBytes)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 auto page = FindPage(req.matches[1]);
                 if (!page) return SendError(res, 404, "No such page");
                 SendJson(res, 200, json{{"result", page->AvailableBytes()}});
               });
    server.Post(R"(/api/pages/([0-9a-f]+)/GetAvailable)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  auto page = FindPage(req.matches[1]);
                  if (!page) return SendError(res, 404, "No such page");
                  res.set_content(page->GetAvailable(), "text/html; charset=utf-8");
                });
    server.Delete(R"(/api/pages/([0-9a-f]+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    std::lock_guard<std::mutex> lock(tableLock);
                    if (pages.erase(req.matches[1]) == 0) {
                      return SendError(res, 404, "No such page");
                    }
                    SendJson(res, 200, json::object());
                  });
    auto ui = [this](const httplib::Request& req, httplib::Response& res) { UiPage(req, res); };
    server.Get(R"(/ui/([A-Za-z0-9_.\-]*))", ui);
    server.Post(R"(/ui/([A-Za-z0-9_.\-]*))", ui);
    server.Get(R"(/static/pdfjs/(.+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 PdfViewerFile(req.matches[1], res);
               });
    server.Get("/document",
               [this](const httplib::Request& req, httplib::Response& res) { Document(req, res); });
    server.Get("/feed/agent", [this](const httplib::Request& req, httplib::Response& res) {
      // The gate has checked the token and that Host is this service's loopback address.
      std::string feed;
      if (!options.agentFeed ||
          !options.agentFeed(req.get_param_value("name"), "http://" + req.get_header_value("Host"),
                             &feed)) {
        return SendError(res, 404, "Not found");
      }
      res.set_content(feed, "application/atom+xml; charset=utf-8");
    });
    server.Get(
        R"(/static/([A-Za-z0-9_\-]+)/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) { StaticFile(req, res); });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      std::string content;
      if (!ReadWholeFile(options.htmlApp, &content)) return SendError(res, 404, "Not found");
      res.set_content(content, "text/html; charset=utf-8");
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(json{{"error", "HTTP " + std::to_string(res.status)}}.dump(),
                        "application/json");
      }
    });
  }
};

HttpService::HttpService(const DocEnvironment& env, const HttpServiceOptions& options)
    : impl_(std::make_unique<Impl>(env, options)) {
  impl_->Routes();
}

HttpService::~HttpService() {
  Stop();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  CZRServerDoc::WaitForWorkers();
}

int HttpService::Bind() {
  if (impl_->options.port == 0) {
    impl_->boundPort = impl_->server.bind_to_any_port(impl_->options.host);
    if (impl_->boundPort <= 0) return -1;
  } else {
    if (!impl_->server.bind_to_port(impl_->options.host, impl_->options.port)) return -1;
    impl_->boundPort = impl_->options.port;
  }
  impl_->reaper = std::thread([this] { impl_->ReapIdle(); });
  return 0;
}

int HttpService::port() const { return impl_->boundPort; }

void HttpService::Serve() { impl_->server.listen_after_bind(); }

void HttpService::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->reaperLock);
    impl_->stopping = true;
  }
  impl_->reaperWake.notify_all();
  impl_->server.stop();
}

std::string LoadOrCreateToken(const std::string& path) {
  std::string token;
  if (ReadWholeFile(path, &token)) {
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (token.size() >= 32) {
      ::chmod(path.c_str(), 0600);
      return token;
    }
  }
  token = RandomHex(32);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  bool ok = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return {};
  }
  return token;
}

}  // namespace zr
