// SPDX-License-Identifier: GPL-3.0-or-later
// The engine fixture shared by the engine's tests, the converter tests, the query fuzzer and the
// search bench: a session, a collection opened or created from a style, documents written with a
// batch file naming them and submitted, and the hit count of a query.
//
// Header-only over the engine's C API (vdk/vdk.h), which the program links itself; no other
// part of the test-support library needs the engine. Handles returned belong to the caller.
#ifndef ZRTEST_ENGINE_H_
#define ZRTEST_ENGINE_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vdk/batch_file.h"
#include "vdk/vdk.h"
#include "vdk/vdk_search.h"

namespace zr::test {

// Session arguments with size, version, |common| and the English locale filled in; the caller
// sets the rest. |common| must outlive the record.
inline VdkSessionNewArgRec SessionArgs(const char* common) {
  VdkSessionNewArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.common = common;
  a.locale = "english";
  return a;
}

// A session over |common|; null when the engine refuses it.
inline VdkSession NewSession(const std::string& common) {
  VdkSessionNewArgRec a = SessionArgs(common.c_str());
  VdkSession s = nullptr;
  return VdkSessionNew(&s, &a) == VdkSuccess ? s : nullptr;
}

// Open arguments for |path|: read-only, or with a style folder a new read-write collection made
// from that style (create flags 11). |path| and |style| must outlive the record.
inline VdkCollectionOpenArgRec OpenArgs(const std::string& path, const std::string& style = "") {
  VdkCollectionOpenArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.path = path.c_str();
  a.accessMode = style.empty() ? VdkAccess_ReadOnly : VdkAccess_ReadWrite;
  if (!style.empty()) {
    a.styleFolder = style.c_str();
    a.createFlags = 11;
  }
  return a;
}

// Opens the collection at |path|; with a style folder, creates it from that style. Null on failure.
inline VdkCollection OpenCollection(VdkSession session, const std::string& path,
                                    const std::string& style = "") {
  VdkCollectionOpenArgRec a = OpenArgs(path, style);
  VdkCollection c = nullptr;
  return VdkCollectionOpen(session, &c, &a) == VdkSuccess ? c : nullptr;
}

// One document of a batch: the file |name| with |data| is written into the documents folder, and
// its record names it by VdkVgwKey (the file's path) and FileExtension (from the name, unless
// |fields| gives one), followed by |fields| in order, such as {"Date", "2008-01-01"}.
struct BatchDoc {
  std::string name;
  std::string data;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The path of document |name| in |docs_folder|.
inline std::string DocPath(const std::string& docs_folder, const std::string& name) {
  return (std::filesystem::path(docs_folder) / name).string();
}

// Writes the documents into |docs_folder| (made when missing) and the batch file |batch| naming
// them. Returns whether every file was written.
inline bool WriteBatch(const std::string& batch, const std::string& docs_folder,
                       const std::vector<BatchDoc>& docs) {
  std::error_code ec;
  std::filesystem::create_directories(docs_folder, ec);
  BatchWriter writer;
  bool ok = true;
  for (const BatchDoc& d : docs) {
    const std::string path = DocPath(docs_folder, d.name);
    std::ofstream doc(path, std::ios::binary);
    doc << d.data;
    doc.close();
    ok = ok && static_cast<bool>(doc);
    std::vector<std::pair<std::string, std::string>> fields = {{"VdkVgwKey", path}};
    bool own_ext = false;
    for (const auto& field : d.fields) own_ext = own_ext || field.first == "FileExtension";
    if (!own_ext) {
      std::string ext = std::filesystem::path(d.name).extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      fields.emplace_back("FileExtension", ext);
    }
    fields.insert(fields.end(), d.fields.begin(), d.fields.end());
    ok = writer.Add(fields) && ok;
  }
  return writer.WriteFile(batch) == 0 && ok;
}

// Submits |list| to |c| as the indexer does: batch file paths or document keys, as |operation|
// (a VdkSubmit_ value, or any number to see it refused) wants. The engine removes batch files.
inline VdkError Submit(VdkCollection c, uint32_t operation, const std::vector<std::string>& list) {
  std::vector<const char*> entries;
  for (const std::string& entry : list) entries.push_back(entry.c_str());
  VdkSubmitArgRec a{};
  a.size = sizeof a;
  a.version = VDK_VERSION;
  a.operation = operation;
  a.count = static_cast<uint32_t>(entries.size());
  a.list = entries.data();
  a.reserved1 = 10;
  a.reserved2 = 11;
  return VdkCollectionSubmit(c, &a);
}

// Submits the batch file |batch| to |c| as the indexer does (the engine removes the batch file).
inline VdkError SubmitBatch(VdkCollection c, const std::string& batch,
                            uint32_t operation = VdkSubmit_InsertFile) {
  return Submit(c, operation, {batch});
}

// Writes the documents and their batch file (|batch|), then submits it to |c|.
inline VdkError IndexDocs(VdkCollection c, const std::string& batch, const std::string& docs_folder,
                          const std::vector<BatchDoc>& docs) {
  if (!WriteBatch(batch, docs_folder, docs)) return VdkError_Io;
  return SubmitBatch(c, batch);
}

// The number of hits of |query| in |c|; -1 when the search fails.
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
    (void)VdkSearchInfoFree(info);
  }
  (void)VdkSearchFree(s);
  return hits;
}

}  // namespace zr::test

#endif  // ZRTEST_ENGINE_H_
