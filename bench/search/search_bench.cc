// SPDX-License-Identifier: GPL-3.0-or-later
// zrsearch_bench: latency of searches in one process, each search followed by the read of a
// window of hits with Score, Title and Snippet.
//
//   zrsearch_bench --common DIR [--runs N] [--window N] [--fields F1,F2] COLL... -- NAME=QUERY...
//
// A query written "freetext:TEXT" uses the free-text parser. Prints one line per query:
// name, retrieved count, p50 and p99 in milliseconds over the runs (after one warm-up run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vdk/vdk.h"
#include "vdk/vdk_search.h"
#include "zrtest/engine.h"

namespace zr {
namespace {

// Engine messages go to stderr, so the tab-separated table on stdout stays fit for another tool to
// read.
int16_t OnMessage(void*, const VdkMessageRec* m) {
  std::fprintf(stderr, "engine: %s\n", m->text);
  return 0;
}

// Sorts its own copy, so the caller's samples keep their order, then takes the nearest rank. With
// the default 50 runs, p50 is index 0.5 * 49 + 0.5 = 25 and p99 is 49.01 cut to 49, the slowest
// run. The list must not be empty: size() - 1 would wrap round, which is why Main skips a query
// without samples.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Main(int argc, char** argv) {
  std::string common;
  int runs = 50, window = 50;
  std::vector<std::string> colls, queries;
  std::vector<std::string> fields = {"Score", "Title", "Snippet"};
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (after) {
      queries.push_back(a);
    } else if (a == "--") {
      after = true;
    } else if (a == "--common" && i + 1 < argc) {
      common = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      // atoi gives 0 for a word that is no number; the lower bound of 1 still leaves one timed run
      // after the warm-up.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--fields" && i + 1 < argc) {
      fields.clear();
      std::string list = argv[++i];
      // Splits at commas and drops empty names: "Title,,Score" gives Title (0 to 5), nothing at 6,
      // then Score (7 to 12). When find meets no further comma, min turns npos into the end of the
      // list.
      for (size_t b = 0; b <= list.size();) {
        size_t c = std::min(list.find(',', b), list.size());
        if (c > b) fields.push_back(list.substr(b, c - b));
        b = c + 1;
      }
    } else if (a == "--window" && i + 1 < argc) {
      // A negative window would become a huge count in the later cast to uint32_t, so it is raised
      // to 0.
      window = std::max(0, std::atoi(argv[++i]));
    } else {
      colls.push_back(a);
    }
  }
  if (common.empty() || colls.empty() || queries.empty()) {
    std::fprintf(stderr,
                 "usage: zrsearch_bench --common DIR [--runs N] [--window N] COLL... -- "
                 "NAME=QUERY...\n");
    return 2;
  }
  VdkSessionNewArgRec s = zr::test::SessionArgs(common.c_str());
  s.dateInput = "YMD";
  s.datePicture = "${yyyy}-${mm}-${dd}";
  s.messageCallback = OnMessage;
  s.messageMask = VdkLevel_Fatal | VdkLevel_Error;
  VdkSession session = nullptr;
  if (VdkSessionNew(&session, &s) != VdkSuccess) return 1;
  std::vector<VdkCollection> handles;
  for (const auto& path : colls) {
    VdkCollectionOpenArgRec o = zr::test::OpenArgs(path);
    VdkCollection c = nullptr;
    if (VdkCollectionOpen(session, &c, &o) != VdkSuccess) return 1;
    handles.push_back(c);
  }
  // These pointers lead into the strings of `fields`, which must not change or go away while
  // searches run.
  std::vector<const char*> names;
  for (const auto& f : fields) names.push_back(f.c_str());
  std::printf("query\tretrieved\tp50_ms\tp99_ms\n");
  for (const std::string& q : queries) {
    // Only the first "=" separates, so "a=x=y" has the name "a" and the text "x=y". Without one,
    // the whole argument serves as both name and text.
    size_t eq = q.find('=');
    std::string name = q.substr(0, eq), text = eq == std::string::npos ? q : q.substr(eq + 1);
    bool freetext = text.compare(0, 9, "freetext:") == 0;
    if (freetext) text = text.substr(9);
    std::vector<double> ms;
    uint32_t retrieved = 0;
    for (int r = 0; r <= runs; ++r) {
      // The time covers the whole round: search, batch read, search info and the freeing of each.
      auto t0 = std::chrono::steady_clock::now();
      VdkSearchNewArgRec a{};
      a.size = sizeof a;
      a.version = VDK_VERSION;
      a.query = text.c_str();
      a.queryParser = freetext ? VdkParser_FreeText : VdkParser_Default;
      a.numCollections = static_cast<uint16_t>(handles.size());
      a.collections = handles.data();
      VdkSearch search = nullptr;
      if (VdkSearchNew(session, &a, &search) != VdkSuccess) {
        std::fprintf(stderr, "search failed: %s\n", text.c_str());
        // Samples from earlier runs are kept and still printed; a query that fails in its warm-up
        // run gets no line.
        break;
      }
      VdkReadBatchArgRec rb{};
      rb.size = sizeof rb;
      rb.version = VDK_VERSION;
      rb.search = search;
      rb.count = static_cast<uint32_t>(window);
      rb.numFields = static_cast<uint16_t>(names.size());
      rb.fieldNames = names.data();
      VdkDocBatchRec* batch = nullptr;
      if (VdkDocReadBatch(session, &rb, &batch) == VdkSuccess) (void)VdkDocBatchFree(batch);
      VdkSearchInfoRec* info = nullptr;
      VdkSearchInfoArgRec ia{sizeof ia, VDK_VERSION, 11};
      if (VdkSearchGetInfo(search, &ia, &info) == VdkSuccess) {
        retrieved = info->retrieved;
        (void)VdkSearchInfoFree(info);
      }
      (void)VdkSearchFree(search);
      double t =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (r > 0) ms.push_back(t);  // run 0 warms the caches
    }
    if (ms.empty()) continue;
    std::printf("%s\t%u\t%.2f\t%.2f\n", name.c_str(), retrieved, Percentile(ms, 0.5),
                Percentile(ms, 0.99));
  }
  // Collections were opened on the session, so they are closed before it is freed.
  for (VdkCollection c : handles) (void)VdkCollectionClose(c);
  (void)VdkSessionFree(session);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
