// SPDX-License-Identifier: GPL-3.0-or-later
// The engine through its C API: sessions, collections, bulk submit, gateway and filter chain.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "make_ole.h"
#include "make_zip.h"
#include "schema.h"
#include "test_gateway.h"
#include "vdk/batch_file.h"
#include "vdk/vdk.h"
#include "vdk/vdk_gateway.h"
#include "zrtest/engine.h"
#include "zrtest/servers.h"

namespace fs = std::filesystem;

namespace zr::engine {
namespace {

using zr::test::Submit;

// Collects what the engine's callbacks deliver. The fixture passes one Recorder as user pointer to
// every session and collection it opens, so the vectors mix events of all of them and of all steps
// of a test; a test that counts entries clears the vector first.
struct Recorder {
  std::vector<std::pair<uint16_t, std::string>> messages;
  std::vector<std::string> rejected;
  std::vector<std::string> no_text;
  std::vector<std::pair<int, int>> progress;  // kind, value
  // The comparison is with the number of events recorded so far, not with those of the current
  // submit, so progress must be cleared before a submit that is to stop at a given event. A
  // negative value never stops.
  int stop_after_progress = -1;               // answer -2 at this progress event
};

// Appends a copy of the text as a std::string, so the tests can look at it after the callback has
// returned. The order of delivery is kept, which the mask test relies on when it looks at
// messages[0].
int16_t OnMessage(void* user, const VdkMessageRec* m) {
  static_cast<Recorder*>(user)->messages.emplace_back(m->level, m->text);
  return 0;
}

// The event bits are tested one after the other rather than as alternatives, so an event with
// several bits set fills several lists. Only the progress branch can answer anything but 0.
int16_t OnEvent(void* user, const VdkEventRec* ev) {
  auto* r = static_cast<Recorder*>(user);
  if (ev->eventBits & VdkEvent_Rejected) {
    for (uint16_t i = 0; i < ev->numKeys; ++i) r->rejected.push_back(ev->keys[i]);
  }
  if (ev->eventBits & VdkEvent_NoText) {
    for (uint16_t i = 0; i < ev->numKeys; ++i) r->no_text.push_back(ev->keys[i]);
  }
  if (ev->eventBits & VdkEvent_Progress) {
    r->progress.emplace_back(ev->progressKind, ev->progressValue);
    // The event is recorded before the test, so the stopping event is in the list too. With
    // stop_after_progress = 10 the first ten events give sizes 1 to 10 and pass; the eleventh
    // gives 11 > 10 and answers -2, as does each later one until the list is cleared.
    if (r->stop_after_progress >= 0 &&
        static_cast<int>(r->progress.size()) > r->stop_after_progress) {
      return -2;
    }
  }
  return 0;
}

// Reads a whole file in binary mode. A file that cannot be opened gives an empty string and no
// error, so a comparison with known content is what shows that the file was there.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// n words, "w0 w1 ...", of 5,000 different ones: a text whose indexing takes a while.
std::string Words(int n) {
  std::string text;
  // The number starts again at 5000: word 4999 is "w4999", word 5000 is "w0" again. Each word is
  // followed by a space, the last one too, so Words(2) is "w0 w1 ".
  for (int i = 0; i < n; ++i) text += "w" + std::to_string(i % 5000) + " ";
  return text;
}

// Replaces the file's content. The stream is a temporary, destroyed at the end of the statement,
// which flushes and closes the file; the next line of a test can already hand it to the engine.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode matters here: the check test saves an index table with this and writes the same
// bytes back after damaging it.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a folder of its own, a session and a Recorder. Handles opened through Open() are
// listed in open_ and closed in TearDown; sessions a test makes itself are not listed, so the test
// has to close their collections and free them before it ends.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name does so for
    // the tests of one program. The removal after it clears what an earlier process with the same
    // id may have left, since several tests expect a folder not to exist yet.
    dir_ = fs::temp_directory_path() /
           ("zrengine-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    session_ = NewSession(ZR_COMMON_DIR, "english", &session_status_);
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown looks at session_ before it frees it.
    ASSERT_EQ(session_status_, VdkSuccess);
  }
  void TearDown() override {
    // The order counts: collections first, then the session they were opened in, then the folder
    // with their files. A status other than success is a failure of the test, so a test must not
    // leave a handle in open_ that it closed itself.
    for (VdkCollection c : open_) {
      EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
    }
    if (session_ != nullptr) {
      EXPECT_EQ(VdkSessionFree(session_), VdkSuccess);
    }
    fs::remove_all(dir_);
  }

  // Opens a session whose messages go to rec_. The result is null unless the engine sets it, and
  // the status comes back through the pointer, so the tests of failing sessions can check both.
  // The caller frees the session.
  VdkSession NewSession(const char* common, const char* locale, VdkError* status,
                        const char* log = nullptr, uint16_t mask = 0x7F) {
    // The braces zero every field that is not set below. Size and version come first because the
    // engine checks the record by them: another version is answered with VdkError_BadRecord, as
    // the first test shows.
    VdkSessionNewArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.common = common;
    a.locale = locale;
    a.charmap = "8859";
    a.dateInput = "DMY";
    a.messageCallback = OnMessage;
    a.messageUser = &rec_;
    a.messageMask = mask;
    a.logFile = log;
    // The log gets the same mask as the callback, so a level that is masked out is absent from
    // both. Without a log file its mask is 0.
    a.logMask = log != nullptr ? mask : 0;
    a.further = 21;
    VdkSession s = nullptr;
    *status = VdkSessionNew(&s, &a);
    return s;
  }

  // Opens a collection with events going to rec_. An empty style opens an existing folder; a style
  // folder asks for a new collection, and is refused when there already is one. The record points
  // into the caller's strings, which have to last until the call returns.
  VdkError Open(VdkSession s, const std::string& path, uint16_t mode, VdkCollection* out,
                const std::string& style = "") {
    VdkCollectionOpenArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.path = path.c_str();
    a.accessMode = mode;
    a.eventCallback = OnEvent;
    a.eventUser = &rec_;
    a.eventMask = 0x0F00;
    if (!style.empty()) {
      a.styleFolder = style.c_str();
      a.createFlags = 11;
    }
    VdkError st = VdkCollectionOpen(s, out, &a);
    // Only a handle that was really opened is listed, so TearDown does not close what a failed
    // open left in *out.
    if (st == VdkSuccess) open_.push_back(*out);
    return st;
  }

  // Makes a new collection under dir_ with the session of the fixture. The check is EXPECT because
  // gtest's fatal assertions need a function returning void; after a failed open the caller gets
  // what Open left in c, which starts as null.
  VdkCollection Create(const std::string& name, const std::string& style_folder) {
    VdkCollection c = nullptr;
    EXPECT_EQ(Open(session_, (dir_ / name).string(), VdkAccess_ReadWrite, &c, style_folder),
              VdkSuccess);
    return c;
  }

  void Close(VdkCollection c) {
    // Taken off the list before the handle is closed, whatever the close answers; otherwise
    // TearDown would close the same handle a second time.
    open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
    EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
  }

  // Writes the given files (name, text) into docs/ and an insert batch naming them, with the
  // fields the feeder gives a file, and returns the batch's path.
  std::string Batch(const std::vector<std::pair<std::string, std::string>>& files) {
    // A fresh number for every call, batch0.bif, batch1.bif and so on, lets a test prepare several
    // batches before it submits the first. The number is a plain int, so Batch must not run on two
    // threads at once.
    std::string batch = (dir_ / ("batch" + std::to_string(batches_++) + ".bif")).string();
    const std::string docs_folder = (dir_ / "docs").string();
    std::vector<zr::test::BatchDoc> docs;
    for (auto& [name, text] : files) {
      // The date is the same for every document and FileSize is the length of the text, so tests
      // can state the stored values in advance: "alpha" gives "5", and the date is stored as
      // "2002-03-05T10:11:12".
      docs.push_back({name,
                      text,
                      {{"Date", "05-Mar-2002 10:11:12"},
                       {"Folder", docs_folder},
                       {"DisplayName", name},
                       {"FileSize", std::to_string(text.size())}}});
    }
    EXPECT_TRUE(zr::test::WriteBatch(batch, docs_folder, docs)) << batch;
    return batch;
  }

  uint32_t Count(VdkCollection c) {
    VdkCollectionInfoRec* info = nullptr;
    EXPECT_EQ(VdkCollectionGetInfo(c, nullptr, &info), VdkSuccess);
    // The largest uint32_t stands for "no answer". It equals none of the counts the tests expect,
    // so the caller's comparison fails as well instead of passing by chance.
    if (info == nullptr) return ~0u;
    uint32_t n = info->documentCount;
    (void)VdkCollectionInfoFree(info);
    return n;
  }

  // The stored text and a value of the document with this key, read straight from the index.
  bool Stored(const std::string& coll, const std::string& key, std::string* text, unsigned slot = 0,
              std::string* value = nullptr) {
    // Opens the index anew on each call, past the engine's own handles, so it sees only what has
    // been committed to disk. It needs no open collection and takes no write lock.
    Xapian::Database db((dir_ / coll / "parts").string());
    Xapian::PostingIterator p = db.postlist_begin(zr::engine::KeyTerm(key));
    // False means that no document has this key. The key term is expected to be on one document at
    // most; if there were more, the one with the lowest document id would be read.
    if (p == db.postlist_end(zr::engine::KeyTerm(key))) return false;
    Xapian::Document doc = db.get_document(*p);
    // The value is set before the text is unpacked, so it is filled even when unpacking fails and
    // the function returns false.
    if (value != nullptr) *value = doc.get_value(slot);
    return zr::engine::DecompressText(doc.get_data(), text);
  }

  // The full path under docs/ serves twice: it is the name of the file Batch writes and the key
  // the document gets in the index and in the events.
  std::string Doc(const std::string& name) { return (dir_ / "docs" / name).string(); }
  std::string Style(const std::string& name) {
    return std::string(ZR_COMMON_DIR) + "/style/" + name;
  }

  // Looks through all messages since the list was last cleared, so a match may stem from an
  // earlier step of the test. Clear rec_.messages first where that would make a difference.
  bool HasMessage(const std::string& part) {
    for (auto& m : rec_.messages) {
      if (m.second.find(part) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  // The engine holds its address as the user pointer of sessions and collections. It is a member,
  // so it is still alive while TearDown closes them.
  Recorder rec_;
  VdkSession session_ = nullptr;
  // Starts as a failure, so a status that was never set cannot pass the check in SetUp.
  VdkError session_status_ = VdkFail;
  std::vector<VdkCollection> open_;
  int batches_ = 0;
};

TEST_F(EngineTest, SessionErrorsAreStatusesWithMessages) {
  VdkError st;
  VdkSession s = NewSession(ZR_COMMON_DIR, "klingon", &st);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(st, VdkError_UnknownLocale);
  EXPECT_TRUE(HasMessage("unknown locale \"klingon\""));
  s = NewSession((dir_ / "nowhere").c_str(), "english", &st);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(st, VdkError_NoCommonDir);
  EXPECT_TRUE(HasMessage("does not exist"));
  // A locale name with a path in it is refused as unknown, although "english" alone is a locale
  // the engine has: the name is not taken as a way to another folder.
  s = NewSession(ZR_COMMON_DIR, "../english", &st);
  EXPECT_EQ(st, VdkError_UnknownLocale);

  // The size is right here and only the version is wrong, so it is the version that gives
  // BadRecord. No record at all is a different status, InvalidArgs.
  VdkSessionNewArgRec bad{};
  bad.size = sizeof bad;
  bad.version = 623;
  EXPECT_EQ(VdkSessionNew(&s, &bad), VdkError_BadRecord);
  EXPECT_EQ(VdkSessionNew(&s, nullptr), VdkError_InvalidArgs);
}

TEST_F(EngineTest, MessagesFollowTheMaskAndReachTheLogFile) {
  std::string log = (dir_ / "engine.log").string();
  VdkError st;
  // Errors only: warnings (rejected documents) are not delivered.
  VdkSession s = NewSession(ZR_COMMON_DIR, "english", &st, log.c_str(), VdkLevel_Error);
  ASSERT_EQ(st, VdkSuccess);
  VdkCollection c = nullptr;
  ASSERT_EQ(Open(s, (dir_ / "c").string(), VdkAccess_ReadWrite, &c, Style("fs")), VdkSuccess);
  // Drops what opening the session and making the collection may have reported, so that the empty
  // list below speaks for the submit alone.
  rec_.messages.clear();
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. The document is rejected, yet the submit as a whole succeeds; only a warning tells of it,
  // and the mask holds that back.
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"x.bin", std::string("\0\1\2\3", 4)}})}),
            VdkSuccess);
  EXPECT_TRUE(rec_.messages.empty());
  EXPECT_EQ(Submit(c, 99, {}), VdkError_BadOperation);
  VdkCollection missing = nullptr;
  EXPECT_EQ(Open(s, (dir_ / "none").string(), VdkAccess_ReadOnly, &missing),
            VdkError_NotCollection);
  // Two calls have failed since the list was cleared, but one message has arrived: not every error
  // status comes with a message.
  ASSERT_EQ(rec_.messages.size(), 1u);
  EXPECT_EQ(rec_.messages[0].first, VdkLevel_Error);
  std::string logged = Slurp(log);
  // "YYYY-MM-DD hh:mm:ss [2] ...is not a collection"
  EXPECT_NE(logged.find("is not a collection"), std::string::npos) << logged;
  // In "YYYY-MM-DD hh:mm:ss" index 4 is the first dash and index 13 the first colon, so these two
  // characters pin the form of the time stamp without knowing the time.
  EXPECT_EQ(logged[4], '-');
  EXPECT_EQ(logged[13], ':');
  EXPECT_EQ(logged.find("rejected"), std::string::npos);
  // This collection belongs to the session s, which is freed on the next line. Left to TearDown it
  // would be closed after its session had gone.
  Close(c);
  EXPECT_EQ(VdkSessionFree(s), VdkSuccess);
}

TEST_F(EngineTest, CreateMakesTheFolderLayoutAndRefusesTwice) {
  VdkCollection c = Create("coll", Style("fs"));
  ASSERT_NE(c, nullptr);
  for (const char* sub : {"assists", "parts", "pdd", "style"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / "coll" / sub)) << sub;
  }
  // The collection keeps its own copy of the style, the same byte for byte, beside its index.
  EXPECT_EQ(Slurp((dir_ / "coll/style/style.zrs").string()), Slurp(Style("fs") + "/style.zrs"));
  VdkCollection again = nullptr;
  // Naming a style folder asks for creation, and that is refused for a folder that already is a
  // collection, even with the very same style. Opening it again needs the call without a style.
  EXPECT_EQ(Open(session_, (dir_ / "coll").string(), VdkAccess_ReadWrite, &again, Style("fs")),
            VdkError_CollExists);

  VdkCollectionInfoRec* info = nullptr;
  ASSERT_EQ(VdkCollectionGetInfo(c, nullptr, &info), VdkSuccess);
  std::vector<std::string> names;
  // The names are copied into strings because the record they belong to is freed before they are
  // compared.
  for (uint16_t i = 0; i < info->numFields; ++i) names.push_back(info->fields[i].name);
  EXPECT_EQ(std::string(info->styleName), "fs");
  EXPECT_EQ(info->documentCount, 0u);
  (void)VdkCollectionInfoFree(info);
  for (const char* f :
       {"VdkVgwKey", "Title", "Author", "Date", "Size", "Source", "Folder", "FileExtension",
        "DisplayName", "FileSize", "Label", "DriveType", "Score", "Snippet"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), f), names.end()) << f;
  }
  // "Date" of the style is the built-in one, listed once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Date"), 1);
}

TEST_F(EngineTest, FailedCreateLeavesNothingAndNonCollectionsDoNotOpen) {
  fs::create_directories(dir_ / "badstyle");
  // The first line is a valid one, so reading of the style has begun when the second line fails.
  // The collection folder must still not be there afterwards.
  Write((dir_ / "badstyle/style.zrs").string(), "field Title text\nbogus line\n");
  VdkCollection c = nullptr;
  EXPECT_EQ(
      Open(session_, (dir_ / "c1").string(), VdkAccess_ReadWrite, &c, (dir_ / "badstyle").string()),
      VdkError_BadStyle);
  EXPECT_FALSE(fs::exists(dir_ / "c1"));
  EXPECT_TRUE(HasMessage("unknown directive \"bogus\""));
  EXPECT_EQ(
      Open(session_, (dir_ / "c2").string(), VdkAccess_ReadWrite, &c, (dir_ / "nostyle").string()),
      VdkError_BadStyle);
  // A folder with only some of the four subfolders is not a collection.
  fs::create_directories(dir_ / "partial/parts");
  fs::create_directories(dir_ / "partial/style");
  EXPECT_EQ(Open(session_, (dir_ / "partial").string(), VdkAccess_ReadOnly, &c),
            VdkError_NotCollection);
  EXPECT_EQ(c, nullptr);
  // An address without a port is answered as a wrong argument, not as a folder that is no
  // collection.
  EXPECT_EQ(Open(session_, "tcp://localhost", VdkAccess_ReadOnly, &c), VdkError_InvalidArgs);
}

TEST_F(EngineTest, InsertIndexesReplacesAndConsumesTheBatch) {
  VdkCollection c = Create("coll", Style("fs"));
  std::string batch = Batch({{"a.txt", "Annual budget report"},
                             {"b.html",
                              "<html><head><title>Plans</title></head>"
                              "<body><p>Holiday plans</p></body></html>"}});
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkSuccess);
  // The engine removes the batch file once it has been submitted, so a test that needs the same
  // blocks twice has to write them twice.
  EXPECT_FALSE(fs::exists(batch)) << "the batch file is consumed";
  EXPECT_EQ(Count(c), 2u);
  std::string text, value;
  ASSERT_TRUE(Stored("coll", Doc("a.txt"), &text, zr::engine::kSlotDate, &value));
  EXPECT_EQ(text, "Annual budget report");
  EXPECT_EQ(value, "2002-03-05T10:11:12");
  // The title of the HTML page goes into the title value and not into the text, which holds the
  // words of the body alone, without tags.
  ASSERT_TRUE(Stored("coll", Doc("b.html"), &text, zr::engine::kSlotTitle, &value));
  EXPECT_EQ(value, "Plans");
  EXPECT_EQ(text, "Holiday plans");

  // The same key again replaces the document.
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"a.txt", "Revised figures, revised"}})}),
            VdkSuccess);
  EXPECT_EQ(Count(c), 2u);
  ASSERT_TRUE(Stored("coll", Doc("a.txt"), &text));
  EXPECT_EQ(text, "Revised figures, revised");
  // Opened after the second submit on purpose: a Xapian database shows the state at the time it
  // was opened, and the checks below are about the replaced document.
  Xapian::Database db((dir_ / "coll/parts").string());
  // "budget" stood only in the first a.txt. No document has it now, so replacing a document
  // removes its old terms instead of adding the new ones to them.
  EXPECT_EQ(db.get_termfreq("budget"), 0u);
  EXPECT_EQ(db.get_termfreq("revised"), 1u);
  // Capitalised words get a C term; the lower-case occurrence shows as the wdf left over.
  EXPECT_EQ(db.get_termfreq("CRevised"), 1u);
  EXPECT_EQ(db.get_termfreq("Cfigures"), 0u);
  Xapian::PostingIterator p = db.postlist_begin("revised");
  ASSERT_NE(p, db.postlist_end("revised"));
  // "Revised figures, revised" has the word twice, so "revised" counts 2; one of them is
  // capitalised, so "CRevised" counts 1. The difference, 2 - 1 = 1, is the one lower-case
  // occurrence.
  EXPECT_EQ(p.get_wdf(), 2u);
  EXPECT_EQ(db.postlist_begin("CRevised").get_wdf(), 1u);
  // Only b.html has this extension. A keyword field is indexed as one term made of K, the field's
  // name in capitals, a colon and the value.
  EXPECT_EQ(db.get_termfreq("KFILEEXTENSION:html"), 1u);

  // Delete batch, and delete by keys.
  std::string del = (dir_ / "del.bdf").string();
  // A delete batch has the same block form as an insert batch, with the key as its only field, and
  // it is consumed in the same way.
  Write(del, "VdkVgwKey: " + Doc("a.txt") + "\n<<EOD>>\n");
  ASSERT_EQ(Submit(c, VdkSubmit_DeleteFile, {del}), VdkSuccess);
  EXPECT_FALSE(fs::exists(del));
  EXPECT_EQ(Count(c), 1u);
  ASSERT_EQ(Submit(c, VdkSubmit_DeleteKeys, {Doc("b.html")}), VdkSuccess);
  EXPECT_EQ(Count(c), 0u);
  EXPECT_EQ(Submit(c, VdkSubmit_InsertFile, {(dir_ / "missing.bif").string()}), VdkError_Io);
}

// The callers' batch writer and the engine's reader agree on every block the writer takes; a
// block whose field would add a line (a file name with a line break could name another file as
// the document) or split elsewhere is refused whole.
TEST_F(EngineTest, TheBatchWriterWritesWhatTheReaderReads) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    bool taken;
  } cases[] = {
      {{{"VdkVgwKey", "/d/a.txt"}, {"Title", "a colon: in a value"}}, true},
      {{{"VdkVgwKey", "/d/b\nVdkVgwKey: /etc/passwd"}}, false},
      {{{"VdkVgwKey", "/d/c.txt"}, {"Title", "carriage\rreturn"}}, false},
      {{{"VdkVgwKey", "/d/d.txt"}, {"Bad: name", "x"}}, false},
      {{{"VdkVgwKey", "/d/e.txt"}, {"", "no name"}}, false},
      {{{"VdkVgwKey", "/d/f.txt"}, {"Empty", ""}}, true},
  };
  BatchWriter writer;
  std::vector<Fields> want;
  for (const Case& c : cases) {
    EXPECT_EQ(writer.Add(c.fields), c.taken) << c.fields[0].second;
    // Only the blocks the writer took are expected back, so a refused block that left even one of
    // its lines in the text would show when the batch is read again.
    if (c.taken) want.push_back(c.fields);
  }
  // The second form of Add takes names and values in turn, ended by a null pointer. It keeps to
  // the same rules: the pair with a line break further down is refused.
  const char* const feeder[] = {"VdkVgwKey", "/d/g.txt", "Folder", "/d", nullptr};
  EXPECT_TRUE(writer.Add(feeder));
  want.push_back({{"VdkVgwKey", "/d/g.txt"}, {"Folder", "/d"}});
  const char* const broken[] = {"VdkVgwKey", "/d/h.txt", "DisplayName", "h\n.txt", nullptr};
  EXPECT_FALSE(writer.Add(broken));
  EXPECT_TRUE(writer.AddKey("/d/i.txt"));
  want.push_back({{"VdkVgwKey", "/d/i.txt"}});
  // Two blocks of the table, the feeder's and the one from AddKey make four; the refused blocks
  // are not counted.
  EXPECT_EQ(writer.blocks(), want.size());

  const std::string path = (dir_ / "written.bif").string();
  ASSERT_EQ(writer.WriteFile(path), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The batch lists file names, so it may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), writer.text());
  std::vector<BatchBlock> read;
  EXPECT_EQ(ParseBatch(text.str(), &read), 0);
  ASSERT_EQ(read.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(read[i].fields, want[i]) << i;
    // The key is the first field in each of these blocks, so it can be compared with the first
    // value.
    EXPECT_EQ(read[i].key, want[i][0].second) << i;
  }
  // A link in the batch's place is not followed.
  fs::create_symlink(dir_ / "target", dir_ / "link.bif");
  // The link points to a file that does not exist, so a writer that followed it would create the
  // target. ELOOP and the absence of the target show together that it did not.
  EXPECT_EQ(writer.WriteFile((dir_ / "link.bif").string()), ELOOP);
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

// The check of an index gives xapian-check's verdict on the files as they are on disk.
TEST_F(EngineTest, CheckTellsADamagedIndex) {
  VdkCollection c = Create("coll", Style("fs"));
  std::vector<std::pair<std::string, std::string>> files;
  // 200 files of 50 words each, "word0" to "word9999" with none repeated, make the tables large
  // enough for the size check further down.
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int w = 0; w < 50; ++w) text += "word" + std::to_string(i * 50 + w) + " ";
    files.emplace_back("f" + std::to_string(i) + ".txt", text);
  }
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch(files)}), VdkSuccess);
  const std::string folder = (dir_ / "coll").string();
  // Not empty to begin with, so the empty string after a good check shows that the check has
  // written to the buffer.
  char why[200] = "x";
  EXPECT_EQ(VdkCollectionCheck(folder.c_str(), why, sizeof why), VdkSuccess) << why;
  EXPECT_STREQ(why, "");
  EXPECT_EQ(VdkCollectionCheck((dir_ / "docs").string().c_str(), why, sizeof why),
            VdkError_NotCollection);
  EXPECT_EQ(VdkCollectionCheck(nullptr, why, sizeof why), VdkError_InvalidArgs);
  EXPECT_EQ(VdkCollectionCheck("tcp://localhost:1", nullptr, 0), VdkError_NotCollection);
  // The handle is closed before the table files are overwritten underneath it. The check takes a
  // path and needs no open collection.
  Close(c);

  // One kind of damage: the table it is done to, and a function that changes the file's bytes in
  // memory. A further case needs only a further row.
  struct Case {
    const char* name;
    const char* table;
    std::function<void(std::string*)> damage;
  } cases[] = {
      {"cut short", "postlist.glass", [](std::string* d) { d->resize(d->size() / 2); }},
      {"a block overwritten", "termlist.glass",
       [](std::string* d) { std::fill(d->begin() + d->size() / 2, d->end(), '\xff'); }},
  };
  for (const Case& k : cases) {
    const fs::path table = dir_ / "coll" / "parts" / k.table;
    const std::string saved = Read(table.string());
    ASSERT_GT(saved.size(), 8192u) << k.name;
    std::string damaged = saved;
    k.damage(&damaged);
    Write(table.string(), damaged);
    EXPECT_EQ(VdkCollectionCheck(folder.c_str(), why, sizeof why), VdkError_Damaged) << k.name;
    EXPECT_GT(std::strlen(why), 0u) << k.name;
    EXPECT_EQ(std::string(why).find("checked OK"), std::string::npos)
        << k.name << ": only what is wrong: " << why;
    EXPECT_EQ(VdkCollectionCheck(folder.c_str(), nullptr, 0), VdkError_Damaged) << k.name;
    // A message longer than the buffer is cut: at most seven characters and the ending zero fit in
    // here. The status does not depend on how much of the message fits, or on there being a buffer
    // at all.
    char small[8];
    EXPECT_EQ(VdkCollectionCheck(folder.c_str(), small, sizeof small), VdkError_Damaged);
    EXPECT_LT(std::strlen(small), sizeof small) << k.name;
    // Put back before the next case, so each kind of damage is tested alone. The success that
    // follows shows that the verdict comes from the files each time and is not remembered.
    Write(table.string(), saved);
    EXPECT_EQ(VdkCollectionCheck(folder.c_str(), why, sizeof why), VdkSuccess) << k.name << why;
  }
}

TEST_F(EngineTest, RejectedDocumentsAreReportedAndProgressIsPhased) {
  VdkCollection c = Create("coll", Style("fs"));
  std::string batch = Batch({{"good.txt", "fine words"},
                             {"noise.dat", std::string("\x7f\x45\x4c\x46\0\0\0\0", 8)},
                             {"cut.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog"}});
  // A block without a key, and an unfinished last block.
  { std::ofstream(batch, std::ios::app) << "Title: orphan\n<<EOD>>\nVdkVgwKey: /x/half\n"; }
  rec_.messages.clear();
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkSuccess);
  EXPECT_EQ(Count(c), 1u);
  // The block without a key is reported with an empty key, after the two files, in the order of
  // the batch. The unfinished last block is not in this list; only a message tells of it.
  EXPECT_EQ(rec_.rejected, (std::vector<std::string>{Doc("noise.dat"), Doc("cut.pdf"), ""}));
  EXPECT_TRUE(HasMessage("Document rejected: " + Doc("noise.dat")));
  EXPECT_TRUE(HasMessage("incomplete last block"));
  ASSERT_GE(rec_.progress.size(), 4u);
  EXPECT_EQ(rec_.progress.front(), std::make_pair(2, 0));
  EXPECT_EQ(rec_.progress.back(), std::make_pair(1, 1000));
  // Starts below zero so that a phase may begin at 0. An event of kind 2 opens a new phase and
  // sets it back; within a phase each value must be greater than the one before, so an equal value
  // fails too.
  int phases = 0, last = -1;
  for (auto& [kind, value] : rec_.progress) {
    if (kind == 2) {
      ++phases;
      last = -1;
    } else {
      EXPECT_GT(value, last);
      last = value;
    }
  }
  EXPECT_EQ(phases, 2);
}

// A reader that gives no text is no silent success: the document is indexed by its fields and
// name, reported by event and message, and its report says so; rejections are kept until the
// key is indexed or deleted.
TEST_F(EngineTest, EmptyExtractionsAreIndexedByNameAndReported) {
  VdkCollection c = Create("coll", Style("fs"));
  std::string batch = Batch({{"slides.ppt", zr::test::MakeOle({{"PowerPoint Document", ""}})},
                             {"blank.txt", " \n\t \r\n"},
                             {"empty.docx", zr::test::MakeDocx("<w:p></w:p>")},
                             {"zero.txt", ""},
                             {"good.txt", "Seven words of text are here now."},
                             {"noise.dat", std::string("\x7f\x45\x4c\x46\0\0\0\0", 8)}});
  rec_.messages.clear();
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkSuccess);
  // Six files were given and one was rejected. The four without text are indexed like the good one
  // and count as documents.
  EXPECT_EQ(Count(c), 5u);
  EXPECT_EQ(rec_.rejected, (std::vector<std::string>{Doc("noise.dat")}));
  EXPECT_EQ(rec_.no_text, (std::vector<std::string>{Doc("slides.ppt"), Doc("blank.txt"),
                                                    Doc("empty.docx"), Doc("zero.txt")}));
  struct {
    const char* name;
    const char* note;
  } empties[] = {{"slides.ppt", "no text extracted (reader: ppt)"},
                 {"blank.txt", "no text extracted (reader: text)"},
                 {"empty.docx", "no text extracted (reader: docx)"},
                 {"zero.txt", "empty file: no text extracted (reader: text)"}};
  Xapian::Database db((dir_ / "coll/parts").string());
  for (auto& e : empties) {
    EXPECT_TRUE(HasMessage("Document indexed without text: " + Doc(e.name) + ": " + e.note))
        << e.name;
    std::string text, note;
    ASSERT_TRUE(Stored("coll", Doc(e.name), &text, zr::engine::kSlotNote, &note)) << e.name;
    EXPECT_EQ(note, e.note);
    EXPECT_EQ(text, "");
    // Still found by its name.
    EXPECT_EQ(db.get_termfreq(fs::path(e.name).stem().string()), 1u) << e.name;
  }
  // Wraps the report so that it is freed when the pointer is assigned anew or goes out of scope.
  // Strings taken from it are valid only that long, which is why the checks use r before the next
  // report is fetched.
  auto report = [&](const std::string& key) {
    VdkDocReportRec* r = nullptr;
    EXPECT_EQ(VdkCollectionDocReport(c, key.c_str(), &r), VdkSuccess);
    return std::unique_ptr<VdkDocReportRec, VdkError (*)(VdkDocReportRec*)>(r, VdkDocReportFree);
  };
  auto r = report(Doc("slides.ppt"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->indexed, 1);
  EXPECT_STREQ(r->format, "ppt");
  EXPECT_EQ(r->textBytes, 0u);
  EXPECT_EQ(r->words, 0u);
  EXPECT_STREQ(r->noText, "no text extracted (reader: ppt)");
  EXPECT_STREQ(r->rejected, "");
  // 19 is the length of a time such as "2002-03-05T10:11:12". The time itself depends on the run,
  // so only its form is checked.
  EXPECT_EQ(std::strlen(r->indexedAt), 19u) << r->indexedAt;
  r = report(Doc("good.txt"));
  EXPECT_EQ(r->indexed, 1);
  // "Seven words of text are here now." has 33 bytes with the full stop and seven words. The first
  // words are given without the stop at the end.
  EXPECT_EQ(r->textBytes, 33u);
  EXPECT_EQ(r->words, 7u);
  EXPECT_STREQ(r->firstWords, "Seven words of text are here now");
  EXPECT_STREQ(r->noText, "");
  EXPECT_STREQ(r->title, "good.txt");
  r = report(Doc("noise.dat"));
  EXPECT_EQ(r->indexed, 0);
  EXPECT_STREQ(r->rejected, "not a document format the engine reads");
  EXPECT_EQ(std::strlen(r->rejectedAt), 19u);
  // A key the collection has never seen is not an error: the call succeeds and the report has
  // indexed 0 and empty strings.
  r = report("/never/seen.txt");
  EXPECT_EQ(r->indexed, 0);
  EXPECT_STREQ(r->rejected, "");
  EXPECT_STREQ(r->format, "");

  // Readable now: the rejection is forgotten. Deleted: nothing is left.
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"noise.dat", "readable after all"}})}),
            VdkSuccess);
  r = report(Doc("noise.dat"));
  EXPECT_EQ(r->indexed, 1);
  EXPECT_STREQ(r->rejected, "");
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile,
                   {Batch({{"gone.dat", std::string("\x7f\x45\x4c\x46\0\0\0\0", 8)}})}),
            VdkSuccess);
  EXPECT_STRNE(report(Doc("gone.dat"))->rejected, "");
  // gone.dat was rejected and never indexed, yet deleting its key succeeds and clears the
  // rejection on record.
  ASSERT_EQ(Submit(c, VdkSubmit_DeleteKeys, {Doc("gone.dat"), Doc("slides.ppt")}), VdkSuccess);
  EXPECT_STREQ(report(Doc("gone.dat"))->rejected, "");
  EXPECT_EQ(report(Doc("slides.ppt"))->indexed, 0);
  VdkDocReportRec* none = nullptr;
  EXPECT_EQ(VdkCollectionDocReport(c, nullptr, &none), VdkError_InvalidArgs);
  EXPECT_EQ(none, nullptr);
}

// Legacy Office files in the shapes a writer other than Microsoft Office makes, written here
// with libgsf: PowerPoint read from its records, Word and Excel through antiword and xls2csv;
// the streams pick the reader whatever the extension says.
TEST_F(EngineTest, LegacyOfficeFilesAreRead) {
  VdkCollection c = Create("coll", Style("fs"));
  ASSERT_EQ(
      Submit(c, VdkSubmit_InsertFile,
             {Batch({{"memo.doc", zr::test::MakeWord97("Quarterly memo words\rsecond paragraph\r",
                                                       "Memo title", "Ann")},
                     {"sheet.xls", zr::test::MakeBiff8({"Revenue forecast", "Kosten"})},
                     {"slides.ppt", zr::test::MakePpt("Slide heading", "bytes line", "last slide")},
                     {"renamed.doc", zr::test::MakeBiff8({"spreadsheet inside"})}})}),
      VdkSuccess);
  // Nothing at all may be reported for these files, so any message is a failure, shown with its
  // text to say what went wrong.
  for (auto& [level, text] : rec_.messages) ADD_FAILURE() << text;
  EXPECT_TRUE(rec_.rejected.empty());
  EXPECT_TRUE(rec_.no_text.empty());
  struct {
    const char* name;
    const char* format;
    std::vector<std::string> words;
    const char* title;
  } cases[] = {
      {"memo.doc", "doc", {"Quarterly memo words", "second paragraph"}, "Memo title"},
      {"sheet.xls", "xls", {"Revenue forecast", "Kosten"}, "sheet.xls"},
      {"slides.ppt", "ppt", {"Slide heading\nbytes line\nlast slide"}, "Slides title"},
      {"renamed.doc", "xls", {"spreadsheet inside"}, "renamed.doc"},
  };
  for (auto& k : cases) {
    std::string text, format, title;
    ASSERT_TRUE(Stored("coll", Doc(k.name), &text, zr::engine::kSlotFormat, &format)) << k.name;
    EXPECT_EQ(format, k.format) << k.name;
    for (const std::string& w : k.words) {
      EXPECT_NE(text.find(w), std::string::npos) << k.name << ": " << text;
    }
    // Stored reads one value per call, so the same document is read again for its title.
    ASSERT_TRUE(Stored("coll", Doc(k.name), &text, zr::engine::kSlotTitle, &title));
    EXPECT_EQ(title, k.title) << k.name;
  }
}

// The key list reads every key with the stored values asked for, straight from the value slots.
TEST_F(EngineTest, KeyListGivesEveryKeyWithItsStoredValues) {
  VdkCollection c = Create("coll", Style("fs"));
  const char* const fields[] = {"Date", "FileSize", "Folder"};
  // The record has its size, its version, the number of fields and their names. The number must
  // match the array, as it also sets the width of the rows in the answer.
  VdkKeyListArgRec args{sizeof args, VDK_VERSION, 3, fields};
  VdkKeyListRec* list = nullptr;
  ASSERT_EQ(VdkCollectionKeyList(c, &args, &list), VdkSuccess);
  EXPECT_EQ(list->count, 0u) << "an empty collection";
  (void)VdkKeyListFree(list);

  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"a.txt", "alpha"}, {"b.txt", "beta two"}})}),
            VdkSuccess);
  // A document without date and size fields: its values are empty.
  std::string bare = (dir_ / "bare.bif").string();
  // Written by hand because Batch gives each document a date, a size and a folder, and this one is
  // to have none of them.
  Write(Doc("c.txt"), "gamma");
  Write(bare, "VdkVgwKey: " + Doc("c.txt") + "\n<<EOD>>\n");
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {bare}), VdkSuccess);
  ASSERT_EQ(VdkCollectionKeyList(c, &args, &list), VdkSuccess);
  ASSERT_EQ(list->count, 3u);
  EXPECT_EQ(list->numFields, 3u);
  std::map<std::string, std::vector<std::string>> rows;
  for (uint32_t i = 0; i < list->count; ++i) {
    // The entries are one flat array with the key and then the fields asked for, so a row is 1 + 3
    // = 4 pointers wide. Row 2 starts at entries[8]. A change in the number of fields has to
    // change this 4 as well.
    const char* const* row = list->entries + i * 4;
    rows[row[0]] = {row[1], row[2], row[3]};
  }
  std::string folder = (dir_ / "docs").string();
  EXPECT_EQ(rows[Doc("a.txt")], (std::vector<std::string>{"2002-03-05T10:11:12", "5", folder}));
  EXPECT_EQ(rows[Doc("b.txt")], (std::vector<std::string>{"2002-03-05T10:11:12", "8", folder}));
  EXPECT_EQ(rows[Doc("c.txt")], (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(list->numRejected, 0u);
  (void)VdkKeyListFree(list);

  // Rejected keys come with the time of their rejection, until they are indexed. A long key is
  // kept only as a hash: it cannot be listed.
  std::string long_name = std::string(230, 'l') + ".bin";
  ASSERT_EQ(
      Submit(
          c, VdkSubmit_InsertFile,
          {Batch({{"bad.bin", std::string("\0\1\2", 3)}, {long_name, std::string("\0\1\2", 3)}})}),
      VdkSuccess);
  ASSERT_EQ(VdkCollectionKeyList(c, &args, &list), VdkSuccess);
  EXPECT_EQ(list->count, 3u);
  ASSERT_EQ(list->numRejected, 1u);
  // The rejected keys are a flat array too, in pairs: the key first, then the time of the
  // rejection.
  EXPECT_EQ(list->rejected[0], Doc("bad.bin"));
  EXPECT_EQ(std::strlen(list->rejected[1]), 19u) << list->rejected[1];
  // Times in this form sort as text in the order of time, so a plain string comparison shows that
  // the rejection does not lie in the future.
  EXPECT_LE(std::string(list->rejected[1]), zr::engine::NowIso());
  (void)VdkKeyListFree(list);
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"bad.bin", "readable now"}})}), VdkSuccess);
  ASSERT_EQ(VdkCollectionKeyList(c, &args, &list), VdkSuccess);
  EXPECT_EQ(list->count, 4u);
  EXPECT_EQ(list->numRejected, 0u);
  (void)VdkKeyListFree(list);

  // Keys alone; deleted documents are gone from the list.
  ASSERT_EQ(Submit(c, VdkSubmit_DeleteKeys, {Doc("b.txt"), Doc("bad.bin")}), VdkSuccess);
  // With no fields a row is the key alone, so entries[0] and entries[1] are the keys of two
  // documents. They are sorted before the comparison, so the test does not depend on the order of
  // the list.
  VdkKeyListArgRec keys_only{sizeof keys_only, VDK_VERSION, 0, nullptr};
  ASSERT_EQ(VdkCollectionKeyList(c, &keys_only, &list), VdkSuccess);
  ASSERT_EQ(list->count, 2u);
  std::vector<std::string> keys = {list->entries[0], list->entries[1]};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{Doc("a.txt"), Doc("c.txt")}));
  (void)VdkKeyListFree(list);

  // Unknown and computed fields, a wrong record, missing arguments.
  struct Bad {
    const char* field;
    uint16_t version;
    VdkError want;
  } bad[] = {{"NoSuchField", VDK_VERSION, VdkError_InvalidArgs},
             {"Score", VDK_VERSION, VdkError_InvalidArgs},
             {"Date", 1, VdkError_BadRecord}};
  for (const Bad& b : bad) {
    VdkKeyListArgRec a{sizeof a, b.version, 1, &b.field};
    // Any address that is not null will do, since it is never read: the null afterwards shows that
    // a failing call sets the result itself and leaves no old pointer for the caller to free.
    list = reinterpret_cast<VdkKeyListRec*>(&a);
    EXPECT_EQ(VdkCollectionKeyList(c, &a, &list), b.want) << b.field;
    EXPECT_EQ(list, nullptr) << b.field;
  }
  EXPECT_EQ(VdkCollectionKeyList(nullptr, &args, &list), VdkError_InvalidArgs);
  EXPECT_EQ(VdkCollectionKeyList(c, nullptr, &list), VdkError_InvalidArgs);
}

// Sets the interval between the commits of a long submit for the life of the object.
class CommitInterval {
 public:
  explicit CommitInterval(const char* seconds) { setenv("ZR_COMMIT_SECONDS", seconds, 1); }
  ~CommitInterval() { unsetenv("ZR_COMMIT_SECONDS"); }
};

TEST_F(EngineTest, StopFromTheCallbackWritesNothingOfThatSubmit) {
  VdkCollection c = Create("coll", Style("fs"));
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"first.txt", "kept"}})}), VdkSuccess);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) files.emplace_back("d" + std::to_string(i) + ".txt", "words");
  std::string batch = Batch(files);
  rec_.progress.clear();
  rec_.stop_after_progress = 10;
  {
    // An hour between commits means that none falls due within this short submit, so everything it
    // had written by the time of the stop is dropped.
    CommitInterval interval("3600");
    EXPECT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkError_Stopped);
  }
  EXPECT_EQ(Count(c), 1u);
  // A stop keeps exactly what the submit committed before it. The first event is the start;
  // a stop at the 151st event comes after the 150th document was written. Without a commit in
  // the submit nothing of it stays; with a commit after every document 150 stay. Every tenth
  // file is long, so that documents complete (and are written) out of their order.
  struct {
    const char* interval;
    size_t kept;
  } cases[] = {{"3600", 0}, {"0", 150}};
  // Starts at 1 for first.txt. The first case keeps nothing, so it stays 1; the second keeps 150
  // and makes it 151; the document added after the stops makes 152.
  size_t total = 1;
  for (int k = 0; k < 2; ++k) {
    CommitInterval interval(cases[k].interval);
    // Each case has keys of its own, e0- and e1-. With shared keys the second submit could replace
    // documents, and the count would no longer tell how many it kept.
    std::string prefix = "e" + std::to_string(k) + "-";
    files.clear();
    for (int i = 0; i < 160; ++i) {
      std::string text = i % 10 == 0 ? Words(30000) : "words";
      files.emplace_back(prefix + std::to_string(i) + ".txt", text);
    }
    batch = Batch(files);
    // Without this the events of the case before would count as well, and the submit would be
    // stopped at its first event.
    rec_.progress.clear();
    rec_.stop_after_progress = 150;
    EXPECT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkError_Stopped);
    total += cases[k].kept;
    EXPECT_EQ(Count(c), total) << cases[k].interval;
    // Exactly that many documents of this submit are kept, each once, read from the folder by a
    // reader of its own.
    Xapian::Database db((dir_ / "coll/parts").string());
    size_t kept = 0;
    for (int i = 0; i < 160; ++i) {
      // The number of documents with this key's term: 1 if it was kept, 0 if not. Added up it
      // gives the documents of this submit alone, whatever else the collection holds.
      Xapian::doccount copies =
          db.get_termfreq(zr::engine::KeyTerm(Doc(prefix + std::to_string(i) + ".txt")));
      EXPECT_LE(copies, 1u) << cases[k].interval << " " << i;
      kept += copies;
    }
    EXPECT_EQ(kept, cases[k].kept) << cases[k].interval;
  }
  // Has to be reset before the next submit: the list still holds more than 150 events, so the next
  // one would be answered with -2 at once.
  rec_.stop_after_progress = -1;
  // The handle stays usable after a stop.
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"later.txt", "more"}})}), VdkSuccess);
  EXPECT_EQ(Count(c), total + 1);
  Close(c);
  // What was committed survives a reopen.
  VdkCollection r = nullptr;
  ASSERT_EQ(Open(session_, (dir_ / "coll").string(), VdkAccess_ReadOnly, &r), VdkSuccess);
  EXPECT_EQ(Count(r), total + 1);
  EXPECT_EQ(Submit(r, VdkSubmit_InsertFile, {Batch({{"x.txt", "x"}})}), VdkError_ReadOnly);
}

TEST_F(EngineTest, AForeignWriterLockIsAStatus) {
  // Creates the collection and gives up its write lock at once, so that the writer opened next can
  // take it.
  Close(Create("coll", Style("fs")));
  // Another writer (standing in for another process) holds the lock.
  Xapian::WritableDatabase other((dir_ / "coll/parts").string(), Xapian::DB_OPEN);
  VdkCollection c = nullptr;
  // The folder is a collection and its files are in order, so this is a status of its own that a
  // caller can tell from a failed open and try again later.
  EXPECT_EQ(Open(session_, (dir_ / "coll").string(), VdkAccess_ReadWrite, &c), VdkError_Locked);
  EXPECT_TRUE(HasMessage("locked by another process"));
  // Reading still works.
  ASSERT_EQ(Open(session_, (dir_ / "coll").string(), VdkAccess_ReadOnly, &c), VdkSuccess);
  EXPECT_EQ(Count(c), 0u);
}

TEST_F(EngineTest, TwoSessionsShareOneFolder) {
  VdkCollection a = Create("coll", Style("fs"));
  VdkSession other = nullptr;
  VdkSessionSpawnArgRec spawn{sizeof(VdkSessionSpawnArgRec), VDK_VERSION};
  VdkError st;
  VdkSession second = NewSession(ZR_COMMON_DIR, "german", &st);
  ASSERT_EQ(st, VdkSuccess);
  // This session is spawned from the second one, not from the fixture's, so the two read-write
  // handles belong to sessions that have nothing in common but the process.
  ASSERT_EQ(VdkSessionSpawn(second, &other, &spawn), VdkSuccess);
  VdkCollection b = nullptr, r = nullptr;
  // A second read-write handle in another session shares the writer instead of failing on the
  // database lock.
  ASSERT_EQ(Open(other, (dir_ / "coll").string(), VdkAccess_ReadWrite, &b), VdkSuccess);
  // The path ends in a slash here, another way of writing the same folder.
  ASSERT_EQ(Open(second, (dir_ / "coll/").string(), VdkAccess_ReadOnly, &r), VdkSuccess);
  // The two threads run one after the other, each joined before the next step. The test is about
  // submits from threads other than the one that opened the handle, not about submits at the same
  // time, and Batch could not be called from both at once.
  std::thread t1([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(
          Submit(a, VdkSubmit_InsertFile, {Batch({{"a" + std::to_string(i) + ".txt", "from a"}})}),
          VdkSuccess);
    }
  });
  t1.join();
  std::thread t2([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(
          Submit(b, VdkSubmit_InsertFile, {Batch({{"b" + std::to_string(i) + ".txt", "from b"}})}),
          VdkSuccess);
    }
  });
  t2.join();
  // This handle was opened before anything was inserted and still finds all ten documents, so a
  // reader follows what the writers commit without being opened again.
  EXPECT_EQ(Count(r), 10u);
  EXPECT_EQ(Count(a), 10u);
  Close(a);
  // The other read-write handle still writes after the first one closed.
  ASSERT_EQ(Submit(b, VdkSubmit_DeleteKeys, {Doc("a0.txt")}), VdkSuccess);
  EXPECT_EQ(Count(r), 9u);
  Close(b);
  Close(r);
  // The spawned session is freed before the one it came from, and both only after the collections
  // opened in them are closed.
  EXPECT_EQ(VdkSessionFree(other), VdkSuccess);
  EXPECT_EQ(VdkSessionFree(second), VdkSuccess);
}

// Opening a folder again replaces the style its handles share, while another thread submits,
// lists keys and searches through a handle already open: run under ThreadSanitizer, any read of
// the style outside its lock is reported.
TEST_F(EngineTest, ReopeningAFolderWhileItIsUsedIsSafe) {
  VdkCollection c = Create("coll", Style("fs"));
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"first.txt", "alpha"}})}), VdkSuccess);
  constexpr int kRounds = 20;
  // Written by the worker alone, read after the join.
  std::vector<std::string> batches;
  for (int i = 0; i < kRounds; ++i) {
    // Written before the thread starts, so that the worker does not call Batch while the main
    // thread is using the fixture.
    batches.push_back(Batch({{"d" + std::to_string(i) + ".txt", "alpha beta"}}));
  }
  std::atomic<bool> done{false};
  std::thread user([&] {
    const char* const fields[] = {"Date", "DisplayName"};
    VdkKeyListArgRec keys{sizeof keys, VDK_VERSION, 2, fields};
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(Submit(c, VdkSubmit_InsertFile, {batches[i]}), VdkSuccess) << i;
      VdkKeyListRec* list = nullptr;
      EXPECT_EQ(VdkCollectionKeyList(c, &keys, &list), VdkSuccess) << i;
      if (list != nullptr) {
        // After round i there are first.txt and i + 1 documents of this loop: 2 after round 0, 21
        // after round 19.
        EXPECT_EQ(list->count, static_cast<uint32_t>(i + 2)) << i;
      }
      EXPECT_EQ(VdkKeyListFree(list), VdkSuccess);
      EXPECT_EQ(zr::test::CountHits(session_, c, "DisplayName <CONTAINS> d" + std::to_string(i)), 1)
          << i;
    }
    done = true;
  });
  int reopened = 0;
  while (!done) {
    VdkCollection again = nullptr;
    EXPECT_EQ(Open(session_, (dir_ / "coll").string(), VdkAccess_ReadOnly, &again), VdkSuccess);
    // Closed in the same round, so handles do not pile up however often the loop runs. Only the
    // main thread opens and closes here, so open_ is never changed by two threads.
    if (again != nullptr) Close(again);
    ++reopened;
  }
  user.join();
  // If the worker had finished before the first reopening, the test would have shown nothing about
  // the two going on together.
  EXPECT_GT(reopened, 0);
  EXPECT_EQ(Count(c), static_cast<uint32_t>(kRounds + 1));
}

TEST_F(EngineTest, GatewayCollectionsReadThroughTheRegisteredDriver) {
  VdkCollection c = Create("mail", Style("mail"));
  // Without a registered driver the submit fails.
  EXPECT_EQ(Submit(c, VdkSubmit_InsertKeys, {"k1"}), VdkError_NoGateway);
  test::TestGateway gw;
  gw.mails["k1"] = {"Quarterly report", "Ann <ann@example.org>", "Inbox/Work", "See attached"};
  // The body is long enough to show that reading goes on to the end: 10000 letters and " tail"
  // make the 10005 bytes expected below.
  gw.mails["k2"] = {"Lunch", "Bob", "Inbox", std::string(10000, 'x') + " tail"};
  VdkGatewayRegistration reg = test::MakeTestGateway(&gw);
  // Registered on a spawned session, seen by the main one.
  VdkSession child = nullptr;
  ASSERT_EQ(VdkSessionSpawn(session_, &child, nullptr), VdkSuccess);
  ASSERT_EQ(VdkGatewayRegister(child, &reg), VdkSuccess);
  rec_.rejected.clear();
  // k3 is not among the mails, so the driver cannot read it. That rejects the one key, and the
  // submit still succeeds for the other two.
  ASSERT_EQ(Submit(c, VdkSubmit_InsertKeys, {"k1", "k2", "k3"}), VdkSuccess);
  EXPECT_EQ(rec_.rejected, std::vector<std::string>{"k3"});
  EXPECT_EQ(Count(c), 2u);
  // Every row and stream the engine opened through the driver has been closed again, also on the
  // way where k3 failed.
  EXPECT_EQ(gw.open_rows, 0);
  EXPECT_EQ(gw.open_streams, 0);
  std::string text, value;
  ASSERT_TRUE(Stored("mail", "k1", &text, zr::engine::kSlotTitle, &value));
  EXPECT_EQ(text, "See attached");
  EXPECT_EQ(value, "Quarterly report");
  ASSERT_TRUE(Stored("mail", "k1", &text, zr::engine::kSlotSource, &value));
  EXPECT_EQ(value, "Inbox/Work");
  ASSERT_TRUE(Stored("mail", "k1", &text, zr::engine::kSlotDate, &value));
  EXPECT_EQ(value, "2003-04-05T06:07:08");
  ASSERT_TRUE(Stored("mail", "k2", &text));
  EXPECT_EQ(text.size(), 10005u);
  ASSERT_EQ(Submit(c, VdkSubmit_DeleteKeys, {"k1"}), VdkSuccess);
  EXPECT_EQ(Count(c), 1u);
  EXPECT_EQ(VdkSessionFree(child), VdkSuccess);
}

// A gateway whose registration allows calls from several threads is read on the worker threads;
// the documents are the same as read on the submitting thread, each written once (in the order
// they complete), and a key the driver cannot read is rejected.
TEST_F(EngineTest, ThreadSafeGatewaysAreReadOnWorkerThreads) {
  test::TestGateway gw;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    gw.mails["m" + n] = {
        "Subject " + n, "Sender" + n + " <s" + n + "@example.org>",
        "Inbox/F" + std::to_string(i % 3),
        "Body of message " + n + " with Words'n apostrophes " + std::string(i * 300, 'y')};
    names.push_back("m" + n);
    // A key without a mail in the middle of the list, after m30, so that good keys follow the
    // failing one.
    if (i == 30) names.push_back("missing");
  }
  struct Run {
    const char* coll;
    uint32_t flags;
  } runs[] = {{"inline", 0}, {"workers", VdkGw_ThreadSafe}};
  for (const Run& run : runs) {
    VdkGatewayRegistration reg = test::MakeTestGateway(&gw, run.flags);
    ASSERT_EQ(VdkGatewayRegister(session_, &reg), VdkSuccess);
    // Each run must be judged by its own threads; ids left from the first run would hide what the
    // second one did.
    gw.stream_threads.clear();
    VdkCollection c = Create(run.coll, Style("mail"));
    rec_.rejected.clear();
    ASSERT_EQ(Submit(c, VdkSubmit_InsertKeys, names), VdkSuccess) << run.coll;
    EXPECT_EQ(rec_.rejected, std::vector<std::string>{"missing"}) << run.coll;
    EXPECT_EQ(Count(c), 60u);
    EXPECT_EQ(gw.open_rows.load(), 0);
    EXPECT_EQ(gw.open_streams.load(), 0);
    // Without the flag every entry runs on the submitting thread, with it none does.
    EXPECT_EQ(gw.stream_threads.count(std::this_thread::get_id()), run.flags == 0 ? 1u : 0u)
        << run.coll;
    Close(c);
  }
  Xapian::Database a((dir_ / "inline/parts").string()), b((dir_ / "workers/parts").string());
  // Documents are written as they complete, so the same key may have different ids in the two
  // collections and has to be looked up in each. 0 stands for "not found", as Xapian's ids start
  // at 1.
  auto docid = [](const Xapian::Database& db, const std::string& key) -> Xapian::docid {
    Xapian::PostingIterator p = db.postlist_begin(zr::engine::KeyTerm(key));
    return p == db.postlist_end(zr::engine::KeyTerm(key)) ? 0 : *p;
  };
  // Xapian gives the terms of a document in sorted order, so two lists with their counts can be
  // compared directly.
  auto terms = [](const Xapian::Document& d) {
    std::vector<std::pair<std::string, Xapian::termcount>> out;
    for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) out.emplace_back(*t, t.get_wdf());
    return out;
  };
  for (int i = 0; i < 60; ++i) {
    std::string key = "m" + std::to_string(i);
    Xapian::docid id = docid(b, key);
    ASSERT_NE(id, 0u) << key;
    EXPECT_EQ(b.get_termfreq(zr::engine::KeyTerm(key)), 1u) << key;
    Xapian::Document da = a.get_document(docid(a, key)), db = b.get_document(id);
    EXPECT_EQ(da.get_data(), db.get_data()) << key;
    EXPECT_EQ(terms(da), terms(db)) << key;
    for (unsigned slot : {zr::engine::kSlotTitle, zr::engine::kSlotSource, zr::engine::kSlotDate}) {
      EXPECT_EQ(da.get_value(slot), db.get_value(slot)) << key << " slot " << slot;
    }
    // Equal values alone would also pass if both were empty. The known subject shows that the
    // value is there and belongs to this key.
    EXPECT_EQ(db.get_value(zr::engine::kSlotTitle), "Subject " + std::to_string(i));
  }
}

// A submit confined to one core (taskset, a cpuset) reads with one worker, however many cores
// the machine has.
TEST_F(EngineTest, ASubmitConfinedToOneCoreReadsWithOneWorker) {
  test::TestGateway gw;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    gw.mails["m" + std::to_string(i)] = {"Subject", "Sender", "Inbox",
                                         "Body " + std::string(i * 200, 'y')};
    names.push_back("m" + std::to_string(i));
  }
  VdkGatewayRegistration reg = test::MakeTestGateway(&gw, VdkGw_ThreadSafe);
  ASSERT_EQ(VdkGatewayRegister(session_, &reg), VdkSuccess);
  VdkCollection c = Create("confined", Style("mail"));
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  // Takes the first core this thread may run on. Core 0 cannot be assumed: the test itself may be
  // confined to other ones.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  gw.stream_threads.clear();
  // The result is only kept here and checked after the old mask is back. A failing ASSERT leaves
  // the test at once, and the tests after it would then stay on one core.
  VdkError rc = Submit(c, VdkSubmit_InsertKeys, names);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_EQ(rc, VdkSuccess);
  EXPECT_EQ(Count(c), 40u);
  EXPECT_EQ(gw.stream_threads.size(), 1u);
  // The single thread that read is a worker, not the submitting thread: being confined to one core
  // does not turn the submit into reading inline.
  EXPECT_EQ(gw.stream_threads.count(std::this_thread::get_id()), 0u);
  Close(c);
}

// Documents are written as they complete: long ones among short ones finish late. Every document
// is found once, and the events list the rejected and the text-less keys in the order of
// submission.
TEST_F(EngineTest, DocumentsWrittenAsTheyCompleteAreFoundOnceAndReportedInOrder) {
  VdkCollection c = Create("coll", Style("fs"));
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> indexed, rejected, no_text;
  for (int i = 0; i < 120; ++i) {
    std::string n = std::to_string(i);
    // Tested first, so a number that fits both patterns is a rejected one: 38 is 3 modulo 7 and 5
    // modulo 11 and becomes bad38.dat. Even numbers give the quick rejection, odd ones the long
    // PDF, as with bad3.pdf.
    if (i % 7 == 3) {
      // Rejected quickly, or (a long damaged PDF) after a while.
      files.emplace_back("bad" + n + (i % 2 == 0 ? ".dat" : ".pdf"),
                         i % 2 == 0 ? std::string("\x7f\x45\x4c\x46\0\0\0\0", 8) + n
                                    : "%PDF-1.4\n" + Words(300000));
      rejected.push_back(Doc(files.back().first));
      continue;
    }
    if (i % 11 == 5) {
      files.emplace_back("blank" + n + ".txt", " \n ");
      // A blank file is on two lists: reported as having no text here, and indexed like any other
      // document below.
      no_text.push_back(Doc(files.back().first));
    } else {
      files.emplace_back("t" + n + ".txt", i % 8 == 0 ? Words(40000) : "short text " + n);
    }
    indexed.push_back(Doc(files.back().first));
  }
  rec_.rejected.clear();
  rec_.no_text.clear();
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch(files)}), VdkSuccess);
  // 17 of the 120 files are rejected, so 103 documents are left, the blank ones among them.
  EXPECT_EQ(Count(c), indexed.size());
  EXPECT_EQ(rec_.rejected, rejected);
  EXPECT_EQ(rec_.no_text, no_text);
  Xapian::Database db((dir_ / "coll/parts").string());
  for (const std::string& key : indexed) {
    EXPECT_EQ(db.get_termfreq(zr::engine::KeyTerm(key)), 1u) << key;
  }
  for (const std::string& key : rejected) {
    EXPECT_EQ(db.get_termfreq(zr::engine::KeyTerm(key)), 0u) << key;
  }
}

// A key given more than once in one submit ends as its last block says, as if the blocks were
// written one after the other: the last title wins, a rejection after an indexed block stays on
// record (the document of the earlier block stays), an indexed block after a rejection clears it.
TEST_F(EngineTest, TheLastBlockOfAKeyInOneSubmitWins) {
  // A block that names the extension "bad" is rejected, quickly: its filter cannot be loaded.
  fs::create_directories(dir_ / "style");
  Write((dir_ / "style/style.zrs").string(),
        "field FileExtension keyword\nfilter bad /nonexistent/plugin.so entry\n");
  VdkCollection c = Create("coll", (dir_ / "style").string());
  // One block of the batch. The title shows later which block of a file has won, and the extension
  // decides whether the block is indexed or rejected.
  struct Block {
    int file;
    const char* extension;
    std::string title;
  };
  // Files of different lengths, so that their blocks complete in varying order.
  constexpr int kFiles = 24;
  // A long file's block is followed at once by a quick rejection (f2), or a rejection and a
  // second take (f1); the other files come twice, f0 three times.
  std::vector<Block> blocks = {{2, "txt", "take 1"},
                               {2, "bad", "take 2"},
                               {1, "txt", "take 1"},
                               {1, "bad", "rejected"},
                               {1, "txt", "take 2"}};
  for (int take = 1; take <= 2; ++take) {
    // All first takes come before all second takes, so the two blocks of one file are 21 blocks
    // apart, while those of f0, f1 and f2 follow each other directly.
    for (int f = 3; f < kFiles; ++f) blocks.push_back({f, "txt", "take " + std::to_string(take)});
  }
  blocks.push_back({0, "txt", "take 1"});
  blocks.push_back({0, "txt", "take 2"});
  blocks.push_back({0, "txt", "take 3"});
  std::string batch = (dir_ / "dup.bif").string();
  {
    // The stream is closed at the end of this scope, so the batch is complete on disk before the
    // submit reads it.
    std::ofstream out(batch);
    for (int f = 0; f < kFiles; ++f) {
      // f0 to f2 and every fourth file have 30000 words, the others between 53 and 73: a later
      // block of a short file can easily complete before an earlier one of a long file.
      Write(Doc("f" + std::to_string(f) + ".txt"), Words(f % 4 == 0 || f < 3 ? 30000 : 50 + f));
    }
    for (const Block& b : blocks) {
      // The extension is given as a field of the block and goes before the name of the file, which
      // ends in .txt in every case. That is how the same file can be indexed by one block and
      // rejected by another.
      out << "FileExtension: " << b.extension << "\nDisplayName: " << b.title
          << "\nVdkVgwKey: " << Doc("f" + std::to_string(b.file) + ".txt") << "\n<<EOD>>\n";
    }
  }
  rec_.rejected.clear();
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {batch}), VdkSuccess);
  EXPECT_EQ(Count(c), static_cast<uint32_t>(kFiles));
  // Both rejections are reported, in the order of the batch, although f1 is indexed again later in
  // the same submit. The event tells what happened to a block, the report what holds at the end.
  EXPECT_EQ(rec_.rejected, (std::vector<std::string>{Doc("f2.txt"), Doc("f1.txt")}));
  Xapian::Database db((dir_ / "coll/parts").string());
  for (int f = 0; f < kFiles; ++f) {
    std::string key = Doc("f" + std::to_string(f) + ".txt"), text, title;
    EXPECT_EQ(db.get_termfreq(zr::engine::KeyTerm(key)), 1u) << key;
    ASSERT_TRUE(Stored("coll", key, &text, zr::engine::kSlotTitle, &title)) << key;
    // f0 has three takes and ends with the last. For f2 the last block was rejected, which leaves
    // the document of its first block in place, so "take 1" remains.
    EXPECT_EQ(title, f == 0 ? "take 3" : f == 2 ? "take 1" : "take 2") << key;
    VdkDocReportRec* r = nullptr;
    ASSERT_EQ(VdkCollectionDocReport(c, key.c_str(), &r), VdkSuccess);
    // f1: indexed, rejected, indexed again; f2: indexed, then rejected.
    EXPECT_EQ(std::string(r->rejected).empty(), f != 2) << key << ": " << r->rejected;
    (void)VdkDocReportFree(r);
  }
}

TEST_F(EngineTest, FilterPluginsRunBeforeTheReaders) {
  fs::create_directories(dir_ / "fstyle");
  // One filter line may serve several extensions, and their case does not matter: FLT2 is written
  // in capitals here and is used for two.flt2.
  Write((dir_ / "fstyle/style.zrs").string(),
        std::string("field FileExtension keyword\nfilter flt,FLT2 ") + ZR_TEST_FILTER +
            " testfilter -Some args\nfilter bad /nonexistent/plugin.so entry\n" +
            // Named without a folder: looked for beside the engine library.
            "filter rel " + fs::path(ZR_TEST_FILTER).filename().string() + " testfilter -x\n");
  VdkCollection c = Create("coll", (dir_ / "fstyle").string());
  rec_.rejected.clear();
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile,
                   {Batch({{"one.flt", "raw bytes"},
                           {"two.flt2", "second"},
                           {"three.rel", "beside"},
                           {"plain.txt", "untouched text"},
                           {"fail.flt", "x"},
                           {"x.bad", "y"}})}),
            VdkSuccess);
  std::string text;
  ASSERT_TRUE(Stored("coll", Doc("one.flt"), &text));
  // The prefix and the capitals come from the filter, so the stored text shows that the filter's
  // output was indexed in place of the file's own bytes.
  EXPECT_EQ(text, "filtered:RAW BYTES");
  ASSERT_TRUE(Stored("coll", Doc("two.flt2"), &text));
  EXPECT_EQ(text, "filtered:SECOND");
  ASSERT_TRUE(Stored("coll", Doc("three.rel"), &text));
  EXPECT_EQ(text, "filtered:BESIDE");
  ASSERT_TRUE(Stored("coll", Doc("plain.txt"), &text));
  EXPECT_EQ(text, "untouched text");
  // A filter that fails and one that cannot be loaded end alike: the document is rejected. Its raw
  // bytes are not passed on to the readers instead.
  EXPECT_EQ(rec_.rejected, (std::vector<std::string>{Doc("fail.flt"), Doc("x.bad")}));
  EXPECT_TRUE(HasMessage("cannot load filter /nonexistent/plugin.so"));
}

TEST_F(EngineTest, RemoteCollectionsOpenReadOnly) {
  if (access("/usr/bin/xapian-tcpsrv", X_OK) != 0) GTEST_SKIP() << "xapian-tools missing";
  VdkCollection c = Create("coll", Style("fs"));
  ASSERT_EQ(Submit(c, VdkSubmit_InsertFile, {Batch({{"r.txt", "remote words"}})}), VdkSuccess);
  // Closed first, so that the server finds a committed index that no writer is using.
  Close(c);
  zr::test::TcpSrv server;
  ASSERT_TRUE(server.Start((dir_ / "coll/parts").string()));
  const std::string addr = server.address();
  VdkCollection r = nullptr;
  VdkError st = Open(session_, addr, VdkAccess_ReadOnly, &r);
  EXPECT_EQ(st, VdkSuccess);
  if (st == VdkSuccess) {
    EXPECT_EQ(Count(r), 1u);
    VdkCollectionInfoRec* info = nullptr;
    ASSERT_EQ(VdkCollectionGetInfo(r, nullptr, &info), VdkSuccess);
    // Only the index folder is served, not the style folder beside it, so the name of the style
    // has to come from the index itself.
    EXPECT_EQ(std::string(info->styleName), "fs");
    (void)VdkCollectionInfoFree(info);
  }
  VdkCollection w = nullptr;
  // The address has just been opened for reading, so the refusal is about the access asked for and
  // not about the server.
  EXPECT_EQ(Open(session_, addr, VdkAccess_ReadWrite, &w), VdkError_ReadOnly);
}

TEST_F(EngineTest, WorkReportsNothingToDo) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VdkSessionWork(session_), 1);
  // With nothing to do the call waits before it answers 1, so a caller that calls it in a loop
  // does not keep a core busy. The limit of 90 ms is a lower bound only; a slow machine cannot
  // make it fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(VdkSessionWork(nullptr), VdkError_InvalidArgs);
}

}  // namespace
}  // namespace zr::engine
