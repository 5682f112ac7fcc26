// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any byte string as a query. The parsers (default, case-sensitive, free
// text) must end without crashing or hanging; the text then runs as a real search on a small
// collection (compilation to Xapian, matching, snippets, highlights and a document stream).
//
//   zrengine_query_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_collection.h"
#include "query_parser.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace fs = std::filesystem;

namespace zr::engine {
namespace {

// Feeds each input to the query parsers and the wildcard matcher, then runs it as a search on a
// collection of three small documents. The collection is built on the first input and reused by
// later ones through these two globals, so set-up costs are paid once per process. Results are
// thrown away: the calls matter only for the code they exercise. A query the engine turns down is
// a normal outcome and ends the run early.
VdkSession session = nullptr;
VdkCollection coll = nullptr;

void Setup() {
  // The process ID in the name keeps fuzzers running side by side out of each other's folders; a
  // leftover folder of an earlier process with the same ID is removed next.
  fs::path dir = fs::temp_directory_path() / ("zrquery-fuzz-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  session = zr::test::NewSession();
  coll = zr::test::NewCollection(session, (dir / "coll").string(), "fs");
  const char* texts[] = {"The annual budget report for the Finance department.",
                         "Budgets were cut. The report is annual. e-mail from Ann",
                         "Colour and color, London and london; 2002-03-05 figures"};
  std::vector<zr::test::BatchDoc> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back({std::to_string(i) + ".txt",
                    texts[i],
                    {{"Date", "2002-03-0" + std::to_string(i + 1)},
                     {"Folder", dir.string()},
                     {"DisplayName", "Doc " + std::to_string(i)},
                     {"FileSize", std::to_string(i * 10)}}});
  }
  std::string batch = (dir / "b.bif").string();
  // Without the documents every search would run on an empty collection and matching would go
  // untested, so a failed set-up ends the process.
  if (!zr::test::WriteBatch(batch, (dir / "docs").string(), docs)) std::abort();
  if (zr::test::SubmitBatch(coll, VdkSubmit_InsertFile, batch) != VdkSuccess) std::abort();
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (session == nullptr) Setup();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)zr::engine::query::Parse(text, false);
  (void)zr::engine::query::Parse(text, true);
  (void)zr::engine::query::ParseFreeText(text, "english");
  // The first half serves as the pattern and the rest as the word: 5 bytes give a pattern of 2 and
  // a word of 3.
  size_t half = size / 2;
  (void)zr::engine::query::WildcardMatch(text.substr(0, half), text.substr(half));
  if (text.find('\0') != std::string::npos) return 0;  // C strings end at the first zero

  VdkSearchNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.query = text.c_str();
  // The length picks the parser, so the same input takes the same path again: 6 bytes go to free
  // text, 7 to the default.
  a.queryParser = size % 3 == 0 ? VdkParser_FreeText : VdkParser_Default;
  a.numCollections = 1;
  a.collections = &coll;
  VdkSearch s = nullptr;
  if (VdkSearchNew(session, &a, &s) != VdkSuccess) return 0;
  const char* fields[] = {"Score", "Snippet", "Title", "Date"};
  VdkReadBatchArgRec r{};
  r.size = sizeof r;
  r.version = VDK_VERSION;
  r.search = s;
  r.count = 5;
  r.numFields = 4;
  r.fieldNames = fields;
  VdkDocBatchRec* b = nullptr;
  // Batch, chunk, stream and search are released on each run, as one process handles a great many
  // inputs and leaks would add up.
  if (VdkDocReadBatch(session, &r, &b) == VdkSuccess) (void)VdkDocBatchFree(b);
  VdkStreamNewArgRec sn{};
  sn.size = sizeof sn;
  sn.version = VDK_VERSION;
  sn.mode = VdkStream_Hits;
  sn.search = s;
  VdkDocStream stream = nullptr;
  if (VdkDocStreamNew(session, &sn, &stream) == VdkSuccess) {
    VdkStreamChunkRec* chunk = nullptr;
    if (VdkDocStreamRead(stream, nullptr, &chunk) == VdkSuccess) (void)VdkDocStreamChunkFree(chunk);
    (void)VdkDocStreamFree(stream);
  }
  (void)VdkSearchFree(s);
  return 0;
}

}  // namespace
}  // namespace zr::engine

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zr::engine::FuzzOne(data, size);
}
