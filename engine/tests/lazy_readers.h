// Shared by lazy_readers_test.cc and search_probe.cc: the few C API calls they need (a session,
// a collection, a submit, the hit count of a query) and the libraries a process has mapped.
#ifndef ZR_ENGINE_TESTS_LAZY_READERS_H_
#define ZR_ENGINE_TESTS_LAZY_READERS_H_

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace zrtest {

// The libraries only the document readers need, as the start of their file names.
inline const std::vector<std::string>& ReaderLibraries() {
  static const std::vector<std::string> kNames = {"libzrreaders", "libpoppler",     "libgmime",
                                                  "libglib-2.0",  "libgobject-2.0", "libxml2",
                                                  "libzip",       "libgsf",         "libuchardet"};
  return kNames;
}

// The file names (without folder) of the shared objects mapped into this process.
inline std::set<std::string> MappedLibraries() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    names.insert(line.substr(slash + 1));
  }
  return names;
}

// The mapped libraries among ReaderLibraries().
inline std::vector<std::string> MappedReaderLibraries() {
  std::vector<std::string> found;
  for (const std::string& lib : MappedLibraries()) {
    for (const std::string& name : ReaderLibraries()) {
      if (lib.compare(0, name.size(), name) == 0) found.push_back(lib);
    }
  }
  return found;
}

inline VdkSession NewSession(const std::string& common) {
  VdkSessionNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.common = common.c_str();
  a.locale = "english";
  VdkSession s = nullptr;
  return VdkSessionNew(&s, &a) == VdkSuccess ? s : nullptr;
}

// Opens the collection at path; with a style folder, creates it from that style.
inline VdkCollection OpenCollection(VdkSession session, const std::string& path,
                                    const std::string& style = "") {
  VdkCollectionOpenArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.path = path.c_str();
  a.accessMode = style.empty() ? VdkAccess_ReadOnly : VdkAccess_ReadWrite;
  if (!style.empty()) {
    a.styleFolder = style.c_str();
    a.createFlags = 11;
  }
  VdkCollection c = nullptr;
  return VdkCollectionOpen(session, &c, &a) == VdkSuccess ? c : nullptr;
}

// The number of hits of query in c; -1 when the search fails.
inline long CountHits(VdkSession session, VdkCollection c, const std::string& query) {
  VdkSearchNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.query = query.c_str();
  a.reserved1 = -1;
  a.numCollections = 1;
  a.collections = &c;
  VdkSearch s = nullptr;
  if (VdkSearchNew(session, &a, &s) != VdkSuccess) return -1;
  VdkSearchInfoArgRec ia{sizeof(VdkSearchInfoArgRec), VDK_VERSION, 11};
  VdkSearchInfoRec* info = nullptr;
  long hits = -1;
  if (VdkSearchGetInfo(s, &ia, &info) == VdkSuccess) {
    hits = info->retrieved;
    VdkSearchInfoFree(info);
  }
  VdkSearchFree(s);
  return hits;
}

}  // namespace zrtest

#endif  // ZR_ENGINE_TESTS_LAZY_READERS_H_
