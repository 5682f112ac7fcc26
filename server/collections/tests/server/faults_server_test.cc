// SPDX-License-Identifier: GPL-3.0-or-later
// Faults that could lose or hide a collection's documents, through a real zrserver: a page's
// update after a restart, failed updates (a full disk), a document folder that is suddenly
// empty, a damaged index.
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "vdk/vdk.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;

class FaultsServerTest : public ServerTest {
 protected:
  void TearDown() override {
    Stop();
    if (!mounted_.empty()) (void)::umount2(mounted_.c_str(), MNT_DETACH);
    ServerTest::TearDown();
  }

  // Puts a tmpfs of |bytes| on |folder|; false where the test may not mount.
  bool MountTmpfs(const fs::path& folder, size_t bytes) {
    fs::create_directories(folder);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = folder.string();
    return true;
  }

  // The shipped collection pages in both languages, instead of the fixture's own templates.
  void ShippedPages() {
    for (const char* language : {"en", "cs"}) {
      WriteFile(home_ / "templates" / language / "language.hts",
                "#setlanguage($lang)\n[$ReturnValue]");
      for (const char* page : {"collections.hts", "collection.hts"}) {
        WriteFile(home_ / "templates" / language / page,
                  ReadFile(fs::path(ZR_TEMPLATES_DIR) / language / page));
      }
    }
  }

  std::string Messages() { return RunTemplate("#printerrors\n$Errors.Text\n"); }

  // The failure the collection list shows for |name|: "cause|time|disk full".
  std::string Failure(const std::string& name) {
    std::string list = RunTemplate("#colllist\n#DO(COLLECTIONS)\n#IF('$Coll.Name' == '" + name +
                                   "') [$Coll.Failed|$Coll.FailedAt|$Coll.DiskFull]\n#DONE\n");
    size_t a = list.find('[');
    return a == std::string::npos ? "" : list.substr(a + 1, list.rfind(']') - a - 1);
  }

  void FailTwiceThenSucceed(const std::function<void()>& fault, const std::function<void()>& heal,
                            const std::string& cause, bool disk_full);

  std::string mounted_;
};

// After a restart every collection is open read only in the server's own session. A page's
// #updatecoll must still bring the collection up to date, or say that it did not.
TEST_F(FaultsServerTest, APagesUpdateAfterARestartIsDone) {
  WriteFile(docs_ / "a.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("p", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("p", 1, "0")) << Row("p");
  Stop();
  Start();
  std::this_thread::sleep_for(1100ms);  // file times have one-second steps
  WriteFile(docs_ / "b.txt", "bandicoot");
  std::string last = Registry("LastUpdate1");
  EXPECT_EQ(RunTemplate("#updatecoll(p)\n[$ReturnValue|$INDEX_CANCELED]\n"), "[0|0]\n");
  EXPECT_EQ(Search("p", "bandicoot"), std::vector<std::string>{(docs_ / "b.txt").string()})
      << "the update was done when the page got its answer";
  EXPECT_NE(Registry("LastUpdate1"), last);
  EXPECT_EQ(Messages().find("read only"), std::string::npos) << Messages();
  // Nothing is left pending: the next update finds nothing to do and nothing is lost.
  EXPECT_EQ(RunTemplate("#updatecoll(p)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Documents("p"), 2);
}

// Every failed update is reported and shown on the collection, none of them counts as an update,
// and the next update that succeeds clears the state. |fault| makes the updates of collection
// "f" fail with |cause|, |heal| ends it.
void FaultsServerTest::FailTwiceThenSucceed(const std::function<void()>& fault,
                                            const std::function<void()>& heal,
                                            const std::string& cause, bool disk_full) {
  ShippedPages();
  WriteFile(docs_ / "a.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("f", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("f", 1, "0")) << Row("f");
  std::string last = Registry("LastUpdate1");
  ASSERT_NE(last, "0");
  EXPECT_EQ(Failure("f"), "||0");

  fault();
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 20; ++i) {
    WriteFile(docs_ / ("new" + std::to_string(i) + ".txt"), "bandicoot " + std::to_string(i));
  }
  for (const char* round : {"1 failure)", "2 failures in a row)"}) {
    EXPECT_EQ(RunTemplate("#updatecoll(f)\n[$ReturnValue]\n").substr(0, 4), "<!--") << round;
    std::string messages = Messages();
    EXPECT_NE(messages.find(std::string("the update failed at ")), std::string::npos) << messages;
    EXPECT_NE(messages.find(round), std::string::npos) << round << "\n" << messages;
    EXPECT_EQ(Registry("LastUpdate1"), last) << "a failed update is no update";
    std::string failure = Failure("f");
    EXPECT_NE(failure.find(cause), std::string::npos) << failure;
    EXPECT_EQ(failure.substr(failure.size() - 2), disk_full ? "|1" : "|0") << failure;
  }
  EXPECT_NE(Registry("UpdateFailed1"), "") << "kept for the next start";
  struct Shown {
    const char* language;
    std::string own, list;
  } shown[] = {
      {"en", disk_full ? "Disk full: the last update failed at" : "The last update failed at",
       disk_full ? "disk full: the update of" : "failed</a>"},
      {"cs",
       disk_full ? "Disk je plný: poslední aktualizace selhala" : "Poslední aktualizace selhala",
       disk_full ? "disk je plný: aktualizace" : "selhala</a>"},
  };
  for (const Shown& c : shown) {
    ASSERT_EQ(Page("language.hts", std::string("lang=") + c.language), "[0]\n");
    std::string own = Page("collection.hts", "name=f");
    EXPECT_NE(own.find(c.own), std::string::npos) << c.language << "\n" << own;
    std::string list = Page("collections.hts");
    EXPECT_NE(list.find(c.list), std::string::npos) << c.language << "\n" << list;
  }
  ASSERT_EQ(Page("language.hts", "lang=en"), "[0]\n");

  heal();
  EXPECT_EQ(RunTemplate("#updatecoll(f)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Search("f", "bandicoot").size(), 20u) << "every file held back comes in";
  EXPECT_NE(Registry("LastUpdate1"), last);
  EXPECT_EQ(Failure("f"), "||0");
  EXPECT_EQ(Registry("UpdateFailed1"), "");
  EXPECT_EQ(Page("collection.hts", "name=f").find("failed"), std::string::npos);
}

TEST_F(FaultsServerTest, FailedUpdatesOnAFullDisk) {
  if (!MountTmpfs(root_ / "data", 8 << 20)) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path filler = root_ / "data" / "filler";
  FailTwiceThenSucceed(
      [&] {
        std::ofstream out(filler, std::ios::binary);
        std::string block(1 << 16, 'x');
        while (out.write(block.data(), block.size())) {
        }
      },
      [&] { fs::remove(filler); }, "No space left on device", true);
}

// The same where the test may not mount: a file where the batch files belong.
TEST_F(FaultsServerTest, FailedUpdatesOfUnwritableBatches) {
  const fs::path batches = CollectionFolder("f") / "kol_temp";
  FailTwiceThenSucceed(
      [&] {
        fs::remove_all(batches);
        WriteFile(batches, "in the way");
      },
      [&] { fs::remove(batches); }, "cannot be written: Not a directory", false);
}

// The mount point of an unmounted disk is an empty folder. Taken as it is, every document of the
// disk would be deleted: the update waits, says why, and keeps the documents until the folder
// is back or the user confirms that it really was emptied.
TEST_F(FaultsServerTest, AnEmptiedFolderKeepsItsDocumentsUntilConfirmed) {
  ShippedPages();
  WriteFile(docs_ / "a.txt", "aardvark");
  WriteFile(docs_ / "sub" / "b.txt", "bandicoot");
  Start();
  ASSERT_EQ(Create("e", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("e", 1, "0")) << Row("e");
  std::string last = Registry("LastUpdate1");
  fs::remove(docs_ / "a.txt");
  fs::remove_all(docs_ / "sub");

  std::string page = RunTemplate("#updatecoll(e)\n[$ReturnValue]\n");
  EXPECT_NE(page.find("is empty but held documents"), std::string::npos) << page;
  EXPECT_EQ(page.substr(page.size() - 4), "[1]\n") << page;
  EXPECT_EQ(State("e"), "unavailable");
  EXPECT_EQ(Documents("e"), 2) << "the documents are kept";
  EXPECT_EQ(Search("e", "bandicoot").size(), 1u);
  EXPECT_EQ(Registry("LastUpdate1"), last);
  EXPECT_NE(Messages().find("Collection e: the document folder " + docs_.string() + " is empty"),
            std::string::npos)
      << Messages();
  std::string own = Page("collection.hts", "name=e");
  EXPECT_NE(own.find("is empty, but it held documents at the last update"), std::string::npos)
      << own;
  EXPECT_NE(own.find("The folder was emptied: update it"), std::string::npos) << own;
  EXPECT_NE(Page("collections.hts").find("document folder not available"), std::string::npos);

  // The user confirms: the update takes the folder as it is.
  std::this_thread::sleep_for(1100ms);  // LastUpdate counts seconds
  EXPECT_NE(Page("collections.hts", "action=emptied&name=e").find("done=emptied"),
            std::string::npos);
  EXPECT_TRUE(WaitUpdated("e", 1, last)) << Row("e");
  EXPECT_EQ(Documents("e"), 0);
  EXPECT_TRUE(Search("e", "bandicoot").empty());
  // Empty now, with nothing left to lose: an ordinary folder again.
  EXPECT_EQ(RunTemplate("#updatecoll(e)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(State("e"), "open");
}

// A disk mounted on the document folder, and unmounted again: another file system there, then
// the folder as it was. (Where the test may not mount, the feeder's tests change the device
// through the platform seam.)
TEST_F(FaultsServerTest, AFolderOnAnotherDiskWaitsForItsOwn) {
  WriteFile(docs_ / "a.txt", "aardvark");
  Start();
  ASSERT_EQ(Create("d", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("d", 1, "0")) << Row("d");
  if (!MountTmpfs(docs_, 1 << 20)) GTEST_SKIP() << "cannot mount a tmpfs here";
  WriteFile(docs_ / "other.txt", "okapi");
  std::string last = Registry("LastUpdate1");
  std::string page = RunTemplate("#updatecoll(d)\n[$ReturnValue]\n");
  EXPECT_NE(page.find("is on another file system than at the last update"), std::string::npos)
      << page;
  EXPECT_EQ(State("d"), "unavailable");
  EXPECT_TRUE(Search("d", "okapi").empty());
  EXPECT_EQ(Search("d", "aardvark").size(), 1u);
  EXPECT_EQ(Registry("LastUpdate1"), last);

  ASSERT_EQ(::umount2(docs_.c_str(), 0), 0);
  mounted_.clear();
  EXPECT_EQ(RunTemplate("#updatecoll(d)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(State("d"), "open");
  EXPECT_NE(Messages().find("is available again"), std::string::npos) << Messages();
  EXPECT_EQ(Search("d", "aardvark").size(), 1u);
}

// A damaged index: the server starts and searches answer, but every update fails. The failed
// update's check marks it damaged, and a rebuild puts a fresh index in its place.
TEST_F(FaultsServerTest, ADamagedIndexIsMarkedAndRebuilt) {
  ShippedPages();
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int w = 0; w < 40; ++w) text += "word" + std::to_string(i * 40 + w) + " ";
    WriteFile(docs_ / ("f" + std::to_string(i) + ".txt"), text + "wombat");
  }
  Start();
  ASSERT_EQ(Create("x", docs_), "[0]\n");
  ASSERT_TRUE(WaitUpdated("x", 1, "0", 120s)) << Row("x");
  ASSERT_EQ(Documents("x"), 300);
  Stop();
  const fs::path table = CollectionFolder("x") / "parts" / "termlist.glass";
  std::string data = ReadFile(table);
  ASSERT_GT(data.size(), 16384u);
  std::fill(data.begin() + data.size() / 2, data.end(), '\xff');
  WriteFile(table, data);

  Start();
  std::this_thread::sleep_for(1100ms);
  WriteFile(docs_ / "new.txt", "numbat");
  std::string last = Registry("LastUpdate1");
  auto damaged = [&] {
    return RunTemplate("#colllist\n#DO(COLLECTIONS)\n[$Coll.Damaged]\n#DONE\n");
  };
  std::string page = RunTemplate("#updatecoll(x)\n[$ReturnValue]\n");
  EXPECT_EQ(page.substr(page.size() - 4), "[1]\n") << page;
  EXPECT_EQ(Registry("LastUpdate1"), last);
  EXPECT_NE(damaged(), "[]\n");
  EXPECT_NE(Registry("Damaged1"), "");
  EXPECT_NE(Messages().find("Collection x: its index is damaged"), std::string::npos) << Messages();
  std::string own = Page("collection.hts", "name=x");
  EXPECT_NE(own.find("The index is damaged"), std::string::npos) << own;
  EXPECT_NE(own.find("value=\"rebuild\""), std::string::npos) << own;
  EXPECT_NE(Page("collections.hts").find("index damaged"), std::string::npos);

  // The rebuild: a fresh index from the folder, in the old one's place.
  EXPECT_NE(Page("collections.hts", "action=rebuild&name=x").find("done=rebuilding"),
            std::string::npos);
  EXPECT_TRUE(WaitUpdated("x", 1, last, 120s)) << Row("x");
  EXPECT_EQ(damaged(), "[]\n");
  EXPECT_EQ(Registry("Damaged1"), "");
  EXPECT_EQ(Documents("x"), 301);
  EXPECT_EQ(Search("x", "word11999"), std::vector<std::string>{(docs_ / "f299.txt").string()});
  EXPECT_EQ(Search("x", "numbat").size(), 1u);
  EXPECT_FALSE(fs::exists(CollectionFolder("x").string() + ",damaged")) << "removed after the swap";
  EXPECT_FALSE(fs::exists(CollectionFolder("x").string() + ",rebuild"));
  char why[200];
  EXPECT_EQ(VdkCollectionCheck(CollectionFolder("x").c_str(), why, sizeof why), VdkSuccess) << why;
  // Updates work again, and so does the page's.
  std::this_thread::sleep_for(1100ms);
  WriteFile(docs_ / "later.txt", "quokka");
  EXPECT_EQ(RunTemplate("#updatecoll(x)\n[$ReturnValue]\n"), "[0]\n");
  EXPECT_EQ(Search("x", "quokka").size(), 1u);
}

}  // namespace
}  // namespace zr
