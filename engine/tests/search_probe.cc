// SPDX-License-Identifier: GPL-3.0-or-later
// A process that only searches, for lazy_readers_test: opens COLL read-only, counts the hits of
// QUERY and prints "hits N", then one line per mapped library of the document readers
// (lazy_readers.h). Linked with libzrengine (and the static test-support library) alone, like
// zrcoll search.
//
//   zrengine_search_probe COMMON COLL QUERY
#include <cstdio>

#include "lazy_readers.h"

namespace zr {
namespace {

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zrengine_search_probe COMMON COLL QUERY\n");
    return 2;
  }
  VdkSession session = zr::test::NewSession(argv[1]);
  VdkCollection c = session != nullptr ? zr::test::OpenCollection(session, argv[2]) : nullptr;
  if (c == nullptr) {
    std::fprintf(stderr, "zrengine_search_probe: cannot open %s\n", argv[2]);
    return 1;
  }
  std::printf("hits %ld\n", zr::test::CountHits(session, c, argv[3]));
  for (const auto& lib : zr::test::MappedReaderLibraries()) std::printf("mapped %s\n", lib.c_str());
  if (zr::test::MappedLibraries().count("libzrengine.so") == 0) std::printf("no libzrengine.so\n");
  (void)VdkCollectionClose(c);
  (void)VdkSessionFree(session);
  return 0;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
