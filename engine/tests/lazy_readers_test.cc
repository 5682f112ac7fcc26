// SPDX-License-Identifier: GPL-3.0-or-later
// The document readers are a module the engine loads when a submit first reads a document
// (reader_module.h): a process that only searches maps none of their libraries, and a submit
// still reads PDF and Word files through the module once it is loaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lazy_readers.h"
#include "make_pdf.h"
#include "make_zip.h"
#include "zrtest/files.h"
#include "zrtest/process.h"

namespace fs = std::filesystem;

namespace zr::engine {
namespace {

// Runs argv; returns its standard output, or "" with a test failure when it does not exit 0.
std::string RunProgram(const std::vector<std::string>& argv) {
  zr::test::RunResult r = zr::test::Run(argv);
  EXPECT_TRUE(r.Exited(0)) << argv[0] << ": " << r.Describe();
  return r.Exited(0) ? r.out : "";
}

class LazyReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "docs");
  }

  // Writes the files and a batch naming them; returns the batch's path.
  std::string Batch(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string batch = (dir_ / "batch.bif").string();
    std::vector<zr::test::BatchDoc> docs;
    for (const auto& [name, data] : files) docs.push_back({name, data, {}});
    EXPECT_TRUE(zr::test::WriteBatch(batch, (dir_ / "docs").string(), docs));
    return batch;
  }

  zr::test::TempDir temp_{"zr-lazy-readers"};
  fs::path dir_ = temp_.path();
};

TEST_F(LazyReadersTest, SearchingMapsNoReaderLibraryAndSubmitLoadsThem) {
  // Before any submit, this process has not loaded the module or the libraries only it links
  // (libzip excepted: the docx fixture below is written with it).
  std::vector<std::string> before;
  for (const std::string& lib : zr::test::MappedReaderLibraries()) {
    if (lib.rfind("libzip", 0) != 0) before.push_back(lib);
  }
  EXPECT_TRUE(before.empty()) << before.front();

  VdkSession session = zr::test::NewSession(ZR_COMMON_DIR);
  ASSERT_NE(session, nullptr);
  std::string coll = (dir_ / "coll").string();
  VdkCollection c =
      zr::test::OpenCollection(session, coll, std::string(ZR_COMMON_DIR) + "/style/fs");
  ASSERT_NE(c, nullptr);
  std::string batch = Batch({
      {"plain.txt", "a plain zebrafinch text"},
      {"paper.pdf", test::MakePdf({"the marmosetpage report"}, "Report", "Ann")},
      {"letter.docx", zr::test::MakeDocx("<w:p><w:r><w:t>the quokkaletter body</w:t></w:r></w:p>")},
  });
  ASSERT_EQ(zr::test::SubmitBatch(c, batch), VdkSuccess);

  // The submit loaded the module and, through it, poppler: the check of the maps sees them.
  std::set<std::string> mapped;
  for (const std::string& lib : zr::test::MappedReaderLibraries()) mapped.insert(lib.substr(0, 11));
  EXPECT_EQ(mapped.count("libzrreader"), 1u);
  EXPECT_EQ(mapped.count("libpoppler."), 1u);

  struct Case {
    const char* query;
    long hits;
  } cases[] = {{"zebrafinch", 1}, {"marmosetpage", 1}, {"quokkaletter", 1}, {"absentword", 0}};
  for (const Case& k : cases)
    EXPECT_EQ(zr::test::CountHits(session, c, k.query), k.hits) << k.query;
  EXPECT_EQ(VdkCollectionClose(c), VdkSuccess);
  EXPECT_EQ(VdkSessionFree(session), VdkSuccess);

  // A process that opens the collection and searches maps the engine but no reader library.
  std::string out = RunProgram({ZR_SEARCH_PROBE, ZR_COMMON_DIR, coll, "marmosetpage"});
  EXPECT_EQ(out, "hits 1\n");
}

}  // namespace
}  // namespace zr::engine
