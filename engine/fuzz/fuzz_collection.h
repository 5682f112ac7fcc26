// SPDX-License-Identifier: GPL-3.0-or-later
// What the engine's fuzz targets share: a quiet session and a new collection in a temporary
// folder, and a batch submit, over the tests' engine fixture (zrtest/engine.h). Any failure
// aborts: the fuzz target cannot run without them.
#ifndef ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_
#define ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vdk/vdk.h"
#include "zrtest/engine.h"

namespace zr::test {

inline int16_t Quiet(void*, const VdkMessageRec*) { return 0; }

// A session over the source tree's common folder whose messages go nowhere.
inline VdkSession NewSession() {
  VdkSessionNewArgRec s = zr::test::SessionArgs(ZR_COMMON_DIR);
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
  VdkCollectionOpenArgRec o = zr::test::OpenArgs(path, style);
  VdkCollection coll = nullptr;
  if (VdkCollectionOpen(session, &coll, &o) != VdkSuccess) std::abort();
  return coll;
}

// Submits one batch file (VdkSubmit_InsertFile or VdkSubmit_DeleteFile); the engine removes it.
inline VdkError SubmitBatch(VdkCollection coll, uint32_t operation, const std::string& batch) {
  return zr::test::SubmitBatch(coll, batch, operation);
}

}  // namespace zr::test

#endif  // ZR_ENGINE_FUZZ_FUZZ_COLLECTION_H_
