// SPDX-License-Identifier: GPL-3.0-or-later
// The folder watcher on real inotify: a watched document folder that goes away and comes back,
// whichever way, is watched again, so that every later change still starts an update.
#include "../folder_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zr {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class FolderWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zrwatcher_XXXXXX";
    root_ = mkdtemp(tmpl);
    docs_ = root_ / "docs";
    fs::create_directories(docs_);
    watcher_ = std::make_unique<FolderWatcher>(
        [this](const std::string& name) {
          std::lock_guard<std::mutex> lock(mu_);
          if (name == "docs") ++changes_;
          cv_.notify_all();
        },
        [](const std::string&) {}, (root_ / "data").string(), false);
    ASSERT_TRUE(watcher_->ok());
    Sync();
    ASSERT_TRUE(watcher_->IsWatching("docs"));
  }
  void TearDown() override {
    watcher_.reset();
    fs::remove_all(root_);
  }

  // What the monitoring thread does every ten seconds; the waits below do it on every round, so
  // that nothing here depends on how often the server calls it.
  void Sync() { watcher_->Sync({{"docs", {docs_.string(), true}}}); }

  int Changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

  // Waits (at most five seconds) until more than |seen| changes were told.
  bool ChangeAfter(int seen) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    std::unique_lock<std::mutex> lock(mu_);
    while (changes_ <= seen) {
      lock.unlock();
      Sync();
      lock.lock();
      if (cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)),
                         [&] { return changes_ > seen; })) {
        break;
      }
      if (Clock::now() >= deadline) return false;
    }
    return true;
  }

  fs::path root_, docs_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
};

TEST_F(FolderWatcherTest, ARootThatComesBackIsWatchedAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& docs)> go_and_come_back;
    const char* changed_folder;  // where the later files are written, below docs
  } cases[] = {
      {"moved away and made again",
       [](const fs::path& docs) {
         fs::rename(docs, docs.string() + ".away");
         fs::create_directory(docs);
       },
       ""},
      {"deleted and made again",
       [](const fs::path& docs) {
         fs::remove_all(docs);
         fs::create_directory(docs);
       },
       ""},
      {"replaced by another folder moved in",
       [](const fs::path& docs) {
         fs::create_directory(docs.string() + ".new");
         fs::rename(docs, docs.string() + ".away");
         fs::rename(docs.string() + ".new", docs);
       },
       ""},
      {"moved away and made again with a subfolder",
       [](const fs::path& docs) {
         fs::rename(docs, docs.string() + ".away");
         fs::create_directories(docs / "sub");
       },
       "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(docs_.string() + ".away");
    fs::path folder = docs_ / c.changed_folder;
    int seen = Changes();
    c.go_and_come_back(docs_);
    // The folder's going is a change of its own.
    ASSERT_TRUE(ChangeAfter(seen));
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!watcher_->IsWatching("docs") && Clock::now() < deadline) {
      Sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(watcher_->IsWatching("docs"));
    // The first file and a later one: each is a change of the folder that is there now.
    for (const char* file : {"first.txt", "later.txt"}) {
      seen = Changes();
      std::ofstream(folder / file) << "text\n";
      EXPECT_TRUE(ChangeAfter(seen)) << file << " in " << folder;
    }
  }
}

}  // namespace
}  // namespace zr
