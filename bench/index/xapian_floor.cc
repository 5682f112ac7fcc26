// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of Xapian's writing alone: the documents of a collection zrcoll built (its "parts"
// database) are read back into memory, then written into a fresh database by one thread with
// nothing else to do, committed as the engine's submit commits (every 3 MB of indexed text).
// The reading back is not timed. What it prints is the floor of a full index's writing thread:
// no reader, no term generation, no read-ahead.
//
//   xapian_floor PARTS_DB OUT_DB [--plain] [--chunk N] [--commit-mb N]
//
// --plain keeps only what an indexer without stems and case terms writes: the plain words with
// their positions, the field terms and the key (Z stems and C case terms dropped). --chunk sets
// how many documents are held in memory at a time (default 2,000), --commit-mb the text between
// commits (default 3, as the submit). Built by hand:
//
//   g++ -O2 -std=c++20 xapian_floor.cc -o xapian_floor -lxapian
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr unsigned kSlotSize = 4;  // the text's size, sortable_serialise'd

double ThreadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Copy {
  Xapian::Document doc;
  std::string key;
  size_t text_bytes = 0;
};

// A document of the source made again in memory, so that writing it reads nothing back.
Copy Materialise(const Xapian::Database& db, Xapian::docid id, bool plain) {
  Xapian::Document src = db.get_document(id);
  Copy c;
  c.doc.set_data(src.get_data());
  for (auto v = src.values_begin(); v != src.values_end(); ++v)
    c.doc.add_value(v.get_valueno(), *v);
  for (auto t = src.termlist_begin(); t != src.termlist_end(); ++t) {
    const std::string term = *t;
    if (plain && !term.empty() && (term[0] == 'Z' || term[0] == 'C')) continue;
    if (term[0] == 'Q') c.key = term;
    if (t.positionlist_count() == 0) {
      c.doc.add_term(term, t.get_wdf());
      continue;
    }
    for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) {
      c.doc.add_posting(term, *p, 0);
    }
    c.doc.add_term(term, t.get_wdf());
  }
  std::string size = src.get_value(kSlotSize);
  if (!size.empty()) c.text_bytes = static_cast<size_t>(Xapian::sortable_unserialise(size));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: xapian_floor PARTS_DB OUT_DB [--plain] [--chunk N] [--commit-mb N]\n");
    return 2;
  }
  bool plain = false;
  size_t chunk = 2000;
  size_t commit_bytes = 3u << 20;  // the submit's commit size
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--plain") == 0) plain = true;
    if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
      chunk = std::strtoul(argv[++i], nullptr, 10);
    }
    if (std::strcmp(argv[i], "--commit-mb") == 0 && i + 1 < argc) {
      commit_bytes = std::strtoul(argv[++i], nullptr, 10) << 20;
    }
  }
  Xapian::Database src(argv[1]);
  Xapian::WritableDatabase out(argv[2], Xapian::DB_CREATE_OR_OVERWRITE);
  std::vector<Xapian::docid> ids;
  for (auto p = src.postlist_begin(""); p != src.postlist_end(""); ++p) ids.push_back(*p);

  double write_cpu = 0, commit_cpu = 0, write_wall = 0, commit_wall = 0;
  size_t postings = 0, commits = 0, pending = 0;
  using Clock = std::chrono::steady_clock;
  out.begin_transaction(true);
  for (size_t from = 0; from < ids.size(); from += chunk) {
    std::vector<Copy> copies;
    for (size_t i = from; i < ids.size() && i < from + chunk; ++i) {
      copies.push_back(Materialise(src, ids[i], plain));
      postings += copies.back().doc.termlist_count();
    }
    for (Copy& c : copies) {
      double c0 = ThreadCpu();
      auto w0 = Clock::now();
      out.replace_document(c.key, c.doc);
      write_cpu += ThreadCpu() - c0;
      write_wall += std::chrono::duration<double>(Clock::now() - w0).count();
      pending += c.text_bytes;
      if (pending >= commit_bytes) {
        c0 = ThreadCpu();
        w0 = Clock::now();
        out.commit_transaction();
        out.begin_transaction(true);
        commit_cpu += ThreadCpu() - c0;
        commit_wall += std::chrono::duration<double>(Clock::now() - w0).count();
        ++commits;
        pending = 0;
      }
    }
  }
  double c0 = ThreadCpu();
  auto w0 = Clock::now();
  out.commit_transaction();
  commit_cpu += ThreadCpu() - c0;
  commit_wall += std::chrono::duration<double>(Clock::now() - w0).count();
  ++commits;
  std::printf(
      "%zu documents, %zu distinct terms in their term lists%s\n"
      "replace_document: %.2f s CPU (%.2f s wall), %.3f ms a document\n"
      "%zu commits: %.2f s CPU (%.2f s wall)\n"
      "writing in all: %.2f s CPU, %.2f s wall\n",
      ids.size(), postings, plain ? " (plain: no Z or C terms)" : "", write_cpu, write_wall,
      ids.empty() ? 0.0 : write_cpu * 1000 / static_cast<double>(ids.size()), commits, commit_cpu,
      commit_wall, write_cpu + commit_cpu, write_wall + commit_wall);
  return 0;
}
