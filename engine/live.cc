// SPDX-License-Identifier: GPL-3.0-or-later
// Live searches: a search made with a notification call-back is matched against the documents
// committed to the collections it watches. Matching runs on the committing thread; the
// notification is queued on the search's session and delivered by VdkSessionWork.
#include "live.h"

#include <algorithm>

#include "schema.h"
#include "search_internal.h"

namespace zr::engine {

struct LiveSearch {
  std::recursive_mutex mu;     // held while matching and while the call-back runs
  VdkSearch search = nullptr;  // none once the search is freed
  VdkSession session = nullptr;
  VdkNotifyCallback notify = nullptr;
  void* context = nullptr;
  std::vector<Xapian::docid> seen;  // per collection of the search: the last document known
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

void Queue(const std::shared_ptr<LiveSearch>& live, std::vector<VdkDocId> ids) {
  VdkSession session = live->session;
  {
    std::lock_guard<std::mutex> work_lock(session->work_mu);
    session->work.push_back([live, ids = std::move(ids)] { Deliver(live, ids); });
  }
  session->work_cv.notify_one();
}

// Accepts documents numbered above a watermark (new since the last look).
class NewerThan : public Xapian::MatchDecider {
 public:
  explicit NewerThan(Xapian::docid after) : after_(after) {}
  bool operator()(const Xapian::Document& doc) const override { return doc.get_docid() > after_; }

 private:
  Xapian::docid after_;
};

}  // namespace

bool PollLive(VdkSession session) {
  std::vector<std::shared_ptr<LiveSearch>> mine;
  {
    std::lock_guard<std::mutex> lock(live_mu);
    for (const auto& l : lives) {
      if (l->session == session) mine.push_back(l);
    }
  }
  bool queued = false;
  for (const auto& live : mine) {
    std::lock_guard<std::recursive_mutex> lock(live->mu);
    VdkSearch s = live->search;
    if (s == nullptr) continue;
    for (size_t i = 0; i < s->colls.size() && i < live->seen.size(); ++i) {
      const SearchColl& c = s->colls[i];
      std::vector<VdkDocId> ids;
      try {
        Xapian::Database reader = c.db->OpenReader();
        Xapian::docid last = reader.get_lastdocid();
        if (last <= live->seen[i]) continue;
        Xapian::Enquire enq(reader);
        enq.set_query(s->BuildQuery(reader, !c.db->remote));
        if (s->min_score > 0) enq.set_cutoff(s->Cutoff());
        NewerThan newer(live->seen[i]);
        Xapian::MSet m = enq.get_mset(0, last - live->seen[i], nullptr, &newer);
        for (auto it = m.begin(); it != m.end(); ++it) ids.push_back(MakeDocId(c.number, *it));
        if (s->min_score > 100) ids.clear();  // no hit scores above 100
        live->seen[i] = last;
      } catch (...) {
        continue;  // unreachable or unanswerable now: looked at again on the next step
      }
      if (ids.empty()) continue;
      Queue(live, std::move(ids));
      queued = true;
    }
  }
  return queued;
}

void RegisterLive(VdkSearch search, VdkNotifyCallback notify, void* context) {
  auto live = std::make_shared<LiveSearch>();
  live->search = search;
  live->session = search->session;
  live->notify = notify;
  live->context = context;
  for (const SearchColl& c : search->colls) {
    Xapian::docid last = 0;
    try {
      last = c.db->OpenReader().get_lastdocid();
    } catch (const Xapian::Error&) {
    }
    live->seen.push_back(last);
  }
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
      if (s->min_score > 0) enq.set_cutoff(s->Cutoff());
      Xapian::MSet m = enq.get_mset(0, static_cast<Xapian::doccount>(keys.size()));
      for (auto it = m.begin(); it != m.end(); ++it) ids.push_back(MakeDocId(coll->number, *it));
      if (s->min_score > 100) ids.clear();  // no hit scores above 100
      // The poll of the work step need not look at these documents again.
      size_t index = static_cast<size_t>(coll - s->colls.begin());
      if (index < live->seen.size()) {
        live->seen[index] = std::max(live->seen[index], reader->get_lastdocid());
      }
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
    Queue(live, std::move(ids));
  }
}

}  // namespace zr::engine
