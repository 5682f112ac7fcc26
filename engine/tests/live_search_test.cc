// SPDX-License-Identifier: GPL-3.0-or-later
// Live searches: a search kept open is told of commits that add matching documents, from this
// process and from others.
#include "search_fixture.h"

using namespace zr::test;

namespace zr::engine {
namespace {

// What OnNotify records. Each call appends one inner vector, so batches.size() counts deliveries
// and batches[i] holds the ids of one delivery; session keeps the value from the latest call.
struct Notified {
  std::vector<std::vector<VdkDocId>> batches;
  VdkSession session = nullptr;
  void* context = nullptr;
};

// The context is the Notified passed in SearchOptions, which has to outlive the search. The ids
// are copied out of the record, so the test can read them after the callback returns.
int16_t OnNotify(void* context, const VdkNotifyRec* n) {
  auto* rec = static_cast<Notified*>(context);
  EXPECT_EQ(n->kind, VdkNotify_NewDocuments);
  rec->session = n->session;
  rec->batches.emplace_back(n->docIds, n->docIds + n->count);
  return 0;
}

TEST_F(SearchTest, LiveSearchesNotifyMatchingCommits) {
  VdkCollection c = Fixture();
  VdkSession agents = NewSession();
  Notified got;
  SearchOptions o;
  // Both sides must hold: of the four documents added below, n1 and n4 match, n2 has neither word,
  // and n3 has "receipt" but the extension doc.
  o.query = "(invoice <OR> receipt) <AND> (FileExtension = txt)";
  o.notify = OnNotify;
  o.context = &got;
  VdkSearch live = nullptr;
  ASSERT_EQ(Search({c}, o, &live, agents), VdkSuccess);
  EXPECT_EQ(Info(live).retrieved, 0u);
  EXPECT_EQ(VdkSessionWork(agents), 1);  // nothing yet

  Add(c, {{"n1.txt", "New", "txt", "2007-01-01", "an invoice for March"},
          {"n2.txt", "New", "txt", "2007-01-01", "unrelated words"},
          {"n3.doc", "New", "doc", "2007-01-01", "a receipt in a doc file"},
          {"n4.txt", "New", "txt", "2007-01-01", "the receipt"}});
  EXPECT_TRUE(got.batches.empty());        // delivered only by the work step
  // The work step returns 1 when it finds nothing to do and VdkSuccess when it handled something.
  EXPECT_EQ(VdkSessionWork(session_), 1);  // another session has nothing
  ASSERT_EQ(VdkSessionWork(agents), VdkSuccess);
  // Two matches from one Add arrive as one callback with two ids.
  ASSERT_EQ(got.batches.size(), 1u);
  EXPECT_EQ(got.session, agents);
  std::set<std::string> keys;
  for (VdkDocId id : got.batches[0]) {
    VdkDocMapArgRec ma{};
    ma.size = sizeof ma;
    ma.version = VDK_VERSION;
    ma.docId = id;
    VdkDocMapRec* map = nullptr;
    ASSERT_EQ(VdkDocMap(agents, &ma, &map), VdkSuccess);
    EXPECT_EQ(map->collection, c);
    keys.insert(fs::path(map->key).filename());
    (void)VdkDocMapFree(map);
  }
  // Comparing sets of file names keeps the check independent of the order of the ids.
  EXPECT_EQ(keys, (std::set<std::string>{"n1.txt", "n4.txt"}));
  EXPECT_EQ(VdkSessionWork(agents), 1);

  // A search freed with a notification still queued delivers nothing.
  Add(c, {{"n5.txt", "New", "txt", "2007-01-01", "another invoice"}});
  searches_.erase(std::find(searches_.begin(), searches_.end(), live));
  EXPECT_EQ(VdkSearchFree(live), VdkSuccess);
  // The queued n5 notification still counts as work, hence VdkSuccess, but the callback does not
  // run and the batch count stays at 1. With the search gone, n6 queues nothing and the next step
  // returns 1.
  EXPECT_EQ(VdkSessionWork(agents), VdkSuccess);
  EXPECT_EQ(got.batches.size(), 1u);
  Add(c, {{"n6.txt", "New", "txt", "2007-01-01", "one more invoice"}});
  EXPECT_EQ(VdkSessionWork(agents), 1);
}

// No document scores above 100: a live search with a higher minimum is never told of one, while
// one with a minimum of 100 is told of the best.
TEST_F(SearchTest, LiveSearchesKeepTheirMinimumScore) {
  VdkCollection c = Fixture();
  VdkSession agents = NewSession();
  Notified at_most, above;
  VdkSearch live = nullptr;
  for (auto [minimum, got] : {std::pair{100, &at_most}, std::pair{101, &above}}) {
    SearchOptions o;
    o.query = "quince";
    o.min_score = minimum;
    o.notify = OnNotify;
    o.context = got;
    ASSERT_EQ(Search({c}, o, &live, agents), VdkSuccess);
  }
  Add(c, {{"q1.txt", "New", "txt", "2007-01-01", "a quince"}});
  // Each work step delivers what is queued for one search.
  for (int step = 0; step < 3; ++step) (void)VdkSessionWork(agents);
  EXPECT_EQ(at_most.batches.size(), 1u);
  EXPECT_TRUE(above.batches.empty());
}

TEST_F(SearchTest, LiveSearchesSeeDocumentsOtherProcessesAdd) {
  VdkCollection c = Fixture();
  VdkSession agents = NewSession();
  Notified got;
  SearchOptions o;
  o.query = "invoice";
  o.notify = OnNotify;
  o.context = &got;
  VdkSearch live = nullptr;
  ASSERT_EQ(Search({c}, o, &live, agents), VdkSuccess);
  // Another process writes: the engine's handle lets go of the folder, a plain Xapian writer
  // adds two documents, one of them matching.
  colls_.erase(std::find(colls_.begin(), colls_.end(), c));
  ASSERT_EQ(VdkCollectionClose(c), VdkSuccess);
  VdkCollection reader = Open((dir_ / "coll").string(), false, false);
  {
    // Xapian allows one writer per database, and DB_OPEN requires that it already exists. The
    // block closes the writer before the work step runs.
    Xapian::WritableDatabase w((dir_ / "coll" / "parts").string(), Xapian::DB_OPEN);
    for (const char* word : {"invoice", "other"}) {
      Xapian::Document d;
      std::string key = Doc(std::string(word) + ".txt");
      // The key goes in twice, as a Q-prefixed term and in value slot 0; the lookup below expects
      // it back as map->key.
      d.add_boolean_term("Q" + key);
      d.add_value(0, key);
      d.add_term(word);
      w.add_document(d);
    }
    w.commit();
  }
  (void)reader;
  // No Add went through the engine here, so the work step itself has to notice the outside commit.
  ASSERT_EQ(VdkSessionWork(agents), VdkSuccess);
  ASSERT_EQ(got.batches.size(), 1u);
  ASSERT_EQ(got.batches[0].size(), 1u);
  VdkDocMapArgRec ma{};
  ma.size = sizeof ma;
  ma.version = VDK_VERSION;
  ma.docId = got.batches[0][0];
  VdkDocMapRec* map = nullptr;
  ASSERT_EQ(VdkDocMap(agents, &ma, &map), VdkSuccess);
  EXPECT_EQ(std::string(map->key), Doc("invoice.txt"));
  (void)VdkDocMapFree(map);
  EXPECT_EQ(VdkSessionWork(agents), 1);  // seen once only
}

}  // namespace
}  // namespace zr::engine
