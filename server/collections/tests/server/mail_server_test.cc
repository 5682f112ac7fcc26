// SPDX-License-Identifier: GPL-3.0-or-later
// Mail collections through a real zrserver with the mail module and the shipped mail templates:
// a monitored collection follows its store across a restart (what changed while the server was
// down, and what arrives after it started), and every kind of store is listed as itself and can
// be made searchable from the mail page.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zr::test;

std::string Message(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\nTo: you@example.org\nSubject: " + subject +
         "\nDate: Mon, 7 Dec 2026 10:00:00 +0000\nMessage-ID: <" + id +
         "@example.org>\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
}

std::string MboxOf(const std::vector<std::string>& messages) {
  std::string box;
  for (const std::string& m : messages)
    box += "From alice@example.org Mon Dec  7 10:00:00 2026\n" + m + "\n";
  return box;
}

void MakeMaildir(const fs::path& dir) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
}

// The folder path inside a mail document key (the hex text of "M" store NUL folder NUL item).
std::string FolderOfKey(const std::string& key) {
  std::string bytes;
  for (size_t i = 0; i + 1 < key.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
  }
  size_t a = bytes.find('\0');
  size_t b = a == std::string::npos ? a : bytes.find('\0', a + 1);
  return b == std::string::npos ? "<not an item key: " + key + ">" : bytes.substr(a + 1, b - a - 1);
}

class MailServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    maildir_ = docs_ / "Maildir";
    tbird_ = docs_ / "Local Folders";
    MakeMaildir(maildir_);
    MakeMaildir(maildir_ / ".Work");
    fs::create_directories(tbird_);
    fs::copy_file(MAILBRIDGE_SO, home_ / "mailbridge.so", fs::copy_options::overwrite_existing);
    for (const char* name : {"mail.hts", "mailrow.hts", "mailindex.hts", "collections.hts"}) {
      fs::copy_file(fs::path(ZR_TEMPLATES_DIR) / "en" / name, home_ / "templates" / "en" / name,
                    fs::copy_options::overwrite_existing);
    }
    WriteFile(home_ / "zrsrv.cfg",
              "[Server]\nHttpPort=0\nLogEvents=FEWS\nMonitorNice=0\n[Fulltext]\nCommon=" +
                  std::string(ZR_COMMON_DIR) +
                  "\nExtensions=txt html\n[Indexers]\nFS=fsindex.hts\nMAIL=mailindex.hts\n"
                  "[Modules]\nCount=1\nLoad1=#external(mailbridge.so, Init, VDKSESSION)\n"
                  "UnLoad1=#external(mailbridge.so, Shutdown)\n"
                  "[Mail]\nStoreCount=2\nName1=Personal\nPath1=" +
                  maildir_.string() +
                  "\nKind1=maildir\nName2=Local Folders\nPath2=" + tbird_.string() + "\n");
  }

  // The entries "!key!label" of a mail listing ("#root#": the stores), as (key, label).
  std::vector<std::pair<std::string, std::string>> Listing(const std::string& key) {
    std::string text = RunTemplate(
        "#external(mailbridge.so, GetFolderContents, $key, &L:65536)\n[$L]\n", "key=" + key);
    size_t a = text.find('['), b = text.rfind(']');
    std::vector<std::pair<std::string, std::string>> out;
    if (a == std::string::npos || b == std::string::npos) return out;
    std::string list = text.substr(a + 1, b - a - 1);
    std::vector<std::string> parts;
    std::istringstream in(list);
    for (std::string part; std::getline(in, part, '!');) parts.push_back(part);
    for (size_t i = 1; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
    return out;
  }

  std::string StoreKey(const std::string& label_part) {
    for (const auto& [key, label] : Listing("%23root%23")) {
      if (label.find(label_part) != std::string::npos) return key;
    }
    return "";
  }

  // What the mail page's form sends to make a store or folder a collection.
  std::string MakeSearchable(const std::string& name, const std::string& key, bool monitored) {
    return Page("mail.hts", "action=create&folder=" + key + "&name=" + name +
                                (monitored ? "&monitoring=1" : ""));
  }

  // The folders of the mail documents found for |word| in the mail collection |name|, sorted.
  std::vector<std::string> FoldersOf(const std::string& name, const std::string& word) {
    std::string out = RunProgram(
        root_, {ZRCOLL_PATH, "search", (root_ / "data" / "zoranel" / "collections" / name).string(),
                "--common", ZR_COMMON_DIR, "--query", word, "--fields", "vdkvgwkey"});
    std::vector<std::string> folders;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("retrieved", 0) == 0 || line.empty()) continue;
      size_t tab = line.find('\t');
      folders.push_back(FolderOfKey(tab == std::string::npos ? line : line.substr(tab + 1)));
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  // Waits until a search for |word| finds documents in exactly |folders|; says what it found.
  ::testing::AssertionResult Finds(const std::string& name, const std::string& word,
                                   const std::vector<std::string>& folders,
                                   std::chrono::milliseconds limit) {
    std::vector<std::string> last;
    if (WaitFor(
            [&] {
              last = FoldersOf(name, word);
              return last == folders;
            },
            limit, 100ms)) {
      return ::testing::AssertionSuccess();
    }
    std::string found;
    for (const std::string& f : last) found += " [" + f + "]";
    return ::testing::AssertionFailure() << word << " found in:" << found;
  }

  // The row of the mail page's store list that shows |label|.
  std::string StoreRow(const std::string& label) {
    std::string page = Page("mail.hts");
    size_t at = page.find(">" + label + "<");
    if (at == std::string::npos) return "<no row " + label + " in>\n" + page;
    size_t a = page.rfind("<tr>", at), b = page.find("</tr>", at);
    return page.substr(a, b - a);
  }

  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  fs::path maildir_, tbird_;
};

// Changes made while the server was down are caught up at start, and the store is watched from
// start on: the schedule's next update may be hours away.
TEST_F(MailServerTest, AMonitoredCollectionFollowsItsStoreAcrossARestart) {
  WriteFile(maildir_ / "cur" / "1001.host:2,", Message("a1", "Kept", "flagged kiwi"));
  WriteFile(maildir_ / "cur" / "1002.host:2,", Message("a2", "Moved", "moving wombat"));
  WriteFile(maildir_ / "cur" / "1003.host:2,", Message("a3", "Deleted", "doomed numbat"));
  WriteFile(tbird_ / "Inbox", MboxOf({Message("b1", "First", "mboxed quokka")}));
  WriteFile(tbird_ / "Inbox.sbd" / "Lists", MboxOf({Message("c1", "Old", "compacted bilby"),
                                                    Message("c2", "Kept", "kept echidna")}));
  Start();
  std::string personal = StoreKey("Personal"), local = StoreKey("Local Folders");
  ASSERT_FALSE(personal.empty());
  ASSERT_FALSE(local.empty());
  MakeSearchable("mail", personal, true);
  MakeSearchable("tb", local, true);
  ASSERT_TRUE(Finds("mail", "numbat", {"INBOX"}, 60s));
  ASSERT_TRUE(Finds("tb", "echidna", {"Inbox/Lists"}, 60s));
  Stop();

  // While the server is down: a delivery, a move to another folder, a deletion, a flag change,
  // a message appended to an mbox and another mbox compacted.
  WriteFile(maildir_ / "new" / "1004.host", Message("a4", "Fresh", "fresh okapi"));
  fs::rename(maildir_ / "cur" / "1002.host:2,", maildir_ / ".Work" / "cur" / "1002.host:2,S");
  fs::remove(maildir_ / "cur" / "1003.host:2,");
  fs::rename(maildir_ / "cur" / "1001.host:2,", maildir_ / "cur" / "1001.host:2,FS");
  {
    std::ofstream box(tbird_ / "Inbox", std::ios::app);
    box << MboxOf({Message("b2", "Appended", "appended dugong")});
  }
  WriteFile(tbird_ / "Inbox.sbd" / "Lists", MboxOf({Message("c2", "Kept", "kept echidna")}));

  Start();
  // Mail that arrives just after the start is found within seconds, in each collection, without
  // an update asked for: each collection is caught up and watched from the start.
  WriteFile(maildir_ / "tmp" / "1005.host", Message("a5", "Late", "late axolotl"));
  fs::rename(maildir_ / "tmp" / "1005.host", maildir_ / "new" / "1005.host");
  {
    std::ofstream box(tbird_ / "Inbox", std::ios::app);
    box << MboxOf({Message("b3", "Late", "late platypus")});
  }
  EXPECT_TRUE(Finds("mail", "axolotl", {"INBOX"}, 2s));
  EXPECT_TRUE(Finds("tb", "platypus", {"Inbox"}, 2s));
  struct Case {
    const char* collection;
    const char* word;
    std::vector<std::string> folders;
  } caught_up[] = {
      {"mail", "okapi", {"INBOX"}}, {"mail", "wombat", {"Work"}},       {"mail", "numbat", {}},
      {"mail", "kiwi", {"INBOX"}},  {"tb", "dugong", {"Inbox"}},        {"tb", "quokka", {"Inbox"}},
      {"tb", "bilby", {}},          {"tb", "echidna", {"Inbox/Lists"}},
  };
  for (const Case& c : caught_up) EXPECT_TRUE(Finds(c.collection, c.word, c.folders, 20s));
  // The mail page says so only because it is so.
  for (const char* store : {"Maildir:Personal", "mbox:Local Folders"}) {
    EXPECT_TRUE(Has(StoreRow(store), "kept up to date as mail arrives")) << StoreRow(store);
  }
  // And later changes too.
  WriteFile(maildir_ / "tmp" / "1006.host", Message("a6", "Later", "later narwhal"));
  fs::rename(maildir_ / "tmp" / "1006.host", maildir_ / ".Work" / "new" / "1006.host");
  {
    std::ofstream box(tbird_ / "Inbox.sbd" / "Lists", std::ios::app);
    box << MboxOf({Message("c3", "Later", "later dingo")});
  }
  EXPECT_TRUE(Finds("mail", "narwhal", {"Work"}, 2s));
  EXPECT_TRUE(Finds("tb", "dingo", {"Inbox/Lists"}, 2s));
}

// Each store is listed as what it is, with its path; a Thunderbird tree (mbox files and .sbd
// folders) made searchable from the mail page has its messages indexed, in every folder.
TEST_F(MailServerTest, EveryKindOfStoreIsListedAsItselfAndIndexed) {
  WriteFile(maildir_ / "cur" / "1001.host:2,", Message("a1", "Maildir", "maildir kiwi"));
  WriteFile(tbird_ / "Inbox", MboxOf({Message("b1", "Top", "mboxed quokka")}));
  WriteFile(tbird_ / "Inbox.msf", "// an index of the mail program, not mail");
  WriteFile(tbird_ / "Inbox.sbd" / "Lists",
            MboxOf({Message("c1", "Sub", "listed bilby"), Message("c2", "Sub", "listed echidna")}));
  WriteFile(tbird_ / "Inbox.sbd" / "Lists.sbd" / "Deep",
            MboxOf({Message("d1", "Deep", "deep okapi")}));
  Start();
  std::string personal = StoreKey("Personal"), local = StoreKey("Local Folders");
  ASSERT_FALSE(personal.empty());
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(Has(StoreRow("Maildir:Personal"), "Maildir " + maildir_.string()))
      << StoreRow("Maildir:Personal");
  EXPECT_TRUE(Has(StoreRow("mbox:Local Folders"), "mbox " + tbird_.string()))
      << StoreRow("mbox:Local Folders");

  MakeSearchable("mail", personal, true);
  ASSERT_TRUE(Finds("mail", "kiwi", {"INBOX"}, 60s));
  // The Maildir store's collection is not the Thunderbird store's: that one is offered.
  std::string tb_row = StoreRow("mbox:Local Folders");
  EXPECT_FALSE(Has(tb_row, "with the folder above")) << tb_row;
  EXPECT_TRUE(Has(tb_row, "name=\"folder\" value=\"" + local + "\"")) << tb_row;
  EXPECT_TRUE(Has(StoreRow("Maildir:Personal"), "kept up to date as mail arrives"))
      << StoreRow("Maildir:Personal");

  MakeSearchable("tb", local, true);
  const struct {
    const char* word;
    std::vector<std::string> folders;
  } found[] = {{"quokka", {"Inbox"}},
               {"bilby", {"Inbox/Lists"}},
               {"echidna", {"Inbox/Lists"}},
               {"okapi", {"Inbox/Lists/Deep"}},
               {"kiwi", {}}};
  for (const auto& f : found) EXPECT_TRUE(Finds("tb", f.word, f.folders, 60s));
  EXPECT_TRUE(Has(StoreRow("mbox:Local Folders"), "kept up to date as mail arrives"))
      << StoreRow("mbox:Local Folders");
  // The collections page says where each collection's mail lies.
  std::string list = Page("collections.hts");
  EXPECT_TRUE(Has(list, "Maildir " + maildir_.string())) << list;
  EXPECT_TRUE(Has(list, "mbox " + tbird_.string())) << list;
  EXPECT_TRUE(Has(list, "on every change")) << list;
  EXPECT_FALSE(Has(list, "on schedule")) << list;
}

}  // namespace
}  // namespace zr
