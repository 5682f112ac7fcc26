// SPDX-License-Identifier: GPL-3.0-or-later
// The mail module through its exports and its gateway driver, with a real engine collection over
// generated Maildir and mbox trees.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.h"
#include "gateway.h"
#include "mailbridge/mailbridge.h"
#include "message.h"
#include "module_state.h"
#include "render.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace fs = std::filesystem;
using namespace zr::test;

namespace zr::mailbridge {
namespace {

// Guards scheduled, which the monitoring fills from its own thread while the test thread reads and
// clears it.
std::mutex scheduled_mu;
std::vector<std::string> scheduled;

}  // namespace
}  // namespace zr::mailbridge

// The host function the module looks up among the program's symbols.
extern "C" __attribute__((visibility("default"))) int32_t ZrHostScheduleUpdate(
    const char* collection_name) {
  // Records the name in the order of the calls, so that a test can compare the whole sequence and
  // not only a count.
  std::lock_guard<std::mutex> lock(zr::mailbridge::scheduled_mu);
  zr::mailbridge::scheduled.emplace_back(collection_name);
  return 0;
}

namespace zr::mailbridge {
namespace {

// An argument array: texts, handles and output buffers, NULL-terminated.
class Args {
 public:
  // Each text is copied to the heap on its own. The address stored in v_ therefore stays good when
  // texts_ grows; with plain strings in the vector, short ones would move and leave v_ pointing at
  // freed memory.
  Args& Text(const std::string& s) {
    texts_.push_back(std::make_unique<std::string>(s));
    v_.push_back(texts_.back()->data());
    return *this;
  }
  Args& Ptr(void* p) {
    v_.push_back(p);
    return *this;
  }
  // Takes two places in the array: the address, then the size carried as a pointer value. The 'x'
  // fill lets a test tell a buffer that was left alone from one that was set to an empty string.
  Args& Buffer(size_t size) {
    buffers_.push_back(std::make_unique<std::vector<char>>(size, 'x'));
    v_.push_back(buffers_.back()->data());
    v_.push_back(reinterpret_cast<void*>(static_cast<intptr_t>(size)));
    return *this;
  }
  void** get() {
    // Works on a copy, so v_ never holds the terminator and get() may be called again after more
    // arguments are added. The result lives as long as this object; a temporary Args lasts until
    // the end of the full expression, which covers the call it is passed to.
    terminated_ = v_;
    terminated_.push_back(nullptr);
    return terminated_.data();
  }
  // Reads up to the first NUL, so it may be used only after a call that terminated the buffer. For
  // a buffer that may still be all 'x', use Raw.
  std::string Out(size_t i = 0) const { return buffers_[i]->data(); }
  const std::vector<char>& Raw(size_t i = 0) const { return *buffers_[i]; }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<std::vector<char>>> buffers_;
  std::vector<void*> v_, terminated_;
};

using Entry = std::pair<std::string, std::string>;  // key, label

// Splits "!key!label!key!label". For "!AB!x!CD!y" the first round finds mid = 3 and next = 5,
// giving ("AB", "x"); the second starts at the '!' at 5 and ends at the text's size, giving ("CD",
// "y"). A label holding '!' would be split wrongly, so fixture names must not use it.
std::vector<Entry> ParseListing(const std::string& text) {
  std::vector<Entry> out;
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '!') {
    size_t mid = text.find('!', pos + 1);
    size_t next = text.find('!', mid + 1);
    if (next == std::string::npos) next = text.size();
    out.emplace_back(text.substr(pos + 1, mid - pos - 1), text.substr(mid + 1, next - mid - 1));
    pos = next;
  }
  return out;
}

// Declared ahead because Collection() passes it to the engine, while its body needs the complete
// class.
int16_t OnEvent(void* user, const VdkEventRec* ev);

// Gives each test a directory tree and an engine session of its own. A test writes stores and
// settings, calls InitModule, and then drives the exports through Args; folder keys come from
// walking the listings, as a caller of the module would get them. The collection is opened only
// when a test first needs it.
class MailbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Being static, it is worked out once per process. Without that, a second test in the same
    // process would read the TMPDIR set by the first, which names a directory that TearDown has
    // removed.
    static const fs::path base = fs::temp_directory_path();  // before TMPDIR is set below
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's trees.
    root_ = base / ("mailbridge-test-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Home and settings directories both lie in the test's tree, so neither the mail nor the
    // configuration of the user who runs the tests can get into the results.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::create_directories(root_ / "tmp");
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    md_ = (root_ / "Maildir").string();
    tb_ = (root_ / "tb" / "Local Folders").string();
    VdkSessionNewArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.common = ZR_COMMON_DIR;
    a.locale = "english";
    a.charmap = "8859";
    a.dateInput = "DMY";
    a.further = 21;
    ASSERT_EQ(VdkSessionNew(&session_, &a), VdkSuccess);
    // The list is global and outlives a test, so names left by an earlier one have to go before
    // this one counts.
    std::lock_guard<std::mutex> lock(scheduled_mu);
    scheduled.clear();
  }

  void TearDown() override {
    // Comes first because the monitoring thread must be gone before the collection and session
    // handed to MonitorStart are released. Some tests have already called Shutdown themselves, so
    // it must stand being called twice.
    Shutdown(nullptr, Args().get());
    if (collection_ != nullptr) {
      // The collection was opened on the session, so it is closed before the session is freed.
      EXPECT_EQ(VdkCollectionClose(collection_), VdkSuccess);
    }
    if (session_ != nullptr) {
      EXPECT_EQ(VdkSessionFree(session_), VdkSuccess);
    }
    fs::remove_all(root_);
  }

  void Config(const std::string& mail_section) {
    // Replaces the whole file, so settings of an earlier call do not carry over. Tests write it
    // before they call Init.
    WriteFile((root_ / "config/zoranel/zrsrv.cfg").string(), "[Mail]\n" + mail_section);
  }

  // The standard fixture: a Maildir++ tree with a nested folder and contacts, and a Thunderbird
  // mbox tree with an .sbd subfolder.
  void MakeStores() {
    // Later tests rely on the totals made here: Personal holds 6 items (two in Inbox, one each in
    // Work, Projects, Lists and Contacts) and Local holds 4 (three in Inbox, one in Sub), together
    // 10. Adding a message here means changing their expected counts.
    MakeMaildir(md_);
    MakeMaildir(md_ + "/.Work");
    MakeMaildir(md_ + "/.Work.Projects");
    MakeMaildir(md_ + "/.Contacts");
    // No leading dot: this is a plain nested maildir among Maildir++ folders, so one store covers
    // both layouts.
    MakeMaildir(md_ + "/Lists");
    WriteFile(md_ + "/cur/1000.M1P1.host:2,S",
              Mail("Quarterly budget", "Ann Example <ann@example.org>",
                   "The budget for the second quarter.", "q1@example.org"));
    // A file in new/ carries no ":2," suffix. Its whole name is the unique part, which is what
    // lets its key survive the later move to cur/ with flags added.
    WriteFile(md_ + "/new/1001.M2P1.host", Mail("Lunch", "bob@example.org", "Pizza on friday"));
    WriteFile(md_ + "/.Work/cur/2000.M1P1.host:2,",
              Mail("Report", "Carl <c@example.org>", "Turbine maintenance report"));
    WriteFile(md_ + "/.Work.Projects/cur/3000.M1P1.host:2,RS",
              Mail("Plan", "Dana <d@example.org>", "Project zeppelin plan"));
    WriteFile(md_ + "/Lists/new/4000.M1P1.host", Mail("Digest", "list@example.org", "Walrus"));
    WriteFile(md_ + "/.Contacts/ann.vcf",
              "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Example\nN:Example;Ann;;;\nORG:Example Ltd\n"
              "EMAIL:ann@example.org\nEND:VCARD\n");
    WriteFile(tb_ + "/Inbox", Mbox({Mail("First", "e@example.org", "Aardvark one", "m1@x"),
                                    Mail("Second", "f@example.org", "Badger two", "m2@x"),
                                    Mail("Third", "g@example.org", "Cheetah three", "m3@x")}));
    // Has an extension and does not start with "From ", so it must not turn up as a folder beside
    // Inbox.
    WriteFile(tb_ + "/Inbox.msf", "// not a mailbox");
    WriteFile(tb_ + "/Inbox.sbd/Sub", Mbox({Mail("Nested", "h@example.org", "Dingo four")}));
    // Stores are numbered from 1, and their order here is the order in which the root listing is
    // expected to show them.
    Config("Client=TestMail\nStoreCount=2\nName1=Personal\nPath1=" + md_ +
           "\nKind1=maildir\nName2=Local\nPath2=" + tb_ + "\nKind2=mbox\n");
  }

  // The tests expect 1 when at least one store was opened and 0 when there is none.
  int32_t InitModule() { return Init(nullptr, Args().Ptr(session_).get()); }

  VdkCollection Collection() {
    // Opened once and then shared by all calls of the test, so each Index works on what the
    // earlier ones left there. Tests that only list or render never create it.
    if (collection_ == nullptr) {
      std::string path = (root_ / "coll").string();
      std::string style = std::string(ZR_COMMON_DIR) + "/style/mail";
      VdkCollectionOpenArgRec a{};
      a.size = sizeof a;
      a.version = VDK_VERSION;
      a.path = path.c_str();
      a.styleFolder = style.c_str();
      a.createFlags = 11;
      a.accessMode = VdkAccess_ReadWrite;
      a.eventCallback = OnEvent;
      // Handed back to OnEvent as its user pointer, which is how that free function reaches the
      // fields of the running test.
      a.eventUser = this;
      a.eventMask = 0x0E00;
      EXPECT_EQ(VdkCollectionOpen(session_, &collection_, &a), VdkSuccess);
    }
    return collection_;
  }

  std::vector<Entry> Listing(const std::string& key, size_t size = 20000) {
    Args args;
    args.Text(key).Buffer(size);
    // The result is expected to be 0 even for a key that names nothing; such a listing comes back
    // as an empty string and parses to no entries.
    EXPECT_EQ(GetFolderContents(nullptr, args.get()), 0);
    return ParseListing(args.Out());
  }

  // The key of the entry labelled `label` in the listing of `key`.
  std::string Find(const std::string& key, const std::string& label) {
    for (const auto& [k, l] : Listing(key)) {
      if (l == label) return k;
    }
    // Not fatal: the test goes on with an empty key, so the first failure reported is the one to
    // look at.
    ADD_FAILURE() << "no " << label << " in the listing";
    return "";
  }

  // Root labels have the form "kind:name", so the name is compared with its colon as a suffix. For
  // "Maildir:Personal" (16 characters) and "Personal" (8) the comparison starts at 16 - 8 - 1 = 7,
  // the colon. The length check before it keeps that unsigned subtraction from wrapping round.
  std::string StoreKey(const std::string& name) {
    for (const auto& [key, label] : Listing("#root#")) {
      if (label.size() > name.size() &&
          label.compare(label.size() - name.size() - 1, std::string::npos, ":" + name) == 0) {
        return key;
      }
    }
    ADD_FAILURE() << "no store " << name;
    return "";
  }
  // Goes down one listing per component, matching labels and not folder paths: the inbox is
  // "Inbox" here, not "INBOX". An empty path gives the store's own key.
  std::string FolderKey(const std::string& store, const std::vector<std::string>& path) {
    std::string key = StoreKey(store);
    for (const std::string& p : path) key = Find(key, p);
    return key;
  }

  // spec is two characters followed by a key. The second is '1' to take in the subfolders and '0'
  // for the folder alone; the tests put 'x' in the first.
  int32_t Index(const std::string& spec) {
    return IndexFolders(nullptr, Args().Text(spec).Ptr(session_).Ptr(Collection()).get());
  }

  // Takes the same spec as Index but neither session nor collection, so a count can be asked for
  // before anything has been indexed.
  int32_t Count(const std::string& spec) { return GetDocCount(nullptr, Args().Text(spec).get()); }

  // Keys of the documents matching query (every document for "").
  std::set<std::string> Search(const std::string& query,
                               std::map<std::string, std::string>* subjects = nullptr) {
    // Runs the query and reads the key and subject of all its hits in one batch. Keys are gathered
    // in a set, so the size of the result is a number of distinct documents, not of rows.
    std::set<std::string> keys;
    VdkCollection c = Collection();
    VdkSearchNewArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    // A null query, not an empty one, is what selects all the documents.
    a.query = query.empty() ? nullptr : query.c_str();
    a.reserved1 = -1;
    a.numCollections = 1;
    a.collections = &c;
    VdkSearch search = nullptr;
    EXPECT_EQ(VdkSearchNew(session_, &a, &search), VdkSuccess) << query;
    if (search == nullptr) return keys;
    VdkSearchInfoRec* info = nullptr;
    EXPECT_EQ(VdkSearchGetInfo(search, nullptr, &info), VdkSuccess);
    const char* fields[] = {"VdkVgwKey", "PR_SUBJECT"};
    VdkReadBatchArgRec r{};
    r.size = sizeof r;
    r.version = VDK_VERSION;
    r.search = search;
    // Copied out here because info is freed before the batch is read.
    r.count = info->retrieved;
    r.numFields = 2;
    r.fieldNames = fields;
    (void)VdkSearchInfoFree(info);
    VdkDocBatchRec* batch = nullptr;
    // Without hits there is nothing to read, and the empty set is returned after the search is
    // freed.
    if (r.count > 0) {
      EXPECT_EQ(VdkDocReadBatch(session_, &r, &batch), VdkSuccess);
      for (uint32_t i = 0; batch != nullptr && i < batch->numRows; ++i) {
        // values is one flat array, row after row, with the fields in the order asked for. With
        // two fields, row 3 has its key at index 6 and its subject at index 7.
        keys.insert(batch->values[i * 2]);
        if (subjects != nullptr) (*subjects)[batch->values[i * 2]] = batch->values[i * 2 + 1];
      }
      if (batch != nullptr) (void)VdkDocBatchFree(batch);
    }
    (void)VdkSearchFree(search);
    return keys;
  }

  size_t DocCount() { return Search("").size(); }

  fs::path root_;
  std::string md_, tb_;
  VdkSession session_ = nullptr;
  VdkCollection collection_ = nullptr;

 public:
  // These two are public because OnEvent is not a member. The test sets this one before Index to
  // have the run aborted from inside the engine's callback.
  bool abort_on_progress_ = false;
  // Stays -1 until a progress event arrives, so a run without such an event cannot be taken for an
  // answer of 0 from IsIndexing.
  int32_t indexing_during_submit_ = -1;
};

// Runs in the middle of an IndexFolders call, the one place where a test on a single thread can
// see the indexing flag up and ask for an abort. Events other than progress are passed over.
int16_t OnEvent(void* user, const VdkEventRec* ev) {
  auto* t = static_cast<MailbridgeTest*>(user);
  if ((ev->eventBits & VdkEvent_Progress) == 0) return 0;
  t->indexing_during_submit_ = IsIndexing(nullptr, nullptr);
  if (t->abort_on_progress_) IndexAbort(nullptr, nullptr);
  return 0;
}

// A one-page PDF whose text is "Hello Kestrel" (poppler rebuilds the missing cross-reference).
const char kPdf[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 44>>stream\nBT /F1 18 Tf 20 100 Td (Hello Kestrel) Tj ET\nendstream "
    "endobj\n5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// A gateway entry's view of one key: the fields of a table read, in the table's order.
VdkGwReadRequest ReadRequest(uint32_t num_keys, const char** keys, uint16_t num_names,
                             const char** names) {
  // Only the pointers are kept, so the caller's key and name arrays must outlive the request.
  VdkGwReadRequest req{};
  req.numKeys = num_keys;
  req.keys = keys;
  req.numFieldNames = num_names;
  req.fieldNames = names;
  return req;
}

// Reads one document's fields as the engine would, straight through the driver and without the
// collection. A field that the driver does not know comes back as a null pointer and is shown as
// "(null)", which keeps it apart from a known field without a value, rendered as " ".
std::map<std::string, std::string> ReadFields(const std::string& key) {
  const VdkGatewayRegistration& gw = zr::mailbridge::MailGatewayRegistration();
  const char* names[] = {"KOLGW_SENDER",  "PR_MESSAGE_DELIVERY_TIME",
                         "KOLGW_FOLDER",  "PR_FOLDERNAME",
                         "PR_MESSAGE_ID", "PR_SUBJECT",
                         "SUBJECT",       "UNKNOWN"};
  const char* keys[] = {key.c_str()};
  VdkGwReadRequest req = ReadRequest(1, keys, 8, names);
  void* record = nullptr;
  VdkGwRow* row = nullptr;
  std::map<std::string, std::string> out;
  EXPECT_EQ(gw.tableRead(gw.context, &record, &req, &row), 0);
  if (row == nullptr) return out;
  for (int i = 0; i < 8; ++i) {
    out[names[i]] = row->values[i] == nullptr ? "(null)" : row->values[i];
  }
  // The row ends with a null after its eighth value. That is a separate check from the null for
  // UNKNOWN, which stands at index 7.
  EXPECT_EQ(row->values[8], nullptr);
  gw.rowRelease(gw.context, &record, row);
  // Releasing the row must also clear the caller's record pointer.
  EXPECT_EQ(record, nullptr);
  return out;
}

// The chunk lengths of the first and second stream reads of key, and the text delivered.
struct StreamReads {
  // The end mark is entered as 0xFFFFFFFF, so a list shows the lengths of the text chunks and also
  // where the end came.
  std::vector<uint32_t> first, second;
  std::string text;
};

// Reads the stream twice on purpose: the first read has to deliver the whole text and the end
// mark, the second the end mark alone.
StreamReads ReadStream(const std::string& key) {
  const VdkGatewayRegistration& gw = zr::mailbridge::MailGatewayRegistration();
  VdkGwStreamRequest req{};
  req.fieldName = "DOC";
  req.key = key.c_str();
  void* stream = nullptr;
  StreamReads reads;
  EXPECT_EQ(gw.streamNew(gw.context, nullptr, &stream, &req), 0);
  for (auto* list : {&reads.first, &reads.second}) {
    VdkGwReadResult* result = nullptr;
    EXPECT_EQ(gw.streamRead(gw.context, stream, &result), 0);
    for (uint32_t i = 0; result != nullptr && i < result->numChunks; ++i) {
      const VdkGwChunk& c = result->chunks[i];
      if (c.kind == VdkGwChunk_End) {
        list->push_back(0xFFFFFFFF);
        EXPECT_EQ(c.text, nullptr);
        EXPECT_EQ(c.length, 0u);
      } else {
        EXPECT_EQ(c.kind, VdkGwChunk_Text);
        list->push_back(c.length);
        // Text is taken from the first read only, so a second read that delivered it again would
        // show in the lengths and not as doubled text.
        if (list == &reads.first) reads.text.append(c.text, c.length);
      }
    }
  }
  gw.streamRelease(gw.context, stream);
  return reads;
}

TEST_F(MailbridgeTest, ProfileStoresAndFolderListings) {
  MakeStores();
  EXPECT_EQ(InitModule(), 1);
  Args client;
  // "TestMail" has 8 characters, so 9 bytes are the smallest buffer that holds it with its
  // terminator.
  client.Buffer(9);
  EXPECT_EQ(GetGWMailClient(nullptr, client.get()), 0);
  EXPECT_EQ(client.Out(), "TestMail");
  Args small;
  small.Buffer(8);  // the name's length: no room for the terminator
  EXPECT_EQ(GetGWMailClient(nullptr, small.get()), -1);
  // A call that fails for lack of room must leave the buffer untouched, not half filled.
  EXPECT_EQ(small.Raw()[0], 'x');

  std::vector<Entry> root = Listing("#root#");
  ASSERT_EQ(root.size(), 2u);
  // Each store under its own kind, whatever the client is called.
  EXPECT_EQ(root[0].second, "Maildir:Personal");
  EXPECT_EQ(root[1].second, "mbox:Local");
  for (const auto& [key, label] : root) {
    EXPECT_FALSE(key.empty());
    // Keys are upper-case hex text, so they can never hold the '!' that separates the parts of a
    // listing.
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
  }
  auto labels = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : Listing(key)) out.push_back(e.second);
    return out;
  };
  EXPECT_EQ(labels(root[0].first),
            (std::vector<std::string>{"Contacts", "Inbox", "Lists", "Work"}));
  EXPECT_EQ(labels(FolderKey("Personal", {"Work"})), std::vector<std::string>{"Projects"});
  EXPECT_EQ(labels(FolderKey("Personal", {"Work", "Projects"})), std::vector<std::string>{});
  EXPECT_EQ(labels(root[1].first), std::vector<std::string>{"Inbox"});
  EXPECT_EQ(labels(FolderKey("Local", {"Inbox"})), std::vector<std::string>{"Sub"});
  // A key with one more character at its end opens the same folder.
  EXPECT_EQ(labels(FolderKey("Personal", {"Work"}) + "!"), std::vector<std::string>{"Projects"});

  // The listing stops before the first entry that does not fit with its terminator.
  std::string full = "!" + root[0].first + "!Maildir:Personal";
  Args tight;
  tight.Text("#root#").Buffer(full.size() + 1);
  EXPECT_EQ(GetFolderContents(nullptr, tight.get()), 0);
  EXPECT_EQ(tight.Out(), full);
  Args tiny;
  // One byte less leaves no room for the terminator, so even the first entry is dropped whole. The
  // call still returns 0 with an empty string, where GetGWMailClient answers -1 for a short
  // buffer.
  tiny.Text("#root#").Buffer(full.size());
  EXPECT_EQ(GetFolderContents(nullptr, tiny.get()), 0);
  EXPECT_EQ(tiny.Out(), "");
  // Where a store or folder lies, after its store's kind.
  const struct {
    std::string spec;
    // The exact fit is the path's length + 9: 8 for "Maildir " and 1 for the terminator. One byte
    // less has to fail.
    size_t size;
    int32_t result;
    std::string text;
  } locations[] = {
      {"01" + root[0].first, 4096, 0, "Maildir " + md_},
      {"01" + root[1].first, 4096, 0, "mbox " + tb_},
      {"01" + FolderKey("Personal", {"Work"}), 4096, 0, "Maildir " + md_ + "/.Work"},
      {"01" + FolderKey("Local", {"Inbox", "Sub"}), 4096, 0, "mbox " + tb_ + "/Inbox.sbd/Sub"},
      {"01" + root[0].first, md_.size() + 9, 0, "Maildir " + md_},
      {"01" + root[0].first, md_.size() + 8, -1, ""},  // no room for the terminator
      {"014D00", 4096, -1, ""},
  };
  for (const auto& l : locations) {
    Args where;
    where.Text(l.spec).Buffer(l.size);
    EXPECT_EQ(GetFolderLocation(nullptr, where.get()), l.result) << l.spec;
    // After a failure the buffer may still be all 'x' without a terminator, and Out would read
    // past its end.
    if (l.result == 0) {
      EXPECT_EQ(where.Out(), l.text) << l.spec;
    }
  }
  // Keys that name nothing list nothing.
  EXPECT_TRUE(Listing("ZZ").empty());
  // The hex of "M" and a NUL: it decodes to bytes of the item kind but lacks the parts of an item
  // identifier, so it gets past the hex check and is refused later than "ZZ".
  EXPECT_TRUE(Listing("4D00").empty());
}

// Runs Init again for each layout of the home directory, so it also shows that a new Init replaces
// the stores found by the one before.
TEST_F(MailbridgeTest, DefaultStoresWithoutSettings) {
  const struct {
    const char* name;
    std::vector<std::string> dirs;
    int32_t init;
    std::vector<std::string> labels;
  } cases[] = {
      {"~/Maildir", {"home/Maildir/cur"}, 1, {"Maildir:Maildir"}},
      {"thunderbird",
       {"home/.thunderbird/ab12.default/Mail/Local Folders",
        "home/.thunderbird/ab12.default/ImapMail/imap.example.org"},
       1,
       {"mbox:Local Folders", "mbox:imap.example.org"}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    // Clears away the previous case's mail folders, which would otherwise be found again.
    fs::remove_all(root_ / "home");
    for (const std::string& d : c.dirs) fs::create_directories(root_ / d);
    // Names the client but no stores, which is what sends the module to look in the home
    // directory.
    Config("Client=TestMail\n");
    EXPECT_EQ(InitModule(), c.init) << c.name;
    std::vector<std::string> labels;
    // Without stores GetFolderContents leaves the buffer as it is, and Listing would then read 'x'
    // bytes with no terminator.
    if (c.init == 1) {
      for (const auto& e : Listing("#root#")) labels.push_back(e.second);
    }
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  // Not supported: the operations do nothing, and the driver still renders " " fields.
  Args untouched;
  // From here on the checks depend on the table's last case, the one without stores, being the
  // latest Init. A case added to the table has to go before it.
  untouched.Text("#root#").Buffer(16);
  EXPECT_EQ(GetFolderContents(nullptr, untouched.get()), 0);
  EXPECT_EQ(untouched.Raw()[0], 'x');
  EXPECT_EQ(Index("x1AB"), -1);
  Args q;
  q.Text("4D00").Buffer(100);
  EXPECT_EQ(MailQueryTable(nullptr, q.get()), 0);
  // Three blanks: " " for the folder, the separator and " " for the subject.
  EXPECT_EQ(q.Out(), "   ");
  EXPECT_EQ(ReadStream("4D00").text, " ");
}

TEST_F(MailbridgeTest, ExtensionsAndTheAttachmentRule) {
  MakeStores();
  InitModule();
  EXPECT_EQ(CanIndexThisDoc(nullptr, Args().Text("Report.PDF").get()), 0);  // no list yet
  EXPECT_EQ(SetGWDocExtensions(nullptr, Args().Text("pdf   doc").get()), 0);
  EXPECT_EQ(SetGWDocExtensions(nullptr, Args().Text("ab").get()), -1);  // list kept
  EXPECT_EQ(SetGWDocExtensions(nullptr, Args().get()), -1);
  // The cases pin down the rule. Letter case is ignored, the part after the last dot counts
  // ("a.b.pdf"), there must be something on both sides of the dot (".pdf" and "notes." fail), and
  // the whole extension has to match, so "x.docx" is not taken for "doc".
  const struct {
    const char* name;
    int32_t result;
  } cases[] = {{"Report.PDF", 1}, {"a.doc", 1},  {"pdf", 0},     {".pdf", 0},      {"notes.", 0},
               {"readme", 0},     {"x.docx", 0}, {"a.b.pdf", 1}, {"report.txt", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CanIndexThisDoc(nullptr, Args().Text(c.name).get()), c.result) << c.name;
  }
}

// Counts without indexing anything. The row for Personal alone expects 0 because a store's top
// folder holds no items itself, while the same key with subfolders gives 2 + 1 + 1 + 1 + 1 = 6.
TEST_F(MailbridgeTest, CountsFoldersAloneAndWithSubfolders) {
  MakeStores();
  InitModule();
  const struct {
    std::string store;
    std::vector<std::string> folder;
    char with_subfolders;
    int32_t count;
  } cases[] = {
      {"Personal", {}, '1', 6},        {"Personal", {}, '0', 0},
      {"Personal", {"Inbox"}, '0', 2}, {"Personal", {"Work"}, '0', 1},
      {"Personal", {"Work"}, '1', 2},  {"Personal", {"Contacts"}, '0', 1},
      {"Local", {}, '1', 4},           {"Local", {"Inbox"}, '0', 3},
      {"Local", {"Inbox"}, '1', 4},
  };
  for (const auto& c : cases) {
    std::string spec = std::string("x") + c.with_subfolders + FolderKey(c.store, c.folder);
    EXPECT_EQ(Count(spec), c.count) << c.store << " " << c.folder.size() << c.with_subfolders;
  }
  // A spec that ends before its key counts as nothing and is no error, whereas Index returns -1
  // for such a spec.
  EXPECT_EQ(Count("x1"), 0);
  EXPECT_EQ(Count("x"), 0);
}

// Takes documents all the way round: from the stores into the collection, out again through a
// search, and then, by the key found, through the driver's fields and text.
TEST_F(MailbridgeTest, IndexesIntoACollectionAndReadsBackThroughTheDriver) {
  MakeStores();
  ASSERT_EQ(InitModule(), 1);
  EXPECT_EQ(Index("x1" + StoreKey("Personal")), 0);
  EXPECT_EQ(Index("x1" + StoreKey("Local")), 0);
  EXPECT_EQ(DocCount(), 10u);
  // Each query is chosen to occur in one document of the fixture only, so a single hit with the
  // right subject proves that text and fields belong together.
  const struct {
    const char* query;
    const char* subject;
  } cases[] = {{"budget", "Quarterly budget"},
               {"pizza", "Lunch"},
               {"turbine", "Report"},
               {"zeppelin", "Plan"},
               {"walrus", "Digest"},
               {"badger", "Second"},
               {"dingo", "Nested"},
               {"\"Example Ltd\"", "Ann Example"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> subjects;
    std::set<std::string> keys = Search(c.query, &subjects);
    ASSERT_EQ(keys.size(), 1u) << c.query;
    EXPECT_EQ(subjects[*keys.begin()], c.subject) << c.query;
  }
  std::string key = *Search("budget").begin();
  std::map<std::string, std::string> f = ReadFields(key);
  EXPECT_EQ(f["PR_SUBJECT"], "Quarterly budget");
  EXPECT_EQ(f["SUBJECT"], "Quarterly budget");
  EXPECT_EQ(f["KOLGW_SENDER"], "Ann Example");
  EXPECT_EQ(f["PR_MESSAGE_DELIVERY_TIME"], "05-Mar-2002 14:07:09");
  EXPECT_EQ(f["PR_FOLDERNAME"], "Personal › Inbox");
  // The field holds the folder's key in the same form that the listings give, so it can be used to
  // open the folder.
  EXPECT_EQ(f["KOLGW_FOLDER"], FolderKey("Personal", {"Inbox"}));
  EXPECT_EQ(f["PR_MESSAGE_ID"], key);
  EXPECT_EQ(f["UNKNOWN"], "(null)");
  EXPECT_EQ(ReadFields(*Search("zeppelin").begin())["PR_FOLDERNAME"], "Personal › Work › Projects");
  EXPECT_EQ(ReadFields(*Search("dingo").begin())["PR_FOLDERNAME"], "Local › Inbox › Sub");
  // No Date header in an mbox: the From line's date; in a Maildir: the file's time.
  WriteFile(tb_ + "/Undated", Mbox({"Subject: undated\n\nMongoose\n"}));
  // A store's folders are looked up afresh, so a file written after Init can be listed and indexed
  // without a new Init.
  EXPECT_EQ(Index("x0" + FolderKey("Local", {"Undated"})), 0);
  ASSERT_EQ(Search("mongoose").size(), 1u);
  EXPECT_EQ(ReadFields(*Search("mongoose").begin())["PR_MESSAGE_DELIVERY_TIME"],
            "05-Mar-2002 14:07:09");
  // A contact's text is its card.
  std::string card = ReadStream(*Search("\"Example Ltd\"").begin()).text;
  EXPECT_EQ(card, "Example Ltd\n\n \nAnn Example\n\n \n\nann@example.org\n \n");
  // MailQueryTable: folder path and subject, cut to the buffer.
  Args q;
  q.Text(key).Buffer(200);
  EXPECT_EQ(MailQueryTable(nullptr, q.get()), 0);
  EXPECT_EQ(q.Out(), "Personal › Inbox Quarterly budget");
  Args cut;
  // Room for 13 bytes and the terminator. "Personal › " is exactly 13 bytes, because the › takes
  // three in UTF-8: 8 + 1 + 3 + 1.
  cut.Text(key).Buffer(14);
  EXPECT_EQ(MailQueryTable(nullptr, cut.get()), 0);
  EXPECT_EQ(cut.Out(), "Personal › ");
  EXPECT_EQ(cut.Raw()[14 - 1], '\0');
  // A cut never splits a character.
  Args inside;
  // Room for 10 bytes: the 9 of "Personal " and only the first of the three bytes of ›. That lone
  // byte is dropped, which leaves 9.
  inside.Text(key).Buffer(11);
  EXPECT_EQ(MailQueryTable(nullptr, inside.get()), 0);
  EXPECT_EQ(inside.Out(), "Personal ");
}

// Reads straight through the driver, with keys put together by hand and nothing indexed, so that
// text sizes and wrong arguments can be chosen exactly.
TEST_F(MailbridgeTest, DriverStreamsAndErrors) {
  MakeStores();
  InitModule();
  const struct {
    // Text comes in chunks of at most 4096 bytes: 10000 is 4096 + 4096 + 1808. A text of exactly
    // 4096 must not bring an empty chunk after it, and an empty body is delivered as a single
    // blank.
    size_t body;
    std::vector<uint32_t> chunks;
  } cases[] = {
      {10000, {4096, 4096, 1808, 0xFFFFFFFF}}, {4096, {4096, 0xFFFFFFFF}}, {0, {1, 0xFFFFFFFF}}};
  for (const auto& c : cases) {
    std::string name = "5" + std::to_string(c.body) + ".M1P1.host";
    WriteFile(md_ + "/.Work/cur/" + name + ":2,", "Subject: sized\n\n" + std::string(c.body, 'a'));
    zr::mailbridge::EntryId id;
    // The folder's key supplies the store id and folder path; changing the kind and adding an
    // item-id turns it into the key of a message in that folder.
    ASSERT_TRUE(zr::mailbridge::KeyToEntry(FolderKey("Personal", {"Work"}), &id));
    id.kind = zr::mailbridge::EntryKind::kItem;
    // The item-id uses the name without ":2,", although the file on disk has it.
    id.item = "m" + name;
    std::string key = zr::mailbridge::KeyOf(id);
    StreamReads reads = ReadStream(key);
    EXPECT_EQ(reads.first, c.chunks) << c.body;
    EXPECT_EQ(reads.second, std::vector<uint32_t>{0xFFFFFFFF}) << c.body;
    EXPECT_EQ(reads.text, c.body == 0 ? " " : std::string(c.body, 'a'));
  }
  // Without a Date header a Maildir message is dated by its file's time.
  std::string undated = md_ + "/.Work/cur/5999.M1P1.host:2,";
  WriteFile(undated, "Subject: undated\n\nLemming\n");
  // 1015337229 seconds after the epoch is 5 March 2002, 14:07:09 in UTC, the time expected in the
  // field below. utimensat takes access and modification time in that order; both are set alike.
  struct timespec times[2] = {{1015337229, 0}, {1015337229, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, undated.c_str(), times, 0), 0);
  zr::mailbridge::EntryId undated_id;
  ASSERT_TRUE(zr::mailbridge::KeyToEntry(FolderKey("Personal", {"Work"}), &undated_id));
  undated_id.kind = zr::mailbridge::EntryKind::kItem;
  undated_id.item = "m5999.M1P1.host";
  std::map<std::string, std::string> f = ReadFields(zr::mailbridge::KeyOf(undated_id));
  EXPECT_EQ(f["PR_MESSAGE_DELIVERY_TIME"], "05-Mar-2002 14:07:09");
  EXPECT_EQ(f["KOLGW_SENDER"], " ");  // no sender
  // A key that opens nothing reads as " " fields and a " " text.
  EXPECT_EQ(ReadFields("4D00")["PR_SUBJECT"], " ");
  EXPECT_EQ(ReadStream("4D00").text, " ");

  const VdkGatewayRegistration& gw = zr::mailbridge::MailGatewayRegistration();
  EXPECT_STREQ(gw.name, "emailvgw");
  const char* keys[] = {"A", "B"};
  const char* names[] = {"PR_SUBJECT"};
  // The two keys are placeholders: the number of keys has to be refused before either is opened.
  VdkGwReadRequest two = ReadRequest(2, keys, 1, names);
  void* record = nullptr;
  VdkGwRow* row = nullptr;
  // The driver reports its errors on standard output, so the five failing calls are made under
  // capture and their lines are compared in the order of the calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(gw.tableRead(gw.context, &record, &two, &row), VdkError_TooManyKeys);
  EXPECT_EQ(gw.tableRead(gw.context, &record, &two, nullptr), VdkError_InvalidArgs);
  // With one key the request is valid again, so the null record pointer is the only thing left to
  // refuse.
  two.numKeys = 1;
  EXPECT_EQ(gw.tableRead(gw.context, nullptr, &two, &row), VdkError_InvalidArgs);
  VdkGwStreamRequest other{};
  other.fieldName = "PR_SUBJECT";
  other.key = "A";
  void* stream = nullptr;
  EXPECT_EQ(gw.streamNew(gw.context, nullptr, &stream, &other), VdkError_InvalidArgs);
  VdkGwReadResult* result = nullptr;
  EXPECT_EQ(gw.streamRead(gw.context, nullptr, &result), VdkError_InvalidArgs);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VDK - Last_Error: mzvres1 (TableRead): This gw support 1 dockey per TableRead Call\n"
            "VDK - Last_Error: mzvres1 (TableRead): Invalid arguments\n"
            "VDK - Last_Error: mzvres1 (TableRead): Invalid arguments\n"
            "VDK - Last_Error: mzvres1 (StreamNew): Invalid arguments\n"
            "VDK - Last_Error: mzvres1 (StreamNew): VdkError_InvalidArgs\n");
  // Calls that fail must leave the caller's output pointers as they were.
  EXPECT_EQ(row, nullptr);
  EXPECT_EQ(stream, nullptr);
  // The table information: eight fields, DOC the text.
  VdkGwTableInfo* info = nullptr;
  ASSERT_EQ(gw.tableGetInfo(gw.context, nullptr, nullptr, &info), 0);
  ASSERT_EQ(info->numFields, 8);
  EXPECT_STREQ(info->fields[0]->name, "KOLGW_SENDER");
  EXPECT_STREQ(info->fields[7]->name, "DOC");
  EXPECT_EQ(info->fields[7]->kind, 2u);
  EXPECT_EQ(info->fields[6]->kind, 1u);
  gw.tableInfoRelease(gw.context, nullptr, info);
}

// Each step changes the maildir and runs the same Index call again. The steps build on one
// another, so counts and keys further down depend on all the changes before them.
TEST_F(MailbridgeTest, MaildirChangesAreSynchronised) {
  MakeStores();
  InitModule();
  std::string store = "x1" + StoreKey("Personal");
  ASSERT_EQ(Index(store), 0);
  std::set<std::string> before = Search("");
  ASSERT_EQ(before.size(), 6u);

  // An indexed message changed in place keeps its key: a re-index that resubmitted it would make
  // the new word findable.
  std::string lunch = md_ + "/new/1001.M2P1.host";
  WriteFile(lunch, Mail("Lunch", "bob@example.org", "Sushi on friday"));
  // New mail: only it is added.
  WriteFile(md_ + "/new/1002.M3P1.host", Mail("Fresh", "x@example.org", "Marmot sighting"));
  ASSERT_EQ(Index(store), 0);
  EXPECT_EQ(Search("marmot").size(), 1u);
  // Together with the hit for "pizza", this shows that the document was neither resubmitted nor
  // removed: the index still has the old text.
  EXPECT_EQ(Search("sushi").size(), 0u);
  EXPECT_EQ(Search("pizza").size(), 1u);
  // The 6 of the first run and the one new message.
  EXPECT_EQ(DocCount(), 7u);

  // A flag change (and the move from new/ to cur/) keeps the key; nothing is re-read.
  fs::rename(lunch, md_ + "/cur/1001.M2P1.host:2,S");
  // Taken after the rename but before the index run, so the comparison covers exactly what that
  // run does.
  std::set<std::string> keys = Search("");
  ASSERT_EQ(Index(store), 0);
  EXPECT_EQ(Search(""), keys);
  EXPECT_EQ(Search("sushi").size(), 0u);
  // The document is still rendered from its new name.
  EXPECT_EQ(ReadFields(*Search("pizza").begin())["PR_SUBJECT"], "Lunch");

  // A message moved between folders: its old key goes, a key of the new folder comes.
  std::string old_key = *Search("turbine").begin();
  fs::rename(md_ + "/.Work/cur/2000.M1P1.host:2,", md_ + "/.Work.Projects/cur/2000.M1P1.host:2,");
  ASSERT_EQ(Index(store), 0);
  std::set<std::string> moved = Search("turbine");
  ASSERT_EQ(moved.size(), 1u);
  // The folder path is part of the key, so a move gives a new key although the unique part of the
  // file name is the same.
  EXPECT_NE(*moved.begin(), old_key);
  EXPECT_EQ(ReadFields(*moved.begin())["PR_FOLDERNAME"], "Personal › Work › Projects");

  // A deleted message leaves the index.
  fs::remove(md_ + "/.Work.Projects/cur/3000.M1P1.host:2,RS");
  ASSERT_EQ(Index(store), 0);
  EXPECT_EQ(Search("zeppelin").size(), 0u);
  // 7 before the move, which adds and removes one, and then one less for the deletion.
  EXPECT_EQ(DocCount(), 6u);
}

// An index run also removes documents whose items are gone, so it must not look beyond the folders
// it was asked for. The test checks that limit for a folder alone, and then checks that failing
// runs remove nothing.
TEST_F(MailbridgeTest, OneFolderNeverTouchesTheOthers) {
  MakeStores();
  InitModule();
  ASSERT_EQ(Index("x1" + StoreKey("Personal")), 0);
  ASSERT_EQ(Index("x1" + StoreKey("Local")), 0);
  ASSERT_EQ(DocCount(), 10u);
  // Work alone: its subfolder Projects and the other folders keep their documents.
  fs::remove(md_ + "/.Work/cur/2000.M1P1.host:2,");
  // Item keys have a NUL after the folder path, so the prefix for "Work" does not match the keys
  // in "Work/Projects" and the zeppelin document stays.
  ASSERT_EQ(Index("x0" + FolderKey("Personal", {"Work"})), 0);
  EXPECT_EQ(Search("turbine").size(), 0u);
  EXPECT_EQ(Search("zeppelin").size(), 1u);
  EXPECT_EQ(DocCount(), 9u);
  // A folder that cannot be opened: -1 and the collection as it was.
  std::string projects = FolderKey("Personal", {"Work", "Projects"});
  fs::remove_all(md_ + "/.Work.Projects");
  EXPECT_EQ(Index("x1" + projects), -1);
  EXPECT_EQ(Index("x0" + projects), -1);
  EXPECT_EQ(Index("x0"), -1);
  // Ten hex digits decode to "F" and four characters of the store id, with no NUL or folder path
  // after them.
  EXPECT_EQ(Index("x0" + projects.substr(0, 10)), -1);
  EXPECT_EQ(DocCount(), 9u);
  // The folder's files are gone from disk, yet its document stays: a folder that cannot be opened
  // is not treated as an empty one.
  EXPECT_EQ(Search("zeppelin").size(), 1u);
  // Missing handles.
  EXPECT_EQ(IndexFolders(nullptr, Args().Text("x1" + StoreKey("Local")).get()), -1);
  // The calls that failed must not leave the indexing flag up.
  EXPECT_EQ(IsIndexing(nullptr, nullptr), 0);
}

// Indexes an mbox, rewrites it without its first message and expects the other five documents to
// keep their keys. Each message has a subject of its own, which is how a document is recognised
// across the two runs.
TEST_F(MailbridgeTest, MboxKeysSurviveTheDeletionOfEarlierMessages) {
  MakeStores();
  InitModule();
  std::string inbox = "x0" + FolderKey("Local", {"Inbox"});
  // Duplicates of one Message-ID and messages without one get keys of their own.
  WriteFile(tb_ + "/Inbox",
            Mbox({Mail("First", "e@example.org", "Aardvark one", "m1@x"),
                  Mail("Second", "f@example.org", "Badger two", "m2@x"),
                  Mail("Third", "g@example.org", "Cheetah three", "m3@x"),
                  Mail("Copy", "g@example.org", "Cheetah copy", "m3@x"),
                  Mail("Anonymous", "h@example.org", "Emu five"),
                  "From: i@example.org\nSubject: Escaped\n\nbody\n>From the desk of someone\n"
                  "Falcon six\n"}));
  ASSERT_EQ(Index(inbox), 0);
  std::map<std::string, std::string> subjects;
  std::set<std::string> keys = Search("", &subjects);
  // Six documents from six messages: the two with Message-ID m3@x are kept apart by their
  // occurrence numbers.
  ASSERT_EQ(keys.size(), 6u);
  std::map<std::string, std::string> by_subject;
  for (const auto& [k, s] : subjects) by_subject[s] = k;
  EXPECT_EQ(Search("falcon").size(), 1u);  // the ">From" line stayed inside its message

  // The first message is deleted (the file rewritten without it).
  WriteFile(tb_ + "/Inbox",
            Mbox({Mail("Second", "f@example.org", "Badger two", "m2@x"),
                  Mail("Third", "g@example.org", "Cheetah three", "m3@x"),
                  Mail("Copy", "g@example.org", "Cheetah copy", "m3@x"),
                  Mail("Anonymous", "h@example.org", "Emu five"),
                  "From: i@example.org\nSubject: Escaped\n\nbody\n>From the desk of someone\n"
                  "Falcon six\n"}));
  ASSERT_EQ(Index(inbox), 0);
  std::map<std::string, std::string> after;
  Search("", &after);
  ASSERT_EQ(after.size(), 5u);
  // Occurrence numbers count only messages of the same identity. Dropping m1@x therefore leaves
  // "Third" and "Copy" as first and second of m3@x, although both moved up in the file.
  for (const auto& [k, s] : after) EXPECT_EQ(by_subject[s], k) << s;
  EXPECT_EQ(Search("aardvark").size(), 0u);
  // Rendering finds the messages at their new offsets.
  EXPECT_EQ(ReadFields(by_subject["Copy"])["PR_SUBJECT"], "Copy");
  // This message has no Message-ID; its key rests on a hash of its headers, which did not change
  // when it moved.
  EXPECT_NE(ReadStream(by_subject["Anonymous"]).text.find("Emu five"), std::string::npos);
}

// 300 messages make one full batch of 256 and a rest of 44. The abort comes during the first
// batch, which is still finished; the rest is left for the next call.
TEST_F(MailbridgeTest, AbortStopsBetweenBatchesOf256) {
  MakeStores();
  InitModule();
  MakeMaildir(md_ + "/.Bulk");
  for (int i = 0; i < 300; ++i) {
    WriteFile(md_ + "/.Bulk/cur/" + std::to_string(10000 + i) + ".M1P1.host:2,",
              "Subject: bulk " + std::to_string(i) + "\n\nbulk\n");
  }
  std::string bulk = "x0" + FolderKey("Personal", {"Bulk"});
  abort_on_progress_ = true;  // IndexAbort during the first submission
  // An aborted run still returns 0, so the result alone does not tell whether everything was
  // indexed.
  ASSERT_EQ(Index(bulk), 0);
  EXPECT_EQ(DocCount(), 256u);
  EXPECT_EQ(indexing_during_submit_, 1);
  // The flag goes down after an aborted run too.
  EXPECT_EQ(IsIndexing(nullptr, nullptr), 0);
  abort_on_progress_ = false;
  ASSERT_EQ(Index(bulk), 0);  // a new call starts without the old request
  EXPECT_EQ(DocCount(), 300u);
}

// Attachments become documents of their own, with keys built from the message's key. The message
// and its attachments share words, so the expected numbers of hits tell the two kinds apart.
TEST_F(MailbridgeTest, AttachmentsOfWantedTypes) {
  MakeStores();
  InitModule();
  ASSERT_EQ(SetGWDocExtensions(nullptr, Args().Text("txt zip pdf").get()), 0);
  std::string zip = Zip({{"inside.txt", "Ocelot inside"}, {"page.html", "<p>Pangolin</p>"}});
  WriteFile(md_ + "/.Work/cur/6000.M1P1.host:2,",
            MailWithAttachments("With files", "Body text",
                                {{"notes.txt", "text/plain", "Narwhal notes"},
                                 {"photo.jpg", "image/jpeg", "\xff\xd8 binary"},
                                 {"bundle.zip", "application/zip", zip},
                                 {"paper.pdf", "application/pdf", "%PDF-1.4 binary"},
                                 {"kestrel.pdf", "application/pdf", kPdf}}));
  std::string work = "x0" + FolderKey("Personal", {"Work"});
  EXPECT_EQ(Count(work), 6);  // Report, With files, and four wanted attachments
  ASSERT_EQ(Index(work), 0);
  std::map<std::string, std::string> subjects;
  Search("", &subjects);
  std::map<std::string, std::string> by_subject;
  for (const auto& [k, s] : subjects) by_subject[s] = k;
  ASSERT_EQ(subjects.size(), 6u);
  std::string message = by_subject["With files"];
  // The first number is the attachment's place in the message, with unwanted ones counted:
  // photo.jpg is number 2 and gets no document, so bundle.zip is still 3. The second number is 0
  // for the attachment itself.
  EXPECT_EQ(by_subject["notes.txt"], "ATTACHMENT__00000001__00000000__" + message);
  EXPECT_EQ(by_subject["bundle.zip"], "ATTACHMENT__00000003__00000000__" + message);
  EXPECT_EQ(by_subject["paper.pdf"], "ATTACHMENT__00000004__00000000__" + message);
  EXPECT_EQ(Search("narwhal").size(), 2u);  // the message's text part and the attachment
  EXPECT_EQ(Search("ocelot"), std::set<std::string>{by_subject["bundle.zip"]});
  EXPECT_EQ(Search("pangolin").size(), 1u);
  // PDF text comes from the engine's zrtext, run as a child process; a file it cannot read
  // gives its name only, as do the other binary formats.
  EXPECT_EQ(Search("hello"), std::set<std::string>{by_subject["kestrel.pdf"]});
  EXPECT_NE(ReadStream(by_subject["kestrel.pdf"]).text.find("Hello Kestrel"), std::string::npos);
  EXPECT_EQ(ReadStream(by_subject["paper.pdf"]).text, "paper.pdf");
  // The copies zrtext reads are gone after use, their private folder at Shutdown.
  std::vector<fs::path> temp(fs::directory_iterator(root_ / "tmp"), fs::directory_iterator());
  // TMPDIR points to this directory, so whatever the module leaves behind shows up here: one
  // folder, which the checks below want empty and open to its owner only.
  ASSERT_EQ(temp.size(), 1u);
  EXPECT_EQ(temp[0].filename().string().rfind("zrmail-", 0), 0u);
  EXPECT_EQ((fs::status(temp[0]).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(temp[0]));
  std::map<std::string, std::string> f = ReadFields(by_subject["notes.txt"]);
  EXPECT_EQ(f["KOLGW_SENDER"], "Ann Example");
  EXPECT_EQ(f["PR_MESSAGE_DELIVERY_TIME"], "31-Dec-2001 23:59:59");
  EXPECT_EQ(f["PR_MESSAGE_ID"], message);
  EXPECT_EQ(f["PR_FOLDERNAME"], "Personal › Work");
  // Archive members by member number (M - 1), and members that cannot be read.
  const struct {
    // Numbers start at 1 because 0 in this place means the attachment itself. So 2 opens the
    // second member, page.html, and 3 lies beyond the archive's two members.
    int member;
    const char* subject;
    const char* text;
  } members[] = {{1, "bundle.zip->inside.txt", "Ocelot inside"},
                 {2, "bundle.zip->page.html", "Pangolin"},
                 {3, "bundle.zip", "archive file is password protected"}};
  for (const auto& m : members) {
    std::string key = zr::mailbridge::AttachmentKey(3, m.member, message);
    EXPECT_EQ(ReadFields(key)["PR_SUBJECT"], m.subject) << m.member;
    EXPECT_EQ(ReadStream(key).text, m.text) << m.member;
  }
  // An attachment number the message does not have; a message key that names nothing.
  EXPECT_EQ(ReadFields(zr::mailbridge::AttachmentKey(9, 0, message))["PR_FOLDERNAME"],
            "Personal › Work");
  // The message exists, so its folder is still given; only what depends on the missing attachment
  // is blank. With an invalid message key the folder is blank as well.
  EXPECT_EQ(ReadFields(zr::mailbridge::AttachmentKey(9, 0, message))["PR_SUBJECT"], " ");
  EXPECT_EQ(ReadFields(zr::mailbridge::AttachmentKey(1, 0, "4D00"))["PR_FOLDERNAME"], " ");
  Shutdown(nullptr, Args().get());
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// In a batch (an update's) PdfText keeps its zrtext for the next PDF, also after a PDF it
// cannot read; the batch's end ends it. Outside a batch none is kept.
TEST_F(MailbridgeTest, PdfTextKeepsOneProgramForABatch) {
  // No stores are made, since PdfText works on the bytes it is given.
  InitModule();
  EXPECT_NE(PdfText(kPdf).find("Hello Kestrel"), std::string::npos);
  EXPECT_EQ(IdlePdfPrograms(), 0u);
  {
    // The batch lasts as long as this object, so the closing brace is what ends the kept program
    // before the last count.
    PdfTextBatch batch;
    // Good and unreadable PDFs take turns, so from the second round on the good one is read after
    // a failure. The count has to stay at 1 and not grow with each PDF.
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(PdfText(kPdf).find("Hello Kestrel"), std::string::npos) << i;
      EXPECT_EQ(PdfText("%PDF-1.4 binary"), "") << i;
      EXPECT_EQ(IdlePdfPrograms(), 1u) << i;
    }
  }
  EXPECT_EQ(IdlePdfPrograms(), 0u);
  Shutdown(nullptr, Args().get());
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// Writes each broken message to a folder of its own and indexes them in one call, so none of them
// may stop the others. For each, the key must be there, the text must be valid UTF-8, and the
// readable word and subject must come through.
TEST_F(MailbridgeTest, MalformedMailIsIndexedWithWhatCanBeRead) {
  MakeStores();
  InitModule();
  std::string deep = "Subject: deep\nContent-Type: multipart/mixed; boundary=b0\n\n";
  // Opens part b0 to b199, each declaring the next boundary, so 201 multiparts lie inside one
  // another and "Bottomword" is at the very bottom.
  for (int i = 0; i < 200; ++i) {
    deep += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
            std::to_string(i + 1) + "\n\n";
  }
  deep += "--b200\nContent-Type: text/plain\n\nBottomword\n";
  // Drops the Subject line by cutting at the first Content-Type and puts the whole nest behind a
  // plain part in an outer multipart. "Topword" must be found however deep the part after it goes;
  // nothing is asked about "Bottomword".
  deep =
      "Subject: deep\nContent-Type: multipart/mixed; boundary=top\n\n--top\n"
      "Content-Type: text/plain\n\nTopword\n--top\n" +
      deep.substr(deep.find("Content-Type"));
  const struct {
    const char* name;
    std::string data;
    const char* word;  // found in the text ("" when nothing need be)
    // " " means that the message has no usable subject; a null pointer means that the subject is
    // not checked.
    const char* subject;
  } cases[] = {
      {"no headers", "Just a body line with Quokka\n", "Quokka", " "},
      {"headers only", "Subject: Empty body\nFrom: a@example.org\n", "", "Empty body"},
      {"broken header lines", "Subject Topic without colon\n: \nFrom: <<<@@@\n\nRaccoon\n",
       "Raccoon", " "},
      {"unknown charset",
       "Subject: =?x-unknown-42?q?Caf=E9?=\nContent-Type: text/plain; charset=x-unknown-42\n\n"
       "Caf\xe9 Salamander\n",
       "Salamander", nullptr},
      {"bad base64",
       "Subject: b64\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
       "!!!%%%" +
           Base64("Tapir text") + "@@@\n",
       "", "b64"},
      {"bad quoted-printable",
       "Subject: qp\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
       "Vicuna =ZZ=4 =\n",
       "Vicuna", "qp"},
      {"truncated multipart",
       "Subject: cut\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\nContent-Type: "
       "text/plain\n\nWombat first\n--zz\nContent-Type: text/plain\nContent-Transfer-Encoding: "
       "base64\n\nQUJD",
       "Wombat", "cut"},
      {"multipart without boundary", "Subject: nob\nContent-Type: multipart/mixed\n\nYak text\n",
       "Yak", "nob"},
      {"deep nesting", deep, "Topword", "deep"},
      {"binary garbage", std::string("\0\xff\xfe\x01Garbage\0\0", 12), "", nullptr},
      {"a line of blanks ends the headers", "Subject: blanks\nFrom: a@example.org\n \t\nOcelot\n",
       "Ocelot", "blanks"},
  };
  MakeMaildir(md_ + "/.Bad");
  std::vector<std::string> keys;
  zr::mailbridge::EntryId id;
  // An empty path gives the store's key, which is decoded only for its store id; the folder and
  // item parts are filled in below.
  ASSERT_TRUE(zr::mailbridge::KeyToEntry(FolderKey("Personal", {}), &id));
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "7" + std::to_string(n++) + ".M1P1.host";
    WriteFile(md_ + "/.Bad/cur/" + name + ":2,", c.data);
    // Keys are built from the file names, because several of these messages have no subject by
    // which a search result could be told apart.
    zr::mailbridge::EntryId item{zr::mailbridge::EntryKind::kItem, id.store, "Bad", "m" + name};
    keys.push_back(zr::mailbridge::KeyOf(item));
  }
  ASSERT_EQ(Index("x0" + FolderKey("Personal", {"Bad"})), 0);
  std::set<std::string> indexed = Search("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(indexed.count(keys[i]), 1u) << c.name;
    StreamReads reads = ReadStream(keys[i]);
    // With a length given, g_utf8_validate also refuses NUL bytes, so the text of the garbage case
    // may not pass them on.
    EXPECT_TRUE(g_utf8_validate(reads.text.data(), static_cast<gssize>(reads.text.size()), nullptr))
        << c.name;
    if (*c.word != '\0') {
      EXPECT_NE(reads.text.find(c.word), std::string::npos) << c.name;
      EXPECT_EQ(Search(c.word).count(keys[i]), 1u) << c.name;
    }
    if (c.subject != nullptr) {
      EXPECT_EQ(ReadFields(keys[i])["PR_SUBJECT"], c.subject) << c.name;
    }
  }
  // A message GMime refuses in the middle of an mbox: the messages after it are still found, and
  // its text is read as a body.
  WriteFile(tb_ + "/Broken",
            "From a Tue Mar  5 14:07:09 2002\nSubject: one\n\nAlpaca\n\n"
            "From b Tue Mar  5 14:07:09 2002\nJust garbage line Bison\nmore\n\n"
            "From c Tue Mar  5 14:07:09 2002\nSubject: three\n\nCoyote\n");
  // Messages are counted by their From lines, so the one that cannot be parsed still counts.
  EXPECT_EQ(Count("x0" + FolderKey("Local", {"Broken"})), 3);
  ASSERT_EQ(Index("x0" + FolderKey("Local", {"Broken"})), 0);
  for (const char* word : {"alpaca", "bison", "coyote"}) EXPECT_EQ(Search(word).size(), 1u) << word;
  // In an mbox too, and the body ends where the message does.
  WriteFile(tb_ + "/Blanks",
            "From a Tue Mar  5 14:07:09 2002\nSubject: one\n  \nGazelle\n\n"
            "From b Tue Mar  5 14:07:09 2002\nSubject: two\n\nHeron\n");
  ASSERT_EQ(Index("x0" + FolderKey("Local", {"Blanks"})), 0);
  for (const char* word : {"gazelle", "heron"}) EXPECT_EQ(Search(word).size(), 1u) << word;

  // A huge text is cut (rendered only: the engine need not index 10 MB here).
  MakeMaildir(md_ + "/.Huge");
  WriteFile(md_ + "/.Huge/cur/8000.M1P1.host:2,",
            "Subject: huge\n\n" + std::string(11u << 20, 'h') + "\n");
  zr::mailbridge::DocRecord record;
  // Kept in a local because the render call below uses the store it points to.
  zr::mailbridge::MailSnapshot mail = zr::mailbridge::CurrentMail();
  zr::mailbridge::EntryId big{zr::mailbridge::EntryKind::kItem, id.store, "Huge",
                              "m8000.M1P1.host"};
  ASSERT_EQ(zr::mailbridge::RenderDocument(mail.store.get(), zr::mailbridge::KeyOf(big),
                                           zr::mailbridge::kRenderText, &record),
            0);
  // The body of 11 MiB is all single-byte characters, so no character lies across the limit and
  // the cut falls exactly on it.
  EXPECT_EQ(record.text.size(), zr::mailbridge::kMaxText);
}

// Watches two places under two names and looks at which names reach the host function. The fixed
// sleeps either give an unwanted extra update time to appear or separate one burst of changes from
// the next, so shortening them weakens the test.
TEST_F(MailbridgeTest, MonitoringAsksTheHostToScheduleAnUpdate) {
  MakeStores();
  InitModule();
  auto wait_for = [](size_t n) {
    // Polls every 10 ms for up to a second until at least n names have come. The lock is held only
    // for the look at the list, so the host function can add to it during the sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(scheduled_mu);
        if (scheduled.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto monitored = [](const char* name) { return IsMonitored(nullptr, Args().Text(name).get()); };
  EXPECT_EQ(monitored("mailcoll"), 0) << "not watched before MonitorStart";
  EXPECT_EQ(MonitorStart(nullptr, Args()
                                      .Text("x1" + StoreKey("Personal"))
                                      .Ptr(session_)
                                      .Ptr(Collection())
                                      .Text("mailcoll")
                                      .get()),
            0);
  // The same collection handle under a second name: what is reported to the host is the name given
  // here, so the two can be told apart.
  EXPECT_EQ(MonitorStart(nullptr, Args()
                                      .Text("x1" + FolderKey("Local", {"Inbox"}))
                                      .Ptr(session_)
                                      .Ptr(Collection())
                                      .Text("boxcoll")
                                      .get()),
            0);
  EXPECT_EQ(monitored("mailcoll"), 1);
  EXPECT_EQ(monitored("boxcoll"), 1);
  EXPECT_EQ(monitored("othercoll"), 0);
  // A burst of changes in a subfolder is one update.
  for (int i = 0; i < 5; ++i) {
    WriteFile(md_ + "/.Work.Projects/new/900" + std::to_string(i) + ".M1P1.host", "Subject: x\n\n");
  }
  ASSERT_TRUE(wait_for(1));
  // Time for a second update to arrive, if the five files had wrongly caused more than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    std::lock_guard<std::mutex> lock(scheduled_mu);
    EXPECT_EQ(scheduled, std::vector<std::string>{"mailcoll"});
    // Starts the counting afresh, so the numbers waited for below are 1, 2 and 3 again.
    scheduled.clear();
  }
  // New mail in an mbox of a subfolder; a Maildir++ folder created after the start is watched.
  std::string box = tb_ + "/Inbox.sbd/Sub";
  WriteFile(box, ReadFile(box) + Mbox({Mail("More", "m@example.org", "more")}));
  ASSERT_TRUE(wait_for(1));
  MakeMaildir(md_ + "/.Later");
  ASSERT_TRUE(wait_for(2));
  // Lets the update for the new folder pass first, so that the mail written next is not merged
  // into it and has to be noticed in the new folder itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  WriteFile(md_ + "/.Later/new/950.M1P1.host", "Subject: later\n\n");
  ASSERT_TRUE(wait_for(3));
  {
    std::lock_guard<std::mutex> lock(scheduled_mu);
    // One for the mbox, then two for Personal: the first for creating .Later, the second for the
    // message in it.
    EXPECT_EQ(scheduled, (std::vector<std::string>{"boxcoll", "mailcoll", "mailcoll"}));
  }
  // Files the mail client keeps beside its mailboxes do not count.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // From here on the module's own counter is compared, which shows that no update was asked for,
  // whatever its name.
  int before = MailbridgeScheduledUpdates();
  WriteFile(tb_ + "/Inbox.msf", "changed summary");
  WriteFile(md_ + "/.Work/tmp/1.M1P1.host", "being delivered");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(MailbridgeScheduledUpdates(), before);
  // After Shutdown the thread is gone: changes are not reported.
  Shutdown(nullptr, Args().get());
  EXPECT_EQ(monitored("mailcoll"), 0);
  // This is the kind of change that was reported while the watch ran, so an unchanged counter
  // means that the watching has ended.
  WriteFile(md_ + "/new/960.M1P1.host", "Subject: after\n\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(MailbridgeScheduledUpdates(), before);
}

// Loads the built module as the server would and calls it through looked-up symbols, so it checks
// the exported names, which the linked calls of the other tests cannot.
TEST_F(MailbridgeTest, TheModuleExportsItsFunctions) {
  void* lib = dlopen(MAILBRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"Init", "SetGWDocExtensions", "CanIndexThisDoc", "GetGWMailClient", "GetFolderContents",
        "GetFolderLocation", "GetDocCount", "IndexFolders", "IndexAbort", "IsIndexing",
        "InProgress", "MonitorStart", "MailQueryTable", "GetIndexSubmitCount", "IsMonitored",
        "MailbridgeStdOut", "MonitorStop", "SetIndexSubmitCount", "Shutdown"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // The platform layer inside stays private to the module.
  EXPECT_EQ(dlsym(lib, "_ZN2zr10ConfigHomeB5cxx11Ev"), nullptr);
  // Without stores Init is expected to return 0, yet the client's name from the settings must
  // still be answered.
  Config("Client=Loaded\n");
  auto init = reinterpret_cast<ZrModuleFunction>(dlsym(lib, "Init"));
  auto client = reinterpret_cast<ZrModuleFunction>(dlsym(lib, "GetGWMailClient"));
  auto shutdown = reinterpret_cast<ZrModuleFunction>(dlsym(lib, "Shutdown"));
  ASSERT_TRUE(init && client && shutdown);
  // The null session is also where the array ends, so Init must cope with having no session at
  // all.
  EXPECT_EQ(init(nullptr, Args().Ptr(nullptr).get()), 0);
  Args out;
  out.Buffer(20);
  EXPECT_EQ(client(nullptr, out.get()), 0);
  EXPECT_EQ(out.Out(), "Loaded");
  EXPECT_EQ(shutdown(nullptr, Args().get()), 0);
  // Not unloaded: the server never unloads a module either, and the module keeps its state
  // block for calls that may arrive while the process exits.
}

}  // namespace
}  // namespace zr::mailbridge
