// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP service in process: object expiry, limits and the request-level rules that need no
// server program.
#include "zrpages/http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace zr {
namespace {

// A raw connection to the service, for requests a well-behaved client never sends.
class RawConnection {
 public:
  // A failed connect does not throw or fail the test here; it is kept in connected_, which the
  // tests assert where they depend on it.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(const std::string& text) {
    // MSG_NOSIGNAL turns a send to a closed connection into a false result; without it SIGPIPE
    // could end the whole test process. A partial send counts as a failure too.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until the connection ends or |limit| passes without data.
  std::string ReadAll(std::chrono::milliseconds limit) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait for data, not to the whole call, so an answer that keeps
      // trickling in can take longer than limit.
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // One answer is enough: it has a length.
      size_t head = out.find("\r\n\r\n");
      size_t length_at = out.find("Content-Length: ");
      // Stops at the end of a complete answer, since a kept-alive connection would otherwise hold
      // the loop until the limit. With the blank line at 200 and a length of 18, that is 222
      // bytes. A length found after the blank line belongs to the body and is not used. An answer
      // without a length, such as "100 Continue", is returned when the limit passes.
      if (head != std::string::npos && length_at != std::string::npos && length_at < head &&
          out.size() >= head + 4 + std::stoul(out.substr(length_at + 16))) {
        break;
      }
    }
    return out;
  }
  // Whether the service has closed the connection; reads what it has sent.
  bool ClosedByPeer() {
    char buf[1024];
    for (;;) {
      // MSG_DONTWAIT keeps this from blocking. Received data is thrown away until recv gives 0
      // (the peer has closed) or an error: EAGAIN means the connection is open with nothing to
      // read, and other errors, such as a reset, count as closed.
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Linux lists one entry per thread of the process in this folder. The service runs inside the test
// process, so its workers are counted together with the test's own threads.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; remove_all clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("zrhttp-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "en");
    std::ofstream(dir_ / "en" / "default.hts") << "hello $who(%h)";
    // Brackets around each symbol let a test see which value reached which place, and that an
    // undefined one did not shift the others.
    std::ofstream(dir_ / "en" / "show.hts") << "[$URLBase][$User][$Version][$q]";
    // The one-second sleep keeps a page worker busy long enough for the queue behind it to fill.
    std::ofstream(dir_ / "en" / "slow.hts") << "first\n#SLEEP 1\nsecond";
    std::ofstream(dir_ / "en" / "style.css") << "body{}";
    master_ = tmpl::GlobalDataInit(nullptr);
    master_->templateBox = dir_.string() + "/";
    // The hooks and Version must be in the master before the service makes documents, because each
    // document works on its own copy of the master data.
    CZRServerDoc::InstallHooks(master_.get());
    tmpl::TabSymbAdd(master_.get(), "Version", "2.00", 1);
    env_.master = master_.get();
    env_.templateRoot = dir_.string();
    env_.language = "en";
    env_.queryDir = (dir_ / "queries").string() + "/";
    env_.pageSymbols = [](tmpl::GlobalData* gd, const std::string& language) {
      // URLBase is added with 0 where Version has 1, so the tests cover a constant symbol of the
      // master and a non-constant one defined for each page.
      tmpl::TabSymbAdd(gd, "URLBase", "/static/" + language + "/", 0);
    };
    // Port 0 lets the system pick a free port, so tests must ask service_->port() and cannot
    // assume a number.
    options_.port = 0;
    options_.token = std::string(64, 'a');
    // A short idle limit lets the expiry test finish in seconds; tests that need objects to live
    // longer raise it and call Restart.
    options_.idleLimit = std::chrono::seconds(1);
    Start();
  }

  // Bind comes before the serving thread starts, so the port is known to the test as soon as Start
  // returns.
  void Start() {
    service_ = std::make_unique<HttpService>(env_, options_);
    ASSERT_EQ(service_->Bind(), 0);
    server_ = std::thread([this] { service_->Serve(); });
  }

  void StopService() {
    // A test may stop the service itself; TearDown then calls this again and finds nothing to do.
    if (!service_) return;
    service_->Stop();
    // Serve still uses the service until it returns, so the thread is joined before the object is
    // destroyed.
    server_.join();
    service_.reset();
  }

  // Limits are given to the service when it is made, so a test changes options_ first and then
  // calls this. The new service may have another port: ask for clients and ports again afterwards.
  void Restart() {
    StopService();
    Start();
  }

  void TearDown() override {
    StopService();
    fs::remove_all(dir_);
  }

  // Makes a new client, and so a new connection, at each call. The 10-second read timeout turns a
  // service that hangs into a failed result instead of a stuck test.
  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", service_->port());
    cli.set_read_timeout(10);
    return cli;
  }

  // Adds the token to the caller's headers. It reads options_.token, the same field Start hands to
  // the service, so the two agree after a Restart.
  httplib::Headers Auth(httplib::Headers more = {}) {
    more.emplace("Authorization", "Bearer " + options_.token);
    return more;
  }

  httplib::Result Post(const std::string& path, const std::string& body = "") {
    return Client().Post(path.c_str(), Auth(), body, "application/json");
  }

  // Gives "" when the object cannot be made and records no failure itself; the caller's next call
  // on that id then fails.
  std::string NewObject() {
    auto res = Post("/api/objects");
    if (!res || res->status != 200) return {};
    return json::parse(res->body).value("id", "");
  }

  httplib::Result Call(const std::string& id, const std::string& member, const json& body) {
    return Post("/api/objects/" + id + "/" + member, body.dump());
  }

  fs::path dir_;
  // env_.master points here, and documents are made from it, so it must outlive the service. It is
  // declared before service_, and TearDown ends the service first.
  std::unique_ptr<tmpl::GlobalData> master_;
  DocEnvironment env_;
  HttpServiceOptions options_;
  std::unique_ptr<HttpService> service_;
  std::thread server_;
};

TEST_F(InProcessService, IdleObjectsAreReleased) {
  auto created = Post("/api/objects");
  ASSERT_EQ(created->status, 200);
  // The text before the identifier, {"id":", is 7 characters long, so the 32 hex digits start at
  // offset 7.
  std::string id = created->body.substr(7, 32);  // {"id":"<32 hex>"}
  ASSERT_EQ(Post("/api/objects/" + id + "/SetParam", R"({"name":"who","value":"<you>"})")->status,
            200);
  auto page = Post("/api/objects/" + id + "/GetPage", R"({"template":""})");
  ASSERT_EQ(page->status, 200);
  // The %h in the template turns < and > into entities. The final newline is not in the template
  // file; it comes with the generated page.
  EXPECT_EQ(page->body, "hello &lt;you&gt;\n");
  // Used objects stay; an object unused for the idle limit is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Post("/api/objects/" + id + "/ClearParams")->status, 200);
  // Three seconds is well past the one-second limit, which leaves time for a release that happens
  // somewhat later than the limit itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Post("/api/objects/" + id + "/ClearParams")->status, 404);
}

TEST_F(InProcessService, MalformedBodiesAreRefused) {
  std::string id = Post("/api/objects")->body.substr(7, 32);
  // The first body is not JSON at all, the second is valid JSON but not an object; both give 400.
  // The unknown member gives 404 although its object exists.
  EXPECT_EQ(Post("/api/objects/" + id + "/SetParam", "{not json")->status, 400);
  EXPECT_EQ(Post("/api/objects/" + id + "/SetParam", "[1,2]")->status, 400);
  EXPECT_EQ(Post("/api/objects/" + id + "/NoSuchMember")->status, 404);
}

// Browsers offer brotli; the library would compress each page with it at its slowest setting.
TEST_F(InProcessService, BrowsersGetGzipNotBrotli) {
  // A long run of one letter is large enough to be worth compressing and shrinks far below its
  // 4000 bytes, which makes the size check further down clear.
  std::ofstream(dir_ / "en" / "long.hts") << std::string(4000, 'x');
  auto cli = Client();
  // Without this the client would unpack the body, and the size compared below would be that of
  // the plain page.
  cli.set_decompress(false);
  for (const char* accept : {"gzip, deflate, br", "br", "br;q=1.0, gzip;q=0.8", "gzip,br"}) {
    SCOPED_TRACE(accept);
    auto res = cli.Get("/ui/long.hts", Auth({{"Accept-Encoding", accept}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    std::string coding = res->get_header_value("Content-Encoding");
    EXPECT_NE(coding, "br");
    // A client that offers just "br" may get the page uncompressed; what it must not get is
    // brotli.
    EXPECT_TRUE(coding.empty() || coding == "gzip") << coding;
  }
  // The loop also accepts uncompressed answers, so this separate request makes sure that
  // compression really happens when gzip is offered.
  auto gzip = cli.Get("/ui/long.hts", Auth({{"Accept-Encoding", "gzip, deflate, br"}}));
  EXPECT_EQ(gzip->get_header_value("Content-Encoding"), "gzip");
  EXPECT_LT(gzip->body.size(), 1000u);
}

// A second service on a port that one already listens on must fail, not share the port.
TEST_F(InProcessService, TakenPortIsRefused) {
  HttpServiceOptions second = options_;
  second.port = service_->port();
  auto other = std::make_unique<HttpService>(env_, second);
  EXPECT_EQ(other->Bind(), -1);
  // The failed service's socket is gone, and its number goes to the next descriptor opened: the
  // failed service must not close that one when it ends.
  int reused[2];
  ASSERT_EQ(::pipe(reused), 0);
  other.reset();
  EXPECT_NE(::fcntl(reused[0], F_GETFD), -1) << "a descriptor of someone else was closed";
  ::close(reused[0]);
  ::close(reused[1]);
  // The port still answers the first service only.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Client().Get("/ui/default.hts", Auth())->status, 200);
  }
}

// Template names from clients: none leaves the language folder, opens a FIFO or follows a link
// out; a refused name looks like a missing one, and no page names the template folder.
TEST_F(InProcessService, TemplateNamesStayInTheTemplateFolder) {
  fs::path outside = dir_.parent_path() / ("zrhttp-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  std::ofstream(outside / "secret.hts") << "SECRET";
  std::ofstream(dir_ / "secret.hts") << "SECRET";  // in the template folder, not a language
  fs::create_symlink(outside / "secret.hts", dir_ / "en" / "link.hts");
  fs::create_symlink(outside, dir_ / "en" / "linkdir");
  fs::create_symlink(dir_ / "en" / "default.hts", dir_ / "en" / "inside.hts");
  ASSERT_EQ(::mkfifo((dir_ / "en" / "fifo.hts").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool served;
  } cases[] = {
      {"default.hts", true},
      {"inside.hts", true},  // a link inside the folder is fine
      {"../secret.hts", false},
      {"../../../../../../etc/passwd", false},
      {"/etc/passwd", false},
      {(outside / "secret.hts").string(), false},
      {"en/../default.hts", false},
      {"link.hts", false},
      {"linkdir/secret.hts", false},
      {"fifo.hts", false},
      {"<script>alert(1)</script>.hts", false},
  };
  std::string id = NewObject();
  auto cli = Client();
  cli.set_read_timeout(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto api = Call(id, "GetPage", {{"template", c.name}});
    auto ui =
        cli.Get(("/ui/?template=" + httplib::detail::encode_query_param(c.name)).c_str(), Auth());
    ASSERT_TRUE(api);
    ASSERT_TRUE(ui);
    EXPECT_LT(Clock::now() - start, 3s);
    // The browser is told that a page is not there; the automation object gets the page.
    EXPECT_EQ(api->status, 200);
    EXPECT_EQ(ui->status, c.served ? 200 : 404);
    for (const auto* res : {&api.value(), &ui.value()}) {
      EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
      EXPECT_EQ(res->body.find("root:"), std::string::npos);
      EXPECT_EQ(res->body.find(dir_.string()), std::string::npos) << res->body;
      EXPECT_EQ(res->body.find("<script>"), std::string::npos) << res->body;
      EXPECT_EQ(res->body.find("hello") != std::string::npos, c.served) << res->body;
    }
  }
  // With the language's notfound page, every refused name shows it.
  std::ofstream(dir_ / "en" / "notfound.hts") << "not found page";
  EXPECT_EQ(Call(id, "GetPage", {{"template", "../secret.hts"}})->body, "not found page\n");
  EXPECT_EQ(Call(id, "GetPage", {{"template", "fifo.hts"}})->body, "not found page\n");
  fs::remove_all(outside);
}

// A file of shared/ is served for every language, before a file of the same name in the
// language's folder (a stale copy); a file shared/ lacks comes from the language's folder only:
// not from another language, not from outside (by ".." or a link), never a template.
TEST_F(InProcessService, StaticFilesComeFromTheSharedFolderFirst) {
  fs::path outside = dir_.parent_path() / ("zrhttp-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  fs::create_directories(dir_ / "shared");
  fs::create_directories(dir_ / "cs");
  std::ofstream(outside / "secret.txt") << "SECRET";
  std::ofstream(dir_ / "secret.txt") << "SECRET";
  std::ofstream(dir_ / "shared" / "zr.css") << "shared{}";
  std::ofstream(dir_ / "shared" / "keys.js") << "shared()";
  std::ofstream(dir_ / "en" / "keys.js") << "stale()";
  std::ofstream(dir_ / "shared" / "page.hts") << "SECRET";
  std::ofstream(dir_ / "cs" / "own.css") << "cs{}";
  fs::create_symlink(outside / "secret.txt", dir_ / "shared" / "link.txt");
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/static/en/zr.css", 200, "shared{}"},  {"/static/cs/zr.css", 200, "shared{}"},
      {"/static/en/keys.js", 200, "shared()"}, {"/static/en/style.css", 200, "body{}"},
      {"/static/cs/own.css", 200, "cs{}"},     {"/static/en/own.css", 404, ""},
      {"/static/en/page.hts", 404, ""},        {"/static/en/link.txt", 404, ""},
      {"/static/en/../secret.txt", 404, ""},   {"/static/xx/../secret.txt", 404, ""},
  };
  auto cli = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = cli.Get(c.path.c_str(), Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(res->body.find("SECRET"), std::string::npos);
  }
  fs::remove_all(outside);
}

// A browser gets the notfound page with status 404 for a missing or refused template, however
// it names it, and 200 for every page that is there (the notfound page asked for by name too).
TEST_F(InProcessService, MissingPagesAreNotFound) {
  std::ofstream(dir_ / "en" / "notfound.hts") << "not found page";
  auto cli = Client();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/ui/default.hts?who=you", 200, "hello you\n"},
      {"/ui/", 200, "hello \n"},
      {"/ui/?template=default.hts", 200, "hello \n"},
      {"/ui/notfound.hts", 200, "not found page\n"},
      {"/ui/missing.hts", 404, "not found page\n"},
      {"/ui/missing.hts?who=you", 404, "not found page\n"},
      {"/ui/?template=missing.hts", 404, "not found page\n"},
      {"/ui/missing.css", 404, "not found page\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto get = cli.Get(c.path, Auth());
    auto post = cli.Post(c.path, Auth(), "", "application/x-www-form-urlencoded");
    for (const httplib::Result* res : {&get, &post}) {
      ASSERT_TRUE(*res);
      EXPECT_EQ((*res)->status, c.status);
      EXPECT_EQ((*res)->body, c.body);
      EXPECT_EQ((*res)->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // Without the notfound page, the built-in one is not found either.
  fs::remove(dir_ / "en" / "notfound.hts");
  auto bare = cli.Get("/ui/missing.hts", Auth());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 404);
  EXPECT_NE(bare->body.find("Page not found"), std::string::npos) << bare->body;
}

// /favicon.ico is the product's icon, for the token's holder only; without an icon it is not
// found.
TEST_F(InProcessService, TheIconIsServed) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon bytes";
  std::ofstream(dir_ / "icon.png", std::ios::binary) << png;
  options_.icon = (dir_ / "icon.png").string();
  Restart();
  auto cli = Client();
  auto icon = cli.Get("/favicon.ico", Auth());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->body, png);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(cli.Get("/favicon.ico")->status, 401) << "no token";
  options_.icon = (dir_ / "no-such-icon.png").string();
  Restart();
  EXPECT_EQ(Client().Get("/favicon.ico", Auth())->status, 404);
  options_.icon.clear();
  Restart();
  EXPECT_EQ(Client().Get("/favicon.ico", Auth())->status, 404);
}

TEST_F(InProcessService, PreparedPagesUseABoundedPool) {
  std::string id = NewObject();
  // PreparePage takes no template name, so the page is chosen through the "template" parameter.
  ASSERT_EQ(Call(id, "SetParam", {{"name", "template"}, {"value", "slow.hts"}})->status, 200);
  int threads_before = ThreadCount();
  int accepted = 0, busy = 0, peak = 0;
  std::string first_page;
  auto begin = Clock::now();
  // Sixty calls are far more than the 36 pages that can be running or waiting, so with one second
  // per page some calls must be turned away.
  for (int i = 0; i < 60; ++i) {
    auto res = Call(id, "PreparePage", json::object());
    ASSERT_TRUE(res);
    if (res->status == 200) {
      ++accepted;
      if (first_page.empty()) first_page = json::parse(res->body).value("page", "");
    } else {
      EXPECT_EQ(res->status, 503) << res->body;
      ++busy;
    }
    peak = std::max(peak, ThreadCount());
  }
  EXPECT_GT(busy, 0) << "a full queue answers 503";
  EXPECT_GE(accepted, 4);
  // 4 workers and 32 waiting; each second of calls lets the 4 workers finish a page each.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count();
  // Whole seconds are cut off, hence the + 1. If the loop took 2.4 s, seconds is 2 and the bound
  // is 36 + 4 * 3 = 48.
  EXPECT_LE(accepted, 36 + 4 * (seconds + 1));
  // The margin covers the 4 page workers and some threads for HTTP requests, yet stays far below
  // the 36 or more pages accepted when the queue fills.
  EXPECT_LE(peak - threads_before, 12) << "not a thread per call";
  // An accepted page is generated in full.
  std::string text;
  for (int i = 0; i < 300; ++i) {
    auto n = Client().Get(("/api/pages/" + first_page + "/AvailableBytes").c_str(), Auth());
    // The default of -2 keeps an answer without "result" from being taken for the end. Because -1
    // means finished and drained, stopping here loses no text.
    if (json::parse(n->body).value("result", -2) == -1) break;
    text += Post("/api/pages/" + first_page + "/GetAvailable")->body;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text, "first\nsecond\n");
}

// Parameters never stand in for the symbols the server publishes.
TEST_F(InProcessService, ServerSymbolsWinOverParameters) {
  auto cli = Client();
  auto page = cli.Get("/ui/show.hts?URLBase=//evil.example/&User=evil&Version=9&q=mine", Auth());
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body.find("evil"), std::string::npos) << page->body;
  // The 13 characters are exactly "[/static/en/]", so the first symbol on the page is the server's
  // URLBase and nothing was put before it.
  EXPECT_EQ(page->body.substr(0, 13), "[/static/en/]") << page->body;
  // Version keeps its value while q, which the server does not define, takes the client's:
  // ordinary parameters must still get through.
  EXPECT_NE(page->body.find("[2.00][mine]"), std::string::npos) << page->body;

  std::string id = NewObject();
  // The same names in another letter case, this time through the API, must not replace the
  // server's symbols either.
  Call(id, "SetParam", {{"name", "urlbase"}, {"value", "//evil.example/"}});
  Call(id, "SetParam", {{"name", "USER"}, {"value", "evil"}});
  std::string api = Call(id, "GetPage", {{"template", "show.hts"}})->body;
  EXPECT_EQ(api.find("evil"), std::string::npos) << api;
}

TEST_F(InProcessService, FramingAndCrossSitePageRequestsAreRefused) {
  auto cli = Client();
  // Every answer forbids framing and foreign content, whatever route answered.
  for (const char* path : {"/ui/default.hts", "/static/en/style.css", "/no/such/route",
                           "/static/pdfjs/web/viewer.html"}) {
    SCOPED_TRACE(path);
    // Requests without the token are included, so the 401 answers must carry the same headers as
    // the pages.
    for (const auto& headers : {Auth(), httplib::Headers{}}) {
      auto res = cli.Get(path, headers);
      ASSERT_TRUE(res);
      std::string policy = res->get_header_value("Content-Security-Policy");
      EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
      EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    }
  }
  // The service's own origin includes the port it was given, which is why it is put together at
  // run time.
  std::string own = "http://127.0.0.1:" + std::to_string(service_->port());
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/ui/show.hts?q=1", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"/ui/show.hts?q=1", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"/ui/show.hts?q=1", {{"Origin", "http://localhost:1"}}, 403},
      {"/ui/show.hts?q=1", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"/ui/show.hts?q=1", {{"Sec-Fetch-Site", "none"}}, 200},
      {"/ui/show.hts?q=1", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 200},
      {"/ui/show.hts?q=1", {}, 200},
      {"/ui/show.hts", {{"Sec-Fetch-Site", "cross-site"}}, 200},  // no parameters: a plain page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.headers.empty() ? std::string() : " " + c.headers.begin()->second));
    EXPECT_EQ(cli.Get(c.path, Auth(c.headers))->status, c.status);
  }
  // Here the parameter is in the form body and the address has no query, so the rule must count
  // posted parameters too.
  EXPECT_EQ(cli.Post("/ui/show.hts", Auth({{"Sec-Fetch-Site", "cross-site"}}), "q=1",
                     "application/x-www-form-urlencoded")
                ->status,
            403);
}

// A header that arrives slowly holds no worker: with two workers, twelve slow clients leave
// normal requests alone, and each slow one is closed at its header deadline.
TEST_F(InProcessService, SlowClientsDoNotStarveOthers) {
  options_.headerDeadline = 2s;
  options_.maxWorkers = 2;
  Restart();
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service_->port()));
    ASSERT_TRUE(slow.back()->connected());
    // The header is left without its closing blank line, so the service cannot take the request as
    // complete.
    slow.back()->Send("GET /ui/default.hts HTTP/1.1\r\n");
  }
  // The value max() marks a connection as still open. The dribble thread writes these entries, and
  // the test reads them after joining it.
  std::vector<Clock::time_point> closed(slow.size(), Clock::time_point::max());
  auto started = Clock::now();
  std::thread dribble([&] {
    // A header line each 300 ms for at most 8 s, as long as the service keeps the connection.
    for (int step = 0; step < 26 && !stop; ++step) {
      for (size_t i = 0; i < slow.size(); ++i) {
        if (closed[i] != Clock::time_point::max()) continue;
        // The close can show in two ways, as an end or error on reading or as a failed send, and
        // either one records the time.
        if (slow[i]->ClosedByPeer() ||
            !slow[i]->Send("X-Slow-" + std::to_string(step) + ": 1\r\n")) {
          closed[i] = Clock::now();
        }
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  // Gives the service time to take up the twelve slow connections, so the normal requests really
  // compete with them.
  std::this_thread::sleep_for(500ms);
  auto cli = Client();
  cli.set_read_timeout(3);
  for (int i = 0; i < 3; ++i) {
    auto begin = Clock::now();
    auto res = cli.Get("/ui/default.hts", Auth());
    ASSERT_TRUE(res) << "a normal request waits behind slow clients";
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - begin, 1s);
  }
  dribble.join();
  stop = true;
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_NE(closed[i], Clock::time_point::max()) << "slow connection " << i << " kept";
    // The deadline is 2 s and closes are noticed in steps of about 300 ms. The bound of 4 s leaves
    // slack but shows that new header lines do not extend the deadline.
    EXPECT_LT(closed[i] - started, 4s) << "slow connection " << i;
  }
}

// Kept-alive connections between two requests wait without a worker: with two workers, six idle
// connections leave room for a seventh client, each of them can send its next request on its
// connection, and a stopping service closes them at once.
TEST_F(InProcessService, IdleKeptAliveConnectionsHoldNoWorker) {
  options_.maxWorkers = 2;
  Restart();
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is sent. The
  // who parameter makes the answer recognisable as "hello again".
  const std::string request = "GET /ui/default.hts?who=again HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(service_->port()) + "\r\nAuthorization: Bearer " +
                              options_.token + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<RawConnection>(service_->port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->Send(request));
    // ReadAll returns once the answer is complete by its length and leaves the connection open, so
    // the loop ends with six idle connections.
    std::string answer = idle.back()->ReadAll(3s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "connection " << i << ": " << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << "connection " << i;
  }
  auto begin = Clock::now();
  auto res = Client().Get("/ui/default.hts", Auth());
  ASSERT_TRUE(res) << "a new client waits behind idle connections";
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(Clock::now() - begin, 2s);
  for (size_t i = 0; i < idle.size(); ++i) {
    // The second request uses the same socket, so it succeeds only if the service noticed the
    // waiting connection and gave it a worker again.
    ASSERT_TRUE(idle[i]->Send(request)) << "connection " << i;
    std::string answer = idle[i]->ReadAll(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "second request on " << i << ": " << answer;
    EXPECT_NE(answer.find("hello again"), std::string::npos) << "connection " << i;
  }
  begin = Clock::now();
  StopService();
  EXPECT_LT(Clock::now() - begin, 2s) << "the stop waited for idle connections";
  for (size_t i = 0; i < idle.size(); ++i) {
    // ClosedByPeer does not wait, so poll first allows up to a second for the close to arrive on
    // this side.
    pollfd p{idle[i]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1) << "connection " << i;
    EXPECT_TRUE(idle[i]->ClosedByPeer()) << "connection " << i << " left open by the stop";
  }
}

TEST_F(InProcessService, PostWithoutBodyOrLength) {
  for (const char* path : {"/api/objects", "/ui/default.hts"}) {
    SCOPED_TRACE(path);
    RawConnection raw(service_->port());
    ASSERT_TRUE(raw.connected());
    auto begin = Clock::now();
    // The request has neither Content-Length nor a body. It must be taken as empty and answered at
    // once, not held until the body deadline, which is 30 s by default.
    raw.Send(std::string("POST ") + path +
             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
             "\r\nAuthorization: Bearer " + options_.token + "\r\n\r\n");
    std::string answer = raw.ReadAll(3s);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_LT(Clock::now() - begin, 1s);
  }
}

// Answers are gathered and sent whole, but an interim "100 Continue" must reach the client
// before the service waits for the body it asks for.
TEST_F(InProcessService, ContinueIsSentBeforeTheBodyIsRead) {
  RawConnection raw(service_->port());
  ASSERT_TRUE(raw.connected());
  const std::string body = "q=" + std::string(70 * 1024, 'c');  // the answer outgrows one gather
  raw.Send("POST /ui/show.hts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
           "\r\nAuthorization: Bearer " + options_.token +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue"
           "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
  // An interim answer has no length, so ReadAll runs to its 2 s limit here. The body is held back
  // until then, well within the default body deadline.
  std::string interim = raw.ReadAll(2s);
  EXPECT_EQ(interim.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << interim;
  raw.Send(body);
  std::string answer = raw.ReadAll(5s);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  // The substr(2) drops "q=": the page must contain the whole 70 KiB value, which shows that a
  // large answer arrives complete.
  EXPECT_NE(answer.find("[" + body.substr(2) + "]"), std::string::npos);
}

TEST_F(InProcessService, ParameterSizesAreCapped) {
  std::string id = NewObject();
  // One byte over the value limit but far below the 1 MiB body limit, so the 413 comes from the
  // parameter check.
  std::string big(kMaxParamValue + 1, 'x');
  auto refused = Call(id, "SetParam", {{"name", "q"}, {"value", big}});
  EXPECT_EQ(refused->status, 413);
  EXPECT_NE(refused->body.find("too large"), std::string::npos) << refused->body;
  // Values appended under one name stop at the value limit; many names at the object's limit.
  std::string part(100 * 1024, 'y');
  int appended = 0;
  for (int i = 0; i < 20 && Call(id, "SetParam", {{"name", "q"}, {"value", part}})->status == 200;
       ++i) {
    ++appended;
  }
  // Joining adds a space: two parts make 204801 bytes, a third would make 307202 and pass the
  // limit of 262144. The refused call leaves the first two in place.
  EXPECT_EQ(appended, 2);
  int names = 0;
  for (int i = 0; i < 40; ++i) {
    if (Call(id, "SetParam", {{"name", "n" + std::to_string(i)}, {"value", part}})->status == 200) {
      ++names;
    }
  }
  // With q holding 204802 bytes including its name, 843774 of the object's 1048576 remain. Each
  // further name takes about 102402, so 8 fit; the test allows one either way.
  EXPECT_LE(names, 9);
  EXPECT_GE(names, 7);
  std::string page = Call(id, "GetPage", {{"template", "show.hts"}})->body;
  EXPECT_LT(page.size(), kMaxParamBytes + 1000);
  EXPECT_EQ(
      Call(id, "SetParamsURL", {{"query", "a=" + std::string(kMaxParamValue + 1, 'z')}})->status,
      413);
  // A third part was refused above for the same name, so success now shows that clearing emptied
  // the stored value and freed its share of the limit.
  Call(id, "ClearParams", json::object());
  EXPECT_EQ(Call(id, "SetParam", {{"name", "q"}, {"value", part}})->status, 200);
}

TEST_F(InProcessService, FormPostsFollowTheBodyLimit) {
  auto cli = Client();
  std::string value(100 * 1024, 'v');
  auto res = cli.Post("/ui/show.hts", Auth(), "q=" + value, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("[" + value + "]"), std::string::npos);
  // With "q=" this body is two bytes over 1 MiB, so the body limit refuses it. The next post stays
  // below that limit and is refused for the size of its value.
  auto over = cli.Post("/ui/show.hts", Auth(), "q=" + std::string(1 << 20, 'v'),
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  auto value_over = cli.Post("/ui/show.hts", Auth(), "q=" + std::string(kMaxParamValue + 1, 'v'),
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(value_over->status, 413);
}

TEST_F(InProcessService, ObjectsAreCapped) {
  options_.maxApiObjects = 4;
  options_.maxUiObjects = 3;
  // The two kinds could hold 4 + 3 = 7 objects together, so a total of 6 lets the test reach the
  // overall limit too.
  options_.maxObjects = 6;
  options_.idleLimit = std::chrono::seconds(60);
  options_.provisionalIdleLimit = std::chrono::seconds(1);
  Restart();
  // Asking is itself a use: ClearParams makes the object the most recently used, so the order of
  // these calls decides which object is released next.
  auto alive = [&](const std::string& id) {
    return Call(id, "ClearParams", json::object())->status == 200;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(NewObject());
  ASSERT_TRUE(alive(ids[0]));  // now the most recently used
  ids.push_back(NewObject());  // the least recently used, ids[1], makes room
  EXPECT_TRUE(alive(ids[0]));
  EXPECT_FALSE(alive(ids[1]));
  EXPECT_TRUE(alive(ids[2]) && alive(ids[3]) && alive(ids[4]));

  // Browser objects: each request without the cookie makes one; they push out each other, never
  // the API's objects beyond the total.
  auto cli = Client();
  // Cuts the attributes off, leaving name=value as a browser would send it back; without a
  // Set-Cookie header the result is empty.
  auto cookie_of = [](const httplib::Result& res) {
    std::string c = res->get_header_value("Set-Cookie");
    return c.substr(0, c.find(';'));
  };
  std::string first = cookie_of(cli.Get("/ui/default.hts", Auth()));
  ASSERT_FALSE(first.empty());
  // An answer that sets no new cookie means the object behind the cookie was found; a new cookie
  // means the service had to make another object.
  EXPECT_TRUE(
      cli.Get("/ui/default.hts", Auth({{"Cookie", first}}))->get_header_value("Set-Cookie").empty())
      << "the browser's object is kept";
  for (int i = 0; i < 3; ++i) cli.Get("/ui/default.hts", Auth());
  EXPECT_FALSE(
      cli.Get("/ui/default.hts", Auth({{"Cookie", first}}))->get_header_value("Set-Cookie").empty())
      << "the oldest browser object made room";
  // Three browser objects now: the total of six leaves room for three of the API's.
  int api_alive = 0;
  for (const auto& id : ids) api_alive += alive(id);
  // Four of the five API objects were left before the browser objects came. With three of those, 4
  // + 3 passes the total of 6, so at least one API object had to go.
  EXPECT_LE(api_alive, 3);
  EXPECT_GE(api_alive, 1);

  // An object made for a request without the cookie lives briefly until the cookie comes back.
  std::string kept = cookie_of(cli.Get("/ui/default.hts", Auth()));
  std::string dropped = cookie_of(cli.Get("/ui/default.hts", Auth()));
  // Coming back with the cookie moves this object from the one-second provisional limit to the
  // 60-second idle limit; the other one is left to expire.
  cli.Get("/ui/default.hts", Auth({{"Cookie", kept}}));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(
      cli.Get("/ui/default.hts", Auth({{"Cookie", kept}}))->get_header_value("Set-Cookie").empty());
  EXPECT_FALSE(cli.Get("/ui/default.hts", Auth({{"Cookie", dropped}}))
                   ->get_header_value("Set-Cookie")
                   .empty());

  // Prepared pages are capped too.
  options_.maxPages = 2;
  Restart();
  std::string id = NewObject();
  std::vector<std::string> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(json::parse(Call(id, "PreparePage", json::object())->body).value("page", ""));
  }
  // With room for two pages, the third pushes out the first, which is then unknown, while the
  // newest can still be read.
  EXPECT_EQ(Client().Get(("/api/pages/" + pages[0] + "/AvailableBytes").c_str(), Auth())->status,
            404);
  EXPECT_EQ(Client().Get(("/api/pages/" + pages[2] + "/AvailableBytes").c_str(), Auth())->status,
            200);
}

TEST_F(InProcessService, BrowserWithoutTokenIsToldHowToOpen) {
  auto cli = Client();
  auto html = cli.Get("/ui/default.hts", {{"Accept", "text/html,application/xhtml+xml"}});
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 401);
  EXPECT_EQ(html->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html->body.find("zrserver --open"), std::string::npos) << html->body;
  auto api = cli.Get("/ui/default.hts", {{"Accept", "application/json"}});
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(json::parse(api->body).value("error", ""), "Unauthorized");
  // The token cookie outlives the browser's session.
  auto open = cli.Get(("/?token=" + options_.token).c_str());
  ASSERT_EQ(open->status, 303);
  std::string cookie = open->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("Max-Age="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
}

// The peak resident memory of this process since ResetPeakMemory, in KiB.
long PeakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A PDF of 256 MiB whose first, middle and last MiB hold distinct bytes (the rest is a hole of
// the file, read as zeros): sent in ranges, the answers hold exactly the file's bytes, and
// serving them costs far less memory than the file.
TEST_F(InProcessService, DocumentRangesComeFromTheFile) {
  const off_t size = 256 << 20;
  fs::path pdf = dir_ / "large.pdf";
  {
    int fd = ::open(pdf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(1 << 20, '\0');
    for (off_t at : {off_t(0), size / 2, size - off_t(block.size())}) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i) * 7 % 251);
      if (at == 0) block.replace(0, 9, "%PDF-1.4\n");
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), static_cast<ssize_t>(block.size()));
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // Whether |data| is what the file holds at |from|. One buffer serves every comparison, so that
  // the test itself adds little to the peak (under AddressSanitizer freed memory stays held).
  std::string file_bytes;
  auto same_as_file = [&](off_t from, std::string_view data) {
    file_bytes.resize(data.size());
    int fd = ::open(pdf.c_str(), O_RDONLY);
    bool read =
        ::pread(fd, file_bytes.data(), data.size(), from) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return read && data == file_bytes;
  };
  options_.documentAllowed = [&](const std::string& key) { return key == pdf.string(); };
  Restart();
  auto cli = Client();
  std::string target = "/document?key=" + pdf.string();
  struct Case {
    std::string range;
    off_t from;
    size_t length;
  } cases[] = {
      {"bytes=0-65535", 0, 65536},
      {"bytes=" + std::to_string(size / 2 - 100) + "-" + std::to_string(size / 2 + 65435),
       size / 2 - 100, 65536},
      {"bytes=-5000", size - 5000, 5000},
      {"bytes=" + std::to_string(size - 70000) + "-", size - 70000, 70000},
      {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 1000), size - 10, 10},
  };
  ResetPeakMemory();
  long before = PeakMemoryKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = cli.Get(target.c_str(), Auth({{"Range", c.range}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(res->get_header_value("Content-Range"),
              "bytes " + std::to_string(c.from) + "-" +
                  std::to_string(c.from + static_cast<off_t>(c.length) - 1) + "/" +
                  std::to_string(size));
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    EXPECT_EQ(res->body.size(), c.length);
    EXPECT_TRUE(same_as_file(c.from, res->body)) << "the bytes differ";
  }
  // Two ranges in one request get the whole file, read as it goes out.
  size_t received = 0;
  bool same = true;
  auto whole = cli.Get(target.c_str(), Auth({{"Range", "bytes=0-8,100-199"}}),
                       [&](const char* data, size_t length) {
                         same = same && same_as_file(received, std::string_view(data, length));
                         received += length;
                         return true;
                       });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(received, static_cast<size_t>(size));
  EXPECT_TRUE(same) << "the bytes differ";
  long grown = PeakMemoryKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak while the file was served";
  // A file that is no PDF, or that the collections do not hold, is not served.
  std::ofstream(dir_ / "other.pdf") << "plain text";
  options_.documentAllowed = [](const std::string&) { return true; };
  Restart();
  EXPECT_EQ(
      Client().Get(("/document?key=" + (dir_ / "other.pdf").string()).c_str(), Auth())->status,
      404);
  EXPECT_EQ(Client().Get(("/document?key=" + dir_.string()).c_str(), Auth())->status, 404);
}

// A client that does not take its file holds its place among the files being sent; past the cap
// the next one is asked to come back later, and a place is free again once the client is gone.
TEST_F(InProcessService, DocumentStreamsAreCapped) {
  fs::path pdf = dir_ / "big.pdf";
  std::ofstream(pdf) << "%PDF-1.4\n";
  fs::resize_file(pdf, 64 << 20);
  options_.documentAllowed = [&](const std::string& key) { return key == pdf.string(); };
  options_.maxDocumentStreams = 1;
  Restart();
  std::string target = "/document?key=" + pdf.string();
  auto range = [&] { return Client().Get(target.c_str(), Auth({{"Range", "bytes=0-8"}})); };
  {
    RawConnection slow(service_->port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.Send("GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_->port()) +
                          "\r\nAuthorization: Bearer " + options_.token + "\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    auto busy = range();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  }
  int status = 0;
  for (auto end = Clock::now() + 5s; Clock::now() < end && status != 206;) {
    auto res = range();
    status = res ? res->status : 0;
    if (status != 206) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 206) << "the place of the client that went is free again";
}

// The one-time codes that open the user interface: each sets the session cookie once, within
// its lifetime (the service's clock is moved here, not waited for), and leads to the page asked
// for; only the token's holder gets one.
TEST_F(InProcessService, OneTimeCodesOpenOnceAndExpire) {
  auto offset = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds ahead of the clock
  options_.clock = [offset] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
  };
  Restart();
  auto cli = Client();
  cli.set_url_encode(false);
  auto code = [&] {
    auto res = Client().Post("/api/open-code", Auth(), "", "application/json");
    return res && res->status == 200 ? json::parse(res->body).value("code", "") : std::string();
  };
  auto opens = [&](const std::string& target, std::string* cookie = nullptr) {
    auto res = cli.Get(target.c_str());
    if (!res) return -1;
    std::string set = res->get_header_value("Set-Cookie");
    if (res->status != 303) {
      EXPECT_EQ(set, "") << target;
    }
    if (cookie != nullptr) *cookie = set.substr(0, set.find(';'));
    return res->status;
  };

  std::string first = code();
  ASSERT_EQ(first.size(), 32u);
  auto open = cli.Get(("/?code=" + first + "&next=show.hts&q=hello").c_str());
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 303);
  EXPECT_EQ(open->get_header_value("Location"), "/ui/show.hts?q=hello");
  std::string set = open->get_header_value("Set-Cookie");
  EXPECT_EQ(set.find(options_.token), std::string::npos) << "the cookie is not the token";
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  std::string cookie = set.substr(0, set.find(';'));
  EXPECT_EQ(cli.Get("/ui/default.hts", {{"Cookie", cookie}})->status, 200);
  EXPECT_EQ(opens("/?code=" + first), 403) << "a code opens once";
  EXPECT_EQ(opens("/?code=" + first.substr(1) + "0"), 403);
  EXPECT_EQ(opens("/?code="), 403);
  EXPECT_EQ(opens("/?code=" + options_.token), 403) << "the token is no code";

  // A code is valid until its lifetime is over, and not after.
  std::string in_time = code(), late = code();
  offset->fetch_add(options_.openCodeLifetime.count() - 50);
  EXPECT_EQ(opens("/?code=" + in_time), 303);
  offset->fetch_add(100);
  EXPECT_EQ(opens("/?code=" + late), 403);

  // Only the bearer of the token gets a code: not a browser's cookie, not a stranger.
  EXPECT_EQ(cli.Post("/api/open-code", {{"Cookie", cookie}}, "", "application/json")->status, 403);
  EXPECT_EQ(cli.Post("/api/open-code", "", "application/json")->status, 401);
  // Codes asked for in a loop push out the oldest; they never pile up.
  std::string oldest = code();
  for (int i = 0; i < 64; ++i) code();
  std::string newest = code();
  EXPECT_EQ(opens("/?code=" + oldest), 403);
  EXPECT_EQ(opens("/?code=" + newest), 303);

  // A renewed token ends every session, the old token and the codes given out before.
  std::string pending = service_->IssueOpenCode();
  std::string old_token = options_.token;
  service_->SetToken(std::string(64, 'b'));
  EXPECT_EQ(cli.Get("/ui/default.hts", {{"Cookie", cookie}})->status, 403);
  EXPECT_EQ(cli.Get("/ui/default.hts", {{"Authorization", "Bearer " + old_token}})->status, 403);
  EXPECT_EQ(opens("/?code=" + pending), 403);
  EXPECT_EQ(opens("/?token=" + old_token), 403);
  EXPECT_EQ(
      cli.Get("/ui/default.hts", {{"Authorization", "Bearer " + std::string(64, 'b')}})->status,
      200);
  std::string renewed;
  EXPECT_EQ(opens("/?code=" + service_->IssueOpenCode(), &renewed), 303);
  EXPECT_NE(renewed, cookie);
  EXPECT_EQ(cli.Get("/ui/default.hts", {{"Cookie", renewed}})->status, 200);
}

TEST(Token, CreatedOnceWithMode0600) {
  fs::path path = fs::temp_directory_path() / ("zrtoken-" + std::to_string(::getpid()));
  fs::remove(path);
  std::string first = LoadOrCreateToken(path.string());
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LoadOrCreateToken(path.string()), first) << "the token survives a restart";
  // Renewed: another token, still the user's own.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::string renewed = RenewToken(path.string());
  EXPECT_EQ(renewed.size(), 64u);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(LoadOrCreateToken(path.string()), renewed);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(path);
}

}  // namespace
}  // namespace zr
