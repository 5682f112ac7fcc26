// libFuzzer target: any byte string as a query. The parsers (default, case-sensitive, free
// text) must end without crashing or hanging; the text then runs as a real search on a small
// collection (compilation to Xapian, matching, snippets, highlights and a document stream).
//
//   zrengine_query_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "query_parser.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace fs = std::filesystem;

namespace {

VdkSession session = nullptr;
VdkCollection coll = nullptr;

int16_t Quiet(void*, const VdkMessageRec*) { return 0; }

void Setup() {
  fs::path dir = fs::temp_directory_path() / ("zrquery-fuzz-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  VdkSessionNewArgRec s{};
  s.size = sizeof s;
  s.version = VDK_VERSION;
  s.common = ZR_COMMON_DIR;
  s.locale = "english";
  s.dateInput = "DMY";
  s.messageCallback = Quiet;
  s.messageMask = 0x7F;
  if (VdkSessionNew(&session, &s) != VdkSuccess) std::abort();
  std::string path = (dir / "coll").string(), style = std::string(ZR_COMMON_DIR) + "/style/fs";
  VdkCollectionOpenArgRec o{};
  o.size = sizeof o;
  o.version = VDK_VERSION;
  o.path = path.c_str();
  o.styleFolder = style.c_str();
  o.createFlags = 11;
  o.accessMode = VdkAccess_ReadWrite;
  if (VdkCollectionOpen(session, &coll, &o) != VdkSuccess) std::abort();
  const char* texts[] = {"The annual budget report for the Finance department.",
                         "Budgets were cut. The report is annual. e-mail from Ann",
                         "Colour and color, London and london; 2002-03-05 figures"};
  std::string batch = (dir / "b.bif").string();
  {
    std::ofstream out(batch);
    for (int i = 0; i < 3; ++i) {
      std::string doc = (dir / "docs" / (std::to_string(i) + ".txt")).string();
      std::ofstream(doc) << texts[i];
      out << "Date: 2002-03-0" << i + 1 << "\nFolder: " << dir.string()
          << "\nFileExtension: txt\nDisplayName: Doc " << i << "\nVdkVgwKey: " << doc
          << "\nFileSize: " << i * 10 << "\n<<EOD>>\n";
    }
  }
  const char* list[] = {batch.c_str()};
  VdkSubmitArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.operation = VdkSubmit_InsertFile;
  a.count = 1;
  a.list = list;
  if (VdkCollectionSubmit(coll, &a) != VdkSuccess) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (session == nullptr) Setup();
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)zrengine::query::Parse(text, false);
  (void)zrengine::query::Parse(text, true);
  (void)zrengine::query::ParseFreeText(text, "english");
  size_t half = size / 2;
  (void)zrengine::query::WildcardMatch(text.substr(0, half), text.substr(half));
  if (text.find('\0') != std::string::npos) return 0;  // C strings end at the first zero

  VdkSearchNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.query = text.c_str();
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
  if (VdkDocReadBatch(session, &r, &b) == VdkSuccess) VdkDocBatchFree(b);
  VdkStreamNewArgRec sn{};
  sn.size = sizeof sn;
  sn.version = VDK_VERSION;
  sn.mode = VdkStream_Hits;
  sn.search = s;
  VdkDocStream stream = nullptr;
  if (VdkDocStreamNew(session, &sn, &stream) == VdkSuccess) {
    VdkStreamChunkRec* chunk = nullptr;
    if (VdkDocStreamRead(stream, nullptr, &chunk) == VdkSuccess) VdkDocStreamChunkFree(chunk);
    VdkDocStreamFree(stream);
  }
  VdkSearchFree(s);
  return 0;
}
