// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrapp/app.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"

namespace zr {
namespace {

// Removes a folder tree made by a test (plain files and folders only).
void RemoveTree(const std::string& path) {
  // A folder that cannot be opened, such as one already gone, skips the loop; the rmdir below then
  // fails without harm, as no result is checked.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Following ".." would climb out of the test's folder and delete its siblings; "." would
      // recurse into the same folder without end.
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      // lstat looks at a link itself, so a link to a folder is unlinked in the else branch and the
      // folder it points to keeps its contents.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(d);
  }
  // rmdir takes only an empty folder, hence after the loop has removed the children.
  rmdir(path.c_str());
}

struct Symbol {
  std::string value;
  bool constant;
};

// Stands in for the master data and notes what LoadSettings hands it. The notes go into containers
// of the fixture, because the app owns this object and the tests could not reach them here. A
// nonzero |create_result| plays a failing host.
class RecordingMasterData : public MasterDataHost {
 public:
  RecordingMasterData(std::vector<std::string>* created, std::map<std::string, Symbol>* symbols,
                      int create_result = 0)
      : created_(created), symbols_(symbols), create_result_(create_result) {}
  int Create(const std::string& folder, int max_loop, int max_subst) override {
    // Folder and both limits become one string, such as "/srv/tpl/|50|100", so a single comparison
    // checks all three. The call is noted before the result is returned, so a failed Create counts
    // too.
    created_->push_back(folder + "|" + std::to_string(max_loop) + "|" + std::to_string(max_subst));
    return create_result_;
  }
  int DefineSymbol(const std::string& name, const std::string& value, bool constant) override {
    (*symbols_)[name] = {value, constant};
    return 0;
  }

 private:
  // Borrowed, not owned: both containers must be alive whenever Create or DefineSymbol runs.
  std::vector<std::string>* created_;
  std::map<std::string, Symbol>* symbols_;
  int create_result_;
};

// A fixed size makes the symbols ScreenX and ScreenY the same on every machine, with or without a
// display.
zr::ScreenSize FakeScreen() { return {1920, 1080}; }
bool FakeShowsHidden() { return true; }

// Gives each test a temporary tree of its own, with "bin" as the program folder and "config" as
// the configuration folder, so that no test reads or changes the settings of the user who runs it.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zrapp_XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ + "/bin";
    config_home_ = root_ + "/config";
    mkdir(home_.c_str(), 0755);
    mkdir(config_home_.c_str(), 0755);
    // Write creates no folders, so the store's folder must exist beforehand. The folder "zoranel"
    // is left out: the app has to make that one itself on its first write.
    mkdir((config_home_ + "/Kelmar").c_str(), 0755);
    app_ = std::make_unique<CZRServerApp>(config_home_, root_ + "/data");
    // The trailing slash is deliberate: the tests expect paths with one separator, such as home_ +
    // "/zrsrv.cfg".
    app_->SetHomeDir(home_ + "/");
    app_->set_platform_queries({FakeScreen, FakeShowsHidden});
    app_->MasterData = std::make_unique<RecordingMasterData>(&created_, &symbols_);
  }
  void TearDown() override { RemoveTree(root_); }

  // Three files hold settings. A read prefers UserFile (the per-user store), then UserCfg (where
  // the app writes), then Cfg (the shipped settings), and last the caller's default.
  std::string Cfg() const { return home_ + "/zrsrv.cfg"; }
  std::string UserCfg() const { return config_home_ + "/zoranel/zrsrv.cfg"; }
  std::string UserFile() const { return config_home_ + "/Kelmar/ZRServer.ini"; }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // app reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::string text;
    EXPECT_EQ(zr::ReadWholeFile(path, &text), 0) << path;
    return text;
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  std::string root_, home_, config_home_;
  std::unique_ptr<CZRServerApp> app_;
  std::vector<std::string> created_;
  std::map<std::string, Symbol> symbols_;
};

TEST_F(AppTest, DefaultsWithoutAnyConfiguration) {
  app_->LoadStartupKeys();
  EXPECT_EQ(app_->LoadSettings(), 0);
  EXPECT_EQ(app_->ConfigPath, home_ + "/zrsrv.cfg");
  EXPECT_EQ(app_->Language, "en");
  EXPECT_EQ(app_->RegistryKey, "Kelmar");
  EXPECT_EQ(app_->user_store().Path(), UserFile());
  EXPECT_EQ(app_->LanguageList, "");
  EXPECT_EQ(app_->TemplateRoot, home_ + "/templates");
  EXPECT_EQ(app_->HtaPath, home_ + "/zr.hta");
  EXPECT_EQ(app_->LogEvents, "FEW");
  EXPECT_EQ(app_->LogFile, "");
  EXPECT_EQ(app_->Fields, "score vdkvgwkey source date title");
  EXPECT_EQ(app_->URLBase, "/static/en/");
  EXPECT_TRUE(app_->ShowAllFiles);
  // TemplateRoot has no trailing separator, but Create gets the same folder with one.
  EXPECT_EQ(created_, std::vector<std::string>{home_ + "/templates/|50|100"});
  // Checked before the look-ups below, because operator[] adds a missing name and would change the
  // count.
  ASSERT_EQ(symbols_.size(), 5u);
  EXPECT_EQ(symbols_["Version"].value, "2.00");
  EXPECT_EQ(symbols_["BuildNumber"].value, "320");
  EXPECT_EQ(symbols_["ScreenX"].value, "1920");
  EXPECT_EQ(symbols_["ScreenY"].value, "1080");
  EXPECT_EQ(symbols_["URLBase"].value, "/static/en/");
  for (const char* name : {"Version", "BuildNumber", "ScreenX", "ScreenY"}) {
    EXPECT_TRUE(symbols_[name].constant) << name;
  }
  EXPECT_FALSE(symbols_["URLBase"].constant);
  EXPECT_FALSE(Exists(Cfg())) << "reading creates no file";
}

TEST_F(AppTest, SettingsFromTheFile) {
  Write(Cfg(),
        "[Server]\nLanguage=cs\nLanguageList=en|English|cs|Cesky\nLogEvents=EWD\n"
        "LogFile=logs/engine.log\n[HTML]\nTemplateBox=/srv/tpl\nHTA=..\\ui\\zr.html\n"
        "[Templates]\nFields=score title\n");
  app_->LoadStartupKeys();
  EXPECT_EQ(app_->LoadSettings(), 0);
  EXPECT_EQ(app_->Language, "cs");
  EXPECT_EQ(app_->LanguageList, "en|English|cs|Cesky");
  EXPECT_EQ(app_->TemplateRoot, "/srv/tpl");
  EXPECT_EQ(app_->HtaPath, root_ + "/ui/zr.html");
  EXPECT_EQ(app_->LogEvents, "EWD");
  // 0x01 is always set; E adds 0x02, W 0x04 and D 0x40, together 0x47.
  EXPECT_EQ(LogEventsMask(app_->LogEvents), 0x47);
  EXPECT_EQ(app_->LogFile, home_ + "/logs/engine.log");
  EXPECT_EQ(app_->Fields, "score title");
  EXPECT_EQ(app_->URLBase, "/static/cs/");
  EXPECT_EQ(created_, std::vector<std::string>{"/srv/tpl/|50|100"});
}

TEST_F(AppTest, TemplateFolderGetsOneSeparator) {
  // Either kind of slash at the end, several or none must leave one. "../shared/t" climbs from
  // root_/bin to root_, and "/" must not become "//".
  const std::pair<const char*, std::string> cases[] = {
      {"tpl/", home_ + "/tpl/"},
      {"tpl\\", home_ + "/tpl/"},
      {"tpl", home_ + "/tpl/"},
      {"/abs/t//", "/abs/t/"},
      {"../shared/t", root_ + "/shared/t/"},
      {"/", "/"},
  };
  for (const auto& [box, folder] : cases) {
    ASSERT_EQ(zr::ProfileWriteString(Cfg(), "HTML", "TemplateBox", box), 1);
    // LoadSettings appends a Create on each round, so the earlier one has to go before the
    // comparison.
    created_.clear();
    EXPECT_EQ(app_->LoadSettings(), 0) << box;
    EXPECT_EQ(created_, std::vector<std::string>{folder + "|50|100"}) << box;
  }
}

TEST_F(AppTest, DefaultFoldersResolveBesideTheProgramFolder) {
  app_->LoadStartupKeys();
  const std::pair<std::string_view, std::string> cases[] = {
      {kDefaultCategoryDir, root_ + "/categories"},
      {kDefaultQueryDir, root_ + "/queries"},
      {kDefaultAgentDir, root_ + "/agents"},
      {kDefaultCommon, root_ + "/common"},
  };
  for (const auto& [dflt, resolved] : cases) {
    // No file holds the key "Dir", so the read returns |dflt| unchanged, and ResolvePath then
    // climbs from root_/bin to root_.
    EXPECT_EQ(zr::ResolvePath(app_->ReadSettingString("Server", "Dir", dflt), app_->HomeDir),
              resolved)
        << dflt;
  }
}

// Only capital letters count, unknown characters and spaces are skipped, and a repeated letter
// adds nothing: "EE" is 0x01 + 0x02 = 0x03. Even an empty string keeps 0x01.
TEST_F(AppTest, LogEventsMaskTable) {
  const std::pair<const char*, int> cases[] = {
      {"FEW", 0x07}, {"few", 0x01}, {"", 0x01},    {"EWSIVD", 0x7F},
      {"D", 0x41},   {"xVx", 0x21}, {"S I", 0x19}, {"EE", 0x03},
  };
  for (const auto& [letters, mask] : cases) EXPECT_EQ(LogEventsMask(letters), mask) << letters;
}

TEST_F(AppTest, PerUserStoreOverridesOnlyRealValues) {
  // The first four keys are in both files with different values, so each result shows which file
  // it came from.
  Write(Cfg(), "[Server]\nUser=file-user\nStartTip=5\nCount=7\nQueryDir=../q\n");
  Write(UserFile(), "[Server]\nUser=\nStartTip=-1\nCount=0\nQueryDir=/home/q\n");
  app_->LoadStartupKeys();
  EXPECT_EQ(app_->ReadSettingString("Server", "User", "d"), "file-user") << "empty does not count";
  EXPECT_EQ(app_->ReadSettingInt("Server", "StartTip", 9), 5) << "-1 does not count";
  EXPECT_EQ(app_->ReadSettingInt("Server", "Count", 9), 0) << "any other number counts";
  // Section and key names match whatever their letter case.
  EXPECT_EQ(app_->ReadSettingString("server", "querydir", "d"), "/home/q");
  EXPECT_EQ(app_->ReadSettingString("Server", "Absent", "d"), "d");
  EXPECT_EQ(app_->ReadSettingInt("Server", "Absent", 9), 9);
}

TEST_F(AppTest, StartupKeysComeFromThePerApplicationProfileFirst) {
  Write(Cfg(), "[Server]\nLanguage=en\nRegistryKey=Kelmar\n");
  // RegistryKey names the folder of the per-user store, so "Acme" moves the store to
  // config_home_/Acme/ZRServer.ini.
  Write(config_home_ + "/zrserver.ini", "[Server]\nLanguage=de\nRegistryKey=Acme\n");
  mkdir((config_home_ + "/Acme").c_str(), 0755);
  Write(config_home_ + "/Acme/ZRServer.ini", "[Fulltext]\nLocale=german\n");
  // Until LoadStartupKeys has read RegistryKey, the Acme store is not consulted and the caller's
  // default comes back.
  EXPECT_EQ(app_->ReadSettingString("Fulltext", "Locale", "english"), "english");
  app_->LoadStartupKeys();
  EXPECT_EQ(app_->Language, "de");
  EXPECT_EQ(app_->RegistryKey, "Acme");
  EXPECT_EQ(app_->ReadSettingString("Fulltext", "Locale", "english"), "german");
  EXPECT_EQ(app_->ReadSettingString("Server", "Language", ""), "en") << "profile no longer read";
}

TEST_F(AppTest, WriteSettingStringComparesBeforeWriting) {
  const std::string before = "; settings\n[Server]\nUser = Alice \n";
  Write(Cfg(), before);
  app_->LoadStartupKeys();
  // The stored "Alice" equals "ALICE" once the blanks around it are dropped and case is ignored.
  // Nonzero means success, also when there was nothing to write.
  EXPECT_NE(app_->WriteSettingString("Server", "User", "ALICE"), 0);
  EXPECT_FALSE(Exists(UserCfg())) << "a change of letter case writes nothing";

  EXPECT_NE(app_->WriteSettingString("Server", "User", "Bob"), 0);
  // The user's file receives only the changed key, not a copy of the shipped settings.
  EXPECT_EQ(Read(UserCfg()), "[Server]\nUser=Bob\n");
  EXPECT_EQ(Read(Cfg()), before) << "the shipped settings are never written";
  EXPECT_EQ(app_->ReadSettingString("Server", "User", ""), "Bob");

  EXPECT_NE(app_->WriteSettingString("Server", "Empty", ""), 0);
  EXPECT_EQ(app_->ReadSettingString("Server", "Empty", "d"), "")
      << "absent key: even '' is written";
  const std::string sentinel(30, 'X');
  EXPECT_NE(app_->WriteSettingString("Server", "Marker", sentinel), 0);
  EXPECT_EQ(app_->ReadSettingString("Server", "Marker", "d"), sentinel);
  const std::string after = Read(UserCfg());
  EXPECT_NE(app_->WriteSettingString("Server", "Marker", std::string(30, 'x')), 0);
  EXPECT_EQ(Read(UserCfg()), after) << "present sentinel value compares equal";
  struct stat st;
  ASSERT_EQ(stat((config_home_ + "/zoranel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// In the file the app writes, an empty string or a 0 is a real value that hides the shipped one,
// unlike an empty string in the per-user store, which is passed over.
TEST_F(AppTest, UserSettingsOverlayTheShippedOnes) {
  Write(Cfg(), "[Fulltext]\nName1=shipped\nPath1=./coll\nCollectionCount=1\n");
  app_->LoadStartupKeys();
  // An empty per-user value hides the shipped one, as a removed registry entry must.
  EXPECT_NE(app_->WriteSettingString("Fulltext", "Name1", ""), 0);
  EXPECT_NE(app_->WriteSettingInt("Fulltext", "CollectionCount", 0), 0);
  EXPECT_EQ(app_->ReadSettingString("Fulltext", "Name1", "data"), "");
  EXPECT_EQ(app_->ReadSettingInt("Fulltext", "CollectionCount", 5), 0);
  EXPECT_EQ(app_->ReadSettingString("Fulltext", "Path1", ""), "./coll") << "not overlaid";
}

TEST_F(AppTest, WriteSettingIntComparesBeforeWriting) {
  app_->LoadStartupKeys();
  // An absent key compares as 0, so writing 0 changes nothing and the key stays absent.
  EXPECT_NE(app_->WriteSettingInt("Server", "StartTip", 0), 0);
  EXPECT_FALSE(Exists(UserCfg())) << "0 to an absent key writes nothing";
  EXPECT_NE(app_->WriteSettingInt("Server", "StartTip", 1), 0);
  EXPECT_EQ(app_->ReadSettingInt("Server", "StartTip", 0), 1);
  EXPECT_NE(app_->WriteSettingInt("Server", "StartTip", -12), 0);
  EXPECT_EQ(Read(UserCfg()), "[Server]\nStartTip=-12\n");
  EXPECT_FALSE(Exists(Cfg()));
}

TEST_F(AppTest, WritesNeverReachThePerUserStore) {
  Write(UserFile(), "[Server]\nUser=override\nStartTip=3\n");
  const std::string user_before = Read(UserFile());
  app_->LoadStartupKeys();
  // The comparison uses the value a read would return, here "override" from the store, and not
  // what UserCfg holds.
  EXPECT_NE(app_->WriteSettingString("Server", "User", "OVERRIDE"), 0);
  EXPECT_FALSE(Exists(UserCfg())) << "compared against the overriding value";
  EXPECT_NE(app_->WriteSettingString("Server", "User", "file"), 0);
  // Read straight from the file, since the app's own read would return the overriding value.
  EXPECT_EQ(zr::ProfileGetString(UserCfg(), "Server", "User", ""), "file");
  EXPECT_EQ(app_->ReadSettingString("Server", "User", ""), "override") << "hidden behind override";
  EXPECT_NE(app_->WriteSettingInt("Server", "StartTip", 4), 0);
  EXPECT_EQ(zr::ProfileGetInt(UserCfg(), "Server", "StartTip", 0), 4);
  EXPECT_EQ(Read(UserFile()), user_before);
}

TEST_F(AppTest, FailedWriteIsReported) {
  // A file where the per-user settings folder should be: nothing can be written.
  Write(root_ + "/blocked", "");
  // A plain file in the folder's place stops root as well, which permission bits would not.
  CZRServerApp app(root_ + "/blocked", root_ + "/data");
  app.SetHomeDir(home_);
  app.LoadStartupKeys();
  EXPECT_EQ(app.WriteSettingString("Server", "User", "x"), 0);
  // The value must not be 0: that would equal the absent key, skip the write and report success.
  EXPECT_EQ(app.WriteSettingInt("Server", "StartTip", 1), 0);
}

TEST_F(AppTest, LongValuesAreCut) {
  Write(Cfg(), "[Server]\nUser=" + std::string(5000, 'u') + "\n");
  Write(UserFile(), "[Server]\nLanguageList=" + std::string(3000, 'l') + "\n");
  app_->LoadStartupKeys();
  // The same limit of 2047 characters holds for the settings file and, below, for the per-user
  // store.
  EXPECT_EQ(app_->ReadSettingString("Server", "User", ""), std::string(2047, 'u'));
  EXPECT_EQ(app_->ReadSettingString("Server", "LanguageList", ""), std::string(2047, 'l'));
}

TEST_F(AppTest, MasterDataFailures) {
  app_->MasterData.reset();
  EXPECT_EQ(app_->LoadSettings(), -1);
  EXPECT_EQ(app_->TemplateRoot, home_ + "/templates") << "members are read all the same";
  EXPECT_EQ(app_->URLBase, "/static/en/");

  app_->MasterData = std::make_unique<RecordingMasterData>(&created_, &symbols_, -1);
  EXPECT_EQ(app_->LoadSettings(), -1);
  // The first LoadSettings had no host to call, so the one entry comes from the failing Create.
  // Symbols are defined only after Create succeeds.
  EXPECT_EQ(created_.size(), 1u);
  EXPECT_TRUE(symbols_.empty());
}

TEST(AppHomeDirTest, FromTheProgramPath) {
  CZRServerApp app("/nonexistent-config");
  ASSERT_EQ(app.InitHomeDir(), 0);
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating null, so the length has to come from its result.
  std::string exe(buf, static_cast<size_t>(n));
  // Holds only while the test program is called zrapp_test.
  EXPECT_EQ(app.HomeDir + "/zrapp_test", exe);
  EXPECT_EQ(app.ConfigPath, app.HomeDir + "/zrsrv.cfg");
  app.SetHomeDir("/");
  // With the root as program folder the path must not start with two slashes.
  EXPECT_EQ(app.ConfigPath, "/zrsrv.cfg");
}

// Only the desktop's default program needs a graphical session; a named browser does not.
TEST(OpensUserInterfaceAtStartTest, Table) {
  struct Case {
    bool embedding, requested, browser_named, display, opens;
  } cases[] = {
      {false, false, false, false, false},  // the default program without a display
      {false, false, false, true, true},
      {false, false, true, false, true},  // a named browser without a display
      {false, false, true, true, true},
      {true, false, true, true, false},  // a client's start opens nothing
      {true, false, false, false, false},
      {false, true, false, false, true},  // --open asks for it
  };
  // In the rows, embedding wins over a named browser and a display, while --open needs neither of
  // them.
  for (const Case& c : cases) {
    EXPECT_EQ(OpensUserInterfaceAtStart(c.embedding, c.requested, c.browser_named, c.display),
              c.opens)
        << c.embedding << c.requested << c.browser_named << c.display;
  }
}

}  // namespace
}  // namespace zr
