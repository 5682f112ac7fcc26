// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any bytes as a batch file. The bytes are submitted as an insert batch to a
// collection read through an in-memory gateway (keys k1, k2 and k3; no file is ever opened by
// key), then as a delete batch: the submits must end without a crash, and the delete must take
// away exactly what the insert added, so the collection is empty again.
//
//   zrengine_batch_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_collection.h"
#include "test_gateway.h"
#include "vdk/vdk.h"
#include "vdk/vdk_gateway.h"

namespace fs = std::filesystem;

namespace zr::engine {
namespace {

VdkSession session = nullptr;
VdkCollection coll = nullptr;
test::TestGateway gateway;
fs::path dir;

void Setup() {
  dir = fs::temp_directory_path() / ("zrbatch-fuzz-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  session = zr::test::NewSession();
  gateway.mails["k1"] = {"Quarterly report", "Ann <ann@example.org>", "Inbox/Work", "See it"};
  gateway.mails["k2"] = {"Lunch", "Bob", "Inbox", "Noon at the usual place"};
  gateway.mails["k3"] = {"", "", "", ""};
  VdkGatewayRegistration reg = test::MakeTestGateway(&gateway);
  if (VdkGatewayRegister(session, &reg) != VdkSuccess) std::abort();
  coll = zr::test::NewCollection(session, (dir / "coll").string(), "mail");
}

uint32_t Count() {
  VdkCollectionInfoRec* info = nullptr;
  if (VdkCollectionGetInfo(coll, nullptr, &info) != VdkSuccess) std::abort();
  uint32_t n = info->documentCount;
  (void)VdkCollectionInfoFree(info);
  return n;
}

// Writes the batch (the engine removes it once read) and submits it.
VdkError Submit(uint32_t operation, const uint8_t* data, size_t size) {
  std::string batch = (dir / "batch.bif").string();
  {
    std::ofstream out(batch, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return zr::test::SubmitBatch(coll, operation, batch);
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (session == nullptr) Setup();
  if (Submit(VdkSubmit_InsertFile, data, size) != VdkSuccess) std::abort();
  if (Submit(VdkSubmit_DeleteFile, data, size) != VdkSuccess) std::abort();
  if (Count() != 0) std::abort();
  return 0;
}

}  // namespace
}  // namespace zr::engine

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zr::engine::FuzzOne(data, size);
}
