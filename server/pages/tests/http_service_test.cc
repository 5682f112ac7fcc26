// The HTTP service in process: object expiry and the request-level rules that need no server
// program.
#include "zrpages/http_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace zr {
namespace {

class InProcessService : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zrhttp-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "en");
    std::ofstream(dir_ / "en" / "default.hts") << "hello $who(%h)";
    master_ = GlobalDataInit(nullptr);
    master_->templateBox = dir_.string() + "/";
    CZRServerDoc::InstallHooks(master_.get());
    env_.master = master_.get();
    env_.templateRoot = dir_.string();
    env_.language = "en";
    env_.queryDir = (dir_ / "queries").string() + "/";
    options_.port = 0;
    options_.token = std::string(64, 'a');
    options_.idleLimit = std::chrono::seconds(1);
    service_ = std::make_unique<HttpService>(env_, options_);
    ASSERT_EQ(service_->Bind(), 0);
    server_ = std::thread([this] { service_->Serve(); });
  }

  void TearDown() override {
    service_->Stop();
    server_.join();
    service_.reset();
    fs::remove_all(dir_);
  }

  httplib::Result Post(const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", service_->port());
    return cli.Post(path.c_str(), {{"Authorization", "Bearer " + options_.token}}, body,
                    "application/json");
  }

  fs::path dir_;
  std::unique_ptr<GlobalData> master_;
  DocEnvironment env_;
  HttpServiceOptions options_;
  std::unique_ptr<HttpService> service_;
  std::thread server_;
};

TEST_F(InProcessService, IdleObjectsAreReleased) {
  auto created = Post("/api/objects");
  ASSERT_EQ(created->status, 200);
  std::string id = created->body.substr(7, 32);  // {"id":"<32 hex>"}
  ASSERT_EQ(Post("/api/objects/" + id + "/SetParam", R"({"name":"who","value":"<you>"})")->status,
            200);
  auto page = Post("/api/objects/" + id + "/GetPage", R"({"template":""})");
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "hello &lt;you&gt;\n");
  // Used objects stay; an object unused for the idle limit is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Post("/api/objects/" + id + "/ClearParams")->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Post("/api/objects/" + id + "/ClearParams")->status, 404);
}

TEST_F(InProcessService, MalformedBodiesAreRefused) {
  std::string id = Post("/api/objects")->body.substr(7, 32);
  EXPECT_EQ(Post("/api/objects/" + id + "/SetParam", "{not json")->status, 400);
  EXPECT_EQ(Post("/api/objects/" + id + "/SetParam", "[1,2]")->status, 400);
  EXPECT_EQ(Post("/api/objects/" + id + "/NoSuchMember")->status, 404);
}

TEST(Token, CreatedOnceWithMode0600) {
  fs::path path = fs::temp_directory_path() / ("zrtoken-" + std::to_string(::getpid()));
  fs::remove(path);
  std::string first = LoadOrCreateToken(path.string());
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(LoadOrCreateToken(path.string()), first) << "the token survives a restart";
  fs::remove(path);
}

}  // namespace
}  // namespace zr
