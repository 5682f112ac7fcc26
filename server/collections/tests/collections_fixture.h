// SPDX-License-Identifier: GPL-3.0-or-later
// An in-process fixture for the collection tests: a temporary program folder with its shipped
// settings, per-user settings and data folders, and a Collections object over them.
#ifndef ZR_SERVER_COLLECTIONS_TESTS_COLLECTIONS_FIXTURE_H_
#define ZR_SERVER_COLLECTIONS_TESTS_COLLECTIONS_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zrcollections/collections.h"

namespace zr {

namespace fs = std::filesystem;

// The tables Collections keeps private, as the tests look at them (and set up a progress to
// show). A test reads them while no other thread runs, so without the tables lock.
class CollectionsTestPeer {
 public:
  static auto& OpenCollections(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.open_; }
  static auto& OfflineCollections(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.offline_; }
  static auto& BadKeys(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.bad_keys_; }
  static auto& NewBadKeys(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.new_bad_keys_; }
  static auto& PhaseCounter(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.phase_counter_; }
  static auto& PhaseProgress(Collections& c) NO_THREAD_SAFETY_ANALYSIS { return c.phase_progress_; }
  static auto& AbortIndexing(Collections& c) { return c.abort_indexing_; }
};

class CollectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zrcollections_XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "bin");
    app_ = std::make_unique<CZRServerApp>((root_ / "config").string(), (root_ / "data").string());
    app_->SetHomeDir((root_ / "bin").string());
    Shipped("[Server]\nLogEvents=FEWD\n[Fulltext]\nCommon=" + std::string(ZR_COMMON_DIR) + "\n");
    app_->LoadStartupKeys();
    app_->LogEvents = "FEWD";
  }
  void TearDown() override {
    // Destroyed first, so that its destructor runs while its folders still exist.
    collections_.reset();
    fs::remove_all(root_);
  }

  void Shipped(const std::string& text) { std::ofstream(root_ / "bin" / "zrsrv.cfg") << text; }
  std::string Key(const std::string& key) {
    return app_->ReadSettingString("Fulltext", key, "<absent>");
  }
  Collections& Make() {
    collections_ = std::make_unique<Collections>(*app_, messages_);
    return *collections_;
  }
  // Creates a collection folder with the engine, holding the files |documents| (full paths).
  void CreateCollection(const fs::path& folder, const std::vector<std::string>& documents = {}) {
    VdkSessionNewArgRec s{};
    s.size = sizeof(s);
    s.version = VDK_VERSION;
    s.common = ZR_COMMON_DIR;
    VdkSession session = nullptr;
    ASSERT_EQ(VdkSessionNew(&session, &s), VdkSuccess);
    std::string path = folder.string(), style = std::string(ZR_COMMON_DIR) + "/style/fs";
    VdkCollectionOpenArgRec o{};
    o.size = sizeof(o);
    o.version = VDK_VERSION;
    o.path = path.c_str();
    o.styleFolder = style.c_str();
    o.createFlags = 11;
    o.accessMode = VdkAccess_ReadWrite;
    VdkCollection c = nullptr;
    fs::create_directories(folder.parent_path());
    ASSERT_EQ(VdkCollectionOpen(session, &c, &o), VdkSuccess);
    std::vector<const char*> keys;
    for (const auto& d : documents) keys.push_back(d.c_str());
    VdkSubmitArgRec a{sizeof(a),
                      VDK_VERSION,
                      VdkSubmit_InsertKeys,
                      static_cast<uint32_t>(keys.size()),
                      keys.data(),
                      10,
                      0};
    if (!keys.empty()) {
      EXPECT_EQ(VdkCollectionSubmit(c, &a), VdkSuccess);
    }
    EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
    EXPECT_EQ(VdkSessionFree(session), VdkSuccess);
  }

  fs::path root_;
  std::unique_ptr<CZRServerApp> app_;
  MessageList messages_{"FEWD"};
  std::unique_ptr<Collections> collections_;
};

}  // namespace zr

#endif  // ZR_SERVER_COLLECTIONS_TESTS_COLLECTIONS_FIXTURE_H_
