// SPDX-License-Identifier: GPL-3.0-or-later
// The collection the search tests share: a small set of documents with known answers, indexed
// through the C API into a temporary folder, and helpers to search it.
#ifndef ZR_ENGINE_TESTS_SEARCH_FIXTURE_H_
#define ZR_ENGINE_TESTS_SEARCH_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "make_pdf.h"
#include "query_parser.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"
#include "zrtest/engine.h"
#include "zrtest/servers.h"

namespace fs = std::filesystem;

// Named, not anonymous: every test file of the binary must see the same fixture class.
namespace zr::test {

// Gives each test its own temporary folder, an engine session and helpers that index, search and
// read results through the C API. A test opens a collection and adds documents, then passes search
// handles to the readers, which copy engine records into plain C++ values and free the records.
// Sessions, collections and successful searches are recorded in lists, and TearDown frees whatever
// is still listed, so a handle freed by hand must leave its list first. Sessions made by the
// fixture report into one shared message list, where tests look for error texts.
struct Messages {
  std::vector<std::string> texts;
};

// The user pointer must be the Messages object given as messageUser. The text is copied into a
// string, so it can be read after the callback returns, and it must be a non-null C string.
inline int16_t OnMessage(void* user, const VdkMessageRec* m) {
  static_cast<Messages*>(user)->texts.emplace_back(m->text);
  return 0;
}

// The pointers are borrowed. Strings built at run time must stay alive and unmoved until Add has
// returned.
struct FixtureDoc {
  const char* name;
  const char* title;
  const char* ext;
  const char* date;
  const char* text;
};

// The small collection every operator test runs on.
inline const FixtureDoc kDocs[] = {
    {"a.txt", "Annual Budget Report", "txt", "2002-03-05",
     "The annual budget report for the Finance department."},
    {"b.txt", "Cuts", "txt", "2002-03-06", "Budgets were cut. The report is annual."},
    {"c.doc", "Spelling", "doc", "2001-12-24",
     "Colour and color are spelled differently. Budget meeting notes."},
    {"d.txt", "Mail from Ann", "txt", "2003-01-01",
     "An e-mail about the budget, written by Ann Smith in London."},
    {"e.pdf", "Weather", "pdf", "2002-03-05", "london calling: the weather report for today"},
    {"f.txt", "Figures", "txt", "1999-07-01",
     "Quarterly figures: revenue grows, costs shrink. Nothing about money here."},
};

class SearchTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running side by side out of each other's
  // folders. Removing the folder first clears what an aborted run with the same id left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zrsearch-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "docs");
    session_ = NewSession();
    ASSERT_NE(session_, nullptr);
  }
  // The order matters: searches go before the collections they read, collections before their
  // sessions, and the folder last. Collections and sessions must close with success, so a leftover
  // problem fails the test here.
  void TearDown() override {
    for (VdkSearch s : searches_) (void)VdkSearchFree(s);
    for (VdkCollection c : colls_) {
      EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
    }
    for (VdkSession s : sessions_) {
      EXPECT_EQ(VdkSessionFree(s), VdkSuccess);
    }
    fs::remove_all(dir_);
  }

  // Returns null on failure and records the session only on success. SetUp keeps the first one as
  // session_.
  VdkSession NewSession() {
    VdkSessionNewArgRec a = zr::test::SessionArgs(ZR_COMMON_DIR);
    // Day first: 05/03/2002 in a query means 5 March 2002.
    a.dateInput = "DMY";
    a.datePicture = "${dd}.${mm}.${yyyy}";
    a.messageCallback = OnMessage;
    // Sessions made here share this list. It is a member, so it outlives them: TearDown frees them
    // before the fixture is destroyed.
    a.messageUser = &messages_;
    a.messageMask = 0x7F;
    a.further = 21;
    VdkSession s = nullptr;
    if (VdkSessionNew(&s, &a) != VdkSuccess) return nullptr;
    sessions_.push_back(s);
    return s;
  }

  // Opens through session_, whatever other sessions exist. The style folder is named only when
  // creating. A failure is reported but does not stop the test; the caller then gets null and
  // nothing is recorded.
  VdkCollection Open(const std::string& path, bool create, bool writable = true) {
    const std::string style = create ? std::string(ZR_COMMON_DIR) + "/style/fs" : "";
    VdkCollectionOpenArgRec a = zr::test::OpenArgs(path, style);
    a.accessMode = writable ? VdkAccess_ReadWrite : VdkAccess_ReadOnly;
    VdkCollection c = nullptr;
    EXPECT_EQ(VdkCollectionOpen(session_, &c, &a), VdkSuccess) << path;
    if (c != nullptr) colls_.push_back(c);
    return c;
  }

  // For closing in the middle of a test. The handle must be in colls_, because erasing the end
  // iterator is undefined, and leaving it there would make TearDown close it twice.
  void Close(VdkCollection c) {
    EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
    colls_.erase(std::find(colls_.begin(), colls_.end(), c));
  }

  // The full path is also the document's key: result rows return it as VdkVgwKey, and key lists
  // and delete batches name documents by it.
  std::string Doc(const std::string& name) { return (dir_ / "docs" / name).string(); }

  // Writes the documents and submits them in one batch.
  void Add(VdkCollection c, const std::vector<FixtureDoc>& docs) {
    // The counter gives each call its own batch file, so a later Add does not overwrite an earlier
    // one.
    std::string batch = (dir_ / ("batch" + std::to_string(batches_++) + ".bif")).string();
    std::vector<zr::test::BatchDoc> batch_docs;
    for (const FixtureDoc& d : docs) {
      // The title is stored as DisplayName, and FileSize is the byte length of the text: 39 for
      // b.txt. The size queries in the tests depend on these lengths.
      batch_docs.push_back({d.name,
                            d.text,
                            {{"FileExtension", d.ext},
                             {"Date", d.date},
                             {"Folder", (dir_ / "docs").string()},
                             {"DisplayName", d.title},
                             {"FileSize", std::to_string(std::strlen(d.text))}}});
    }
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(zr::test::IndexDocs(c, batch, (dir_ / "docs").string(), batch_docs), VdkSuccess);
  }

  VdkCollection Fixture() {
    VdkCollection c = Open((dir_ / "coll").string(), true);
    Add(c, std::vector<FixtureDoc>(std::begin(kDocs), std::end(kDocs)));
    return c;
  }

  // An empty source or sort is passed as null. The query needs has_query as well, so that an empty
  // query text can be told from no query at all.
  struct SearchOptions {
    std::string query;
    bool has_query = true;
    intptr_t parser = VdkParser_Default;
    std::string source;
    std::string sort;
    std::vector<std::string> keys;
    int min_score = 0;
    VdkNotifyCallback notify = nullptr;
    void* context = nullptr;
  };

  // Fills the C argument record from the options and runs the search in session_ unless another
  // session is given. The record borrows its strings and arrays from the arguments and from the
  // local key list, which live until the call returns.
  VdkError Search(const std::vector<VdkCollection>& colls, const SearchOptions& o, VdkSearch* out,
                  VdkSession session = nullptr) {
    std::vector<const char*> keys;
    for (const auto& k : o.keys) keys.push_back(k.c_str());
    VdkSearchNewArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.query = o.has_query ? o.query.c_str() : nullptr;
    a.sourceQuery = o.source.empty() ? nullptr : o.source.c_str();
    a.queryParser = o.parser;
    a.reserved1 = -1;
    a.sortSpec = o.sort.empty() ? nullptr : o.sort.c_str();
    a.notify = o.notify;
    a.notifyContext = o.context;
    a.numCollections = static_cast<uint16_t>(colls.size());
    a.collections = colls.data();
    a.numKeys = static_cast<uint16_t>(keys.size());
    a.keys = keys.data();
    a.keyKind = keys.empty() ? 0 : 1;
    a.reserved5 = keys.empty() ? 0 : 11;
    a.minScore = o.min_score;
    VdkError st = VdkSearchNew(session != nullptr ? session : session_, &a, out);
    // Only a successful search is recorded. It stays open until TearDown even when the caller
    // reuses its variable, so a loop of searches piles up open handles.
    if (st == VdkSuccess) searches_.push_back(*out);
    return st;
  }

  // Returns null after a failure, which it reports with the query and the last message. Callers
  // check the handle before they read from it.
  VdkSearch MustSearch(const std::vector<VdkCollection>& colls, const std::string& query) {
    SearchOptions o;
    o.query = query;
    VdkSearch s = nullptr;
    EXPECT_EQ(Search(colls, o, &s), VdkSuccess) << query << ": " << LastMessage();
    return s;
  }

  // The newest message of the sessions that share the list, which may stem from an earlier call
  // than the one being checked.
  std::string LastMessage() const { return messages_.texts.empty() ? "" : messages_.texts.back(); }

  VdkSearchInfoRec Info(VdkSearch s) {
    VdkSearchInfoArgRec a{sizeof(VdkSearchInfoArgRec), VDK_VERSION, 11};
    VdkSearchInfoRec* info = nullptr;
    EXPECT_EQ(VdkSearchGetInfo(s, &a, &info), VdkSuccess);
    // Copied by value before the record is freed, so the counts stay readable.
    VdkSearchInfoRec copy = *info;
    (void)VdkSearchInfoFree(info);
    return copy;
  }

  // Rows of field values for a window of hits.
  std::vector<std::vector<std::string>> Read(VdkSearch s, uint32_t first, uint32_t count,
                                             const std::vector<std::string>& fields) {
    std::vector<const char*> names;
    for (const auto& f : fields) names.push_back(f.c_str());
    VdkReadBatchArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.search = s;
    a.first = first;
    a.count = count;
    a.numFields = static_cast<uint16_t>(names.size());
    a.fieldNames = names.data();
    VdkDocBatchRec* b = nullptr;
    std::vector<std::vector<std::string>> rows;
    EXPECT_EQ(VdkDocReadBatch(session_, &a, &b), VdkSuccess);
    // After a failed read the caller gets no rows.
    if (b == nullptr) return rows;
    for (uint32_t i = 0; i < b->numRows; ++i) {
      rows.emplace_back();
      // The values lie flat, row after row. With two fields, the second value of row 1 is at index
      // 1 * 2 + 1 = 3.
      for (uint16_t j = 0; j < b->numFields; ++j)
        rows.back().push_back(b->values[i * b->numFields + j]);
    }
    (void)VdkDocBatchFree(b);
    return rows;
  }

  // The file names of all hits, in result order.
  std::vector<std::string> Names(VdkSearch s) {
    std::vector<std::string> names;
    // Asks for 1000 hits at most, so the list is cut for larger results. The key is a full path;
    // only its last part is kept.
    for (auto& row : Read(s, 0, 1000, {"VdkVgwKey"})) names.push_back(fs::path(row[0]).filename());
    return names;
  }
  // Drops order and duplicates, so tests compare the count from Info as well where a doubled hit
  // would matter.
  std::set<std::string> NameSet(VdkSearch s) {
    auto v = Names(s);
    return std::set<std::string>(v.begin(), v.end());
  }

  // The stream of a hit as text with markers around the hit items.
  std::string Stream(VdkSearch s, uint32_t position, int32_t mode, size_t* max_chunk = nullptr) {
    VdkStreamNewArgRec a{};
    a.size = sizeof a;
    a.version = VDK_VERSION;
    a.mode = mode;
    a.search = s;
    a.position = position;
    a.reserved = mode == 1 ? 11 : 0;
    VdkDocStream stream = nullptr;
    EXPECT_EQ(VdkDocStreamNew(session_, &a, &stream), VdkSuccess);
    if (stream == nullptr) return "";
    std::string out;
    bool ended = false;
    // The cap ends the loop when a stream never sends its end item; the check on ended below then
    // fails the test instead of letting it hang.
    for (int reads = 0; !ended && reads < 10000; ++reads) {
      VdkStreamReadArgRec r{sizeof(VdkStreamReadArgRec), VDK_VERSION};
      VdkStreamChunkRec* chunk = nullptr;
      EXPECT_EQ(VdkDocStreamRead(stream, &r, &chunk), VdkSuccess);
      if (chunk == nullptr) break;
      size_t bytes = 0;
      for (uint32_t i = 0; i < chunk->numItems; ++i) {
        const VdkStreamItemRec* it = chunk->items[i];
        // Block text is taken by its length, while a hit item is read as a C string and put
        // between markers.
        if (it->kind == VdkItem_Block) {
          out.append(it->text, it->length);
          bytes += it->length;
        } else if (it->kind == VdkItem_Hit) {
          out += std::string("{hl_on}") + it->text + "{hl_of}";
        } else if (it->kind == VdkItem_End) {
          ended = true;
        }
      }
      // Raises the caller's value and never resets it, so it must start at 0. It counts block text
      // only, without hit items or markers.
      if (max_chunk != nullptr) *max_chunk = std::max(*max_chunk, bytes);
      (void)VdkDocStreamChunkFree(chunk);
    }
    EXPECT_TRUE(ended);
    (void)VdkDocStreamFree(stream);
    return out;
  }

  fs::path dir_;
  Messages messages_;
  // Also listed in sessions_, which is where TearDown frees it.
  VdkSession session_ = nullptr;
  std::vector<VdkSession> sessions_;
  std::vector<VdkCollection> colls_;
  std::vector<VdkSearch> searches_;
  int batches_ = 0;
};

using NameSetT = std::set<std::string>;

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_SEARCH_FIXTURE_H_
