// What the engine's fuzz targets share: a quiet session and a new collection in a temporary
// folder, and a batch submit. Any failure aborts: the fuzz target cannot run without them.
#ifndef ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_
#define ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vdk/vdk.h"

namespace zr_fuzz {

inline int16_t Quiet(void*, const VdkMessageRec*) { return 0; }

// A session over the source tree's common folder whose messages go nowhere.
inline VdkSession NewSession() {
  VdkSessionNewArgRec s{};
  s.size = sizeof s;
  s.version = VDK_VERSION;
  s.common = ZR_COMMON_DIR;
  s.locale = "english";
  s.dateInput = "DMY";
  s.messageCallback = Quiet;
  s.messageMask = 0x7F;
  VdkSession session = nullptr;
  if (VdkSessionNew(&session, &s) != VdkSuccess) std::abort();
  return session;
}

// Creates the collection at path with the shipped style of that name ("fs", "mail").
inline VdkCollection NewCollection(VdkSession session, const std::string& path,
                                   const std::string& style_name) {
  std::string style = std::string(ZR_COMMON_DIR) + "/style/" + style_name;
  VdkCollectionOpenArgRec o{};
  o.size = sizeof o;
  o.version = VDK_VERSION;
  o.path = path.c_str();
  o.styleFolder = style.c_str();
  o.createFlags = 11;
  o.accessMode = VdkAccess_ReadWrite;
  VdkCollection coll = nullptr;
  if (VdkCollectionOpen(session, &coll, &o) != VdkSuccess) std::abort();
  return coll;
}

// Submits one batch file (VdkSubmit_InsertFile or VdkSubmit_DeleteFile); the engine removes it.
inline VdkError SubmitBatch(VdkCollection coll, uint32_t operation, const std::string& batch) {
  const char* list[] = {batch.c_str()};
  VdkSubmitArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.operation = operation;
  a.count = 1;
  a.list = list;
  a.reserved1 = 10;
  a.reserved2 = 11;
  return VdkCollectionSubmit(coll, &a);
}

}  // namespace zr_fuzz

#endif  // ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_
