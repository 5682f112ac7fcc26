// Live searches: a search made with a notification call-back is matched against the documents
// committed to the collections it watches. Matching runs on the committing thread; the
// notification is queued on the search's session and delivered by VdkSessionWork.
#include "live.h"

#include <algorithm>

#include "schema.h"
#include "search_internal.h"

namespace zrengine {

struct LiveSearch {
  std::recursive_mutex mu;     // held while matching and while the call-back runs
  VdkSearch search = nullptr;  // none once the search is freed
  VdkSession session = nullptr;
  VdkNotifyCallback notify = nullptr;
  void* context = nullptr;
};

namespace {

std::mutex live_mu;
std::vector<std::shared_ptr<LiveSearch>> lives;

void Deliver(const std::shared_ptr<LiveSearch>& live, const std::vector<VdkDocId>& ids) {
  std::lock_guard<std::recursive_mutex> lock(live->mu);
  if (live->search == nullptr) return;  // freed after the documents were matched
  VdkNotifyRec rec{};
  rec.size = sizeof rec;
  rec.version = VDK_VERSION;
  rec.session = live->session;
  rec.search = live->search;
  rec.kind = VdkNotify_NewDocuments;
  rec.count = static_cast<uint32_t>(ids.size());
  rec.docIds = ids.data();
  live->notify(live->context, &rec);
}

}  // namespace

void RegisterLive(VdkSearch search, VdkNotifyCallback notify, void* context) {
  auto live = std::make_shared<LiveSearch>();
  live->search = search;
  live->session = search->session;
  live->notify = notify;
  live->context = context;
  search->live = live;
  std::lock_guard<std::mutex> lock(live_mu);
  lives.push_back(std::move(live));
}

void UnregisterLive(VdkSearch search) {
  std::shared_ptr<LiveSearch> live = search->live;
  {
    std::lock_guard<std::recursive_mutex> lock(live->mu);
    live->search = nullptr;
  }
  std::lock_guard<std::mutex> lock(live_mu);
  lives.erase(std::remove(lives.begin(), lives.end(), live), lives.end());
}

void NotifyCommitted(SharedDb& db, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::vector<std::shared_ptr<LiveSearch>> watching;
  {
    std::lock_guard<std::mutex> lock(live_mu);
    watching = lives;
  }
  if (watching.empty()) return;
  std::vector<Xapian::Query> key_terms;
  for (const std::string& k : keys) key_terms.emplace_back(KeyTerm(k));
  Xapian::Query new_docs(Xapian::Query::OP_OR, key_terms.begin(), key_terms.end());
  std::optional<Xapian::Database> reader;
  for (const auto& live : watching) {
    std::lock_guard<std::recursive_mutex> lock(live->mu);
    VdkSearch s = live->search;
    if (s == nullptr) continue;
    auto coll = std::find_if(s->colls.begin(), s->colls.end(),
                             [&](const SearchColl& c) { return c.db.get() == &db; });
    if (coll == s->colls.end()) continue;
    std::vector<VdkDocId> ids;
    try {
      if (!reader) reader = db.OpenReader();
      Xapian::Enquire enq(*reader);
      enq.set_query(
          Xapian::Query(Xapian::Query::OP_FILTER, s->BuildQuery(*reader, !db.remote), new_docs));
      if (s->min_score > 0) enq.set_cutoff(s->min_score);
      Xapian::MSet m = enq.get_mset(0, static_cast<Xapian::doccount>(keys.size()));
      for (auto it = m.begin(); it != m.end(); ++it) ids.push_back(MakeDocId(coll->number, *it));
    } catch (const Xapian::Error& e) {
      Message(*s->main, s->session, VdkLevel_Error,
              "live search: matching new documents failed: " + e.get_description());
      continue;
    } catch (const std::exception& e) {
      Message(*s->main, s->session, VdkLevel_Error,
              std::string("live search: matching new documents failed: ") + e.what());
      continue;
    } catch (...) {
      continue;  // a query this collection cannot answer notifies nothing
    }
    if (ids.empty()) continue;
    VdkSession session = s->session;
    {
      std::lock_guard<std::mutex> work_lock(session->work_mu);
      session->work.push_back([live, ids] { Deliver(live, ids); });
    }
    session->work_cv.notify_one();
  }
}

}  // namespace zrengine
