// SPDX-License-Identifier: GPL-3.0-or-later
// The start-up check of the collection registry: each kind of damaged settings file is found and
// said, its bytes kept, and the last good copy put back; without a good copy, what is present is
// read and no write overwrites it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "collections_fixture.h"
#include "zrcollections/collections.h"
#include "zrtest/files.h"

namespace zr {
namespace {

// Replaces the text of the first line that starts with |key| "=" by |line|.
std::string ReplaceLine(std::string text, const std::string& key, const std::string& line) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, line);
}

struct Damage {
  const char* what;
  std::function<std::string(const std::string& sound)> make;
  int entries_without_copy;  // what a start without a good copy reads
};

const Damage kDamages[] = {
    {"truncated", [](const std::string& s) { return s.substr(0, s.size() / 2); }, -1},
    {"binary",
     [](const std::string&) {
       return std::string(
           "\x7f"
           "ELF\0\0\x01\x02\xff\xfe[Fulltext\0",
           17);
     },
     0},
    {"empty", [](const std::string&) { return std::string(); }, 0},
    {"negative count",
     [](const std::string& s) { return ReplaceLine(s, "CollectionCount", "CollectionCount=-5"); },
     2},
    {"huge count",
     [](const std::string& s) {
       return ReplaceLine(s, "CollectionCount", "CollectionCount=100000");
     },
     2},
    {"duplicate names", [](const std::string& s) { return ReplaceLine(s, "Name2", "Name2=a"); }, 2},
};

class RegistryCheckTest : public CollectionsTest {
 protected:
  fs::path UserFile() { return app_->UserConfigPath; }

  // Two collections, "a" (empty) and "b" (one document), registered as the pages do.
  void Register() {
    fs::path data = root_ / "data" / "zoranel";
    CreateCollection(data / "collections" / "a");
    fs::path file = root_ / "doc.txt";
    test::WriteFile(file, "a document of collection b\n");
    CreateCollection(data / "collections" / "b", {file.string()});
    Collections& c = Make();
    ASSERT_TRUE(c.AddRegistryEntry("a", "collections/a", "/docs/a", "FS", "1", "txt", "0", "-1"));
    ASSERT_TRUE(c.AddRegistryEntry("b", "collections/b", "/docs/b", "FS", "1", "txt", "0", "-1"));
    collections_.reset();
  }

  int64_t Documents(Collections& c, const std::string& name) {
    auto it = CollectionsTestPeer::OpenCollections(c).find(name);
    if (it == CollectionsTestPeer::OpenCollections(c).end()) return -1;
    VdkCollectionInfoRec* info = nullptr;
    if (VdkCollectionGetInfo(it->second, nullptr, &info) != VdkSuccess) return -1;
    int64_t n = info->documentCount;
    (void)VdkCollectionInfoFree(info);
    return n;
  }

  bool MessageHas(const std::string& text) {
    return messages_.Joined().find(text) != std::string::npos;
  }
};

TEST_F(RegistryCheckTest, ASoundRegistryIsCopiedAndNotReported) {
  Register();
  std::string sound = test::ReadFile(UserFile());
  EXPECT_EQ(test::ReadFile(UserFile().string() + ".good"), sound)
      << "each registry write keeps a copy";
  struct stat st;
  ASSERT_EQ(::stat((UserFile().string() + ".good").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Collections& c = Make();
  EXPECT_EQ(c.StartCollections(), 0);
  EXPECT_FALSE(c.Damage());
  EXPECT_FALSE(MessageHas("damaged"));
  EXPECT_EQ(CollectionsTestPeer::OpenCollections(c).size(), 2u);
  EXPECT_FALSE(fs::exists(UserFile().string() + ".damaged"));
}

// With the last good copy beside it, every kind of damage is said, the damaged bytes are kept,
// and the copy goes back in place: both collections open as they were registered.
TEST_F(RegistryCheckTest, EachDamageIsSaidAndTheGoodCopyPutBack) {
  Register();
  std::string sound = test::ReadFile(UserFile());
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    messages_.Clear();
    fs::remove(UserFile().string() + ".damaged");
    std::string damaged = d.make(sound);
    test::WriteFile(UserFile(), damaged);
    EXPECT_TRUE(Collections::CheckRegistryFile(UserFile()).damaged());
    Collections& c = Make();
    EXPECT_EQ(c.StartCollections(), 0);
    ASSERT_TRUE(c.Damage());
    EXPECT_TRUE(c.Damage()->restored);
    EXPECT_TRUE(MessageHas("was damaged")) << messages_.Joined();
    EXPECT_EQ(test::ReadFile(UserFile().string() + ".damaged"), damaged)
        << "the damaged bytes are kept";
    EXPECT_EQ(c.CollectionCount(), 2);
    EXPECT_EQ(Documents(c, "a"), 0);
    EXPECT_EQ(Documents(c, "b"), 1);
    collections_.reset();
    EXPECT_FALSE(Collections::CheckRegistryFile(UserFile()).damaged());
  }
}

// Without a good copy the registry is read as far as it is sound: the entries present, never a
// count's worth of empty numbers, and a repeated name does not take the first one's place. A
// new entry goes after those present, so no registered collection is overwritten.
TEST_F(RegistryCheckTest, WithoutACopyWhatIsPresentIsReadAndKept) {
  Register();
  std::string sound = test::ReadFile(UserFile());
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    messages_.Clear();
    fs::remove(UserFile().string() + ".good");
    for (const auto& e : fs::directory_iterator(UserFile().parent_path())) {
      if (e.path().filename().string().find(".damaged") != std::string::npos) fs::remove(e);
    }
    std::string damaged = d.make(sound);
    test::WriteFile(UserFile(), damaged);
    Collections& c = Make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.StartCollections(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(c.Damage());
    EXPECT_FALSE(c.Damage()->restored);
    EXPECT_TRUE(MessageHas("is damaged")) << messages_.Joined();
    EXPECT_EQ(test::ReadFile(UserFile().string() + ".damaged"), damaged);
    int present = c.CollectionCount();
    if (d.entries_without_copy >= 0) {
      EXPECT_EQ(present, d.entries_without_copy);
    }
    EXPECT_EQ(Documents(c, "a"), present > 0 ? 0 : -1) << "a keeps its own index";
    ASSERT_TRUE(
        c.AddRegistryEntry("new", "collections/new", "/docs/new", "FS", "1", "txt", "0", "-1"));
    EXPECT_EQ(c.CollectionCount(), present + 1);
    EXPECT_EQ(c.FindRegistryIndex("new"), present + 1);
    if (present > 0) {
      EXPECT_EQ(c.ReadRegistryEntry(1).path, "collections/a");
    }
    collections_.reset();
  }
}

// The indexes no entry names are listed for "Use the existing index".
TEST_F(RegistryCheckTest, IndexesWithoutAnEntryAreListed) {
  Register();
  CreateCollection(root_ / "data" / "zoranel" / "collections" / "lost");
  fs::create_directories(root_ / "data" / "zoranel" / "collections" / "notanindex");
  Collections& c = Make();
  EXPECT_EQ(c.UnlistedIndexes(), std::vector<std::string>{"lost"});
  ASSERT_TRUE(c.CloseRegistryEntry("a"));
  EXPECT_EQ(c.UnlistedIndexes(), std::vector<std::string>{"lost"}) << "a closed entry names it";
  ASSERT_TRUE(c.RemoveClosedEntry("a"));
  EXPECT_EQ(c.UnlistedIndexes(), (std::vector<std::string>{"a", "lost"}));
}

// The rejected-key files of collections no entry names (a create or delete cut short) are
// removed at start-up; those of registered and closed collections stay, and so does every one
// while the registry is damaged.
TEST_F(RegistryCheckTest, LeftoverRejectedListsAreRemoved) {
  Register();
  fs::path data = root_ / "data" / "zoranel";
  {
    Collections& c = Make();
    ASSERT_TRUE(
        c.AddRegistryEntry("shut", "collections/shut", "/docs/s", "FS", "1", "txt", "0", "-1"));
    ASSERT_TRUE(c.CloseRegistryEntry("shut"));
    collections_.reset();
  }
  struct File {
    const char* name;
    bool stays;
  } files[] = {{"a.bad", true},     {"b.bad", true},   {"shut.bad", true},
               {"gone.bad", false}, {"x y.bad", true}, {"notes.txt", true}};
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "damaged registry" : "sound registry");
    for (const auto& f : files) test::WriteFile(data / f.name, "key\n");
    std::string sound = test::ReadFile(UserFile());
    if (damaged) {
      fs::remove(UserFile().string() + ".good");
      test::WriteFile(UserFile(), ReplaceLine(sound, "CollectionCount", "CollectionCount=-5"));
    }
    Collections& c = Make();
    EXPECT_EQ(c.StartCollections(), 0);
    for (const auto& f : files) {
      EXPECT_EQ(fs::exists(data / f.name), damaged || f.stays) << f.name;
    }
    collections_.reset();
    test::WriteFile(UserFile(), sound);
  }
}

// A stop asked for during start-up ends the opening of the collections.
TEST_F(RegistryCheckTest, AStopDuringStartUpIsHeeded) {
  Register();
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);
  Collections& c = Make();
  EXPECT_EQ(c.StartCollections(), 0);
  EXPECT_TRUE(CollectionsTestPeer::OpenCollections(c).empty());
  int sig = 0;
  EXPECT_EQ(sigwait(&term, &sig), 0);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace zr
